#include "watch.h"

#include <fcntl.h>

#include <cerrno>

#include "buffer.h"
#include "platform/print.h"

namespace kestrom {

namespace {

// On NFS and SMB a write that cannot reach the server still lands in the page
// cache and succeeds; it fails only when it is written back, and from then on
// every write waits out the mount's time-out and succeeds all the same. A
// copy onto a server that has gone would run for hours before close(2) said
// so. The timer's signal does nothing but set this flag: it ends a long
// kernel call early with what it has moved (SA_RESTART restarts one that has
// moved nothing). The timer goes off once per check, never again before the
// next check clears the flag, so the checks come about once a second however
// many writes there are, and a call that takes longer than a second to move
// its first byte is restarted once, not for ever.
volatile std::sig_atomic_t due = 0;
// The copy's watch, where it has one: the writes of the plain and the
// kernel ways report to it.
WritebackWatch* active = nullptr;

// SIGALRM and ITIMER_REAL are the caller's: a time limit such as
// `timeout -s ALRM`, or an interval timer left running across execve, must
// still end the run. The watch's timer is a POSIX timer of its own, on a
// real-time signal, which another process may send as well: one that a
// process sent (kill, sigqueue) has the effect it would have had without the
// watch, and every other is the timer's. After execve that is the default
// action, which ends the process, or nothing: an ignored signal, or one that
// the caller's mask would have held pending until the run was over. Both are
// known before the handler can run, as the signal is blocked while they are
// taken.
struct sigaction inherited {};
volatile std::sig_atomic_t callerBlocks = 0;

void* timerMark() { return &inherited; }

// Sent by kill, tgkill or sigqueue, whatever it carries: the caller's.
// Anything else is the kernel's, the timer's (SI_TIMER, which user-mode
// QEMU does not pass on to every target).
bool sentByAProcess(const siginfo_t* info) {
  return info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
}

void onSignal(int signal, siginfo_t* info, void* /*context*/) {
  if (!sentByAProcess(info)) {
    due = 1;
    return;
  }
  if (callerBlocks != 0 || inherited.sa_handler == SIG_IGN) return;
  // Blocked while this runs, the signal raised again waits for the return,
  // and then meets the action the caller left.
  int saved = errno;
  (void)::sigaction(signal, &inherited, nullptr);
  (void)::raise(signal);
  errno = saved;
}

// Installs the handler, keeping what the signal did before. A handler that
// is ours already (an earlier watch in the same process) says nothing of
// the caller.
bool takeSignal(int signal) {
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  struct sigaction before {};
  if (::sigaction(signal, &action, &before) != 0) return false;
  if ((before.sa_flags & SA_SIGINFO) == 0 || before.sa_sigaction != onSignal) inherited = before;
  return true;
}

sigset_t only(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

// The file's write-back error since it was opened. The call waits on the
// first page's write-back alone, which is long done, and its answer covers
// the whole file. A file that cannot be asked (ESPIPE, EINVAL, ENOSYS) or a
// call cut short has nothing to say.
Status writebackFailure(const File& dst) {
  if (::sync_file_range(dst.get(), 0, 1, SYNC_FILE_RANGE_WAIT_BEFORE) == 0) return std::nullopt;
  if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EINTR) return std::nullopt;
  return Error("write", dst.path(), errno);
}

bool isLarge(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > CopyBuffer::size;
}

}  // namespace

// Only a file has writes that fail late. A copy of at most one buffer takes
// tens of microseconds, and the kernel writes nothing back that soon on its
// own, so no write-back failure can have been recorded yet: close(2), which
// flushes on the file systems whose servers fail, is the one to ask there,
// and the 4 KiB copy keeps its syscalls. A source whose status says it is
// larger starts the watch at once, so that the timer can cut its first long
// kernel call short; any other starts it when its second buffer moves.
WritebackWatch::WritebackWatch(const File& dst, const struct stat& srcStatus,
                               const struct stat& dstStatus)
    : dst_(dst) {
  if (!S_ISREG(dstStatus.st_mode)) return;
  active = this;
  if (isLarge(srcStatus)) start();
}

// The signal is held while the caller's mask and action are read, so that
// the handler never runs on half of them. Its number is taken at run time:
// the C library keeps the first real-time signals for its own threads.
void WritebackWatch::start() {
  started_ = true;
  int signal = SIGRTMIN;
  sigset_t own = only(signal);
  if (changeSignalMask(SIG_BLOCK, &own, &callersMask_) != 0) return;
  masked_ = true;
  callerBlocks = sigismember(&callersMask_, signal) == 1 ? 1 : 0;
  // The caller's mask is then put back whole, less the watch's signal: the
  // first handler a process installs on musl unblocks the signals musl keeps
  // for itself, which may be the caller's.
  sigset_t running = callersMask_;
  sigdelset(&running, signal);
  takeOffPendingLibrarySignals(callersMask_);
  if (!takeSignal(signal) || changeSignalMask(SIG_SETMASK, &running, nullptr) != 0) return;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal;
  event.sigev_value.sival_ptr = timerMark();
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
  armed_ = true;
  arm();
}

void WritebackWatch::arm() const {
  itimerspec once{{0, 0}, {1, 0}};
  (void)::timer_settime(timer_, 0, &once, nullptr);
}

// The handler stays: a signal of the timer's still on its way must find it,
// not the default action.
WritebackWatch::~WritebackWatch() {
  if (active == this) active = nullptr;
  if (!masked_) return;
  if (armed_) (void)::timer_delete(timer_);
  due = 0;
  (void)changeSignalMask(SIG_SETMASK, &callersMask_, nullptr);
}

Status WritebackWatch::lastCheck() const {
  if (active != this || moved_ <= CopyBuffer::size) return std::nullopt;
  return writebackFailure(dst_);
}

Status WritebackWatch::moved(std::uint64_t n) {
  moved_ += n;
  if (!started_ && moved_ > CopyBuffer::size) start();
  if (due == 0) return std::nullopt;
  due = 0;
  if (armed_) arm();
  return writebackFailure(dst_);
}

Status lateWriteFailure(const File& dst, std::uint64_t n) {
  if (active == nullptr || &active->dst_ != &dst) return std::nullopt;
  return active->moved(n);
}

}  // namespace kestrom
