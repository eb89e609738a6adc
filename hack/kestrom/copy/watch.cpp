#include "watch.h"

#include <fcntl.h>
#include <sys/time.h>

#include "buffer.h"

namespace kestrom {

namespace {

// On NFS and SMB a write that cannot reach the server still lands in the page
// cache and succeeds; it fails only when it is written back, and from then on
// every write waits out the mount's time-out and succeeds all the same. A
// copy onto a server that has gone would run for hours before close(2) said
// so. The alarm's signal does nothing but set this flag: it ends a long
// kernel call early with what it has moved (SA_RESTART restarts one that has
// moved nothing). It goes off once per check, never again before the next
// check clears it, so the checks come about once a second however many
// writes there are, and a call that takes longer than a second to move its
// first byte is restarted once, not for ever.
volatile std::sig_atomic_t alarmed = 0;
// The copy's watch, where it has one: the writes of the plain and the
// kernel ways report to it.
WritebackWatch* active = nullptr;

void setAlarm(time_t seconds) {
  itimerval once{{0, 0}, {seconds, 0}};
  (void)::setitimer(ITIMER_REAL, &once, nullptr);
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
// larger starts the watch at once, so that the alarm can cut its first long
// kernel call short; any other starts it when its second buffer moves.
WritebackWatch::WritebackWatch(const File& dst, const struct stat& srcStatus,
                               const struct stat& dstStatus)
    : dst_(dst) {
  if (!S_ISREG(dstStatus.st_mode)) return;
  active = this;
  if (isLarge(srcStatus)) start();
}

void WritebackWatch::start() {
  started_ = true;
  struct sigaction action {};
  action.sa_handler = [](int) { alarmed = 1; };
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGALRM, &action, nullptr) != 0) return;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (::sigprocmask(SIG_UNBLOCK, &alarm, &callersMask_) != 0) return;
  armed_ = true;
  setAlarm(1);
}

// The handler stays: an alarm still on its way must find it, not the default
// action.
WritebackWatch::~WritebackWatch() {
  if (active == this) active = nullptr;
  if (!armed_) return;
  setAlarm(0);
  alarmed = 0;
  (void)::sigprocmask(SIG_SETMASK, &callersMask_, nullptr);
}

Status WritebackWatch::lastCheck() const {
  if (active != this || moved_ <= CopyBuffer::size) return std::nullopt;
  return writebackFailure(dst_);
}

Status WritebackWatch::moved(std::uint64_t n) {
  moved_ += n;
  if (!started_ && moved_ > CopyBuffer::size) start();
  if (alarmed == 0) return std::nullopt;
  alarmed = 0;
  if (armed_) setAlarm(1);
  return writebackFailure(dst_);
}

Status lateWriteFailure(const File& dst, std::uint64_t n) {
  if (active == nullptr || &active->dst_ != &dst) return std::nullopt;
  return active->moved(n);
}

}  // namespace kestrom
