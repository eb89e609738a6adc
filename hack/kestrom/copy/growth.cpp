#include "growth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "plain.h"

namespace kestrom {

namespace {

// Grows or cuts dst to length: whether it did. EFBIG is a failure no other
// way can cure.
Result<bool> setLength(const File& dst, std::uint64_t length) {
  while (::ftruncate(dst.get(), static_cast<off_t>(length)) != 0) {
    if (errno == EFBIG) return Error("write", dst.path(), EFBIG);
    if (errno != EINTR) return false;
  }
  return true;
}

bool punched(const File& dst, std::uint64_t from, std::uint64_t to) {
  for (;;) {
    if (::fallocate(dst.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) == 0)
      return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Status DestinationEnd::growTo(std::uint64_t length) {
  target_ = std::max(target_, length);
  if (length_ >= length || refusesGrowth()) return std::nullopt;
  Result<bool> grown = setLength(dst_, length);
  if (!grown) return grown.error();
  grows_ = *grown;
  if (*grown) length_ = length;
  return std::nullopt;
}

Status DestinationEnd::clear(std::uint64_t from, std::uint64_t to) {
  if (from >= std::min(to, bytesEnd_)) return std::nullopt;
  // Punched to the hole's end, past where the bytes end: a block that they
  // end inside would otherwise stay, full of zeros.
  if (punched(dst_, from, std::min(to, length_))) return std::nullopt;
  to = std::min(to, bytesEnd_);
  if (Status err = cutAt(from)) return err;
  if (bytesEnd_ <= from) return std::nullopt;
  return writeZeros(dst_, from, to);
}

// The cut and the growth back, or nothing where either is refused. Only a
// file that grows by a hole is cut: one that cannot (FAT through FUSE)
// keeps no hole either, and may refuse writes at its new end. A longer one,
// which the copy has not grown, is tried by a byte first.
Status DestinationEnd::cutAt(std::uint64_t from) {
  if (!grows_.has_value()) {
    // At a limit, which a byte more passes, it grows no further either.
    Result<bool> grown = setLength(dst_, length_ + 1);
    grows_ = grown && *grown;
    if (*grows_) ++length_;
  }
  if (refusesGrowth()) return std::nullopt;
  Result<bool> cut = setLength(dst_, from);
  if (!cut) return cut.error();
  if (!*cut) return std::nullopt;
  length_ = from;
  bytesEnd_ = from;
  ++cuts_;
  return growTo(target_);
}

Status DestinationEnd::reach(std::uint64_t to) {
  if (length_ >= to) return std::nullopt;
  if (Status err = growTo(to)) return err;
  if (length_ >= to) return std::nullopt;
  if (Status err = writeZeros(dst_, length_, to)) return err;
  length_ = to;
  return std::nullopt;
}

void DestinationEnd::wrote(std::uint64_t to) {
  length_ = std::max(length_, to);
  bytesEnd_ = std::max(bytesEnd_, to);
}

void DestinationEnd::cutBack() const {
  if (length_ <= oldLength_) return;
  off_t at = ::lseek(dst_.get(), 0, SEEK_CUR);
  if (at >= 0) (void)dst_.truncate(std::max(oldLength_, static_cast<std::uint64_t>(at)));
}

Status DestinationEnd::settle(std::uint64_t length) const {
  std::uint64_t most = std::max(length, oldLength_);
  if (length_ <= most) return std::nullopt;
  return dst_.truncate(most);
}

}  // namespace kestrom
