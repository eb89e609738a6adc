// The fatal stop. A Failure is an error together with the call stack where it
// was found; panic() reports it on standard error and ends the process.
//
//   if (!srcFile) return Failure(srcFile.error());
//   ...
//   if (std::optional<Failure> failure = run()) panic(*failure);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "error.h"
#include "text.h"

namespace kestrom {

// The return addresses of the calls that were active where a Failure was
// made, innermost first.
struct Trace {
  static constexpr std::size_t maxFrames = 64;
  std::array<std::uintptr_t, maxFrames> frames{};
  std::size_t count = 0;
};

class Failure {
 public:
  // Records the caller's call stack.
  explicit Failure(Error err);

  [[nodiscard]] const Error& error() const { return err_; }
  [[nodiscard]] const Trace& trace() const { return trace_; }

 private:
  Error err_;
  Trace trace_;
};

// "panic: ", the error's text (every further line indented by a tab) and a
// line break, in one write; then a blank line and the trace, one frame a line,
// read from the binary's own debug information where it can be read; then
// exit status 2.
[[noreturn]] void panic(const Failure& failure);

// The report line and its continuation lines, as panic() writes them.
[[nodiscard]] Text reportText(const Error& err);

// The trace as panic() writes it.
[[nodiscard]] Text traceText(const Trace& trace);

}  // namespace kestrom
