// The copy of one open file into another: the whole stream from the source's
// position to its end, in the kernel where it can be, and the choice of how a
// pair of files is copied (the same file, a source with holes, the rest).
//
//   CopyBuffer buf;
//   Result<std::uint64_t> length = copyFile(srcFile, srcStatus, dstFile, dstStatus, buf);
#pragma once

#include <sys/stat.h>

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
  static constexpr std::size_t size = std::size_t{128} * 1024;
  // Empty when the memory cannot be had.
  [[nodiscard]] std::span<std::byte> get();

 private:
  std::unique_ptr<std::byte[]> bytes_;
};

enum class CopyMethod {
  inKernel,   // copy_file_range, then sendfile, with the loop taking over where both decline
  readWrite,  // the loop alone, for anything that is not two regular files
};

// Copies src onto dst from the first byte and returns the length that dst
// must have afterwards: the bytes copied, or the source's length where its
// holes were skipped or nothing had to move. A file copied onto itself moves
// no byte; a source with holes leaves the same holes in the destination,
// whose old bytes inside them read as zeros afterwards. srcStatus and
// dstStatus are the handles' own, from fstat.
[[nodiscard]] Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus,
                                             const File& dst, const struct stat& dstStatus,
                                             CopyBuffer& buf);

// Returns the number of bytes copied from src's position to its end, written
// at dst's position. Read errors name the source, write errors the
// destination.
[[nodiscard]] Result<std::uint64_t> copyStream(const File& src, const File& dst, CopyBuffer& buf,
                                               CopyMethod method);

// Whether copy_file_range or sendfile failing with code, before anything was
// copied, means "not for this pair of files" rather than a real failure.
[[nodiscard]] bool kernelDeclines(int code);

}  // namespace kestrom
