// The watch for late write failures: a write that the kernel took and then
// failed to write back (a network server gone, a disk full at write-back)
// is asked for about once a second while a copy runs and once more at its
// end, and is reported as the write's failure. Every copy onto a regular
// file that moves more than one buffer is watched, whatever its source: a
// pipe or a procfs file says nothing of its length. Nothing else in the
// engine touches the alarm or its signal.
//
//   WritebackWatch watch(dst, srcStatus, dstStatus);
//   ... each write followed by: if (Status err = lateWriteFailure(dst, n)) return *err;
//   if (Status err = watch.lastCheck()) return *err;
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstdint>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

// While it is started, an alarm goes off a second after each check,
// whatever signal mask the caller left us: SIGALRM is unblocked for the
// watch and the caller's mask is back afterwards. No timer is armed unless
// the handler is in place, since the alarm's default action ends the
// process. One watch at a time, as there is one copy.
class WritebackWatch {
 public:
  WritebackWatch(const File& dst, const struct stat& srcStatus, const struct stat& dstStatus);
  WritebackWatch(const WritebackWatch&) = delete;
  WritebackWatch& operator=(const WritebackWatch&) = delete;
  ~WritebackWatch();

  // Asks for a write-back failure now, alarm or not, once more than one
  // buffer has moved: the copy's last step may have been its only one,
  // shorter than a second.
  [[nodiscard]] Status lastCheck() const;

 private:
  friend Status lateWriteFailure(const File& dst, std::uint64_t n);
  // Counts n more bytes moved, starting the watch once they are more than
  // one buffer; after the alarm, asks.
  [[nodiscard]] Status moved(std::uint64_t n);
  void start();
  const File& dst_;
  std::uint64_t moved_ = 0;
  bool started_ = false;
  bool armed_ = false;
  sigset_t callersMask_{};
};

// After each write of n bytes onto dst: the failure of a write that the
// kernel took earlier and could not write back, asked only after the alarm;
// nothing without a watch.
[[nodiscard]] Status lateWriteFailure(const File& dst, std::uint64_t n);

}  // namespace kestrom
