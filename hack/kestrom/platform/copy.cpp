#include "copy.h"

#include <unistd.h>

#include <new>

namespace kestrom {

namespace {

// Large enough that a file of any common size moves in one call, small enough
// that a signal never waits long for it.
constexpr std::size_t chunk = std::size_t{1} << 30;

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

Result<std::uint64_t> copyByLoop(const File& src, const File& dst, CopyBuffer& buf) {
  std::span<std::byte> bytes = buf.get();
  if (bytes.empty()) return Error("read", src.path(), ENOMEM);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(src.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read", src.path(), errno);
    if (n == 0) return copied;
    if (Status err = writeFully(dst, bytes.first(static_cast<std::size_t>(n)))) return *err;
    copied += static_cast<std::uint64_t>(n);
  }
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
  std::uint64_t copied = 0;
  while (method == CopyMethod::inKernel) {
    ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, chunk, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0 && copied > 0) return copied;
    // procfs, sysfs and some overlays say 0 for files that are not empty:
    // the loop finds out whether this really is the end.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (copied == 0 && kernelDeclines(errno)) break;
    return Error("write", dst.path(), errno, "copy_file_range");
  }
  // Nothing has moved yet, so the loop starts where the kernel left both
  // positions.
  return copyByLoop(src, dst, buf);
}

}  // namespace kestrom
