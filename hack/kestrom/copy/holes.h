// Holes: a source with holes leaves the same holes in the destination, and
// the destination's old bytes inside them read as zeros afterwards. Where
// the source's file system says where its data is, only the data is copied;
// where it cannot say, or says what its own blocks contradict (blocks.h),
// the holes are found by reading. Either way each answer must move the copy
// forward, so no file system can make it loop.
//
//   if (hasHoles(src, srcStatus)) return copyExtents(src, srcStatus, dst, dstLength, buf);
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "buffer.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

// Whether the source may have holes worth walking: by its count of blocks,
// and by one SEEK_HOLE where that count is swollen.
[[nodiscard]] bool hasHoles(const File& src, const struct stat& st);

// Copies the source's data from both positions at 0 onto dst, whose length
// is dstLength, and returns the length the destination must have. dst is
// left no longer than both that length and dstLength.
[[nodiscard]] Result<std::uint64_t> copyExtents(const File& src, const struct stat& srcStatus,
                                                const File& dst, std::uint64_t dstLength,
                                                CopyBuffer& buf);

}  // namespace kestrom
