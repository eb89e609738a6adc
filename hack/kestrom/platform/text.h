// A text that grows as pieces are added to it, for the messages the failure
// path makes. Its first bytes live in the object itself, so that a short
// report needs no memory at all; past them it takes pages of its own from
// the kernel, rather than a C++ library string or the C library's
// allocator, so that the binary carries neither. Should memory run out,
// what no longer fits is left out: a report cut short is better than none.
//
//   Text text;
//   text += "open ";
//   text.number(42);
//   write(2, text.view().data(), text.view().size());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrom {

class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  Text(Text&& other) noexcept;
  Text& operator=(Text&& other) noexcept;
  ~Text();

  Text& operator+=(std::string_view piece);
  Text& operator+=(char c) { return *this += std::string_view(&c, 1); }
  // value in the given base (10 or 16), without a prefix.
  Text& number(std::uintmax_t value, int base = 10);

  [[nodiscard]] std::string_view view() const { return {chars(), size_}; }

 private:
  static constexpr std::size_t inlineSize = 256;

  [[nodiscard]] const char* chars() const { return mapped_ != nullptr ? mapped_ : inline_.data(); }
  [[nodiscard]] char* chars() { return mapped_ != nullptr ? mapped_ : inline_.data(); }
  [[nodiscard]] std::size_t capacity() const {
    return mapped_ != nullptr ? mappedSize_ : inlineSize;
  }
  // Moves the text into pages that hold at least wanted bytes.
  bool grow(std::size_t wanted);
  void release();

  std::array<char, inlineSize> inline_{};
  char* mapped_ = nullptr;
  std::size_t mappedSize_ = 0;
  std::size_t size_ = 0;
  bool full_ = false;  // a growth failed: what comes later is left out
};

}  // namespace kestrom
