// A move-only handle that owns one open descriptor and the path it was opened
// by, and closes the descriptor when it goes out of scope.
//
//   Result<File> src = File::openForReading(path);
//   if (!src) return src.error();
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "error.h"

namespace kestrom {

// A build without 64-bit offsets, inode numbers and times would fail at run
// time on a 2 GiB file, an inode number past 2^32 or a date past 2038, as a
// 32-bit one does without _FILE_OFFSET_BITS=64 and _TIME_BITS=64: it fails
// to compile instead.
static_assert(sizeof(off_t) == 8 && sizeof(blkcnt_t) == 8 && sizeof(ino_t) == 8 &&
                  sizeof(time_t) == 8,
              "64-bit offsets, inode numbers and times are needed (_FILE_OFFSET_BITS=64, "
              "_TIME_BITS=64)");

class File {
 public:
  File() = default;
  // path is not copied: it must outlive the handle (the tool's come from argv).
  File(int fd, const char* path) : fd_(fd), path_(path) {}
  File(File&& other) noexcept : fd_(other.release()), path_(other.path_) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // The backstop for the ways out that are failing anyway; a descriptor is
  // gone after close(2) whatever it returns, so nothing is left to check.
  ~File() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] const char* path() const { return path_; }
  [[nodiscard]] int release();
  void reset(int fd = -1);

  // Never on 0, 1 or 2: a caller that left one of those closed would have the
  // source reachable by a path such as /dev/stdout or /proc/self/fd/1, and a
  // destination of that name taken for the source itself.
  [[nodiscard]] static Result<File> openForReading(const char* path);
  // Opens an existing file for writing, in place: no creation, no truncation.
  [[nodiscard]] static Result<File> openForWriting(const char* path);
  // Creates a new file, with mode 0600 less the umask, and opens it for
  // writing, in one call: no other user can open it while it is written, and
  // a failed run leaves nothing executable. Fails with EEXIST where anything
  // is in the way, a symbolic link that names nothing included.
  [[nodiscard]] static Result<File> create(const char* path);

  [[nodiscard]] Result<struct stat> status() const;
  [[nodiscard]] Status truncate(std::uint64_t length) const;
  // Best effort: the caller decides whether a refusal matters.
  void setMode(mode_t mode) const;
  // Closes on purpose and reports what close(2) said: a write that failed
  // late (NFS, quotas) shows up only here.
  [[nodiscard]] Status close();
  // Closes, then sets the mode only once that last close has succeeded, so
  // that a file whose late writes failed (NFS, SMB and FUSE report them at
  // close) never gets it, and sets it on the file written whatever its path
  // names by then: an O_PATH handle on the file, taken through /proc before
  // the close, carries the mode after it. written is the status the
  // descriptor has: the /proc path the mode goes through must reach that
  // file, since a /proc that is no procfs (a chroot's, an image's) may hold
  // links to any file. With no descriptor to spare for the handle, spare (a
  // handle done with) is closed to free one. A refused mode change is no
  // failure. Where no such handle can be had, the mode goes through the
  // descriptor itself, between a duplicate's close, which carries the late
  // failure, and the last close.
  [[nodiscard]] Status closeThenSetMode(mode_t mode, const struct stat& written, File& spare);

 private:
  // The order where no handle on the file can be had.
  [[nodiscard]] Status flushThenSetModeThenClose(mode_t mode, File& spare);

  int fd_ = -1;
  const char* path_ = "";
};

// Whether two statuses are of one file.
[[nodiscard]] bool sameFile(const struct stat& a, const struct stat& b);

// The status of path, following symbolic links.
[[nodiscard]] Result<struct stat> statusOf(const char* path);

// The destination, opened for writing, with its status as the handle has it.
struct Destination {
  File file;
  struct stat status;
  bool created;  // by this run, with O_EXCL
};

// Creates the destination where nothing is in the way, and opens it for
// writing. Fails with EEXIST where anything is, a symbolic link that names
// nothing included: then its status by path tells whether it is the source
// before openExistingDestination writes it.
[[nodiscard]] Result<Destination> createDestination(const char* path);

// Opens the destination that was in the way, in place. A path that changes
// in between (removed, created again, swapped) still ends in one of the two
// ways, and a symbolic link is only ever followed to a file that exists: a
// link that names nothing fails with ENOENT instead of creating what it
// names.
[[nodiscard]] Result<Destination> openExistingDestination(const char* path);

// Whether standard output is the destination's file, as a redirection onto
// it makes it (`> dst`, `>> dst`, a dst of /dev/stdout). A destination this
// run created cannot be, and costs no call: standard output was open before
// it existed.
[[nodiscard]] bool isStandardOutput(const Destination& dst);

// Puts a placeholder on each of 0, 1 and 2 that is closed, so that nothing
// opened afterwards, by us or by a library, can take one of those numbers
// and receive text meant for the standard streams.
void occupyClosedStandardDescriptors();

}  // namespace kestrom
