#include "blocks.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <new>
#include <span>

namespace kestrom {

namespace {

constexpr std::uint64_t pageSize = 4096;

bool holdsNoData(const fiemap_extent& e) {
  return (e.fe_flags & (FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_DELALLOC)) != 0;
}

}  // namespace

std::optional<ExtentMap::Mapped> ExtentMap::in(std::uint64_t from, std::uint64_t to) {
  if (!fetched_ && !fetch(from)) return std::nullopt;
  Mapped total;
  for (;;) {
    for (const fiemap_extent& e : batch()) {
      std::uint64_t start = std::max<std::uint64_t>(e.fe_logical, from);
      std::uint64_t end = std::min<std::uint64_t>(e.fe_logical + e.fe_length, to);
      if (end > start) (holdsNoData(e) ? total.withoutData : total.data) += end - start;
    }
    if (last_ || end_ >= to) return total;
    if (!fetch(end_)) return std::nullopt;
  }
}

// The request's head takes the room of one extent before them.
static_assert(sizeof(fiemap) <= sizeof(fiemap_extent) && alignof(fiemap) <= alignof(fiemap_extent));

std::span<const fiemap_extent> ExtentMap::batch() const {
  const auto* map = reinterpret_cast<const fiemap*>(storage_.data());
  return {map->fm_extents, count_};
}

bool ExtentMap::fetch(std::uint64_t at) {
  storage_ = {};
  auto* map = new (storage_.data()) fiemap{};
  map->fm_start = at;
  map->fm_length = FIEMAP_MAX_OFFSET - at;
  map->fm_extent_count = extentsPerCall;
  count_ = 0;
  if (::ioctl(src_.get(), FS_IOC_FIEMAP, map) != 0) return false;
  fetched_ = true;
  count_ = std::min(map->fm_mapped_extents, extentsPerCall);
  if (count_ == 0) {
    last_ = true;
    return true;
  }
  const fiemap_extent& lastOne = batch().back();
  end_ = lastOne.fe_logical + lastOne.fe_length;
  last_ = (lastOne.fe_flags & FIEMAP_EXTENT_LAST) != 0;
  return end_ > at;
}

namespace {

// The blocks in the hole [from, to) that hold no data, or nullopt where a
// block there holds data (the hole is a lie) or FIEMAP cannot say.
std::optional<std::uint64_t> withoutDataIn(ExtentMap& map, std::uint64_t from, std::uint64_t to) {
  std::optional<ExtentMap::Mapped> mapped = map.in(from, to);
  if (!mapped || mapped->data > 0) return std::nullopt;
  return mapped->withoutData;
}

// An unwritten or reserved extent holds no data only once its pages are
// written back: until then it may hold dirty ones. So the rest of the file
// is written back before its map is read, once: on an honest file system
// there is nothing dirty in its holes, and the data is the copy's to move
// anyway, so the cost stays that of the bytes copied.
bool writeBack(const File& src, std::uint64_t from) {
  unsigned int flags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(src.get(), static_cast<off_t>(from), 0, flags) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

BlockAccount::BlockAccount(const File& src, const struct stat& st)
    : src_(src),
      allocated_(static_cast<std::uint64_t>(st.st_blocks) * 512),
      unit_(std::max<std::uint64_t>(pageSize, static_cast<std::uint64_t>(st.st_blksize))),
      length_(static_cast<std::uint64_t>(st.st_size)) {}

// Each extent is rounded out to whole blocks, and a little is left for the
// file system's own metadata (extent trees, a block or so per hundreds of
// extents; the indirect blocks of a block-mapped file).
bool BlockAccount::fits(std::uint64_t data) const {
  std::uint64_t slack = unit_ * (2 * extents_ + 2) + allocated_ / 64;
  std::uint64_t withData = allocated_ - std::min(allocated_, withoutData_);
  return withData <= seen_ + roundUp(length_ - data) + slack;
}

// The hole's edges are rounded inwards, since the block a short extent ends
// in is written.
bool BlockAccount::allowsHole(std::uint64_t at, std::uint64_t data) {
  if (fits(data)) return true;
  std::uint64_t from = roundUp(at);
  std::uint64_t to = data / unit_ * unit_;
  if (!map_) {
    // Blocks past the end hold none of the bytes copied, whatever they are.
    std::optional<ExtentMap::Mapped> past = ExtentMap(src_).in(roundUp(length_), FIEMAP_MAX_OFFSET);
    if (!past || !writeBack(src_, from)) return false;
    withoutData_ += past->data + past->withoutData;
    map_.emplace(src_);
  }
  if (from < to) {
    std::optional<std::uint64_t> explained = withoutDataIn(*map_, from, to);
    if (!explained) return false;
    withoutData_ += *explained;
  }
  return fits(data);
}

void BlockAccount::copied(std::uint64_t from, std::uint64_t to) {
  seen_ += roundUp(to) - from / unit_ * unit_;
  ++extents_;
}

}  // namespace kestrom
