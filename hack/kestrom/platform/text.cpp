#include "text.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace kestrom {

namespace {

constexpr std::size_t pageSize = 4096;

void unmap(char* chars, std::size_t capacity) {
  if (chars != nullptr) (void)::munmap(chars, capacity);
}

}  // namespace

Text::Text(Text&& other) noexcept
    : chars_(std::exchange(other.chars_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    unmap(chars_, capacity_);
    chars_ = std::exchange(other.chars_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Text::~Text() { unmap(chars_, capacity_); }

Text& Text::operator+=(std::string_view piece) {
  if (piece.size() > capacity_ - size_) {
    std::size_t wanted = size_ + piece.size();
    if (wanted < size_ || wanted > SIZE_MAX / 2) return *this;
    std::size_t capacity = std::max(wanted, 2 * capacity_);
    capacity = (capacity + pageSize - 1) / pageSize * pageSize;
    void* grown = chars_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : ::mremap(chars_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return *this;
    chars_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  if (!piece.empty()) std::memcpy(chars_ + size_, piece.data(), piece.size());
  size_ += piece.size();
  return *this;
}

Text& Text::number(std::uintmax_t value, int base) {
  char digits[64];
  auto [end, failed] = std::to_chars(digits, digits + sizeof digits, value, base);
  (void)failed;  // 64 digits hold any value in any base from 2
  return *this += std::string_view(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace kestrom
