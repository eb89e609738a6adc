// An error value: the operation that failed, the path it failed on and errno,
// captured at the failing call. Its text is made here and nowhere else. The
// operation and the path are not copied: they are literals and the caller's
// arguments, which outlive every error.
//
//   Error err("open", "/no/such", ENOENT);
//   err.text();  // "open /no/such: no such file or directory"
#pragma once

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "text.h"

namespace kestrom {

class Error {
 public:
  Error(std::string_view op, std::string_view path, int code) : op_(op), path_(path), code_(code) {}

  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] bool doesNotExist() const { return code_ == ENOENT; }

  // "op path: reason".
  [[nodiscard]] Text text() const;

 private:
  std::string_view op_;
  std::string_view path_;
  int code_;
};

// The message for code that the GNU C library gives in the C locale, with
// its first letter in lower case: "no such file or directory", on every C
// library alike. No locale is loaded or read.
[[nodiscard]] Text reason(int code);

// Either a value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return *std::get_if<T>(&v_); }
  T* operator->() { return std::get_if<T>(&v_); }
  [[nodiscard]] const Error& error() const { return *std::get_if<Error>(&v_); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that yields nothing but may fail.
using Status = std::optional<Error>;

}  // namespace kestrom
