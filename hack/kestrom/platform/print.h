// Unbuffered printing: the pieces go to the descriptor as one text, in one
// write(2) where the kernel takes it whole.
//
//   print(STDOUT_FILENO, {"Copying ", src, " to ", dst, " ...  "});
#pragma once

#include <csignal>
#include <initializer_list>
#include <string_view>

namespace kestrom {

// A text that cannot be written is dropped: nothing the tool prints is worth
// failing the run over. At most eight pieces.
void print(int fd, std::initializer_list<std::string_view> pieces);

// A reader that went away (SIGPIPE) must not kill the process: the texts are
// not worth it, and the copy goes on. A file-size limit (SIGXFSZ) must not
// kill it either, without a word: the write then fails with EFBIG and the run
// reports it. Blocked, both signals only stay pending, and one syscall does
// it for both.
void blockWriteSignals();

// The signal mask changed as sigprocmask(2) changes it, through the kernel
// itself: musl's sigprocmask leaves out of the old mask the signals it keeps
// for its threads (32 to 34), which are real-time signals of the caller's
// where the caller is built on glibc, so that a mask put back through it
// would unblock them. 0, or -1 with errno.
int changeSignalMask(int how, const sigset_t* set, sigset_t* old);

// To be called before a handler goes in, with the mask as it is. The first
// handler a process installs on musl has musl unblock, for a moment, the
// signals it keeps for its threads (32 to 34): one of them that the caller
// blocked and that is pending would be delivered then, and its default
// action would end the run. Blocked, it would never have been delivered in
// this run, so it is taken off first, unseen.
void takeOffPendingLibrarySignals(const sigset_t& blocked);

}  // namespace kestrom
