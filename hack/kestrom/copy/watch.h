// The watch for late write failures: a write that the kernel took and then
// failed to write back (a network server gone, a disk full at write-back)
// is asked for about once a second while a copy runs and once more at its
// end, and is reported as the write's failure. Every copy onto a regular
// file that moves more than one buffer is watched, whatever its source: a
// pipe or a procfs file says nothing of its length. The second comes from a
// POSIX timer of the watch's own, whose real-time signal (SIGRTMIN) cuts a
// long kernel call short; SIGALRM and ITIMER_REAL stay the caller's, and the
// real-time signal sent by anyone else does what it did before the watch.
// Nothing else in the engine touches the timer or its signal.
//
//   WritebackWatch watch(dst, srcStatus, dstStatus);
//   ... each write followed by: if (Status err = lateWriteFailure(dst, n)) return *err;
//   if (Status err = watch.lastCheck()) return *err;
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

// While it is started, the timer goes off a second after each check,
// whatever signal mask the caller left us: its signal is unblocked for the
// watch and the caller's mask is back afterwards. No timer is armed unless
// the handler is in place, since the signal's default action ends the
// process. One watch at a time, as there is one copy.
class WritebackWatch {
 public:
  WritebackWatch(const File& dst, const struct stat& srcStatus, const struct stat& dstStatus);
  WritebackWatch(const WritebackWatch&) = delete;
  WritebackWatch& operator=(const WritebackWatch&) = delete;
  ~WritebackWatch();

  // Asks for a write-back failure now, timer or not, once more than one
  // buffer has moved: the copy's last step may have been its only one,
  // shorter than a second.
  [[nodiscard]] Status lastCheck() const;

 private:
  friend Status lateWriteFailure(const File& dst, std::uint64_t n);
  // Counts n more bytes moved, starting the watch once they are more than
  // one buffer; once the timer has gone off, asks.
  [[nodiscard]] Status moved(std::uint64_t n);
  void start();
  void arm() const;
  const File& dst_;
  std::uint64_t moved_ = 0;
  bool started_ = false;
  bool masked_ = false;  // whether the caller's mask is to be put back
  bool armed_ = false;   // whether the timer exists
  sigset_t callersMask_{};
  timer_t timer_{};
};

// After each write of n bytes onto dst: the failure of a write that the
// kernel took earlier and could not write back, asked only once the timer
// has gone off; nothing without a watch.
[[nodiscard]] Status lateWriteFailure(const File& dst, std::uint64_t n);

}  // namespace kestrom
