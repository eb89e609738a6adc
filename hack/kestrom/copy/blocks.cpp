#include "blocks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <algorithm>
#include <new>

namespace kestrom {

namespace {

// Written: data, whatever SEEK_DATA says.
bool isWritten(const fiemap_extent& e) {
  return (e.fe_flags & (FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_DELALLOC)) == 0;
}

// Reserved for data that delayed allocation has not placed yet: dirty pages,
// or room set aside with none (XFS's preallocation, left inside a file that
// grew past it), which only a write-back tells apart.
bool isDelayed(const fiemap_extent& e) { return (e.fe_flags & FIEMAP_EXTENT_DELALLOC) != 0; }

// Fallocated space: zeros, whatever the page cache holds of it, once the
// source is written back.
bool isUnwritten(const fiemap_extent& e) { return (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0; }

std::uint64_t endOf(const fiemap_extent& e) { return e.fe_logical + e.fe_length; }

}  // namespace

// The request's head takes the room of one extent before them.
static_assert(sizeof(fiemap) <= sizeof(fiemap_extent) && alignof(fiemap) <= alignof(fiemap_extent));

const fiemap_extent* ExtentMap::extents() const {
  return reinterpret_cast<const fiemap*>(storage_.data())->fm_extents;
}

bool ExtentMap::fetch(std::uint64_t at) {
  storage_ = {};
  auto* map = new (storage_.data()) fiemap{};
  map->fm_start = at;
  map->fm_length = FIEMAP_MAX_OFFSET - at;
  map->fm_extent_count = extentsPerCall;
  count_ = 0;
  next_ = 0;
  if (::ioctl(src_.get(), FS_IOC_FIEMAP, map) != 0) return false;
  fetched_ = true;
  count_ = std::min(map->fm_mapped_extents, extentsPerCall);
  // Fewer than asked for are all there are, whatever the flags say.
  last_ = count_ < extentsPerCall || (extents()[count_ - 1].fe_flags & FIEMAP_EXTENT_LAST) != 0;
  return count_ == 0 || endOf(extents()[count_ - 1]) > at;
}

std::optional<const fiemap_extent*> ExtentMap::firstEndingPast(std::uint64_t at) {
  if (!fetched_ && !fetch(at)) return std::nullopt;
  for (;;) {
    for (; next_ < count_; ++next_)
      if (endOf(extents()[next_]) > at) return &extents()[next_];
    if (last_) return nullptr;
    if (!fetch(std::max(at, endOf(extents()[count_ - 1])))) return std::nullopt;
  }
}

namespace {

// An ext4 file without extents maps its blocks past the twelfth through
// trees of indirect blocks: one of pointers to blocks, one of pointers to
// those, one of pointers to those again. Counted for the extents given in
// order, exactly: every block of pointers that some data block needs.
class IndirectBlocks {
 public:
  explicit IndirectBlocks(std::uint64_t unit) : pointers_(unit / 4) {}

  void add(std::uint64_t first, std::uint64_t end) {
    std::uint64_t base = direct;
    std::uint64_t size = pointers_;
    for (std::size_t tree = 0; tree < trees; base += size, size *= pointers_, ++tree) {
      std::uint64_t from = std::max(first, base);
      std::uint64_t to = std::min(end, base + size);
      if (from >= to) continue;
      std::uint64_t span = size;
      for (std::size_t depth = 0; depth <= tree; ++depth, span /= pointers_)
        count(lastBlock_[tree][depth], (from - base) / span, (to - 1 - base) / span);
    }
  }

  [[nodiscard]] std::uint64_t blocks() const { return blocks_; }

 private:
  static constexpr std::uint64_t direct = 12;
  static constexpr std::size_t trees = 3;
  static constexpr std::uint64_t none = ~std::uint64_t{0};

  void count(std::uint64_t& last, std::uint64_t first, std::uint64_t final) {
    if (last != none && first <= last) first = last + 1;
    if (first <= final) blocks_ += final - first + 1;
    if (last == none || final > last) last = final;
  }

  std::uint64_t pointers_;
  std::uint64_t blocks_ = 0;
  std::array<std::array<std::uint64_t, trees>, trees> lastBlock_{
      {{none, none, none}, {none, none, none}, {none, none, none}}};
};

// What the file system keeps beside a file's data in its blocks, for the
// extents FIEMAP showed.
class Metadata {
 public:
  Metadata(unsigned long type, bool blockMapped, std::uint64_t unit)
      : type_(type), blockMapped_(blockMapped), unit_(unit), indirect_(unit) {}

  void add(const fiemap_extent& e) {
    ++extents_;
    if (blockMapped_) indirect_.add(e.fe_logical / unit_, (endOf(e) + unit_ - 1) / unit_);
  }

  [[nodiscard]] std::uint64_t bytes() const {
    if (type_ == BTRFS_SUPER_MAGIC) return 0;
    if (blockMapped_) return indirect_.blocks() * unit_;
    return (extents_ + 63) / 64 * unit_;
  }

 private:
  unsigned long type_;
  bool blockMapped_;
  std::uint64_t unit_;
  std::uint64_t extents_ = 0;
  IndirectBlocks indirect_;
};

bool isBlockMapped(const File& src, unsigned long type) {
  if (type != EXT4_SUPER_MAGIC) return false;
  int flags = 0;
  return ::ioctl(src.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_EXTENT_FL) == 0;
}

// Every dirty page of the source written back, so that SEEK_DATA and the
// count of blocks show all its data.
bool writeBack(const File& src) {
  unsigned int flags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(src.get(), 0, 0, flags) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The same, and the extents settled: btrfs finishes an extent only after
// its pages' write-back has ended, and maps it as still delayed, or as the
// unwritten space it was written into, until then. FIEMAP_FLAG_SYNC writes
// the file back and waits for that too; asked for no extent, it maps none.
bool writeBackExtents(const File& src) {
  fiemap map{};
  map.fm_length = FIEMAP_MAX_OFFSET;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  while (::ioctl(src.get(), FS_IOC_FIEMAP, &map) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

// FIEMAP's census of every extent of the file, past its end too: whether
// st_blocks counts nothing beyond them and the file system's metadata, and
// whether an unwritten extent lies inside the file. nullopt where the file
// system has no FIEMAP; where it fails part way, nothing agrees.
std::optional<SourceMap::Census> SourceMap::census(unsigned long type, bool blockMapped) {
  Metadata metadata(type, blockMapped, unit_);
  ExtentMap extents(src_);
  std::optional<const fiemap_extent*> e = extents.firstEndingPast(0);
  if (!e) return std::nullopt;
  Census census;
  std::uint64_t mapped = 0;
  while (*e != nullptr) {
    mapped += roundUp(endOf(**e)) - roundDown((*e)->fe_logical);
    metadata.add(**e);
    census.unwrittenInside |= isUnwritten(**e) && (*e)->fe_logical < length_;
    e = extents.firstEndingPast(endOf(**e));
    if (!e) return Census{false, false};
  }
  census.agrees = allocated_ <= mapped + metadata.bytes();
  return census;
}

// Its blocks as they are now, once written back.
bool SourceMap::writtenBack() {
  if (!(mapped_ ? writeBackExtents(src_) : writeBack(src_))) return false;
  writtenBack_ = true;
  Result<struct stat> now = src_.status();
  if (!now) return false;
  allocated_ = static_cast<std::uint64_t>(now->st_blocks) * 512;
  return true;
}

// An unwritten extent inside the file may hold dirty pages, which SEEK_DATA
// calls data as it does the clean zeros read from it, and a count that the
// map does not explain may be data that delayed allocation has not placed
// yet: only then is the source written back and its census taken again.
// A file of written and delayed extents alone costs nothing more.
bool SourceMap::read(const struct stat& st) {
  length_ = static_cast<std::uint64_t>(st.st_size);
  allocated_ = static_cast<std::uint64_t>(st.st_blocks) * 512;
  struct statfs fs {};
  if (::fstatfs(src_.get(), &fs) != 0) return false;
  if (fs.f_bsize >= 512) unit_ = static_cast<std::uint64_t>(fs.f_bsize);
  auto type = static_cast<unsigned long>(fs.f_type);
  bool blockMapped = isBlockMapped(src_, type);
  std::optional<Census> first = census(type, blockMapped);
  // No FIEMAP at all: every block must lie in the data SEEK_DATA shows.
  if (!first) return writtenBack();
  mapped_ = true;
  if (first->agrees && !first->unwrittenInside) return true;
  if (!writtenBack()) return false;
  std::optional<Census> again = census(type, blockMapped);
  return again && again->agrees;
}

bool SourceMap::allowsHole(std::uint64_t at, std::uint64_t data) {
  std::uint64_t from = roundUp(at);
  std::uint64_t to = roundDown(data);
  if (!mapped_) return allocated_ <= seen_ + roundUp(length_) - to;
  while (from < to) {
    std::optional<const fiemap_extent*> e = extents_.firstEndingPast(from);
    if (!e) return false;
    if (*e == nullptr || (*e)->fe_logical >= to) return true;
    if (isWritten(**e)) return false;
    if (isDelayed(**e) && !writtenBack_) {
      if (!writtenBack()) return false;
      extents_.restart();
      continue;
    }
    from = endOf(**e);
  }
  return true;
}

bool SourceMap::canHold(std::uint64_t length) const { return mapped_ || length <= allocated_; }

std::optional<Stretch> SourceMap::withoutDataIn(std::uint64_t from, std::uint64_t to) {
  while (mapped_ && from < to) {
    std::optional<const fiemap_extent*> e = extents_.firstEndingPast(from);
    // A map that cannot say leaves it all data, which a copy makes no worse.
    if (!e || *e == nullptr || (*e)->fe_logical >= to) return std::nullopt;
    if (isUnwritten(**e))
      return Stretch{std::max<std::uint64_t>((*e)->fe_logical, from), std::min(endOf(**e), to)};
    from = endOf(**e);
  }
  return std::nullopt;
}

bool SourceMap::accountsForEveryBlock() const { return mapped_ || allocated_ <= seen_; }

void SourceMap::copied(std::uint64_t from, std::uint64_t to) {
  seen_ += roundUp(to) - roundDown(from);
}

}  // namespace kestrom
