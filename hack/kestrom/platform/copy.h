// The copy of one open file into another. The fast ways (copy_file_range,
// sendfile, the walk over holes, hole punching) never report: whatever one
// of them answers that is not progress, the next way carries on from where
// both positions stand, and only the plain way (plain.h) turns a failure
// into an error, naming the file that failed. The choice is in copy.cpp, the
// ways of moving a range in range.cpp, the holes in holes.cpp and the watch
// for writes that fail at write-back in watch.cpp.
//
//   CopyBuffer buf;
//   Result<std::uint64_t> length = copyFile(srcFile, srcStatus, dstFile, dstStatus, buf);
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "error.h"
#include "file.h"

namespace kestrom {

// The 128 KiB buffer of the read/write loop. It lives in static storage: its
// pages are touched only when the loop runs, so a copy that the kernel
// carries never pays for it, and no run can fail for want of it. There is one
// per process, as there is one copy.
class CopyBuffer {
 public:
  static constexpr std::size_t size = std::size_t{128} * 1024;
  CopyBuffer();
  [[nodiscard]] std::span<std::byte> get() const { return bytes_; }

 private:
  std::span<std::byte> bytes_;
};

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

// Copies src onto dst from the first byte and returns the length that dst
// must have afterwards: the bytes copied, or the source's length where its
// holes were skipped or nothing had to move. A file copied onto itself moves
// no byte; a source with holes leaves the same holes in the destination,
// whose old bytes inside them read as zeros afterwards. A write that the
// kernel took and failed to write back before the end is the copy's
// failure. srcStatus and dstStatus are the handles' own.
[[nodiscard]] Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus,
                                             const File& dst, const struct stat& dstStatus,
                                             CopyBuffer& buf);

// Copies the range from both positions, in the kernel where it takes the
// pair, and returns the number of bytes copied.
[[nodiscard]] Result<std::uint64_t> copyRange(const File& src, const File& dst, CopyBuffer& buf,
                                              Range range);

// Copies from both positions to the source's end through the loop alone, for
// files the kernel calls have no business with (pipes, devices).
[[nodiscard]] Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf);

// Whether two statuses are of one file.
[[nodiscard]] bool sameFile(const struct stat& a, const struct stat& b);

}  // namespace kestrom
