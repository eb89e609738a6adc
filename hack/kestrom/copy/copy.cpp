// The choice of how a pair of files is copied: nothing to move for the same
// file, the walk over holes for a source that has them, the ways of moving a
// range for the rest, and the write-back watch over all of them.
#include "copy.h"

#include "holes.h"
#include "range.h"
#include "watch.h"

namespace kestrom {

namespace {

Result<std::uint64_t> copyOf(const File& src, const struct stat& srcStatus, const File& dst,
                             const struct stat& dstStatus, CopyBuffer& buf) {
  if (!S_ISREG(srcStatus.st_mode) || !S_ISREG(dstStatus.st_mode)) return copyStream(src, dst, buf);
  if (hasHoles(src, srcStatus))
    return copyExtents(src, srcStatus, dst, static_cast<std::uint64_t>(dstStatus.st_size), buf);
  return RangeCopier(src, dst, buf)
      .copy({Range::toTheEnd, static_cast<std::uint64_t>(srcStatus.st_size)});
}

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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
