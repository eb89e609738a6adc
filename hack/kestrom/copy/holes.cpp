#include "holes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "blocks.h"
#include "plain.h"
#include "range.h"

namespace kestrom {

namespace {

// The unit of holes this copy makes: a page, and the block of every common
// file system.
constexpr std::uint64_t holeBlock = 4096;

// Makes the destination's old bytes in [from, to) read as zeros, as the
// source's hole there does: punched out where the file system lets us,
// written over with zeros wherever it does not (no support, a seccomp
// filter's EPERM, FUSE's EINVAL or EACCES, a real failure, which the write
// then reports).
Status clearHole(const File& dst, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return std::nullopt;
  for (;;) {
    if (::fallocate(dst.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) == 0)
      return std::nullopt;
    if (errno != EINTR) return writeZeros(dst, from, to);
  }
}

// Grows dst to length with a hole: whether it grew. Where the file system
// refuses that but takes writes (FAT through FUSE says EPERM), it did not,
// and the caller writes zeros instead. A length past what the file may
// have (EFBIG: the file system's limit, or the caller's ulimit -f) is the
// write's failure at once, since no zeros could reach it either.
Result<bool> grow(const File& dst, std::uint64_t length) {
  while (::ftruncate(dst.get(), static_cast<off_t>(length)) != 0) {
    if (errno == EFBIG) return Error("write", dst.path(), EFBIG);
    if (errno != EINTR) return false;
  }
  return true;
}

// Grows the destination from its end to length with a hole, or writes the
// hole as zeros where it cannot grow that way.
Status extendTo(const File& dst, std::uint64_t dstEnd, std::uint64_t length) {
  if (dstEnd >= length) return std::nullopt;
  Result<bool> grown = grow(dst, length);
  if (!grown) return grown.error();
  if (*grown) return std::nullopt;
  return writeZeros(dst, dstEnd, length);
}

// The destination's length while the walk copies extents in order: no
// extent is written past its end. It is grown once, to the source's whole
// length, before the first extent, so that a source of thousands of extents
// costs one ftruncate, not one each, and no write extends the file (XFS
// would keep the room it sets aside past the end of a growing file, inside
// it once it grows further). Where the file system will not grow a file
// that way, each hole past the end is written as zeros, as far as the next
// extent.
class DestinationEnd {
 public:
  DestinationEnd(const File& dst, std::uint64_t length)
      : dst_(dst), oldLength_(length), length_(length) {}

  // Grows it to the source's length, or leaves it for reach() to write.
  [[nodiscard]] Status growTo(std::uint64_t srcLength) {
    if (length_ >= srcLength) return std::nullopt;
    Result<bool> grown = grow(dst_, srcLength);
    if (!grown) return grown.error();
    if (*grown) length_ = srcLength;
    return std::nullopt;
  }

  // Where the old bytes end: a hole below it must be cleared.
  [[nodiscard]] std::uint64_t oldBytesEnd() const { return oldLength_; }

  // Makes the destination at least to long, its new bytes zeros.
  [[nodiscard]] Status reach(std::uint64_t to) {
    if (length_ >= to) return std::nullopt;
    if (Status err = writeZeros(dst_, length_, to)) return err;
    length_ = to;
    return std::nullopt;
  }

  void wrote(std::uint64_t to) { length_ = std::max(length_, to); }

  // A failed copy leaves a leading part of the source, as one without the
  // growth would: what lies past the destination's position is cut off,
  // down to its old length. Best effort, on a way out that fails anyway.
  void cutBack() const {
    if (length_ <= oldLength_) return;
    off_t at = ::lseek(dst_.get(), 0, SEEK_CUR);
    if (at >= 0) (void)dst_.truncate(std::max(oldLength_, static_cast<std::uint64_t>(at)));
  }

  // A source that ended before its status said leaves the destination
  // grown past it: cut back, to no more than its old length.
  [[nodiscard]] Status settle(std::uint64_t length) const {
    std::uint64_t most = std::max(length, oldLength_);
    if (length_ <= most) return std::nullopt;
    return dst_.truncate(most);
  }

 private:
  const File& dst_;
  std::uint64_t oldLength_;
  std::uint64_t length_;
};

// Zeros of the source over [from, to) of the destination, whose bytes end at
// dstEnd: the old bytes below that end are cleared, what lies past it is a
// hole already. The destination's position is at to afterwards.
Status skipZeros(const File& dst, std::uint64_t from, std::uint64_t to, std::uint64_t dstEnd) {
  if (from >= to) return std::nullopt;
  if (Status err = clearHole(dst, from, std::min(to, dstEnd))) return err;
  return seekTo(dst, to, "write");
}

bool isZeros(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The run of blocks at the start of bytes that are all zeros, or all not:
// its length, and which of the two it is.
struct Run {
  std::size_t length = 0;
  bool zeros = false;
};

Run sameKindRun(std::span<const std::byte> bytes) {
  auto blockAt = [&](std::size_t at) {
    return bytes.subspan(at, upTo(bytes.size() - at, holeBlock));
  };
  Run run{blockAt(0).size(), isZeros(blockAt(0))};
  while (run.length < bytes.size() && isZeros(blockAt(run.length)) == run.zeros)
    run.length += blockAt(run.length).size();
  return run;
}

// The rest of the source from both positions at offset, through buf, where
// its file system has holes but cannot say where (NFS 3, 9p, FUSE) or says
// what its blocks contradict: blocks of zeros are not written but cleared
// below the destination's end (dstEnd) and skipped past it, as
// cp --sparse=auto does, and zeros at the end are made by growing the file.
// Returns the length the destination must have.
Result<std::uint64_t> copyFindingHoles(const File& src, const File& dst, CopyBuffer& buf,
                                       std::uint64_t offset, std::uint64_t dstEnd) {
  std::uint64_t at = offset;         // where the next byte read lands in both files
  std::uint64_t zerosFrom = offset;  // where the zeros not yet dealt with start
  for (;;) {
    Result<std::span<std::byte>> read = readSome(src, buf.get(), Range::toTheEnd);
    if (!read) return read.error();
    if (read->empty()) break;
    std::span<const std::byte> chunk = *read;
    for (std::size_t done = 0; done < chunk.size();) {
      Run run = sameKindRun(chunk.subspan(done));
      if (!run.zeros) {
        if (Status err = skipZeros(dst, zerosFrom, at + done, dstEnd)) return *err;
        if (Status err = writeFully(dst, chunk.subspan(done, run.length))) return *err;
        zerosFrom = at + done + run.length;
        dstEnd = std::max(dstEnd, zerosFrom);
      }
      done += run.length;
    }
    at += chunk.size();
  }
  if (Status err = clearHole(dst, zerosFrom, std::min(at, dstEnd))) return *err;
  if (Status err = extendTo(dst, dstEnd, at)) return *err;
  return at;
}

// Where the walk over holes cannot go on: the rest of the source, from
// offset, with its holes found by reading. The holes before offset are in
// place already, unless the file ends right at offset, where the walk was
// told of data: it shrank, and what the walk took for a hole before may
// have been data, so then the whole file is read.
Result<std::uint64_t> copyRestWhole(const File& src, const File& dst, CopyBuffer& buf,
                                    std::uint64_t offset, std::uint64_t dstEnd) {
  if (Status err = seekBoth(src, dst, offset)) return *err;
  Result<std::uint64_t> length = copyFindingHoles(src, dst, buf, offset, dstEnd);
  if (!length || offset == 0 || *length > offset) return length;
  if (Status err = seekBoth(src, dst, 0)) return *err;
  return copyFindingHoles(src, dst, buf, 0, std::max(dstEnd, offset));
}

// Where the next data at or after offset starts, srcLength when only a hole
// is left, or nullopt when the file system gives no answer that makes
// progress: a failure, an offset before the one asked, one past the end.
std::optional<std::uint64_t> nextData(const File& src, std::uint64_t offset,
                                      std::uint64_t srcLength) {
  off_t data = ::lseek(src.get(), static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? std::optional(srcLength) : std::nullopt;
  auto at = static_cast<std::uint64_t>(data);
  if (at < offset || at > srcLength) return std::nullopt;
  return at;
}

// Where the data starting at data ends, or nullopt for an answer that is no
// progress: a failure, a hole not past the data, one past the end.
std::optional<std::uint64_t> holeAfter(const File& src, std::uint64_t data,
                                       std::uint64_t srcLength) {
  off_t hole = ::lseek(src.get(), static_cast<off_t>(data), SEEK_HOLE);
  if (hole < 0) return std::nullopt;
  auto at = static_cast<std::uint64_t>(hole);
  if (at <= data || at > srcLength) return std::nullopt;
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

namespace {

// A stretch of the source that holds no data, from from up to to: the old
// destination's bytes in it are cleared, and what lies past the old end is
// a hole already, or becomes zeros where the destination could not grow.
Status skipHole(const File& dst, DestinationEnd& dstEnd, std::uint64_t from, std::uint64_t to) {
  if (Status err = clearHole(dst, from, std::min(to, dstEnd.oldBytesEnd()))) return err;
  return dstEnd.reach(to);
}

// The data SEEK_DATA shows in [from, to), less the stretches the map shows
// to hold none, each piece at its own offset. Returns where the copy
// stopped: to, or before it where the source ended early (it shrank while
// it was copied, or it is a sysfs file, whose length is only an upper
// bound).
Result<std::uint64_t> copyData(RangeCopier& ranges, const File& src, const File& dst,
                               SourceMap& map, DestinationEnd& dstEnd, std::uint64_t from,
                               std::uint64_t to) {
  while (from < to) {
    std::optional<Stretch> zeros = map.withoutDataIn(from, to);
    std::uint64_t dataEnd = zeros ? zeros->from : to;
    if (from < dataEnd) {
      if (Status err = seekBoth(src, dst, from)) return *err;
      Result<std::uint64_t> copied = ranges.copy({dataEnd - from, dataEnd - from});
      if (!copied) return copied.error();
      map.copied(from, from + *copied);
      dstEnd.wrote(from + *copied);
      if (*copied < dataEnd - from) return from + *copied;
    }
    if (!zeros) break;
    if (Status err = skipHole(dst, dstEnd, zeros->from, zeros->to)) return *err;
    from = zeros->to;
  }
  return to;
}

// Only the source's data is copied, each extent at its own offset, so that
// its holes stay holes.
Result<std::uint64_t> walkExtents(const File& src, const File& dst, CopyBuffer& buf, SourceMap& map,
                                  DestinationEnd& dstEnd, std::uint64_t srcLength) {
  RangeCopier ranges(src, dst, buf);
  std::uint64_t at = 0;
  while (at < srcLength) {
    std::optional<std::uint64_t> data = nextData(src, at, srcLength);
    if (!data || !map.allowsHole(at, *data))
      return copyRestWhole(src, dst, buf, map.holesCheckedBefore(at),
                           std::max(dstEnd.oldBytesEnd(), at));
    if (Status err = skipHole(dst, dstEnd, at, *data)) return *err;
    at = *data;
    if (at == srcLength) break;
    std::optional<std::uint64_t> hole = holeAfter(src, at, srcLength);
    if (!hole || !map.canHold(*hole - at))
      return copyRestWhole(src, dst, buf, map.holesCheckedBefore(at),
                           std::max(dstEnd.oldBytesEnd(), at));
    Result<std::uint64_t> end = copyData(ranges, src, dst, map, dstEnd, at, *hole);
    if (!end) return end.error();
    at = *end;
    if (at < *hole) return at;
  }
  if (!map.accountsForEveryBlock())
    return copyRestWhole(src, dst, buf, 0, std::max(dstEnd.oldBytesEnd(), srcLength));
  return srcLength;
}

// The clone of the whole source where the file systems share blocks: the
// length the status gave, exactly, or nothing. One that failed part way
// may have grown the destination with the source's blocks as they were;
// it is cut back, so that past its old length there is only a hole.
Result<bool> cloned(const File& src, const File& dst, std::uint64_t srcLength,
                    std::uint64_t dstLength) {
  Clone clone = cloneRange(src, dst, srcLength);
  if (clone == Clone::failed)
    if (Status err = dst.truncate(dstLength)) return *err;
  return clone == Clone::done;
}

}  // namespace

Result<std::uint64_t> copyExtents(const File& src, const struct stat& srcStatus, const File& dst,
                                  std::uint64_t dstLength, CopyBuffer& buf) {
  auto srcLength = static_cast<std::uint64_t>(srcStatus.st_size);
  // Shared blocks bring the holes along, whatever they are, in one call.
  Result<bool> shared = cloned(src, dst, srcLength, dstLength);
  if (!shared) return shared.error();
  if (*shared) return srcLength;
  DestinationEnd dstEnd(dst, dstLength);
  if (Status err = dstEnd.growTo(srcLength)) return *err;
  SourceMap map(src);
  Result<std::uint64_t> length = map.read(srcStatus)
                                     ? walkExtents(src, dst, buf, map, dstEnd, srcLength)
                                     : copyRestWhole(src, dst, buf, 0, dstLength);
  if (!length) {
    dstEnd.cutBack();
    return length;
  }
  if (Status err = dstEnd.settle(*length)) return *err;
  return length;
}

}  // namespace kestrom
