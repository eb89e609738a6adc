#include "plain.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include "watch.h"

namespace kestrom {

namespace {

// One page of zeros, written as many times over as a call takes: read-only
// data, so it costs no memory of its own.
constexpr std::size_t zeroBlockSize = 4096;
constexpr std::array<std::byte, zeroBlockSize> zeroBlock{};
constexpr std::size_t zeroPiecesPerCall = CopyBuffer::size / zeroBlockSize;

// Writes at most one buffer's worth of zeros in one call: how many it took.
ssize_t writeSomeZeros(const File& dst, std::uint64_t left) {
  std::array<iovec, zeroPiecesPerCall> pieces{};
  std::size_t count = 0;
  for (; count < pieces.size() && left > 0; ++count) {
    std::size_t size = upTo(left, zeroBlockSize);
    pieces[count] = {const_cast<std::byte*>(zeroBlock.data()), size};
    left -= size;
  }
  return ::writev(dst.get(), pieces.data(), static_cast<int>(count));
}

}  // namespace

Status writeFully(const File& dst, std::span<const std::byte> bytes) {
  std::uint64_t length = bytes.size();
  while (!bytes.empty()) {
    ssize_t n = ::write(dst.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would otherwise loop for ever.
    if (n <= 0) return Error("write", dst.path(), n < 0 ? errno : EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return lateWriteFailure(dst, length);
}

Result<std::span<std::byte>> readSome(const File& src, std::span<std::byte> bytes,
                                      std::uint64_t left) {
  for (;;) {
    ssize_t n = ::read(src.get(), bytes.data(), upTo(left, bytes.size()));
    if (n >= 0) return bytes.first(static_cast<std::size_t>(n));
    if (errno != EINTR) return Error("read", src.path(), errno);
  }
}

Result<std::uint64_t> copyByLoop(const File& src, const File& dst, CopyBuffer& buf,
                                 std::uint64_t length) {
  std::uint64_t copied = 0;
  while (copied < length) {
    Result<std::span<std::byte>> chunk = readSome(src, buf.get(), length - copied);
    if (!chunk) return chunk.error();
    if (chunk->empty()) break;
    if (Status err = writeFully(dst, *chunk)) return *err;
    copied += chunk->size();
  }
  return copied;
}

// A file whose position cannot be set cannot be read or written in order, so
// this is part of the plain way and reports.
Status seekTo(const File& file, std::uint64_t offset, const char* op) {
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return Error(op, file.path(), errno);
  return std::nullopt;
}

Status seekBoth(const File& src, const File& dst, std::uint64_t offset) {
  if (Status err = seekTo(src, offset, "read")) return err;
  return seekTo(dst, offset, "write");
}

Status writeZeros(const File& dst, std::uint64_t from, std::uint64_t to) {
  if (Status err = seekTo(dst, from, "write")) return err;
  for (std::uint64_t at = from; at < to;) {
    ssize_t n = writeSomeZeros(dst, to - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("write", dst.path(), n < 0 ? errno : EIO);
    at += static_cast<std::uint64_t>(n);
    if (Status err = lateWriteFailure(dst, static_cast<std::uint64_t>(n))) return err;
  }
  return std::nullopt;
}

}  // namespace kestrom
