#include "blocks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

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

// Fallocated space: zeros on disk, and whatever the page cache holds of it.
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
  map->fm_flags = flags_;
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

// The clusters the extents touch, for each cluster size a file system may
// allocate in (ext4's bigalloc: 2 to 256 blocks), so that a count made of
// whole clusters is explained by the extents that need them.
class Clusters {
 public:
  static constexpr std::size_t sizes = 8;

  explicit Clusters(std::uint64_t unit) : unit_(unit) {}

  void add(std::uint64_t from, std::uint64_t to) {
    for (std::size_t k = 0; k < sizes; ++k) {
      std::uint64_t size = sizeOf(k);
      std::uint64_t first = from / size;
      std::uint64_t final = (to - 1) / size;
      if (touched_[k] > 0 && first <= last_[k]) first = last_[k] + 1;
      if (first <= final) touched_[k] += final - first + 1;
      last_[k] = std::max(last_[k], final);
    }
  }

  // Whether count is exactly whole clusters of one size, as many as the
  // extents touch and at most extra clusters more.
  [[nodiscard]] bool explain(std::uint64_t count, std::uint64_t extra) const {
    for (std::size_t k = 0; k < sizes; ++k) {
      std::uint64_t size = sizeOf(k);
      if (count % size == 0 && count >= touched_[k] * size && count <= (touched_[k] + extra) * size)
        return true;
    }
    return false;
  }

 private:
  [[nodiscard]] std::uint64_t sizeOf(std::size_t k) const { return unit_ << (k + 1); }

  std::uint64_t unit_;
  std::array<std::uint64_t, sizes> touched_{};
  std::array<std::uint64_t, sizes> last_{};
};

// The read-only file systems that store data compressed and count the
// blocks it takes there, and whose zeros inside data may be stored as
// little: their data is scanned, as cp --sparse=auto reads it.
bool storesCompressed(unsigned long type) {
  return type == SQUASHFS_MAGIC || type == EROFS_SUPER_MAGIC_V1;
}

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

// Where the next data at or after offset starts, length when only a hole
// is left, or nullopt when the file system gives no answer that makes
// progress: a failure, an offset before the one asked, one past the end.
std::optional<std::uint64_t> nextData(const File& src, std::uint64_t offset, std::uint64_t length) {
  off_t data = ::lseek(src.get(), static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? std::optional(length) : std::nullopt;
  auto at = static_cast<std::uint64_t>(data);
  if (at < offset || at > length) return std::nullopt;
  return at;
}

// Where the data starting at data ends, or nullopt for an answer that is no
// progress: a failure, a hole not past the data, one past the end.
std::optional<std::uint64_t> holeAfter(const File& src, std::uint64_t data, std::uint64_t length) {
  off_t hole = ::lseek(src.get(), static_cast<off_t>(data), SEEK_HOLE);
  if (hole < 0) return std::nullopt;
  auto at = static_cast<std::uint64_t>(hole);
  if (at <= data || at > length) return std::nullopt;
  return at;
}

}  // namespace

// A file with fewer blocks than its length needs has holes, by the kernel's
// own account. One with more than its length needs may hold them all the
// same, its count swollen by room past its end (fallocated with
// FALLOC_FL_KEEP_SIZE, XFS's preallocation) or by the file system's own
// metadata, and one SEEK_HOLE tells; a dense file without that room pays
// no call. The position is back at the start either way.
bool hasHoles(const File& src, const struct stat& st) {
  auto length = static_cast<std::uint64_t>(st.st_size);
  auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  if (allocated < length) return true;
  auto block = static_cast<std::uint64_t>(std::max<blksize_t>(st.st_blksize, 512));
  if (allocated <= (length + block - 1) / block * block) return false;
  off_t hole = ::lseek(src.get(), 0, SEEK_HOLE);
  return hole < 0 || static_cast<std::uint64_t>(hole) < length ||
         ::lseek(src.get(), 0, SEEK_SET) != 0;
}

// What FIEMAP shows of every extent of the file, past its end too.
struct SourceMap::Census {
  std::uint64_t extents = 0;
  std::uint64_t mapped = 0;      // the blocks of every extent
  std::uint64_t dataInside = 0;  // those of written and delayed ones inside the file
  bool unwrittenInside = false;
  IndirectBlocks indirect;
  Clusters clusters;
};

SourceMap::SourceMap(const File& src, const struct stat& st)
    : src_(src),
      extents_(src),
      length_(static_cast<std::uint64_t>(st.st_size)),
      allocated_(static_cast<std::uint64_t>(st.st_blocks) * 512) {}

// nullopt where the file system has no FIEMAP or fails part way.
std::optional<SourceMap::Census> SourceMap::census() {
  Census census{0, 0, 0, false, IndirectBlocks(unit_), Clusters(unit_)};
  std::optional<const fiemap_extent*> e = extents_.firstEndingPast(0);
  for (; e && *e != nullptr; e = extents_.firstEndingPast(endOf(**e))) {
    std::uint64_t from = roundDown((*e)->fe_logical);
    std::uint64_t to = roundUp(endOf(**e));
    ++census.extents;
    census.mapped += to - from;
    if (isUnwritten(**e)) census.unwrittenInside |= from < length_;
    if (!isUnwritten(**e) && from < length_)
      census.dataInside += std::min(to, roundUp(length_)) - from;
    if (blockMapped_) census.indirect.add(from / unit_, to / unit_);
    census.clusters.add(from, to);
  }
  extents_.restart();
  if (!e) return std::nullopt;
  return census;
}

// The attribute blocks that ext4 and XFS keep outside the inode, which
// st_blocks counts among the file's; none where FIEMAP cannot map them.
std::uint64_t SourceMap::attributeBytes() {
  std::uint64_t bytes = 0;
  extents_.restart(FIEMAP_FLAG_XATTR);
  std::optional<const fiemap_extent*> e = extents_.firstEndingPast(0);
  for (; e && *e != nullptr; e = extents_.firstEndingPast(endOf(**e)))
    if (((*e)->fe_flags & FIEMAP_EXTENT_DATA_INLINE) == 0) bytes += roundUp((*e)->fe_length);
  extents_.restart();
  return e ? bytes : 0;
}

// Whether the count holds nothing beyond the extents and what the file
// system keeps beside them that can be counted exactly. The attribute
// blocks cost a call, asked only where the rest does not explain it.
bool SourceMap::explains(const Census& census) {
  std::uint64_t metadata =
      blockMapped_ ? census.indirect.blocks() * unit_ : (census.extents + 63) / 64 * unit_;
  if (allocated_ <= census.mapped + metadata) return true;
  std::uint64_t attributes = attributeBytes();
  if (allocated_ <= census.mapped + metadata + attributes) return true;
  // Clusters explain no count of a block-mapped file, which has none, and
  // whose delayed data only the count shows.
  return !blockMapped_ && census.clusters.explain(allocated_, (metadata + attributes) / unit_);
}

// Its blocks as they are now, once written back.
bool SourceMap::writtenBack() {
  writtenBack_ = true;
  if (!(mapped_ ? writeBackExtents(src_) : writeBack(src_))) return false;
  extents_.restart();
  Result<struct stat> now = src_.status();
  if (!now) return false;
  allocated_ = static_cast<std::uint64_t>(now->st_blocks) * 512;
  return true;
}

void SourceMap::read() {
  struct statfs fs {};
  if (::fstatfs(src_.get(), &fs) == 0) {
    // A block of the file system's own, up to a page: a network or FUSE
    // file system names any size it likes (NFS its 1 MiB wsize), and a
    // block that large would round data up over what it hides.
    unit_ = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(fs.f_bsize), 512, 4096);
    type_ = static_cast<unsigned long>(fs.f_type);
  }
  blockMapped_ = isBlockMapped(src_, type_);
  std::optional<Census> found = census();
  mapped_ = found.has_value();
  // No FIEMAP: the count is all there is to check SEEK_DATA by, and only
  // once the source is written back does it show all the data.
  if (!found) {
    compressed_ = storesCompressed(type_);
    (void)writtenBack();
    return;
  }
  // Where the count is the one witness of delayed data, it is taken again
  // once the map is read: a write-back of part of the file in between would
  // have put blocks into the map that an older count leaves out, and made
  // the map explain the count while the rest stays hidden.
  if (blockMapped_)
    if (Result<struct stat> now = src_.status())
      allocated_ = static_cast<std::uint64_t>(now->st_blocks) * 512;
  compressed_ = storesCompressed(type_) || found->dataInside > allocated_;
  if (!explains(*found)) (void)writtenBack();
  // Reading the data before unwritten space would read ahead into it, and
  // SEEK_DATA would then call the zeros cached there data to be scanned.
  if (found->unwrittenInside) (void)::posix_fadvise(src_.get(), 0, 0, POSIX_FADV_RANDOM);
}

Stretch SourceMap::rest(std::uint64_t at) const {
  // FIEMAP checked every hole before at; without it, a file system that
  // answers what makes no progress may have lied before, by as much as the
  // count could not tell.
  return {mapped_ ? at : 0, length_, Stretch::Kind::rest};
}

// In blocks of a page: the block a FUSE file system names (512 by
// libfuse's default) need not be its server's.
std::uint64_t SourceMap::allowance(std::uint64_t extents) const {
  constexpr std::uint64_t metadataBlock = 4096;
  if (type_ == TMPFS_MAGIC) return 0;
  return (1 + (extents + 63) / 64) * metadataBlock;
}

// nullopt where the source was written back to settle a delayed extent in
// the hole: SEEK_DATA is to be asked again.
std::optional<Stretch> SourceMap::holeUpTo(std::uint64_t at, std::uint64_t data) {
  Stretch hole{at, data, Stretch::Kind::hole};
  if (!mapped_) {
    // What the rest of the file could hold, were it all data.
    std::uint64_t room = roundUp(length_) - roundDown(data);
    if (allocated_ > seen_ + room + room / 64 + allowance(stretches_ + 1))
      hole.kind = Stretch::Kind::scan;
    return hole;
  }
  for (std::uint64_t from = roundUp(at), to = roundDown(data); from < to;) {
    std::optional<const fiemap_extent*> e = extents_.firstEndingPast(from);
    if (!e) return rest(at);
    if (*e == nullptr || (*e)->fe_logical >= to) break;
    // Written back while the walk looks (the kernel's flusher, ext4
    // zeroing the unwritten blocks beside the ones it writes), a map
    // changes under it: only once the source is written back and settled
    // does a written extent in a claimed hole prove it a lie, and a delayed
    // one there may be dirty pages until then.
    if (isWritten(**e) || isDelayed(**e)) {
      if (writtenBack_) {
        if (isWritten(**e)) return rest(at);
      } else {
        return writtenBack() ? std::nullopt : std::optional(rest(at));
      }
    }
    from = endOf(**e);
  }
  return hole;
}

Stretch SourceMap::dataUpTo(std::uint64_t at, std::uint64_t end) {
  Stretch data{at, end, compressed_ ? Stretch::Kind::scan : Stretch::Kind::data};
  if (!mapped_) {
    // More than the count holds: stored in fewer blocks than it spans, or
    // claimed over holes.
    if (roundUp(end) - roundDown(at) + seen_ > allocated_) data.kind = Stretch::Kind::scan;
    return data;
  }
  for (std::uint64_t from = at; from < end;) {
    std::optional<const fiemap_extent*> e = extents_.firstEndingPast(from);
    // A map that cannot say leaves it to be read, which is exact.
    if (!e) return {at, end, Stretch::Kind::scan};
    if (*e == nullptr || (*e)->fe_logical >= end) break;
    if (isUnwritten(**e)) {
      if ((*e)->fe_logical > at) return {at, (*e)->fe_logical, data.kind};
      return {at, std::min(endOf(**e), end), Stretch::Kind::scan};
    }
    from = endOf(**e);
  }
  return data;
}

Stretch SourceMap::next(std::uint64_t at) {
  for (;;) {
    if (at != dataFrom_) {
      std::optional<std::uint64_t> data = nextData(src_, at, length_);
      if (!data) return rest(at);
      dataFrom_ = *data;
      dataTo_ = 0;
      if (*data > at) {
        if (std::optional<Stretch> hole = holeUpTo(at, *data)) return *hole;
        dataFrom_ = nowhere;
        continue;
      }
    }
    if (dataTo_ <= at) {
      std::optional<std::uint64_t> end = holeAfter(src_, at, length_);
      if (!end) return rest(at);
      dataTo_ = *end;
    }
    Stretch data = dataUpTo(at, dataTo_);
    dataFrom_ = data.to < dataTo_ ? data.to : nowhere;
    return data;
  }
}

void SourceMap::copied(std::uint64_t from, std::uint64_t to) {
  seen_ += roundUp(to) - roundDown(from);
  ++stretches_;
}

void SourceMap::scanned(std::uint64_t data) {
  seen_ += roundUp(data);
  ++stretches_;
}

bool SourceMap::unexplained() const {
  return !mapped_ && allocated_ > seen_ + allowance(stretches_);
}

bool SourceMap::explainedBy(std::uint64_t data) const {
  return allocated_ <= roundUp(data) + allowance(stretches_);
}

}  // namespace kestrom
