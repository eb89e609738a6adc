// Holes: a source with holes leaves the same holes in the destination, and
// the destination's old bytes inside them read as zeros afterwards. The map
// (blocks.h) says what each stretch of the source is; this file moves it:
// data inside the kernel, holes left as holes, and what must be read to be
// known read, its blocks of zeros left as holes, as cp --sparse=auto does.
// Each answer must move the copy forward, so no file system can make it
// loop.
//
//   if (hasHoles(src, srcStatus)) return copyExtents(src, srcStatus, dst, dstLength, buf);
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "buffer.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

// Copies the source's data from both positions at 0 onto dst, whose length
// is dstLength, and returns the length the destination must have. dst is
// left no longer than both that length and dstLength.
[[nodiscard]] Result<std::uint64_t> copyExtents(const File& src, const struct stat& srcStatus,
                                                const File& dst, std::uint64_t dstLength,
                                                CopyBuffer& buf);

}  // namespace kestrom
