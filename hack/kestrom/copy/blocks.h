// The source's map: which stretch of it comes next, and how it is to be
// moved. This file decides; holes.h moves what it decides.
//
//   SourceMap map(src, srcStatus);
//   for (std::uint64_t at = 0; at < length; at = ...) {
//     Stretch next = map.next(at);  // data, a hole, a stretch to scan, or the rest
//     ... moved; map.copied(next.from, end) for data, map.scanned(found) for a scan
//   }
//   if (map.unexplained()) ... the source scanned until map.explainedBy(data)
//
// SEEK_DATA and SEEK_HOLE give the stretches. Where the file system has
// FIEMAP, its extents check them: a written or delayed extent inside a
// claimed hole has the source written back once, since its map may have
// changed under the walk or the extent may be dirty pages (or, delayed,
// room set aside with none: XFS's preallocation); a written one there
// after that proves the hole a lie, and the rest of the file is scanned
// from there. Unwritten space (fallocated, preallocated) that SEEK_DATA calls
// data holds cached pages, dirty or clean zeros: it is scanned, so that its
// data is read from the page cache with no write-back and its zeros stay
// holes. The count of blocks is a witness, not a gate: where it holds more
// than the extents and what is cheap to count exactly beside them (the
// attribute blocks FIEMAP_FLAG_XATTR maps, the blocks of pointers a
// block-mapped ext4 file needs, a block of extent tree for every 64
// extents, or the clusters of a file system that allocates them), the
// source is written back once, which brings data that delayed allocation
// hides from both (block-mapped ext4 does) into the map; an excess that
// survives is the file system's own and costs no read. Where the count is
// below the data the map shows, the data is stored in fewer blocks than it
// spans, as it always is on erofs and squashfs: it is scanned, and its
// zeros become holes.
//
// Without FIEMAP (tmpfs, NFS, FUSE, 9p, SMB) the source is written back
// first, and the count must be explained by the data SEEK_DATA shows and
// what an honest file system keeps beside a file of that many extents:
// nothing on tmpfs, elsewhere one block of attributes and one of extent
// tree for every 64 extents. A hole is scanned where the rest of the file
// could not hold what the count still holds, and where the walk ends with
// more counted than that, the file is scanned from its start as far as it
// takes to find what the count holds.
//
// What a lying file system can still hide: with FIEMAP, data that SEEK_DATA
// and FIEMAP both leave out, and data in unwritten space that SEEK_DATA
// calls a hole; without it, data that fits in the blocks that allowance
// for metadata leaves unexplained.
#pragma once

#include <linux/fiemap.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>

#include "platform/file.h"

namespace kestrom {

// Whether the source may have holes worth walking: by its count of blocks,
// and by one SEEK_HOLE where that count is swollen.
[[nodiscard]] bool hasHoles(const File& src, const struct stat& st);

// [from, to) of the source, and how it is to be moved.
struct Stretch {
  enum class Kind {
    data,  // copied as it is, inside the kernel where it can be
    hole,  // no data: a hole in the copy
    scan,  // read, its blocks of zeros left as holes
    rest,  // the map can say no more: from here to the end, scanned
  };
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  Kind kind = Kind::data;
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

  // Forgets what it has read, for a file whose extents have changed, and
  // maps the file's data, or with FIEMAP_FLAG_XATTR its attributes, from
  // then on.
  void restart(std::uint32_t flags = 0) {
    fetched_ = false;
    flags_ = flags;
  }

 private:
  static constexpr std::uint32_t extentsPerCall = 32;
  [[nodiscard]] bool fetch(std::uint64_t at);
  [[nodiscard]] const fiemap_extent* extents() const;

  const File& src_;
  std::array<fiemap_extent, extentsPerCall + 1> storage_{};
  std::uint32_t count_ = 0;
  std::uint32_t next_ = 0;  // the first extent of the batch not yet passed
  std::uint32_t flags_ = 0;
  bool fetched_ = false;
  bool last_ = false;
};

class SourceMap {
 public:
  SourceMap(const File& src, const struct stat& st);

  // Takes the source's account: its file system, FIEMAP's census of its
  // extents, and a write-back where the count calls for one.
  void read();

  // The stretch that starts at at, which is below the source's length.
  [[nodiscard]] Stretch next(std::uint64_t at);

  // The data [from, to) was copied.
  void copied(std::uint64_t from, std::uint64_t to);

  // A scan found data bytes in its blocks that are not zeros.
  void scanned(std::uint64_t data);

  // Once the walk is done: whether the count holds more than the data
  // copied and its allowance explain. Only without FIEMAP can it.
  [[nodiscard]] bool unexplained() const;

  // Whether data bytes found by a scan from the start explain the count.
  [[nodiscard]] bool explainedBy(std::uint64_t data) const;

 private:
  struct Census;
  [[nodiscard]] std::optional<Census> census();
  [[nodiscard]] bool explains(const Census& census);
  [[nodiscard]] std::uint64_t attributeBytes();
  [[nodiscard]] bool writtenBack();
  [[nodiscard]] std::optional<Stretch> holeUpTo(std::uint64_t at, std::uint64_t data);
  [[nodiscard]] Stretch dataUpTo(std::uint64_t at, std::uint64_t end);
  [[nodiscard]] Stretch rest(std::uint64_t at) const;
  [[nodiscard]] std::uint64_t allowance(std::uint64_t extents) const;
  [[nodiscard]] std::uint64_t roundUp(std::uint64_t at) const {
    return (at + unit_ - 1) / unit_ * unit_;
  }
  [[nodiscard]] std::uint64_t roundDown(std::uint64_t at) const { return at / unit_ * unit_; }

  const File& src_;
  ExtentMap extents_;
  std::uint64_t length_;
  std::uint64_t allocated_;
  std::uint64_t unit_ = 4096;
  unsigned long type_ = 0;
  bool blockMapped_ = false;
  bool mapped_ = false;      // FIEMAP's extents check SEEK_DATA's answers
  bool compressed_ = false;  // its data takes fewer blocks than it spans
  bool writtenBack_ = false;
  std::uint64_t seen_ = 0;  // the blocks of data copied so far
  std::uint64_t stretches_ = 0;
  // What SEEK_DATA and SEEK_HOLE said of the data the walk is in: it goes
  // on from dataFrom_ up to dataTo_ (0: not asked yet). Asked once each.
  static constexpr std::uint64_t nowhere = ~std::uint64_t{0};
  std::uint64_t dataFrom_ = nowhere;
  std::uint64_t dataTo_ = 0;
};

}  // namespace kestrom
