// The copy of one open file into another. The fast ways (copy_file_range,
// sendfile, the walk over holes, hole punching) never report: whatever one
// of them answers that is not progress, the next way carries on from where
// both positions stand, and only the plain way (plain.h) turns a failure
// into an error, naming the file that failed. The choice is here, the ways
// of moving a range in range.h, the holes in holes.h and the watch for
// writes that fail at write-back in watch.h.
//
//   CopyBuffer buf;
//   Result<std::uint64_t> length = copyFile(srcFile, srcStatus, dstFile, dstStatus, buf);
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "buffer.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

// Copies src onto dst from the first byte and returns the length that dst
// must have afterwards: the bytes copied, or the source's length where its
// holes were skipped or nothing had to move. dst is never left longer than
// both that length and its own old length. A file copied onto itself moves
// no byte; a source with holes leaves the same holes in the destination,
// whose old bytes inside them read as zeros afterwards. A write that the
// kernel took and failed to write back before the end is the copy's
// failure. srcStatus and dstStatus are the handles' own.
[[nodiscard]] Result<std::uint64_t> copyFile(const File& src, const struct stat& srcStatus,
                                             const File& dst, const struct stat& dstStatus,
                                             CopyBuffer& buf);

}  // namespace kestrom
