// kestrom src dst: copies src onto dst and leaves dst executable (mode 0755),
// reporting its progress on standard output.
#include <unistd.h>

#include <optional>

#include "copy/copy.h"
#include "platform/file.h"
#include "platform/panic.h"
#include "platform/print.h"

using kestrom::CopyBuffer;
using kestrom::Failure;
using kestrom::File;

namespace {

bool isRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// The bits that let anyone run a file, and run it as its owner or group.
constexpr mode_t runBits = S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID;

// Not the caller's file, say: the bytes are in place all the same. A file
// that is 0755 already is left alone, so that no change of mode copies a
// file up on overlayfs for nothing.
bool needsMode(mode_t mode) { return (mode & 07777) != 0755; }

// Everything between the progress text and "done.". The handles are closed
// when it returns, the destination's first, so main reports a failure only
// after both are released. That is also why the destination's handle may
// take descriptor 0, 1 or 2 when the caller started us with it closed: no
// path of the caller's is looked up once it is open, no text is written
// while it is open, and the failure path fills the closed ones before it
// opens anything. The source's never does: the destination's path could
// reach it there. stdoutIsDst tells main that standard output is dst's file.
std::optional<Failure> copyAndMakeExecutable(const char* src, const char* dst, bool& stdoutIsDst) {
  kestrom::Result<File> srcFile = File::openForReading(src);
  if (!srcFile) return Failure(srcFile.error());
  auto srcStatus = srcFile->status();
  if (!srcStatus) return Failure(srcStatus.error());
  // Nothing can be read from a directory: fail before dst is touched.
  if (S_ISDIR(srcStatus->st_mode)) return Failure(kestrom::Error("read", src, EISDIR));

  // Created first: a missing destination, the usual one, needs no lookup of
  // its status, and O_EXCL never opens a file that is there, the source
  // included.
  auto dstFile = kestrom::createDestination(dst);
  if (!dstFile && dstFile.error().code() == EEXIST) {
    auto found = kestrom::statusOf(dst);
    // Its bytes are the source's already, so it is not even opened for
    // writing (overlayfs would copy the whole file up for that).
    if (found && isRegular(*found) && kestrom::sameFile(*srcStatus, *found)) {
      if (needsMode(found->st_mode)) srcFile->setMode(0755);
      return std::nullopt;
    }
    dstFile = kestrom::openExistingDestination(dst);
  }
  if (!dstFile) return Failure(dstFile.error());
  const struct stat& dstStatus = dstFile->status;
  stdoutIsDst = kestrom::isStandardOutput(*dstFile);

  // A failed or killed run must never leave a program that can be run
  // holding part of the new bytes and part of the old, so an old one stops
  // being one first. A refusal (another user's file) stops nothing.
  mode_t dstMode = dstStatus.st_mode & 07777;
  if (isRegular(dstStatus) && (dstMode & runBits) != 0) {
    dstMode &= ~runBits;
    dstFile->file.setMode(dstMode);
  }
  CopyBuffer buf;
  auto length = kestrom::copyFile(*srcFile, *srcStatus, dstFile->file, dstStatus, buf);
  if (!length) return Failure(length.error());

  // The destination is written in place, not truncated at open, so a longer
  // old file would keep a stale tail; a device or a pipe has no length to
  // cut and no mode worth changing for everyone else. The mode comes only
  // after the close has answered: a failed run leaves nothing executable.
  if (isRegular(dstStatus) && dstStatus.st_size > static_cast<off_t>(*length))
    if (auto err = dstFile->file.truncate(*length)) return Failure(*err);
  if (isRegular(dstStatus) && needsMode(dstMode)) {
    if (auto err = dstFile->file.closeThenSetMode(0755, dstStatus, *srcFile)) return Failure(*err);
  } else if (auto err = dstFile->file.close()) {
    return Failure(*err);
  }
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
  bool stdoutIsDst = false;
  if (std::optional<Failure> failure = copyAndMakeExecutable(src, dst, stdoutIsDst))
    kestrom::panic(*failure);
  // A redirection onto dst (`> dst`, `>> dst`, dst /dev/stdout) would put
  // "done." into the copy or after it; the copy stays exact instead.
  if (!stdoutIsDst) kestrom::print(STDOUT_FILENO, {"done.\n"});
  return 0;
}
