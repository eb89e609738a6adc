/*
 * Keeps the text in the object's own array until a piece no longer fits, then in an anonymous
 * mapping that later growth resizes. Numbers and pieces alike go through operator+=, which asks
 * grow() for room before copying. Once that fails, full_ makes it ignore further pieces, so the
 * text stays a clean prefix. A move hands the mapping over and leaves the source empty, with
 * nothing to unmap.
 */
#include "text.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace kestrom {

namespace {

constexpr std::size_t pageSize = 4096;

}  // namespace

Text::Text(Text&& other) noexcept
    : inline_(other.inline_),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0)),
      size_(std::exchange(other.size_, 0)),
      full_(std::exchange(other.full_, false)) {}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    inline_ = other.inline_;
    mapped_ = std::exchange(other.mapped_, nullptr);
    mappedSize_ = std::exchange(other.mappedSize_, 0);
    size_ = std::exchange(other.size_, 0);
    full_ = std::exchange(other.full_, false);
  }
  return *this;
}

Text::~Text() { release(); }

void Text::release() {
  if (mapped_ != nullptr) (void)::munmap(mapped_, mappedSize_);
  mapped_ = nullptr;
  mappedSize_ = 0;
}

bool Text::grow(std::size_t wanted) {
  // Keeps the rounding up to whole pages below from wrapping.
  if (wanted > SIZE_MAX / 2) return false;
  // From the inline 256 bytes, wanted = 300 gives max(300, 512) = 512, rounded up to 4096; the
  // next growth takes at least 8192.
  std::size_t size = std::max(wanted, 2 * capacity());
  size = (size + pageSize - 1) / pageSize * pageSize;
  void* grown = mapped_ == nullptr ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(mapped_, mappedSize_, size, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  // Only the first growth copies; mremap carries the bytes along itself.
  if (mapped_ == nullptr) std::memcpy(grown, inline_.data(), size_);
  mapped_ = static_cast<char*>(grown);
  mappedSize_ = size;
  return true;
}

Text& Text::operator+=(std::string_view piece) {
  if (full_) return *this;
  // size_ never exceeds capacity(), so the subtraction cannot wrap; the sum can, hence its own
  // test.
  if (piece.size() > capacity() - size_ &&
      (size_ + piece.size() < size_ || !grow(size_ + piece.size()))) {
    full_ = true;
    return *this;
  }
  if (!piece.empty()) std::memcpy(chars() + size_, piece.data(), piece.size());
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
