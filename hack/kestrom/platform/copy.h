// The whole-stream copy: everything from the source's position to its end,
// written at the destination's position, in the kernel where it can be.
//
//   CopyBuffer buf;
//   Result<std::uint64_t> copied = copyStream(srcFile, dstFile, buf, method);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "error.h"
#include "file.h"

namespace kestrom {

// The 128 KiB buffer of the read/write loop. It is allocated on first use, so
// a copy that the kernel carries whole never pays for it.
class CopyBuffer {
 public:
  static constexpr std::size_t size = 128 * 1024;
  // Empty when the memory cannot be had.
  [[nodiscard]] std::span<std::byte> get();

 private:
  std::unique_ptr<std::byte[]> bytes_;
};

enum class CopyMethod {
  inKernel,   // copy_file_range, with the loop taking over where it declines
  readWrite,  // the loop alone, for anything that is not two regular files
};

// Returns the number of bytes copied. Read errors name the source, write
// errors the destination.
[[nodiscard]] Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf,
                                               CopyMethod method);

// Whether copy_file_range failing with code, before anything was copied,
// means "not for this pair of files" rather than a real failure.
[[nodiscard]] bool kernelDeclines(int code);

}  // namespace kestrom
