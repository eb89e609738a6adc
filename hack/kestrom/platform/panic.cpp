#include "panic.h"

#include <backtrace.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <csignal>
#include <cstdlib>

#include "file.h"
#include "print.h"

namespace kestrom {

namespace {

struct Unwinding {
  Trace* trace;
  int skip;
};

_Unwind_Reason_Code recordFrame(_Unwind_Context* context, void* data) {
  auto* unwinding = static_cast<Unwinding*>(data);
  if (unwinding->skip > 0) {
    --unwinding->skip;
    return _URC_NO_REASON;
  }
  Trace& trace = *unwinding->trace;
  std::uintptr_t address = _Unwind_GetIP(context);
  if (address == 0 || trace.count == Trace::maxFrames) return _URC_END_OF_STACK;
  trace.frames[trace.count++] = address;
  return _URC_NO_REASON;
}

// Leaves out captureTrace itself and the Failure constructor.
[[gnu::noinline]] Trace captureTrace() {
  Trace trace;
  Unwinding unwinding{&trace, 2};
  _Unwind_Backtrace(recordFrame, &unwinding);
  return trace;
}

// What one frame's address resolves to; inlined calls make several lines.
struct FrameLines {
  backtrace_state* state;
  std::uintptr_t address;
  std::size_t* number;
  Text* out;
  bool printed = false;
};

void addLine(FrameLines& frame, const char* function, const char* file, int line) {
  Text& out = *frame.out;
  out += '#';
  out.number((*frame.number)++);
  out += " 0x";
  out.number(frame.address, 16);
  if (function != nullptr) {
    out += " in ";
    out += function;
  }
  if (file != nullptr) {
    out += " at ";
    out += file;
    out += ':';
    out.number(static_cast<std::uintmax_t>(line));
  }
  out += '\n';
  frame.printed = true;
}

void onSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  addLine(*static_cast<FrameLines*>(data), symbol, nullptr, 0);
}

int onSourceLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& frame = *static_cast<FrameLines*>(data);
  if (function != nullptr) {
    addLine(frame, function, file, line);
  } else {
    // No debug information here (the C library): the symbol table may still
    // name the function.
    backtrace_syminfo(
        frame.state, frame.address - 1, onSymbol, [](void*, const char*, int) {}, data);
  }
  return 0;
}

// The binary cannot be read back (no /proc in a chroot): addresses only.
void ignoreError(void*, const char*, int) {}

// A crash while the trace is read (a stack too small for the debug
// information reader, a damaged binary) still ends the run as the failure it
// reports. The handler runs on a stack of its own, since the usual cause is
// that the process's stack has run out; nothing of this is paid on a run
// that succeeds.
void exitWithFailureOnCrash() {
  constexpr std::size_t stackSize = std::size_t{64} * 1024;
  void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = stackSize;
    (void)::sigaltstack(&alternate, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = [](int) { ::_exit(2); };
  action.sa_flags = SA_ONSTACK;
  // Installing them must not unblock a signal the caller blocked (musl
  // unblocks its own at the first handler), nor deliver one pending.
  sigset_t mask;
  bool kept = changeSignalMask(SIG_BLOCK, nullptr, &mask) == 0;
  if (kept) takeOffPendingLibrarySignals(mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    (void)::sigaction(signal, &action, nullptr);
  if (kept) (void)changeSignalMask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace

Failure::Failure(Error err) : err_(err), trace_(captureTrace()) {}

Text reportText(const Error& err) {
  Text report;
  report += "panic: ";
  Text text = err.text();
  for (char c : text.view()) {
    report += c;
    if (c == '\n') report += '\t';
  }
  report += '\n';
  return report;
}

Text traceText(const Trace& trace) {
  backtrace_state* state = backtrace_create_state(nullptr, 0, ignoreError, nullptr);
  Text out;
  std::size_t number = 0;
  for (std::size_t i = 0; i < trace.count; ++i) {
    FrameLines frame{state, trace.frames[i], &number, &out};
    // A return address points past its call; the call's line is one before.
    if (state != nullptr)
      backtrace_pcinfo(state, frame.address - 1, onSourceLine, ignoreError, &frame);
    if (!frame.printed) addLine(frame, nullptr, nullptr, 0);
  }
  return out;
}

void panic(const Failure& failure) {
  // Reading the trace opens the binary itself.
  occupyClosedStandardDescriptors();
  // The report first, before the crash handlers' stack takes memory that a
  // process held to a small limit may not have twice.
  print(STDERR_FILENO, {reportText(failure.error()).view(), "\n"});
  exitWithFailureOnCrash();
  // The trace reader opens, by name, every object it finds loaded. In a
  // static binary the one besides the binary is the kernel's vDSO, which has
  // no file: the reader would look for "linux-vdso.so.1" in the working
  // directory, where anyone may have put a FIFO or a crafted file. Its
  // interface cannot turn that search off, and the unwinder needs the list
  // of loaded objects intact, so the search starts from / instead, where
  // only root can put anything. The failure path changes nothing else that
  // depends on the working directory: the paths have been used already. Its
  // outcome is the trace's concern alone, and nothing is left to do about it.
  if (::chdir("/") != 0) {
  }
  print(STDERR_FILENO, {traceText(failure.trace()).view()});
  ::_exit(2);
}

}  // namespace kestrom
