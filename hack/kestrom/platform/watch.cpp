#include "watch.h"

#include <fcntl.h>
#include <sys/time.h>

namespace kestrom {

namespace {

// On NFS and SMB a write that cannot reach the server still lands in the page
// cache and succeeds; it fails only when it is written back, and from then on
// every write waits out the mount's time-out and succeeds all the same. A
// copy onto a server that has gone would run for hours before close(2) said
// so. The alarm's signal does nothing but set this flag: it ends a long
// kernel call early with what it has moved (SA_RESTART restarts one that has
// moved nothing). It goes off once per check, never again before the next
// step, so a call that takes longer than a second to move its first byte is
// restarted once, not for ever.
volatile std::sig_atomic_t alarmed = 0;
bool watching = false;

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

}  // namespace

WritebackWatch::WritebackWatch(const File& dst, bool wanted) : dst_(dst), wanted_(wanted) {
  if (!wanted_) return;
  struct sigaction action {};
  action.sa_handler = [](int) { alarmed = 1; };
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGALRM, &action, nullptr) != 0) return;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (::sigprocmask(SIG_UNBLOCK, &alarm, &callersMask_) != 0) return;
  armed_ = true;
  watching = true;
  setAlarm(1);
}

// The handler stays: an alarm still on its way must find it, not the default
// action.
WritebackWatch::~WritebackWatch() {
  if (!armed_) return;
  watching = false;
  setAlarm(0);
  alarmed = 0;
  (void)::sigprocmask(SIG_SETMASK, &callersMask_, nullptr);
}

Status WritebackWatch::lastCheck() const {
  if (!wanted_) return std::nullopt;
  return writebackFailure(dst_);
}

Status lateWriteFailure(const File& dst) {
  if (alarmed == 0) return std::nullopt;
  alarmed = 0;
  if (watching) setAlarm(1);
  return writebackFailure(dst);
}

}  // namespace kestrom
