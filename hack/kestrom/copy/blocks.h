// The source's map of its data, believed only where the file's own count of
// its blocks agrees with it.
//
//   SourceMap map(src);
//   if (!map.read(srcStatus)) ... read the whole source instead
//   if (!map.allowsHole(at, data)) ... read the rest instead
//   std::optional<Stretch> zeros = map.withoutDataIn(data, hole);
//   map.copied(at, at + copied);
//
// Where the file system has FIEMAP, its extents are the map: a written extent
// is data, and so is one reserved for data that delayed allocation has not
// placed yet; an unwritten one (fallocated space, preallocation) holds none
// and stays a hole in the copy, whatever the page cache holds of it.
// SEEK_DATA calls that data too, both the dirty pages of an unwritten extent
// and the clean zeros read from it, so a source with an unwritten extent
// inside it is written back first, once: then its dirty pages are in written
// extents. A written extent where SEEK_DATA claims a hole proves the hole a
// lie; a delayed one there may be dirty data or room set aside with none, so
// the source is written back before the hole is believed. The map is believed
// only if st_blocks counts no block beyond its extents and the file system's
// own metadata, which is known for each: none on btrfs, the indirect blocks a
// block-mapped ext4 file needs for exactly those extents, and at most a block
// of extent tree for every 64 extents elsewhere (ext4 and XFS use one for 250
// to 340). A count the map does not explain may be data that delayed
// allocation keeps from both SEEK_DATA and FIEMAP (block-mapped ext4 does):
// the source is written back, its extents settled, and counted again, and
// what still does not agree is read. Without FIEMAP, the source is written
// back and every block st_blocks counts must lie in the data SEEK_DATA shows,
// at each hole and at the end.
//
// What a file system can still hide: data in a range FIEMAP calls
// unwritten, and data that SEEK_DATA, FIEMAP and st_blocks all leave out
// alike.
#pragma once

#include <linux/fiemap.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>

#include "platform/file.h"

namespace kestrom {

// [from, to) of a file.
struct Stretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// FIEMAP's extents of the source, read forwards 32 at a time as the offsets
// asked about move on, so that a file of any number of extents costs one
// call for every 32 of them.
class ExtentMap {
 public:
  explicit ExtentMap(const File& src) : src_(src) {}
  ExtentMap(const ExtentMap&) = delete;
  ExtentMap& operator=(const ExtentMap&) = delete;

  // The first extent that ends past at, nullptr after the last one, or
  // nullopt where the file system cannot say or answers what is no progress.
  [[nodiscard]] std::optional<const fiemap_extent*> firstEndingPast(std::uint64_t at);

  // Forgets what it has read, for a file whose extents have changed.
  void restart() { fetched_ = false; }

 private:
  static constexpr std::uint32_t extentsPerCall = 32;
  [[nodiscard]] bool fetch(std::uint64_t at);
  [[nodiscard]] const fiemap_extent* extents() const;

  const File& src_;
  std::array<fiemap_extent, extentsPerCall + 1> storage_{};
  std::uint32_t count_ = 0;
  std::uint32_t next_ = 0;  // the first extent of the batch not yet passed
  bool fetched_ = false;
  bool last_ = false;
};

class SourceMap {
 public:
  explicit SourceMap(const File& src) : src_(src), extents_(src) {}

  // Takes the source's account, writing it back where that is needed:
  // whether the map may be believed at all. st is the source's status.
  [[nodiscard]] bool read(const struct stat& st);

  // Whether the map allows a hole from at up to data (the file's length for
  // "only a hole is left").
  [[nodiscard]] bool allowsHole(std::uint64_t at, std::uint64_t data);

  // Whether a stretch of data this long can be there at all.
  [[nodiscard]] bool canHold(std::uint64_t length) const;

  // The first stretch of [from, to) that SEEK_DATA calls data but that holds
  // none: an unwritten extent.
  [[nodiscard]] std::optional<Stretch> withoutDataIn(std::uint64_t from, std::uint64_t to);

  void copied(std::uint64_t from, std::uint64_t to);

  // Where a walk that can go no further must read from, to be sure of what
  // it has not copied: at, where FIEMAP checked every hole before it; the
  // start, where only the count of blocks did, since a file system that
  // answers what makes no progress may have lied before, by as much as the
  // count could not tell.
  [[nodiscard]] std::uint64_t holesCheckedBefore(std::uint64_t at) const {
    return mapped_ ? at : 0;
  }

  // Once the walk is done: whether the data copied holds every block the
  // source counts. Without FIEMAP a SEEK_DATA that skipped data at its
  // first answer is found out only here.
  [[nodiscard]] bool accountsForEveryBlock() const;

 private:
  struct Census {
    bool agrees = true;
    bool unwrittenInside = false;
  };
  [[nodiscard]] std::optional<Census> census(unsigned long type, bool blockMapped);
  [[nodiscard]] bool writtenBack();
  [[nodiscard]] std::uint64_t roundUp(std::uint64_t at) const {
    return (at + unit_ - 1) / unit_ * unit_;
  }
  [[nodiscard]] std::uint64_t roundDown(std::uint64_t at) const { return at / unit_ * unit_; }

  const File& src_;
  ExtentMap extents_;
  bool mapped_ = false;  // FIEMAP's extents are the map
  bool writtenBack_ = false;
  std::uint64_t allocated_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t unit_ = 4096;
  std::uint64_t seen_ = 0;  // without FIEMAP: the blocks of the data copied so far
};

}  // namespace kestrom
