// kestrom src dst: copies src onto dst and leaves dst executable (mode 0755),
// reporting its progress on standard output.
#include <unistd.h>

#include <optional>

#include "platform/copy.h"
#include "platform/file.h"
#include "platform/panic.h"
#include "platform/print.h"

using kestrom::CopyBuffer;
using kestrom::Failure;
using kestrom::File;

namespace {

bool isRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

bool isSetId(const struct stat& st) { return (st.st_mode & (S_ISUID | S_ISGID)) != 0; }

// Everything between the progress text and "done.". The handles are closed
// when it returns, the destination's first, so main reports a failure only
// after both are released. That is also why a handle may take descriptor 0,
// 1 or 2 when the caller started us with it closed: no text is written while
// a handle is open, and the failure path fills the closed ones before it
// opens anything.
std::optional<Failure> copyAndMakeExecutable(const char* src, const char* dst) {
  kestrom::Result<File> srcFile = File::openForReading(src);
  if (!srcFile) return Failure(srcFile.error());
  kestrom::Result<File> dstFile = File::openForWriting(dst);
  if (!dstFile) return Failure(dstFile.error());

  auto srcStatus = srcFile->status();
  if (!srcStatus) return Failure(srcStatus.error());
  auto dstStatus = dstFile->status();
  if (!dstStatus) return Failure(dstStatus.error());

  // A failed run must never leave a set-id program holding part of the new
  // bytes and part of the old.
  if (isRegular(*dstStatus) && isSetId(*dstStatus)) dstFile->setMode(dstStatus->st_mode & 0777);
  CopyBuffer buf;
  auto length = kestrom::copyFile(*srcFile, *srcStatus, *dstFile, *dstStatus, buf);
  if (!length) return Failure(length.error());

  // The destination is written in place, not truncated at open, so a longer
  // old file would keep a stale tail; a device or a pipe has no length to
  // cut and no mode worth changing for everyone else.
  if (isRegular(*dstStatus)) {
    if (dstStatus->st_size > static_cast<off_t>(*length))
      if (auto err = dstFile->truncate(*length)) return Failure(*err);
    // Not the caller's file, say: the bytes are in place all the same.
    dstFile->setMode(0755);
  }
  if (auto err = dstFile->close()) return Failure(*err);
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  kestrom::blockWriteSignals();
  if (argc != 3) {
    kestrom::print(STDOUT_FILENO, {"Error: This command requires two arguments.\n"
                                   "Usage: kestrom src dst\n"});
    return 1;
  }
  const char* src = argv[1];
  const char* dst = argv[2];

  kestrom::print(STDOUT_FILENO, {"Copying ", src, " to ", dst, " ...  "});
  if (std::optional<Failure> failure = copyAndMakeExecutable(src, dst)) kestrom::panic(*failure);
  kestrom::print(STDOUT_FILENO, {"done.\n"});
  return 0;
}
