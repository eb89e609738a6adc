// The watch for late write failures: a write that the kernel took and then
// failed to write back (a network server gone, a disk full at write-back)
// is asked for while a large copy runs and once more at its end, and is
// reported as the write's failure. Nothing else in the engine touches the
// alarm or its signal.
//
//   WritebackWatch watch(dst, large);
//   ... writes, each followed by: if (Status err = lateWriteFailure(dst)) return *err;
//   if (Status err = watch.lastCheck()) return *err;
#pragma once

#include <csignal>

#include "error.h"
#include "file.h"

namespace kestrom {

// While it lives, an alarm goes off a second after each check, whatever
// signal mask the caller left us: SIGALRM is unblocked for the watch and the
// caller's mask is back afterwards. No timer is armed unless the handler is
// in place, since the alarm's default action ends the process.
class WritebackWatch {
 public:
  // Watches dst when wanted; otherwise it does nothing at all.
  WritebackWatch(const File& dst, bool wanted);
  WritebackWatch(const WritebackWatch&) = delete;
  WritebackWatch& operator=(const WritebackWatch&) = delete;
  ~WritebackWatch();

  // Asks for a write-back failure now, alarm or not: the copy's last step
  // may have been its only one, shorter than a second.
  [[nodiscard]] Status lastCheck() const;

 private:
  const File& dst_;
  bool wanted_;
  bool armed_ = false;
  sigset_t callersMask_{};
};

// After the alarm, the failure of a write that the kernel took earlier and
// could not write back; nothing before it or without a watch.
[[nodiscard]] Status lateWriteFailure(const File& dst);

}  // namespace kestrom
