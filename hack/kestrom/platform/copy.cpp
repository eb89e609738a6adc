#include "copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

namespace kestrom {

namespace {

// Large enough that a file of any common size moves in one call, small enough
// that a signal never waits long for it.
constexpr std::uint64_t chunk = std::uint64_t{1} << 30;

constexpr std::uint64_t toTheEnd = std::numeric_limits<std::uint64_t>::max();

std::size_t upTo(std::uint64_t left, std::uint64_t most) {
  return static_cast<std::size_t>(std::min(left, most));
}

// Writes every byte, however the kernel splits the write.
Status writeFully(const File& dst, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(dst.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would otherwise loop for ever.
    if (n <= 0) return Error("write", dst.path(), n < 0 ? errno : EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// At most length bytes, from both positions, through buf.
Result<std::uint64_t> copyByLoop(const File& src, const File& dst, CopyBuffer& buf,
                                 std::uint64_t length) {
  std::span<std::byte> bytes = buf.get();
  if (bytes.empty()) return Error("read", src.path(), ENOMEM);
  std::uint64_t copied = 0;
  while (copied < length) {
    ssize_t n = ::read(src.get(), bytes.data(), upTo(length - copied, bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read", src.path(), errno);
    if (n == 0) break;
    if (Status err = writeFully(dst, bytes.first(static_cast<std::size_t>(n)))) return *err;
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

// One way of moving bytes between the two positions inside the kernel.
struct KernelCall {
  const char* name;
  ssize_t (*move)(int src, int dst, std::size_t count);
};

constexpr KernelCall copyFileRange{"copy_file_range", [](int src, int dst, std::size_t count) {
                                     return ::copy_file_range(src, nullptr, dst, nullptr, count, 0);
                                   }};
// Where copy_file_range declines (across file system types) sendfile still
// keeps the data out of user space.
constexpr KernelCall sendFile{"sendfile", [](int src, int dst, std::size_t count) {
                                return ::sendfile(dst, src, nullptr, count);
                              }};

// How far an in-kernel call got with a range, or that it declined the pair
// before anything moved and the next way must carry the range.
struct Moved {
  std::uint64_t bytes = 0;
  bool declined = false;
};

Result<Moved> moveInKernel(const File& src, const File& dst, std::uint64_t length,
                           const KernelCall& call) {
  Moved moved;
  while (moved.bytes < length) {
    ssize_t n = call.move(src.get(), dst.get(), upTo(length - moved.bytes, chunk));
    if (n > 0) {
      moved.bytes += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0 && moved.bytes > 0) break;
    // procfs, sysfs and some overlays say 0 for files that are not empty:
    // the next way finds out whether this really is the end.
    if (n == 0) return Moved{0, true};
    if (errno == EINTR) continue;
    if (moved.bytes == 0 && kernelDeclines(errno)) return Moved{0, true};
    return Error("write", dst.path(), errno, call.name);
  }
  return moved;
}

// At most length bytes from both positions: in the kernel where it takes the
// pair, else through the loop. Nothing has moved when a call declines, so the
// next way starts where the kernel left both positions.
Result<std::uint64_t> copyRange(const File& src, const File& dst, CopyBuffer& buf,
                                CopyMethod method, std::uint64_t length) {
  if (method == CopyMethod::inKernel) {
    for (const KernelCall& call : {copyFileRange, sendFile}) {
      Result<Moved> moved = moveInKernel(src, dst, length, call);
      if (!moved) return moved.error();
      if (!moved->declined) return moved->bytes;
    }
  }
  return copyByLoop(src, dst, buf, length);
}

// A file with fewer blocks than its length needs has holes, by the kernel's
// own account; a dense file pays no call to find out.
bool hasHoles(const struct stat& st) {
  return st.st_blocks * 512 < static_cast<std::int64_t>(st.st_size);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether lseek failing with code means that the file system cannot tell
// data from holes (some FUSE and network file systems), not a failed read.
bool holesUnknown(int code) {
  return code == EINVAL || code == EOPNOTSUPP || code == ENOSYS || code == ESPIPE;
}

Status seekTo(const File& file, std::uint64_t offset, const char* op) {
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return Error(op, file.path(), errno, "lseek");
  return std::nullopt;
}

Status writeZeros(const File& dst, std::uint64_t from, std::uint64_t to, CopyBuffer& buf) {
  std::span<std::byte> zeros = buf.get();
  if (zeros.empty()) return Error("write", dst.path(), ENOMEM);
  std::fill(zeros.begin(), zeros.end(), std::byte{0});
  if (Status err = seekTo(dst, from, "write")) return err;
  for (std::uint64_t at = from; at < to; at += upTo(to - at, zeros.size()))
    if (Status err = writeFully(dst, zeros.first(upTo(to - at, zeros.size())))) return err;
  return std::nullopt;
}

// Makes the destination's old bytes in [from, to) read as zeros, as the
// source's hole there does: punched out where the file system can, written
// over with zeros where it cannot.
Status clearHole(const File& dst, std::uint64_t from, std::uint64_t to, CopyBuffer& buf) {
  if (from >= to) return std::nullopt;
  for (;;) {
    if (::fallocate(dst.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) == 0)
      return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return writeZeros(dst, from, to, buf);
    return Error("write", dst.path(), errno, "fallocate");
  }
}

// Grows the destination from its end to length with a hole. FAT through
// FUSE cannot grow a file but by writing to it (it says EPERM) and fails
// writes that start past the end, so there the hole is written as zeros.
Status extendTo(const File& dst, std::uint64_t dstEnd, std::uint64_t length, CopyBuffer& buf) {
  if (dstEnd >= length || ::ftruncate(dst.get(), static_cast<off_t>(length)) == 0)
    return std::nullopt;
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EINVAL)
    return writeZeros(dst, dstEnd, length, buf);
  return Error("truncate", dst.path(), errno);
}

// Where the next data at or after offset starts, or end when only a hole is
// left; nullopt when the file system cannot say.
Result<std::optional<std::uint64_t>> nextData(const File& src, std::uint64_t offset,
                                              std::uint64_t end) {
  off_t data = ::lseek(src.get(), static_cast<off_t>(offset), SEEK_DATA);
  if (data >= 0) return std::optional(std::min(static_cast<std::uint64_t>(data), end));
  if (errno == ENXIO) return std::optional(end);
  if (offset == 0 && holesUnknown(errno)) return std::optional<std::uint64_t>();
  return Error("read", src.path(), errno, "lseek");
}

Result<std::uint64_t> holeAfter(const File& src, std::uint64_t data, std::uint64_t end) {
  off_t hole = ::lseek(src.get(), static_cast<off_t>(data), SEEK_HOLE);
  if (hole < 0) return Error("read", src.path(), errno, "lseek");
  return std::min(static_cast<std::uint64_t>(hole), end);
}

// Copies only the source's data, each extent at its own offset, so that its
// holes stay holes. Declines, before anything moved, where the file system
// cannot tell data from holes. No write starts past the destination's end:
// it is grown to each extent first.
Result<Moved> copyExtents(const File& src, std::uint64_t srcLength, const File& dst,
                          std::uint64_t dstLength, CopyBuffer& buf) {
  std::uint64_t at = 0;
  std::uint64_t dstEnd = dstLength;
  while (at < srcLength) {
    Result<std::optional<std::uint64_t>> data = nextData(src, at, srcLength);
    if (!data) return data.error();
    if (!*data) return Moved{0, true};
    // The hole: the old destination's bytes in it are cleared, and what lies
    // past the old end is a hole already.
    if (Status err = clearHole(dst, at, std::min(**data, dstEnd), buf)) return *err;
    if (Status err = extendTo(dst, dstEnd, **data, buf)) return *err;
    at = **data;
    dstEnd = std::max(dstEnd, at);
    if (at == srcLength) break;
    Result<std::uint64_t> hole = holeAfter(src, at, srcLength);
    if (!hole) return hole.error();
    if (Status err = seekTo(src, at, "read")) return *err;
    if (Status err = seekTo(dst, at, "write")) return *err;
    Result<std::uint64_t> copied = copyRange(src, dst, buf, CopyMethod::inKernel, *hole - at);
    if (!copied) return copied.error();
    at += *copied;
    dstEnd = std::max(dstEnd, at);
    // The source ended early: it shrank while it was copied, or it is a
    // sysfs file, whose length is only an upper bound.
    if (at < *hole) srcLength = at;
  }
  return Moved{srcLength, false};
}

}  // namespace

std::span<std::byte> CopyBuffer::get() {
  if (!bytes_) bytes_.reset(new (std::nothrow) std::byte[size]);
  if (!bytes_) return {};
  return {bytes_.get(), size};
}

bool kernelDeclines(int code) {
  switch (code) {
    case ENOSYS:  // no such call
    case ENOTTY:
    case EOPNOTSUPP:  // == ENOTSUP on Linux
    case EINVAL:      // the pair is not supported, or the same file
    case EBADF:
    case EXDEV:  // across file systems on older kernels, and /proc
    case ETXTBSY:
    case EPERM:   // seccomp filters in containers
    case EACCES:  // FUSE and CIFS
    case ENOENT:
    case EIO:  // CIFS
    case EOVERFLOW:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf,
                                 CopyMethod method) {
  return copyRange(src, dst, buf, method, toTheEnd);
}

Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus, const File& dst,
                               const struct stat& dstStatus, CopyBuffer& buf) {
  if (!S_ISREG(srcStatus.st_mode) || !S_ISREG(dstStatus.st_mode))
    return copyStream(src, dst, buf, CopyMethod::readWrite);
  auto srcLength = static_cast<std::uint64_t>(srcStatus.st_size);
  // Its bytes are the source's already. Rewriting them would fill its holes,
  // unshare its reflinked extents and drop its file capabilities.
  if (sameFile(srcStatus, dstStatus)) return srcLength;
  if (hasHoles(srcStatus)) {
    Result<Moved> copied =
        copyExtents(src, srcLength, dst, static_cast<std::uint64_t>(dstStatus.st_size), buf);
    if (!copied) return copied.error();
    if (!copied->declined) return copied->bytes;
  }
  return copyStream(src, dst, buf, CopyMethod::inKernel);
}

}  // namespace kestrom
