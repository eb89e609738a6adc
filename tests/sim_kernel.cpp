#include "sim_kernel.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace kestrom::test {

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t block = 4 * KiB;

// Bytes none of which is zero, so that data never reads as a hole: a slice,
// at an offset the run's generator draws, of 4 MiB made once (splitmix64).
std::string randomData(Draws& random, std::size_t size) {
  static const std::string pool = [] {
    std::string bytes(std::size_t{4} << 20, '\0');
    std::uint64_t state = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      std::uint64_t word = (state += 0x9e3779b97f4a7c15ULL);
      word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9ULL;
      word = (word ^ (word >> 27)) * 0x94d049bb133111ebULL;
      word = (word ^ (word >> 31)) | 0x0101010101010101ULL;
      std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
  }();
  return pool.substr(random() % (pool.size() - size), size);
}

}  // namespace

SimKernel* SimKernel::current = nullptr;

// A layout of data and holes: up to four extents of 128 to 192 KiB with holes
// of up to 128 KiB between, or a dense file of any length, small or not, or
// a procfs or sysfs file. Only the large extents are ever hidden by a lie:
// one of them is more than the rounding and metadata that the copy allows
// the file's blocks, where a small one could not be told from them.
// Whether a seed's source is a procfs or sysfs file is drawn apart, so that
// every other seed keeps the layout and answers it always had.
SimKernel::SimKernel(std::uint64_t seed)
    : SimKernel(Draws(seed), [seed] {
        std::mt19937_64 kind(seed ^ 0x5eed'0f'9f5ULL);
        return std::bernoulli_distribution(0.05)(kind);
      }()) {}

SimKernel::SimKernel(std::span<const std::uint8_t> bytes)
    : SimKernel(Draws(bytes.empty() ? bytes : bytes.subspan(1)),
                !bytes.empty() && bytes.front() < 13) {}

SimKernel::SimKernel(Draws draws, bool pseudo)
    : random_(draws), signals_(Draws(draws)()), pseudo_(pseudo) {
  // Where the caller ignores the watch's signal, another process may send it.
  callerIgnores_ = std::bernoulli_distribution(0.5)(signals_);
  action_.sa_handler = callerIgnores_ ? SIG_IGN : SIG_DFL;
  // procfs says a length of 0 and sysfs one of 4096, an upper bound; neither
  // has blocks, copy_file_range finds nothing to move in either, and sendfile
  // moves their bytes or, from some of them, nothing.
  if (pseudo_) {
    bool sysfs = chance(0.5);
    extents_.push_back({0, sysfs ? upTo(4 * KiB) : upTo(160 * KiB)});
    statusLength_ = sysfs ? 4 * KiB : 0;
    sendfileSaysNothing_ = chance(0.5);
  } else if (chance(0.3)) {
    std::uint64_t length = chance(0.5) ? upTo(160 * KiB) : upTo(768 * KiB);
    extents_.push_back({0, length});
  } else {
    std::uint64_t at = chance(0.5) ? 0 : upTo(64) * block;
    bigExtents_ = true;
    for (int i = 0, n = static_cast<int>(upTo(4)); i < n; ++i) {
      std::uint64_t size = (32 + upTo(16)) * block;
      extents_.push_back({at, at + size});
      at += size + (chance(0.3) ? 0 : upTo(32) * block);
    }
  }
  std::uint64_t length = extents_.back().to;
  if (!pseudo_ && chance(0.3)) length += upTo(64) * block;
  srcBytes.assign(length, '\0');
  for (const Extent& e : extents_)
    srcBytes.replace(e.from, e.to - e.from, randomData(random_, e.to - e.from));
  src_ = srcBytes;
  srcLength = length;
  if (!pseudo_) statusLength_ = length;
  for (const Extent& e : extents_) srcBlocks_ += (e.to + block - 1) / block * block - e.from;
  dataBlocks = srcBlocks_ / block;
  extents = extents_.size();
  if (pseudo_) srcBlocks_ = 0;
  lies_ = !pseudo_ && chance(0.4);
  // One that cannot say where its holes are (FUSE, NFS 3): all data to its
  // end. It tells no other lie: one that hid data behind such an answer
  // would be contradicted by nothing.
  generic_ = pseudo_ || (!lies_ && chance(0.25));
  // One that tells each of its lies at every call and fails nothing: a walk
  // that a lie sends round in circles is then ended by nothing else.
  stubborn_ = lies_ && chance(0.2);
  // Blocks that understate the data: the file then looks sparse whatever it
  // holds, and no lie about holes goes with it (none could be told apart).
  understated_ = lies_ && chance(0.3);
  if (understated_) srcBlocks_ = srcBlocks_ / (1 + upTo(7));
  if (chance(0.7)) dstBytes = randomData(random_, upTo(length + length / 2 + 1) - 1);
  dstAllocated.assign((dstBytes.size() + block - 1) / block, true);
  dstPunches_ = chance(0.7);
  dstGrows_ = chance(0.8);
  dstTakesKernelCopies_ = chance(0.6);
  dstIsFuse_ = chance(0.1);
  current = this;
}

SimKernel::~SimKernel() { current = nullptr; }

struct stat SimKernel::srcStatus() const {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = 1;
  st.st_ino = 1;
  st.st_size = static_cast<off_t>(statusLength_);
  st.st_blocks = static_cast<blkcnt_t>(srcBlocks_ / 512);
  st.st_blksize = static_cast<blksize_t>(block);
  return st;
}

struct stat SimKernel::dstStatus() const {
  struct stat st {};
  st.st_mode = S_IFREG | 0600;
  st.st_dev = 1;
  st.st_ino = 2;
  st.st_size = static_cast<off_t>(dstBytes.size());
  st.st_blksize = static_cast<blksize_t>(block);
  return st;
}

int SimKernel::pick(std::initializer_list<int> codes) {
  return *(codes.begin() +
           std::uniform_int_distribution<std::size_t>(0, codes.size() - 1)(random_));
}

long SimKernel::fail(int code) {
  errno = code;
  return -1;
}

long SimKernel::failPlain(int fd, int code) {
  plainFailures.push_back({fd, code});
  return fail(code);
}

void SimKernel::record(const std::string& line, long result) {
  if (recording && log.size() < 100000)
    log.push_back(line + " = " + std::to_string(result) +
                  (result < 0 ? std::string(" ") + ::strerrorname_np(errno) : ""));
}

// The source grows or shrinks once, at any call that reads it.
void SimKernel::maybeChangeLength() {
  if (lengthChanged || pseudo_ || !fault(0.01)) return;
  lengthChanged = true;
  if (chance(0.5)) {
    std::string more = randomData(random_, upTo(64 * KiB));
    extents_.push_back({src_.size(), src_.size() + more.size()});
    src_ += more;
    srcBytes = src_;
    srcBlocks_ += more.size();
  } else {
    src_.resize(upTo(src_.size() + 1) - 1);
  }
  finalLength = src_.size();
}

std::uint64_t SimKernel::nextData(std::uint64_t at) const {
  for (const Extent& e : extents_)
    if (e.to > at && e.from < src_.size()) return std::max(at, e.from);
  return src_.size();
}

std::uint64_t SimKernel::nextHole(std::uint64_t at) const {
  for (const Extent& e : extents_)
    if (e.from <= at && at < e.to) return std::min<std::uint64_t>(e.to, src_.size());
  return at;
}

void SimKernel::writeAt(std::uint64_t at, const char* bytes, std::size_t size) {
  dstLongest = std::max<std::uint64_t>(dstLongest, at + size);
  if (dstBytes.size() < at + size) dstBytes.resize(at + size, '\0');
  if (size > 0) {
    if (dstAllocated.size() < (at + size + block - 1) / block)
      dstAllocated.resize((at + size + block - 1) / block, false);
    for (std::uint64_t b = at / block; b * block < at + size; ++b) dstAllocated[b] = true;
  }
  dstBytes.replace(at, size, bytes, size);
}

void SimKernel::tick() { ++calls; }

std::uint64_t SimKernel::sourceBytesFor(std::size_t count) {
  std::uint64_t left = srcPos_ < src_.size() ? src_.size() - srcPos_ : 0;
  std::uint64_t size = std::min<std::uint64_t>(count, left);
  return size > 0 && chance(0.2) ? upTo(size) : size;
}

long SimKernel::read(int fd, void* buf, std::size_t count) {
  tick();
  maybeChangeLength();
  long n;
  if (fd != srcFd) {
    n = fail(EBADF);
  } else if (fault(0.02)) {
    n = failPlain(fd, pick({EIO, EISDIR, ENOMEM}));
  } else if (fault(0.05)) {
    n = fail(EINTR);
  } else {
    std::uint64_t size = sourceBytesFor(count);
    std::memcpy(buf, src_.data() + srcPos_, size);
    srcPos_ += size;
    n = static_cast<long>(size);
  }
  record("read(" + std::to_string(fd) + ", " + std::to_string(count) + ")", n);
  return n;
}

long SimKernel::write(int fd, const void* buf, std::size_t count) {
  tick();
  long n;
  if (fd != dstFd) {
    n = fail(EBADF);
  } else if (fault(0.02)) {
    n = failPlain(fd, pick({EIO, ENOSPC, EDQUOT, EFBIG}));
  } else if (fault(0.05)) {
    n = fail(EINTR);
  } else {
    std::size_t size = count > 0 && chance(0.2) ? upTo(count) : count;
    writeAt(dstPos_, static_cast<const char*>(buf), size);
    dstPos_ += size;
    n = static_cast<long>(size);
  }
  record("write(" + std::to_string(fd) + ", " + std::to_string(count) + ")", n);
  return n;
}

long SimKernel::writev(int fd, const ::iovec* iov, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i)
    bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return write(fd, bytes.data(), bytes.size());
}

std::int64_t SimKernel::lseek(int fd, std::int64_t offset, int whence) {
  tick();
  std::uint64_t& pos = fd == srcFd ? srcPos_ : dstPos_;
  auto at = static_cast<std::uint64_t>(offset);
  long n;
  if (whence == SEEK_SET || whence == SEEK_CUR) {
    std::uint64_t to = whence == SEEK_SET ? at : pos + at;
    n = fault(0.01) ? failPlain(fd, EIO) : static_cast<long>(pos = to);
  } else if (fd != srcFd) {
    n = fail(EINVAL);
  } else if (fault(0.03)) {
    n = fail(pick({EINVAL, EIO, EOPNOTSUPP}));
  } else {
    n = seekDataOrHole(at, whence);
    if (n >= 0) pos = static_cast<std::uint64_t>(n);
  }
  record("lseek(" + std::to_string(fd) + ", " + std::to_string(offset) + ", " +
             std::to_string(whence) + ")",
         n);
  return n;
}

// SEEK_DATA and SEEK_HOLE: the truth, or, where this file system lies, an
// answer that makes no progress, goes back, lies past the end, or claims a
// hole over data where the file's blocks contradict it.
long SimKernel::seekDataOrHole(std::uint64_t at, int whence) {
  std::uint64_t length = pseudo_ ? statusLength_ : src_.size();
  bool data = whence == SEEK_DATA;
  if (at >= length) return fail(ENXIO);
  std::uint64_t answer = generic_ ? (data ? at : length) : data ? nextData(at) : nextHole(at);
  if (lies_ && (stubborn_ || chance(0.3))) {
    if (stubborn_ && stubbornLie_ < 0)
      stubbornLie_ = std::uniform_int_distribution<int>(0, 3)(random_);
    switch (stubborn_ ? stubbornLie_ : std::uniform_int_distribution<int>(0, 3)(random_)) {
      case 0:
        answer = at > 0 ? at - upTo(at) : at;
        break;
      case 1:
        return static_cast<long>(length + upTo(1 << 20));
      case 2:
        // Only ENXIO: a hole claimed up to data further on may hide what the
        // rest of the file could still hold, and XFS counts blocks it holds
        // in reserve among a file's own, so no count of blocks tells that
        // lie from the truth.
        if (data && !understated_ && bigExtents_ && answer < length) answer = length;
        break;
      default:
        if (!data) answer = at;
        break;
    }
  }
  if (data && answer >= length) return fail(ENXIO);
  return static_cast<long>(answer);
}

void SimKernel::deliver(int code, ::sigval value) {
  siginfo_t info{};
  info.si_signo = SIGRTMIN;
  info.si_code = code;
  info.si_value = value;
  record(code == SI_TIMER ? "the timer's signal" : "the timer's signal from another process", 0);
  handler_(SIGRTMIN, &info, nullptr);
}

long SimKernel::kernelMove(std::size_t count) {
  maybeChangeLength();
  std::uint64_t size = sourceBytesFor(count);
  // The watch's timer, going off during the call, cuts it short.
  if (size > 0 && handler_ != nullptr && armed_ && fault(0.1)) {
    armed_ = false;
    ++timerSignals;
    deliver(SI_TIMER, mark_);
    size = upTo(size);
  }
  // So does its signal from another process, by kill or by sigqueue with
  // the timer's own value, where the caller ignores it: only the timer's
  // may count as the timer's.
  if (size > 0 && handler_ != nullptr && callerIgnores_ &&
      std::bernoulli_distribution(0.05)(signals_)) {
    ++foreignSignals;
    bool queued = std::bernoulli_distribution(0.5)(signals_);
    deliver(queued ? SI_QUEUE : SI_USER, queued ? mark_ : ::sigval{});
    size = std::uniform_int_distribution<std::uint64_t>(1, size)(signals_);
  }
  writeAt(dstPos_, src_.data() + srcPos_, size);
  srcPos_ += size;
  dstPos_ += size;
  return static_cast<long>(size);
}

// A fast way's answer: a refusal (always, where it does not take the pair),
// an interruption, a 0 before the end (always, where it says nothing), or
// what it moves.
long SimKernel::kernelCall(bool taken, bool saysNothing, std::initializer_list<int> refusals,
                           std::size_t count) {
  if (!taken || fault(0.05)) return fail(pick(refusals));
  if (fault(0.05)) return fail(EINTR);
  if (saysNothing || fault(0.05)) return 0;
  return kernelMove(count);
}

long SimKernel::copyFileRange(int src, int dst, std::size_t count) {
  tick();
  long n = src != srcFd || dst != dstFd
               ? fail(EBADF)
               : kernelCall(dstTakesKernelCopies_, pseudo_,
                            {EXDEV, EINVAL, EOPNOTSUPP, EIO, ENOSPC, EFBIG}, count);
  record("copy_file_range(" + std::to_string(count) + ")", n);
  return n;
}

long SimKernel::sendfile(int dst, int src, std::size_t count) {
  tick();
  long n = src != srcFd || dst != dstFd
               ? fail(EBADF)
               : kernelCall(true, sendfileSaysNothing_, {EINVAL, EIO, ENOSPC, EAGAIN}, count);
  record("sendfile(" + std::to_string(count) + ")", n);
  return n;
}

int SimKernel::fallocate(int fd, int mode, std::int64_t offset, std::int64_t length) {
  tick();
  int n = 0;
  if (fd != dstFd || mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) {
    n = static_cast<int>(fail(EINVAL));
  } else if (!dstPunches_ || fault(0.05)) {
    holesRefused = true;
    n = static_cast<int>(fail(pick({EOPNOTSUPP, EPERM, EIO, ENOSPC})));
  } else if (fault(0.05)) {
    n = static_cast<int>(fail(EINTR));
  } else {
    auto from = static_cast<std::uint64_t>(offset);
    std::uint64_t to =
        std::min<std::uint64_t>(from + static_cast<std::uint64_t>(length), dstBytes.size());
    if (from < to)
      std::fill(dstBytes.begin() + static_cast<std::ptrdiff_t>(from),
                dstBytes.begin() + static_cast<std::ptrdiff_t>(to), '\0');
    for (std::uint64_t b = (from + block - 1) / block; (b + 1) * block <= to; ++b)
      if (b < dstAllocated.size()) dstAllocated[b] = false;
  }
  record("fallocate(" + std::to_string(offset) + ", " + std::to_string(length) + ")", n);
  return n;
}

int SimKernel::ftruncate(int fd, std::int64_t length) {
  tick();
  int n = 0;
  auto size = static_cast<std::uint64_t>(length);
  if (fd != dstFd) {
    n = static_cast<int>(fail(EBADF));
  } else if (size > dstBytes.size() && (!dstGrows_ || fault(0.05))) {
    holesRefused = true;
    // EFBIG says no write could reach that length either: the copy's failure.
    int code = pick({EPERM, EFBIG, EIO});
    n = static_cast<int>(code == EFBIG ? failPlain(fd, code) : fail(code));
  } else {
    dstLongest = std::max(dstLongest, size);
    dstBytes.resize(size, '\0');
    dstAllocated.resize(std::min<std::uint64_t>(dstAllocated.size(), (size + block - 1) / block));
  }
  record("ftruncate(" + std::to_string(length) + ")", n);
  return n;
}

int SimKernel::syncFileRange(int fd) {
  tick();
  int n = 0;
  if (fd == dstFd) ++checks;
  // The source is written back before its map is read: a failure there says
  // only that the map cannot be trusted.
  if (fd == srcFd) {
    if (fault(0.05)) n = static_cast<int>(fail(pick({EIO, EINVAL, ENOSYS, EINTR})));
  } else if (fault(0.02)) {
    writebackFailed = true;  // a write that failed late: told once, as the kernel does
    n = static_cast<int>(failPlain(fd, pick({EIO, ENOSPC})));
  } else if (fault(0.05)) {
    n = static_cast<int>(fail(pick({EINVAL, ENOSYS, ESPIPE, EINTR})));
  }
  record("sync_file_range", n);
  return n;
}

// Drawn from nothing, so that every seed draws as it did before the engine
// asked.
int SimKernel::ioctl() {
  errno = ENOTTY;
  record("ioctl", -1);
  return -1;
}

// The status the run started from, drawing nothing, as the source's blocks
// stay what they were said to be.
int SimKernel::fstat(int fd, struct stat& st) {
  st = fd == srcFd ? srcStatus() : dstStatus();
  record("fstat", 0);
  return 0;
}

int SimKernel::fstatfs(int fd, long& type) {
  tick();
  type = dstIsFuse_ && fd == dstFd ? FUSE_SUPER_MAGIC : EXT4_SUPER_MAGIC;
  record("fstatfs", 0);
  return 0;
}

int SimKernel::sigaction(const struct sigaction* action, struct sigaction* old) {
  tick();
  int n = 0;
  if (fault(0.05)) {
    n = static_cast<int>(fail(EINVAL));
  } else {
    if (old != nullptr) *old = action_;
    if (action != nullptr) {
      action_ = *action;
      handler_ = (action->sa_flags & SA_SIGINFO) != 0 ? action->sa_sigaction : nullptr;
    }
  }
  record("sigaction", n);
  return n;
}

int SimKernel::timerCreate(const ::sigevent& event) {
  tick();
  int n = 0;
  if (std::bernoulli_distribution(0.05)(signals_)) {
    n = static_cast<int>(fail(EAGAIN));
  } else {
    created_ = true;
    timerLeft = true;
    mark_ = event.sigev_value;
  }
  record("timer_create", n);
  return n;
}

int SimKernel::timerSettime(bool arming) {
  tick();
  if (arming && handler_ == nullptr) timerWithoutHandler = true;
  armed_ = arming && created_;
  record(arming ? "timer_settime(1 s)" : "timer_settime(off)", 0);
  return 0;
}

int SimKernel::timerDelete() {
  tick();
  created_ = armed_ = timerLeft = false;
  record("timer_delete", 0);
  return 0;
}

// The handler raises the watch's signal again only for a caller whose
// action for it ends the process, and the simulator sends it only where the
// caller ignores it: here a raise is always wrong.
int SimKernel::raise() {
  raisedAgain = true;
  record("raise", 0);
  return 0;
}

}  // namespace kestrom::test

// The wrapped calls: the simulated descriptors go to the simulator, any
// other to the C library.
using kestrom::test::SimKernel;

namespace {
bool simulated(int fd) {
  return SimKernel::current != nullptr && (fd == SimKernel::srcFd || fd == SimKernel::dstFd);
}

// The one timer a run may have.
int simulatedTimer = 0;

// A run past its limit of calls would never end: every further call fails,
// which ends it, and the count tells.
bool exhausted() {
  if (SimKernel::current->calls <= SimKernel::current->callLimit) return false;
  ++SimKernel::current->calls;
  errno = EIO;
  return true;
}
}  // namespace

// The linker's --wrap names these; no other names will do. They are the
// names the C library gives the calls where off_t and time_t are 64 bits
// wide, as every build asks: the *64 ones for offsets, and on a 32-bit
// machine the time64 ones for the timer and ioctl (tests/CMakeLists.txt
// wraps the same).
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define timerSettimeName __timer_settime64
#define ioctlName __ioctl_time64
#define fstatName __fstat64_time64
#else
#define timerSettimeName timer_settime
#define ioctlName ioctl
#define fstatName fstat64
#endif
#define KESTROM_JOIN(a, b) a##b
#define KESTROM_WRAP(name) KESTROM_JOIN_NAMES(__wrap_, name)
#define KESTROM_REAL(name) KESTROM_JOIN_NAMES(__real_, name)
#define KESTROM_JOIN_NAMES(a, b) KESTROM_JOIN(a, b)
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
ssize_t __real_read(int, void*, size_t);
ssize_t __real_write(int, const void*, size_t);
ssize_t __real_writev(int, const struct iovec*, int);
off_t __real_lseek64(int, off_t, int);
ssize_t __real_copy_file_range(int, off_t*, int, off_t*, size_t, unsigned);
ssize_t __real_sendfile64(int, int, off_t*, size_t);
int __real_fallocate64(int, int, off_t, off_t);
int __real_ftruncate64(int, off_t);
int __real_sync_file_range(int, off_t, off_t, unsigned);
int __real_fstatfs64(int, struct statfs*);
int __real_sigaction(int, const struct sigaction*, struct sigaction*);
int __real_timer_create(clockid_t, struct sigevent*, timer_t*);
int KESTROM_REAL(timerSettimeName)(timer_t, int, const struct itimerspec*, struct itimerspec*);
int __real_timer_delete(timer_t);
int __real_raise(int);
int KESTROM_REAL(ioctlName)(int, unsigned long, void*);
int KESTROM_REAL(fstatName)(int, struct stat*);

ssize_t __wrap_read(int fd, void* buf, size_t count) {
  if (!simulated(fd)) return __real_read(fd, buf, count);
  return exhausted() ? -1 : SimKernel::current->read(fd, buf, count);
}
ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  return simulated(fd) ? SimKernel::current->write(fd, buf, count) : __real_write(fd, buf, count);
}
ssize_t __wrap_writev(int fd, const struct iovec* iov, int count) {
  return simulated(fd) ? SimKernel::current->writev(fd, iov, count) : __real_writev(fd, iov, count);
}
off_t __wrap_lseek64(int fd, off_t offset, int whence) {
  if (!simulated(fd)) return __real_lseek64(fd, offset, whence);
  return exhausted() ? -1 : SimKernel::current->lseek(fd, offset, whence);
}
ssize_t __wrap_copy_file_range(int src, off_t* srcAt, int dst, off_t* dstAt, size_t count,
                               unsigned flags) {
  if (simulated(src) || simulated(dst))
    return exhausted() ? -1 : SimKernel::current->copyFileRange(src, dst, count);
  return __real_copy_file_range(src, srcAt, dst, dstAt, count, flags);
}
ssize_t __wrap_sendfile64(int dst, int src, off_t* at, size_t count) {
  if (simulated(src) || simulated(dst))
    return exhausted() ? -1 : SimKernel::current->sendfile(dst, src, count);
  return __real_sendfile64(dst, src, at, count);
}
int __wrap_fallocate64(int fd, int mode, off_t offset, off_t length) {
  return simulated(fd) ? SimKernel::current->fallocate(fd, mode, offset, length)
                       : __real_fallocate64(fd, mode, offset, length);
}
int __wrap_ftruncate64(int fd, off_t length) {
  return simulated(fd) ? SimKernel::current->ftruncate(fd, length) : __real_ftruncate64(fd, length);
}
int __wrap_sync_file_range(int fd, off_t offset, off_t count, unsigned flags) {
  return simulated(fd) ? SimKernel::current->syncFileRange(fd)
                       : __real_sync_file_range(fd, offset, count, flags);
}
int KESTROM_WRAP(fstatName)(int fd, struct stat* st) {
  if (!simulated(fd)) return KESTROM_REAL(fstatName)(fd, st);
  return SimKernel::current->fstat(fd, *st);
}
int __wrap_fstatfs64(int fd, struct statfs* fs) {
  if (!simulated(fd)) return __real_fstatfs64(fd, fs);
  long type = 0;
  int n = SimKernel::current->fstatfs(fd, type);
  *fs = {};
  fs->f_type = type;
  return n;
}
// The simulated file systems neither share blocks nor map their extents.
int KESTROM_WRAP(ioctlName)(int fd, unsigned long request, void* argument) {
  if (!simulated(fd)) return KESTROM_REAL(ioctlName)(fd, request, argument);
  return SimKernel::current->ioctl();
}
// During a run the watch's signal and timer are the simulator's: no real
// handler or timer.
int __wrap_sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  if (SimKernel::current == nullptr || signal != SIGRTMIN)
    return __real_sigaction(signal, action, old);
  return SimKernel::current->sigaction(action, old);
}
int __wrap_timer_create(clockid_t clock, struct sigevent* event, timer_t* timer) {
  if (SimKernel::current == nullptr) return __real_timer_create(clock, event, timer);
  *timer = &simulatedTimer;
  return SimKernel::current->timerCreate(*event);
}
int KESTROM_WRAP(timerSettimeName)(timer_t timer, int flags, const struct itimerspec* value,
                                   struct itimerspec* old) {
  if (SimKernel::current == nullptr || timer != &simulatedTimer)
    return KESTROM_REAL(timerSettimeName)(timer, flags, value, old);
  return SimKernel::current->timerSettime(value->it_value.tv_sec != 0 ||
                                          value->it_value.tv_nsec != 0);
}
int __wrap_timer_delete(timer_t timer) {
  if (SimKernel::current == nullptr || timer != &simulatedTimer) return __real_timer_delete(timer);
  return SimKernel::current->timerDelete();
}
int __wrap_raise(int signal) {
  if (SimKernel::current == nullptr || signal != SIGRTMIN) return __real_raise(signal);
  return SimKernel::current->raise();
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
