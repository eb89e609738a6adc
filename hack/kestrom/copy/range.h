// The ways of moving a range, fastest first: copy_file_range (which may
// share the blocks or copy on the server), sendfile (which keeps the data in
// the kernel across file system types), and the plain loop, which carries
// whatever the others leave and alone reports. A kernel call's answer that
// is not progress ends that way, never the copy.
//
//   RangeCopier ranges(src, dst, buf);
//   Result<std::uint64_t> copied = ranges.copy({length, length});
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "buffer.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

// A stretch of the source, from both positions: at most length bytes (all
// there are, for toTheEnd), of which the source's status says expected are
// there. A kernel call's 0 is taken for the end only where the status gave a
// length and at least that many bytes have moved: procfs files say their
// length is 0, so that only a read can tell their end, sysfs files say
// 4096, and some of them and some overlays answer 0 for data they have. The
// next way finds out whether that really is the end.
struct Range {
  static constexpr std::uint64_t toTheEnd = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t length = toTheEnd;
  std::uint64_t expected = 0;
};

// The ways for one pair of files. What the destination's file system is
// matters to one of them only, and it is asked once, when first needed: a
// source of thousands of extents pays one fstatfs (and, where no disk lies
// beneath the destination, one fstat and one read of the mount table), not
// one each.
class RangeCopier {
 public:
  RangeCopier(const File& src, const File& dst, CopyBuffer& buf)
      : src_(src), dst_(dst), buf_(buf) {}

  // Copies the range from both positions, in the kernel where it takes the
  // pair, and returns the number of bytes copied.
  [[nodiscard]] Result<std::uint64_t> copy(Range range);

 private:
  [[nodiscard]] bool sendfileTakes();
  const File& src_;
  const File& dst_;
  CopyBuffer& buf_;
  std::optional<bool> sendfileTakes_;
};

// How a clone of the source's first bytes went: done exactly, refused
// before anything moved (another file system, or one that shares no
// blocks), or failed in a way that may have shared some of them.
enum class Clone { done, refused, failed };

// Makes dst share the source's first length bytes where its file system can
// (XFS, btrfs, NFS 4.2 over them): one call, holes and all, as exact as a
// copy. Exactly length bytes or none: a source that has since shrunk fails
// it, where a whole-file clone would leave a longer destination's old bytes
// past the source's new end.
[[nodiscard]] Clone cloneRange(const File& src, const File& dst, std::uint64_t length);

// Copies from both positions to the source's end through the loop alone, for
// files the kernel calls have no business with (pipes, devices).
[[nodiscard]] Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf);

}  // namespace kestrom
