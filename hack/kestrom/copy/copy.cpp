// The choice of how a pair of files is copied: nothing to move for the same
// file, the walk over holes for a source that has them, the ways of moving a
// range for the rest, and the write-back watch over all of them.
#include "copy.h"

#include "blocks.h"
#include "growth.h"
#include "holes.h"
#include "range.h"
#include "watch.h"

namespace kestrom {

namespace {

// A dense source, in the ways of moving a range. An existing destination
// shorter than the source grows to its length first, as the walk over holes
// grows one, so that no write extends it: XFS would keep the room it sets
// aside past the end of a file that grows, as cp's truncation first does
// not. A file the run created pays no call for it.
Result<std::uint64_t> copyDense(const File& src, std::uint64_t srcLength, const File& dst,
                                std::uint64_t dstLength, CopyBuffer& buf) {
  DestinationEnd dstEnd(dst, dstLength);
  if (dstLength > 0)
    if (Status err = dstEnd.growTo(srcLength)) return *err;
  Result<std::uint64_t> copied = RangeCopier(src, dst, buf).copy({Range::toTheEnd, srcLength});
  if (!copied) {
    dstEnd.cutBack();
    return copied;
  }
  dstEnd.wrote(*copied);
  if (Status err = dstEnd.settle(*copied)) return *err;
  return copied;
}

Result<std::uint64_t> copyOf(const File& src, const struct stat& srcStatus, const File& dst,
                             const struct stat& dstStatus, CopyBuffer& buf) {
  if (!S_ISREG(srcStatus.st_mode) || !S_ISREG(dstStatus.st_mode)) return copyStream(src, dst, buf);
  auto dstLength = static_cast<std::uint64_t>(dstStatus.st_size);
  if (hasHoles(src, srcStatus)) return copyExtents(src, srcStatus, dst, dstLength, buf);
  return copyDense(src, static_cast<std::uint64_t>(srcStatus.st_size), dst, dstLength, buf);
}

}  // namespace

Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus, const File& dst,
                               const struct stat& dstStatus, CopyBuffer& buf) {
  // Its bytes are the source's already. Rewriting them would fill its holes,
  // unshare its reflinked extents and drop its file capabilities.
  if (S_ISREG(srcStatus.st_mode) && S_ISREG(dstStatus.st_mode) && sameFile(srcStatus, dstStatus))
    return static_cast<std::uint64_t>(srcStatus.st_size);
  WritebackWatch watch(dst, srcStatus, dstStatus);
  Result<std::uint64_t> length = copyOf(src, srcStatus, dst, dstStatus, buf);
  if (!length) return length;
  if (Status err = watch.lastCheck()) return *err;
  return length;
}

}  // namespace kestrom
