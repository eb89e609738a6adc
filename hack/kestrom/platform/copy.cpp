// The choice of how a pair of files is copied: nothing to move for the same
// file, the walk over holes for a source that has them, the ways of moving a
// range for the rest, and the write-back watch over all of them.
#include "copy.h"

#include <array>

#include "holes.h"
#include "watch.h"

namespace kestrom {

namespace {

// Only a file has writes that fail late. A copy of at most one buffer takes
// tens of microseconds, and the kernel writes nothing back that soon on its
// own, so no write-back failure can have been recorded yet: close(2), which
// flushes on the file systems whose servers fail, is the one to ask there,
// and the 4 KiB copy keeps its syscalls. Anything longer may have met one.
bool mayFailLate(const struct stat& srcStatus, const struct stat& dstStatus) {
  return S_ISREG(dstStatus.st_mode) &&
         (!S_ISREG(srcStatus.st_mode) ||
          static_cast<std::uint64_t>(srcStatus.st_size) > CopyBuffer::size);
}

Result<std::uint64_t> copyOf(const File& src, const struct stat& srcStatus, const File& dst,
                             const struct stat& dstStatus, CopyBuffer& buf) {
  if (!S_ISREG(srcStatus.st_mode) || !S_ISREG(dstStatus.st_mode)) return copyStream(src, dst, buf);
  if (hasHoles(srcStatus))
    return copyExtents(src, srcStatus, dst, static_cast<std::uint64_t>(dstStatus.st_size), buf);
  return copyRange(src, dst, buf, {Range::toTheEnd, static_cast<std::uint64_t>(srcStatus.st_size)});
}

}  // namespace

// The array sits at the end of the image, page aligned, so that it shares no
// page with the small variables the start-up touches: its pages are faulted
// in only when the loop runs. On x86-64 the linker puts the large-data
// section last, after .bss; elsewhere the alignment alone keeps it apart.
#if defined(__x86_64__)
#define KESTROM_BUFFER_SECTION __attribute__((section(".lbss")))
#else
#define KESTROM_BUFFER_SECTION
#endif
CopyBuffer::CopyBuffer() {
  alignas(4096) static std::array<std::byte, size> storage KESTROM_BUFFER_SECTION;
  bytes_ = storage;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus, const File& dst,
                               const struct stat& dstStatus, CopyBuffer& buf) {
  // Its bytes are the source's already. Rewriting them would fill its holes,
  // unshare its reflinked extents and drop its file capabilities.
  if (S_ISREG(srcStatus.st_mode) && S_ISREG(dstStatus.st_mode) && sameFile(srcStatus, dstStatus))
    return static_cast<std::uint64_t>(srcStatus.st_size);
  WritebackWatch watch(dst, mayFailLate(srcStatus, dstStatus));
  Result<std::uint64_t> length = copyOf(src, srcStatus, dst, dstStatus, buf);
  if (!length) return length;
  if (Status err = watch.lastCheck()) return *err;
  return length;
}

}  // namespace kestrom
