/*
 * Writes a list of pieces with writev, resuming after short writes until all are out or the
 * descriptor refuses, and adjusts which signals can interrupt the run.
 */
#include "print.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

namespace kestrom {

namespace {

constexpr std::size_t maxPieces = 8;

// Drops the first n bytes from the pieces after a short write.
void advance(iovec*& first, int& count, std::size_t n) {
  // Empty pieces are stepped over too, so count reaches 0 once everything is out. With pieces of 3
  // and 5 bytes and n = 4, the first is dropped and the second keeps its last 4 bytes.
  while (count > 0 && n >= first->iov_len) {
    n -= first->iov_len;
    ++first;
    --count;
  }
  if (count > 0) {
    first->iov_base = static_cast<char*>(first->iov_base) + n;
    first->iov_len -= n;
  }
}

}  // namespace

void print(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, maxPieces> iov{};
  int count = 0;
  for (std::string_view piece : pieces) {
    if (count == static_cast<int>(maxPieces)) break;
    iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* first = iov.data();
  while (count > 0) {
    ssize_t n = ::writev(fd, first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    advance(first, count, static_cast<std::size_t>(n));
  }
}

void blockWriteSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  (void)::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

int changeSignalMask(int how, const sigset_t* set, sigset_t* old) {
  // The kernel's mask is _NSIG - 1 bits, in whole bytes, on every target.
  return ::syscall(SYS_rt_sigprocmask, how, set, old, _NSIG / 8) == 0 ? 0 : -1;
}

void takeOffPendingLibrarySignals(const sigset_t& blocked) {
  sigset_t taken;
  if (::sigpending(&taken) != 0) return;
  for (int signal = 1; signal < _NSIG; ++signal) {
    bool librarys = signal >= 32 && signal <= 34;
    // Only signals that are both in that range and blocked stay in the set; others remain pending
    // for the caller.
    if (!librarys || sigismember(&blocked, signal) != 1) (void)sigdelset(&taken, signal);
  }
  // A zero time-out makes sigtimedwait poll instead of wait; the loop is needed because real-time
  // signals queue, so one number may be pending several times.
  timespec now{};
  while (::sigtimedwait(&taken, nullptr, &now) > 0) {
  }
}

}  // namespace kestrom
