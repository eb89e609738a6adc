#include "range.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "plain.h"
#include "platform/mounts.h"
#include "watch.h"

namespace kestrom {

namespace {

// Large enough that a file of any common size moves in one call, small enough
// that a signal never waits long for it.
constexpr std::uint64_t chunk = std::uint64_t{1} << 30;

// 9P2000.L answers fstatfs with the type of the server's file system, so a
// share says it is ext4 or XFS, and only the mount table tells it is 9p. Its
// superblock, like every one without a disk beneath it, has an anonymous
// device number (major 0): a destination on a disk never reads the table.
// Before the first byte moves, the loop's buffer holds nothing yet.
bool on9p(const File& dst, CopyBuffer& buf) {
  Result<struct stat> status = dst.status();
  return status && major(status->st_dev) == 0 && mountedAs(status->st_dev, "9p", buf.get());
}

// sendfile writes in the 64 KiB pieces of the kernel's own pipe. Where every
// write is a request to a server of its own, that is twice the requests of
// the loop's 128 KiB, and twice the round trips: FUSE (sshfs among them),
// 9p, SMB, and any file system mounted sync.
// Measured in Debian 12's kernel, 16 MiB from tmpfs, sendfile's time over
// the loop's in the same round: 9p 7.7 with cache=none and 6.7 with mmap,
// SMB 3 sync,cache=none 4, NFS mounted sync 1.6, FUSE 1.3, and 9p with
// cache=loose 1.05, where the page cache takes both and the mode change
// writes it back. Where the page cache takes the writes (tmpfs, ext4, XFS,
// NFS and SMB as mounted by default) it took 0.6 to 0.99 of the loop's time.
bool writesAreRequests(const File& dst, CopyBuffer& buf) {
  struct statfs fs {};
  if (::fstatfs(dst.get(), &fs) != 0) return false;
  auto type = static_cast<unsigned long>(fs.f_type);
  return type == FUSE_SUPER_MAGIC || type == V9FS_MAGIC || type == CIFS_SUPER_MAGIC ||
         type == SMB2_SUPER_MAGIC || (fs.f_flags & ST_SYNCHRONOUS) != 0 || on9p(dst, buf);
}

// One way of moving bytes between both positions inside the kernel.
struct KernelWay {
  ssize_t (*move)(int src, int dst, std::size_t count);
  // copy_file_range never reads past the length the source has when it is
  // called, so once it has moved the length the status gave, a further call
  // could only find bytes appended since: the file is copied as its status
  // found it, for the price of one call less.
  bool stopsAtTheLength;
};

constexpr KernelWay copyFileRange{[](int src, int dst, std::size_t count) {
                                    return ::copy_file_range(src, nullptr, dst, nullptr, count, 0);
                                  },
                                  true};
constexpr KernelWay sendFile{
    [](int src, int dst, std::size_t count) { return ::sendfile(dst, src, nullptr, count); },
    false};

// How far a kernel call got, and whether it stopped because it said 0 or
// because it has moved the length the status gave.
struct Moved {
  std::uint64_t bytes = 0;
  bool saidEnd = false;
  bool reachedLength = false;
};

// Moves at most range.length bytes and stops at the first answer that is not
// progress. Nothing it says is reported: a refusal ("not for this pair",
// which file systems spell a dozen ways), a transient failure or a real one
// all hand the rest on. A real failure then comes back from the loop's own
// read or write, naming the file that failed, for the price of a call or two
// on a run that fails anyway; a transient one costs nothing. What it does
// report is a write that failed after the kernel took it.
Result<Moved> moveInKernel(const File& src, const File& dst, Range range, const KernelWay& way) {
  Moved moved;
  while (moved.bytes < range.length) {
    ssize_t n = way.move(src.get(), dst.get(), upTo(range.length - moved.bytes, chunk));
    if (n > 0) {
      moved.bytes += static_cast<std::uint64_t>(n);
      if (Status err = lateWriteFailure(dst, static_cast<std::uint64_t>(n))) return *err;
      if (way.stopsAtTheLength && moved.bytes == range.expected) {
        moved.reachedLength = true;
        break;
      }
    } else if (n == 0) {
      moved.saidEnd = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return moved;
}

}  // namespace

bool RangeCopier::sendfileTakes() {
  if (!sendfileTakes_) sendfileTakes_ = !writesAreRequests(dst_, buf_);
  return *sendfileTakes_;
}

Result<std::uint64_t> RangeCopier::copy(Range range) {
  std::uint64_t moved = 0;
  for (const KernelWay* way : {&copyFileRange, &sendFile}) {
    if (way == &sendFile && !sendfileTakes()) continue;
    std::uint64_t expected = range.expected > moved ? range.expected - moved : 0;
    Result<Moved> step = moveInKernel(src_, dst_, {range.length - moved, expected}, *way);
    if (!step) return step.error();
    moved += step->bytes;
    if (moved == range.length || step->reachedLength ||
        (step->saidEnd && range.expected > 0 && moved >= range.expected))
      return moved;
  }
  Result<std::uint64_t> rest = copyByLoop(src_, dst_, buf_, range.length - moved);
  if (!rest) return rest.error();
  return moved + *rest;
}

Clone cloneRange(const File& src, const File& dst, std::uint64_t length) {
  file_clone_range range{src.get(), 0, length, 0};
  while (::ioctl(dst.get(), FICLONERANGE, &range) != 0) {
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS)
      return Clone::refused;
    return Clone::failed;
  }
  return Clone::done;
}

Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf) {
  return copyByLoop(src, dst, buf, Range::toTheEnd);
}

}  // namespace kestrom
