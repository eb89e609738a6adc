// The source's own account of its blocks, held against what SEEK_DATA and
// SEEK_HOLE say: a hole is believed only where the blocks the file has,
// less those that hold no data, fit beside the data the walk has copied and
// the rest of the file.
//
//   BlockAccount blocks(src, srcStatus);
//   if (!blocks.allowsHole(at, data)) ... read the rest instead
//   blocks.copied(at, at + copied);
//
// st_blocks counts blocks that hold no data too: XFS's speculative
// preallocation, left inside a file once it grows past it, and fallocated
// (unwritten) ranges. Where the blocks alone do not allow a hole, FIEMAP is
// asked about it, as a second witness that may only explain blocks, never
// prove a hole by itself: a written extent inside the hole proves it a lie,
// and an unwritten or merely reserved one counts as holding no data only
// once the source's pages in the hole are written back, since it may hold
// dirty pages until then (FIEMAP without that missed data that delayed
// allocation had not placed yet).
//
// What a lying file system can still hide, and when: data in a stretch
// that SEEK_DATA calls a hole while st_blocks understates alike and FIEMAP
// maps nothing written there (the walk follows them, as cp does); and, with
// no witness asked, as many bytes as the account's slack: two blocks for
// each extent copied, two more, and 1/64 of the file's blocks, which a
// block-mapped ext4 file spends on its indirect blocks.
#pragma once

#include <linux/fiemap.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/file.h"

namespace kestrom {

// FIEMAP's map of the source, read forwards a few extents at a time as the
// stretches asked about move on, so that a file of any number of extents is
// mapped in linear time, with one call for every 32 of them.
class ExtentMap {
 public:
  // The bytes of extents that hold data, and of those that hold none
  // (unwritten, or reserved for delayed allocation).
  struct Mapped {
    std::uint64_t data = 0;
    std::uint64_t withoutData = 0;
  };

  explicit ExtentMap(const File& src) : src_(src) {}
  ExtentMap(const ExtentMap&) = delete;
  ExtentMap& operator=(const ExtentMap&) = delete;

  // What lies in [from, to), asked in order; nullopt where the file system
  // cannot say, or answers what is no progress.
  [[nodiscard]] std::optional<Mapped> in(std::uint64_t from, std::uint64_t to);

 private:
  static constexpr std::uint32_t extentsPerCall = 32;
  [[nodiscard]] bool fetch(std::uint64_t at);
  [[nodiscard]] std::span<const fiemap_extent> batch() const;

  const File& src_;
  std::array<fiemap_extent, extentsPerCall + 1> storage_{};
  std::uint32_t count_ = 0;
  std::uint64_t end_ = 0;  // where the batch's last extent ends
  bool fetched_ = false;
  bool last_ = false;
};

class BlockAccount {
 public:
  BlockAccount(const File& src, const struct stat& st);

  // Whether a stretch of data this long can be there at all.
  [[nodiscard]] bool canHold(std::uint64_t length) const { return length <= allocated_; }

  // Whether the blocks allow a hole from at up to data (the file's length
  // for "only a hole is left"): what they hold beyond the data copied so far
  // must fit from there to the end. May ask FIEMAP about the hole.
  [[nodiscard]] bool allowsHole(std::uint64_t at, std::uint64_t data);

  void copied(std::uint64_t from, std::uint64_t to);

 private:
  [[nodiscard]] bool fits(std::uint64_t data) const;
  [[nodiscard]] std::uint64_t roundUp(std::uint64_t at) const {
    return (at + unit_ - 1) / unit_ * unit_;
  }
  const File& src_;
  std::uint64_t allocated_;
  std::uint64_t unit_;
  std::uint64_t length_;
  std::uint64_t seen_ = 0;
  std::uint64_t extents_ = 0;
  std::uint64_t withoutData_ = 0;  // blocks FIEMAP showed to hold no data
  std::optional<ExtentMap> map_;   // once the blocks alone did not allow a hole
};

}  // namespace kestrom
