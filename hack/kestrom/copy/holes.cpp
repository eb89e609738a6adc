#include "holes.h"

#include <algorithm>
#include <optional>
#include <span>

#include "blocks.h"
#include "growth.h"
#include "plain.h"
#include "range.h"

namespace kestrom {

namespace {

// The unit of holes a scan makes: a page, and the block of every common
// file system.
constexpr std::uint64_t holeBlock = 4096;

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

// Zeros of the source over [from, to): cleared where the destination may
// hold bytes, a hole past them, and the destination's position at to.
Status skipZeros(const File& dst, DestinationEnd& dstEnd, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return std::nullopt;
  if (Status err = dstEnd.clear(from, to)) return err;
  return seekTo(dst, to, "write");
}

// How far a stretch moved: where the source's bytes ended, and how many of
// them were data, not zeros.
struct Moved {
  std::uint64_t end = 0;
  std::uint64_t data = 0;
};

// [from, to) of the source, from both positions at from, read through buf:
// blocks of zeros are not written but left holes, zeros at the end made by
// growing the file. The end is to, or before it where the source ended,
// and both positions are left there.
Result<Moved> scan(const File& src, const File& dst, CopyBuffer& buf, DestinationEnd& dstEnd,
                   std::uint64_t from, std::uint64_t to) {
  std::uint64_t at = from;         // where the next byte read lands in both files
  std::uint64_t zerosFrom = from;  // where the zeros not yet dealt with start
  std::uint64_t data = 0;
  while (at < to) {
    Result<std::span<std::byte>> read = readSome(src, buf.get(), to - at);
    if (!read) return read.error();
    if (read->empty()) break;
    std::span<const std::byte> chunk = *read;
    for (std::size_t done = 0; done < chunk.size();) {
      Run run = sameKindRun(chunk.subspan(done));
      if (!run.zeros) {
        if (Status err = skipZeros(dst, dstEnd, zerosFrom, at + done)) return *err;
        if (Status err = writeFully(dst, chunk.subspan(done, run.length))) return *err;
        zerosFrom = at + done + run.length;
        dstEnd.wrote(zerosFrom);
        data += run.length;
      }
      done += run.length;
    }
    at += chunk.size();
  }
  // Both positions at its end, whatever it ended in.
  if (Status err = skipZeros(dst, dstEnd, zerosFrom, at)) return *err;
  if (Status err = dstEnd.reach(at)) return *err;
  return Moved{at, data};
}

// Where the map can say no more: the rest of the source, from offset,
// scanned. The holes before offset are in place already, unless the file
// ends right at offset, where the walk was told of data: it shrank, and
// what the walk took for a hole before may have been data, so then the
// whole file is scanned.
Result<std::uint64_t> scanTheRest(const File& src, const File& dst, CopyBuffer& buf,
                                  DestinationEnd& dstEnd, std::uint64_t offset) {
  if (Status err = seekBoth(src, dst, offset)) return *err;
  Result<Moved> moved = scan(src, dst, buf, dstEnd, offset, Range::toTheEnd);
  if (!moved) return moved.error();
  if (offset == 0 || moved->end > offset) return moved->end;
  if (Status err = seekBoth(src, dst, 0)) return *err;
  moved = scan(src, dst, buf, dstEnd, 0, Range::toTheEnd);
  if (!moved) return moved.error();
  return moved->end;
}

// Where the walk found less data than the count holds, the file is scanned
// from its start, a window at a time, as far as it takes to find what the
// count holds; past that point the walk's copy stands, unless this scan
// has cut the destination, which leaves only what it wrote since.
Result<std::uint64_t> scanUntilExplained(const File& src, const File& dst, CopyBuffer& buf,
                                         const SourceMap& map, DestinationEnd& dstEnd,
                                         std::uint64_t srcLength) {
  constexpr std::uint64_t window = std::uint64_t{8} << 20;
  if (Status err = seekBoth(src, dst, 0)) return *err;
  std::uint64_t cuts = dstEnd.cuts();
  std::uint64_t found = 0;
  for (std::uint64_t at = 0;;) {
    Result<Moved> moved = scan(src, dst, buf, dstEnd, at, at + window);
    if (!moved) return moved.error();
    found += moved->data;
    if (moved->end < at + window) return moved->end;
    at = moved->end;
    if (at < srcLength && map.explainedBy(found) && dstEnd.cuts() == cuts) return srcLength;
  }
}

// Moves one stretch. It ends before its end where the source did (it
// shrank while it was copied, or it is a sysfs file, whose length is only an
// upper bound).
Result<Moved> move(RangeCopier& ranges, const File& src, const File& dst, CopyBuffer& buf,
                   DestinationEnd& dstEnd, const Stretch& stretch) {
  if (stretch.kind == Stretch::Kind::hole) {
    if (Status err = dstEnd.clear(stretch.from, stretch.to)) return *err;
    if (Status err = dstEnd.reach(stretch.to)) return *err;
    return Moved{stretch.to, 0};
  }
  if (Status err = seekBoth(src, dst, stretch.from)) return *err;
  if (stretch.kind == Stretch::Kind::scan)
    return scan(src, dst, buf, dstEnd, stretch.from, stretch.to);
  std::uint64_t length = stretch.to - stretch.from;
  Result<std::uint64_t> copied = ranges.copy({length, length});
  if (!copied) return copied.error();
  dstEnd.wrote(stretch.from + *copied);
  return Moved{stretch.from + *copied, *copied};
}

// A hole that runs to the end the status gave is also what the map makes of
// a source that shrank: SEEK_DATA finds no more data either way. Its length
// now tells them apart; where it is shorter, the hole, and the copy, end
// there. Only a source that ends in a hole pays the call.
bool shrankBefore(const File& src, Stretch& stretch, std::uint64_t srcLength) {
  if (stretch.kind != Stretch::Kind::hole || stretch.to != srcLength) return false;
  Result<struct stat> now = src.status();
  if (!now || static_cast<std::uint64_t>(now->st_size) >= srcLength) return false;
  stretch.to = std::max(stretch.from, static_cast<std::uint64_t>(now->st_size));
  return true;
}

// The source, stretch by stretch as the map gives them, each at its own
// offset, so that its holes stay holes.
Result<std::uint64_t> walk(const File& src, const File& dst, CopyBuffer& buf, SourceMap& map,
                           DestinationEnd& dstEnd, std::uint64_t srcLength) {
  RangeCopier ranges(src, dst, buf);
  for (std::uint64_t at = 0; at < srcLength;) {
    Stretch stretch = map.next(at);
    if (stretch.kind == Stretch::Kind::rest)
      return scanTheRest(src, dst, buf, dstEnd, stretch.from);
    bool last = shrankBefore(src, stretch, srcLength);
    Result<Moved> moved = move(ranges, src, dst, buf, dstEnd, stretch);
    if (!moved) return moved.error();
    if (last) return moved->end;
    if (stretch.kind == Stretch::Kind::data) map.copied(stretch.from, moved->end);
    if (stretch.kind == Stretch::Kind::scan) map.scanned(moved->data);
    if (moved->end < stretch.to) return moved->end;
    at = stretch.to;
  }
  if (map.unexplained()) return scanUntilExplained(src, dst, buf, map, dstEnd, srcLength);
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
  SourceMap map(src, srcStatus);
  map.read();
  Result<std::uint64_t> length = walk(src, dst, buf, map, dstEnd, srcLength);
  if (!length) {
    dstEnd.cutBack();
    return length;
  }
  if (Status err = dstEnd.settle(*length)) return *err;
  return length;
}

}  // namespace kestrom
