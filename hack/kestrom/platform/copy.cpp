#include "copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>

namespace kestrom {

namespace {

// Large enough that a file of any common size moves in one call, small enough
// that a signal never waits long for it.
constexpr std::uint64_t chunk = std::uint64_t{1} << 30;

std::size_t upTo(std::uint64_t left, std::uint64_t most) {
  return static_cast<std::size_t>(std::min(left, most));
}

// On NFS and SMB a write that cannot reach the server still lands in the page
// cache and succeeds; it fails only when it is written back, and from then on
// every write waits out the mount's time-out and succeeds all the same. A
// copy onto a server that has gone would run for hours before close(2) said
// so. So while a large copy runs, an alarm goes off a second after each
// check, and at the first step after it the copy asks whether a write has
// failed since the destination was opened. The alarm's signal does nothing
// else: it ends a long kernel call early with what it has moved (SA_RESTART
// restarts one that has moved nothing). It goes off once per check, never
// again before the next step, so a call that takes longer than a second to
// move its first byte is restarted once, not for ever.
volatile std::sig_atomic_t alarmed = 0;
bool watching = false;

void setAlarm(time_t seconds) {
  itimerval once{{0, 0}, {seconds, 0}};
  (void)::setitimer(ITIMER_REAL, &once, nullptr);
}

class WritebackWatch {
 public:
  explicit WritebackWatch(bool wanted) : armed_(wanted) {
    if (!armed_) return;
    struct sigaction action {};
    action.sa_handler = [](int) { alarmed = 1; };
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGALRM, &action, nullptr);
    watching = true;
    setAlarm(1);
  }
  WritebackWatch(const WritebackWatch&) = delete;
  WritebackWatch& operator=(const WritebackWatch&) = delete;
  // The handler stays: an alarm still pending must find it, not the default
  // action, which ends the process.
  ~WritebackWatch() {
    if (!armed_) return;
    watching = false;
    setAlarm(0);
    alarmed = 0;
  }

 private:
  bool armed_;
};

// After the alarm, the failure of a write that the kernel took earlier and
// could not write back, reported as the write's. The call waits on the first
// page's writeback alone, which is long done, and its answer covers the whole
// file. A file that cannot be asked (ESPIPE, EINVAL, ENOSYS) or a call cut
// short has nothing to say.
Status lateWriteFailure(const File& dst) {
  if (alarmed == 0) return std::nullopt;
  alarmed = 0;
  if (watching) setAlarm(1);
  if (::sync_file_range(dst.get(), 0, 1, SYNC_FILE_RANGE_WAIT_BEFORE) == 0) return std::nullopt;
  if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EINTR) return std::nullopt;
  return Error("write", dst.path(), errno);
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
  return lateWriteFailure(dst);
}

// Reads at most left bytes into bytes from the source's position, retrying
// interruptions: what was read, empty at the end.
Result<std::span<std::byte>> readSome(const File& src, std::span<std::byte> bytes,
                                      std::uint64_t left) {
  for (;;) {
    ssize_t n = ::read(src.get(), bytes.data(), upTo(left, bytes.size()));
    if (n >= 0) return bytes.first(static_cast<std::size_t>(n));
    if (errno != EINTR) return Error("read", src.path(), errno);
  }
}

// At most length bytes, from both positions, through buf: the plain way, and
// the only one whose failures are reported.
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

// One way of moving bytes between both positions inside the kernel.
using KernelMove = ssize_t (*)(int src, int dst, std::size_t count);

ssize_t copyFileRange(int src, int dst, std::size_t count) {
  return ::copy_file_range(src, nullptr, dst, nullptr, count, 0);
}

// Where copy_file_range declines (across file system types) sendfile still
// keeps the data out of user space.
ssize_t sendFile(int src, int dst, std::size_t count) {
  return ::sendfile(dst, src, nullptr, count);
}

// How far a kernel call got, and whether it stopped because it said 0.
struct Moved {
  std::uint64_t bytes = 0;
  bool saidEnd = false;
};

// Moves at most length bytes and stops at the first answer that is not
// progress. Nothing it says is reported: a refusal ("not for this pair",
// which file systems spell a dozen ways), a transient failure or a real one
// all hand the rest on. A real failure then comes back from the loop's own
// read or write, naming the file that failed, for the price of a call or two
// on a run that fails anyway; a transient one costs nothing. What it does
// report is a write that failed after the kernel took it.
Result<Moved> moveInKernel(const File& src, const File& dst, std::uint64_t length,
                           KernelMove move) {
  Moved moved;
  while (moved.bytes < length) {
    ssize_t n = move(src.get(), dst.get(), upTo(length - moved.bytes, chunk));
    if (n > 0) {
      moved.bytes += static_cast<std::uint64_t>(n);
      if (Status err = lateWriteFailure(dst)) return *err;
    } else if (n == 0) {
      moved.saidEnd = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return moved;
}

// Puts both positions at offset, for the walk over the source's holes. A
// file whose position cannot be set cannot be read or written in order, so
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

Status writeZeros(const File& dst, std::uint64_t from, std::uint64_t to, CopyBuffer& buf) {
  std::span<std::byte> zeros = buf.get();
  std::fill(zeros.begin(), zeros.end(), std::byte{0});
  if (Status err = seekTo(dst, from, "write")) return err;
  for (std::uint64_t at = from; at < to; at += upTo(to - at, zeros.size()))
    if (Status err = writeFully(dst, zeros.first(upTo(to - at, zeros.size())))) return err;
  return std::nullopt;
}

// Makes the destination's old bytes in [from, to) read as zeros, as the
// source's hole there does: punched out where the file system lets us,
// written over with zeros wherever it does not (no support, a seccomp
// filter's EPERM, FUSE's EINVAL or EACCES, a real failure, which the write
// then reports).
Status clearHole(const File& dst, std::uint64_t from, std::uint64_t to, CopyBuffer& buf) {
  if (from >= to) return std::nullopt;
  for (;;) {
    if (::fallocate(dst.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) == 0)
      return std::nullopt;
    if (errno != EINTR) return writeZeros(dst, from, to, buf);
  }
}

// Grows the destination from its end to length with a hole; where ftruncate
// cannot (FAT through FUSE says EPERM, a file-size limit says EFBIG), the
// hole is written as zeros, and a real failure is the write's to report.
Status extendTo(const File& dst, std::uint64_t dstEnd, std::uint64_t length, CopyBuffer& buf) {
  if (dstEnd >= length || ::ftruncate(dst.get(), static_cast<off_t>(length)) == 0)
    return std::nullopt;
  return writeZeros(dst, dstEnd, length, buf);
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

bool isZeros(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The unit of holes this copy makes: a page, and the block of every common
// file system.
constexpr std::size_t holeBlock = 4096;

// At most length bytes from both positions (offset, in both files) through
// buf, where the source's file system says it has holes but not where (NFS 3,
// 9p, FUSE): every whole block of zeros past the destination's old end
// (dstEnd) is skipped, so that it stays a hole, as cp --sparse=auto does.
// Below that end the zeros are written over the old bytes.
Result<std::uint64_t> copyFindingHoles(const File& src, const File& dst, CopyBuffer& buf,
                                       std::uint64_t offset, std::uint64_t length,
                                       std::uint64_t dstEnd) {
  std::uint64_t copied = 0;
  std::uint64_t written = dstEnd;  // where the destination's bytes end
  std::uint64_t skipped = 0;       // zeros passed over since the last write
  while (copied < length) {
    Result<std::span<std::byte>> read = readSome(src, buf.get(), length - copied);
    if (!read) return read.error();
    if (read->empty()) break;
    std::span<const std::byte> chunk = *read;
    std::uint64_t chunkAt = offset + copied;
    std::size_t run = 0;  // the start of the bytes not yet written
    // Writes the bytes before end, after moving past the blocks of zeros
    // that precede them.
    auto writeUpTo = [&](std::size_t end) -> Status {
      if (skipped > 0 && ::lseek(dst.get(), static_cast<off_t>(skipped), SEEK_CUR) < 0)
        return Error("write", dst.path(), errno);
      skipped = 0;
      if (Status err = writeFully(dst, chunk.subspan(run, end - run))) return err;
      written = std::max(written, chunkAt + end);
      return std::nullopt;
    };
    for (std::size_t at = 0; at < chunk.size(); at += holeBlock) {
      std::span<const std::byte> block = chunk.subspan(at, std::min(holeBlock, chunk.size() - at));
      if (chunkAt + at < dstEnd || block.size() < holeBlock || !isZeros(block)) continue;
      if (at > run)
        if (Status err = writeUpTo(at)) return *err;
      skipped += holeBlock;
      run = at + holeBlock;
    }
    if (run < chunk.size())
      if (Status err = writeUpTo(chunk.size())) return *err;
    copied += chunk.size();
  }
  // A hole at the end is made by growing the file to its length.
  if (Status err = extendTo(dst, written, offset + copied, buf)) return *err;
  return copied;
}

// Where the walk over holes cannot go on: the rest of the source, from
// offset, copied whole but for the blocks of zeros past the destination's
// end. The holes before offset are in place already.
Result<std::uint64_t> copyRestWhole(const File& src, const File& dst, CopyBuffer& buf,
                                    std::uint64_t offset, std::uint64_t dstEnd) {
  if (Status err = seekBoth(src, dst, offset)) return *err;
  Result<std::uint64_t> copied =
      copyFindingHoles(src, dst, buf, offset, Range::toTheEnd - offset, dstEnd);
  if (!copied) return copied.error();
  return offset + *copied;
}

// Copies only the source's data, each extent at its own offset, so that its
// holes stay holes, and returns the length the destination must have. Every
// answer must move the walk forward, so no file system can make it loop, and
// an extent longer than all the blocks the file has is no answer about its
// holes: there the zeros are looked for. No write starts past the
// destination's end: it is grown to each extent first.
Result<std::uint64_t> copyExtents(const File& src, const struct stat& srcStatus, const File& dst,
                                  std::uint64_t dstLength, CopyBuffer& buf) {
  auto srcLength = static_cast<std::uint64_t>(srcStatus.st_size);
  auto allocated = static_cast<std::uint64_t>(srcStatus.st_blocks) * 512;
  std::uint64_t at = 0;
  std::uint64_t dstEnd = dstLength;
  while (at < srcLength) {
    std::optional<std::uint64_t> data = nextData(src, at, srcLength);
    if (!data) return copyRestWhole(src, dst, buf, at, dstEnd);
    // The hole: the old destination's bytes in it are cleared, and what lies
    // past the old end is a hole already.
    if (Status err = clearHole(dst, at, std::min(*data, dstEnd), buf)) return *err;
    if (Status err = extendTo(dst, dstEnd, *data, buf)) return *err;
    at = *data;
    dstEnd = std::max(dstEnd, at);
    if (at == srcLength) break;
    std::optional<std::uint64_t> hole = holeAfter(src, at, srcLength);
    if (!hole || *hole - at > allocated) return copyRestWhole(src, dst, buf, at, dstEnd);
    if (Status err = seekBoth(src, dst, at)) return *err;
    Result<std::uint64_t> copied = copyRange(src, dst, buf, {*hole - at, *hole - at});
    if (!copied) return copied.error();
    at += *copied;
    dstEnd = std::max(dstEnd, at);
    // The source ended early: it shrank while it was copied, or it is a
    // sysfs file, whose length is only an upper bound.
    if (at < *hole) return at;
  }
  return srcLength;
}

// A file with fewer blocks than its length needs has holes, by the kernel's
// own account; a dense file pays no call to find out.
bool hasHoles(const struct stat& st) {
  return st.st_blocks * 512 < static_cast<std::int64_t>(st.st_size);
}

}  // namespace

CopyBuffer::CopyBuffer() {
  static std::array<std::byte, size> storage;
  bytes_ = storage;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::uint64_t> copyRange(const File& src, const File& dst, CopyBuffer& buf, Range range) {
  std::uint64_t moved = 0;
  for (KernelMove move : {copyFileRange, sendFile}) {
    Result<Moved> way = moveInKernel(src, dst, range.length - moved, move);
    if (!way) return way.error();
    moved += way->bytes;
    if (moved == range.length || (way->saidEnd && moved > 0 && moved >= range.expected))
      return moved;
  }
  Result<std::uint64_t> rest = copyByLoop(src, dst, buf, range.length - moved);
  if (!rest) return rest.error();
  return moved + *rest;
}

Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf) {
  return copyByLoop(src, dst, buf, Range::toTheEnd);
}

Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus, const File& dst,
                               const struct stat& dstStatus, CopyBuffer& buf) {
  bool regular = S_ISREG(srcStatus.st_mode) && S_ISREG(dstStatus.st_mode);
  auto srcLength = static_cast<std::uint64_t>(srcStatus.st_size);
  // Its bytes are the source's already. Rewriting them would fill its holes,
  // unshare its reflinked extents and drop its file capabilities.
  if (regular && sameFile(srcStatus, dstStatus)) return srcLength;
  // Only a file has writes that fail late, and a copy of one buffer's worth
  // is a step or two, which close(2) follows soon enough.
  WritebackWatch watch(S_ISREG(dstStatus.st_mode) &&
                       (!S_ISREG(srcStatus.st_mode) || srcLength > CopyBuffer::size));
  if (!regular) return copyStream(src, dst, buf);
  if (hasHoles(srcStatus))
    return copyExtents(src, srcStatus, dst, static_cast<std::uint64_t>(dstStatus.st_size), buf);
  return copyRange(src, dst, buf, {Range::toTheEnd, srcLength});
}

}  // namespace kestrom
