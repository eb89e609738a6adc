// The 128 KiB buffer through which the plain way moves bytes, one per copy.
//
//   CopyBuffer buf;
//   Result<std::span<std::byte>> read = readSome(src, buf.get(), left);
#pragma once

#include <cstddef>
#include <span>

namespace kestrom {

// It lives in static storage: its pages are touched only when the loop runs,
// so a copy that the kernel carries never pays for it, and no run can fail
// for want of it. There is one per process, as there is one copy.
class CopyBuffer {
 public:
  static constexpr std::size_t size = std::size_t{128} * 1024;
  CopyBuffer();
  [[nodiscard]] std::span<std::byte> get() const { return bytes_; }

 private:
  std::span<std::byte> bytes_;
};

}  // namespace kestrom
