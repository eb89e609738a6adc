// A text that grows as pieces are added to it, for the messages the failure
// path makes. It holds its bytes in pages of its own, mapped from the kernel,
// rather than in a C++ library string or the C library's allocator, so that
// the binary carries neither. Should memory run out, what no longer fits is
// left out: a report cut short is better than none.
//
//   Text text;
//   text += "open ";
//   text.number(42);
//   write(2, text.view().data(), text.view().size());
#pragma once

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

  [[nodiscard]] std::string_view view() const { return {chars_, size_}; }

 private:
  char* chars_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestrom
