// The plain way: reading, writing, writing zeros and setting a position, one
// call at a time, each retried when interrupted. These are the only calls of
// the engine whose failures are reported; every fast way hands its rest to
// them, so a failure always names the file whose read or write failed.
//
//   Result<std::uint64_t> copied = copyByLoop(src, dst, buf, length);
//   if (!copied) return copied.error();  // "read SRC: ..." or "write DST: ..."
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "buffer.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

inline std::size_t upTo(std::uint64_t left, std::uint64_t most) {
  return static_cast<std::size_t>(std::min(left, most));
}

// Writes every byte, however the kernel splits the write, then asks the
// write-back watch whether an earlier write has failed since.
[[nodiscard]] Status writeFully(const File& dst, std::span<const std::byte> bytes);

// Reads at most left bytes into bytes from the source's position: what was
// read, empty at the end.
[[nodiscard]] Result<std::span<std::byte>> readSome(const File& src, std::span<std::byte> bytes,
                                                    std::uint64_t left);

// At most length bytes, from both positions, through buf.
[[nodiscard]] Result<std::uint64_t> copyByLoop(const File& src, const File& dst, CopyBuffer& buf,
                                               std::uint64_t length);

// Puts the position of file at offset; op names the failure ("read" on the
// source, "write" on the destination).
[[nodiscard]] Status seekTo(const File& file, std::uint64_t offset, const char* op);
[[nodiscard]] Status seekBoth(const File& src, const File& dst, std::uint64_t offset);

// Writes zeros over [from, to) of dst, leaving its position at to. The zeros
// come from a block of their own, so buf keeps what it holds.
[[nodiscard]] Status writeZeros(const File& dst, std::uint64_t from, std::uint64_t to);

}  // namespace kestrom
