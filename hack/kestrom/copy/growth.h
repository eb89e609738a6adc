// The destination's length while a copy writes it in place: grown once to
// the source's length before the first byte moves, so that no write extends
// the file (XFS keeps the room it sets aside past the end of a growing file,
// inside it once it grows further), and the old bytes that the source's
// holes lie over cleared as the copy passes them.
//
//   DestinationEnd dstEnd(dst, dstLength);
//   if (Status err = dstEnd.growTo(srcLength)) return *err;
//   ... dstEnd.clear(from, to) over each hole, dstEnd.wrote(to) after each write
//   if (!copied) dstEnd.cutBack();
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrom {

class DestinationEnd {
 public:
  DestinationEnd(const File& dst, std::uint64_t length)
      : dst_(dst), oldLength_(length), length_(length), bytesEnd_(length) {}

  // Grows it to length with a hole, or leaves it for reach() to write where
  // the file system will not grow a file that way (FAT through FUSE says
  // EPERM). A length past what the file may have (EFBIG: the file system's
  // limit, or the caller's ulimit -f) is the write's failure at once, since
  // no bytes could reach it either.
  [[nodiscard]] Status growTo(std::uint64_t length);

  // Makes [from, to) read as zeros where it may hold bytes, the old ones or
  // this copy's: punched out where the file system lets us. Where it does
  // not (ntfs-3g, a seccomp filter's EPERM, FUSE's EINVAL) but grows a file
  // by a hole, the file is cut at from and grown again: every byte past from
  // is the copy's to write anyway, in order. Elsewhere zeros are written,
  // and a real failure is the write's.
  [[nodiscard]] Status clear(std::uint64_t from, std::uint64_t to);

  // Makes the destination at least to long, its new bytes zeros: a hole
  // where it grows, written zeros where it cannot.
  [[nodiscard]] Status reach(std::uint64_t to);

  // Bytes of the copy now end at to.
  void wrote(std::uint64_t to);

  // How many times the destination has been cut at a hole: past such a
  // cut, only what is written since is there.
  [[nodiscard]] std::uint64_t cuts() const { return cuts_; }

  // A failed copy leaves a leading part of the source, as one written in
  // place without the growth would: what lies past the destination's
  // position is cut off, but never below its old length. Best effort, on a
  // way out that fails anyway.
  void cutBack() const;

  // A source that ended before its status said leaves the destination
  // grown past it: cut back, to no more than its old length.
  [[nodiscard]] Status settle(std::uint64_t length) const;

 private:
  [[nodiscard]] Status cutAt(std::uint64_t from);
  [[nodiscard]] bool refusesGrowth() const { return grows_.has_value() && !*grows_; }

  const File& dst_;
  std::uint64_t oldLength_;
  std::uint64_t length_;    // what the file's length is now
  std::uint64_t bytesEnd_;  // where bytes that may not be zeros end
  std::uint64_t target_ = 0;
  std::optional<bool> grows_;  // whether it grows by a hole, once tried
  std::uint64_t cuts_ = 0;
};

}  // namespace kestrom
