#include "file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace kestrom {

namespace {

// open(2) as openat(2) from the working directory, which both C libraries
// pass to the kernel as it stands: musl's open(2) follows every O_CLOEXEC
// open with an fcntl, for kernels older than 2.6.23.
int openPath(const char* path, int flags, mode_t mode = 0) {
  return ::openat(AT_FDCWD, path, flags, mode);
}

Result<File> openFile(const char* path, int flags, mode_t mode = 0) {
  int fd = openPath(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Error("open", path, errno);
  return File(fd, path);
}

// A number below 3 is free only where the caller left that standard stream
// closed; moved above, the low number closes with file when it goes.
Result<File> offStandardStreams(File file) {
  if (file.get() > STDERR_FILENO) return file;
  int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // Where the limit allows no number above 2, fcntl says EINVAL for what
  // open(2) calls EMFILE.
  if (fd < 0) return Error("open", file.path(), errno == EINVAL ? EMFILE : errno);
  return File(fd, file.path());
}

// "/proc/self/fd/N": the file that descriptor N stands for, reached with no
// lookup of a path that another process could have changed.
std::array<char, 32> procPath(int fd) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  std::array<char, 32> path{};
  prefix.copy(path.data(), prefix.size());
  std::to_chars(path.data() + prefix.size(), path.data() + path.size() - 1, fd);
  return path;
}

// An O_PATH handle on the file fd stands for: it can be neither read nor
// written, and closing it flushes nothing. Empty where none can be had, or
// where the handle's own /proc path, which the mode goes through, does not
// reach the file written: in a /proc that is no procfs, "/proc/self/fd/N"
// is whatever link was planted there, for the handle's number as for fd's.
File handleOnFile(int fd, const char* path, const struct stat& written, File& spare) {
  int handle = openPath(procPath(fd).data(), O_PATH | O_CLOEXEC);
  if (handle < 0 && errno == EMFILE) {
    spare.reset();
    handle = openPath(procPath(fd).data(), O_PATH | O_CLOEXEC);
  }
  if (handle < 0) return {};
  File onFile(handle, path);
  struct stat reached {};
  if (::stat(procPath(handle).data(), &reached) != 0 || !sameFile(reached, written)) return {};
  return onFile;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  path_ = other.path_;
  reset(other.release());
  return *this;
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<File> File::openForReading(const char* path) {
  Result<File> file = openFile(path, O_RDONLY);
  if (!file) return file;
  return offStandardStreams(std::move(*file));
}

Result<File> File::openForWriting(const char* path) { return openFile(path, O_WRONLY); }

Result<File> File::create(const char* path) {
  return openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

Result<struct stat> File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error("stat", path_, errno);
  return st;
}

Status File::truncate(std::uint64_t length) const {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    if (errno != EINTR) return Error("truncate", path_, errno);
  return std::nullopt;
}

void File::setMode(mode_t mode) const { (void)::fchmod(fd_, mode); }

Status File::close() {
  if (::close(release()) != 0) return Error("close", path_, errno);
  return std::nullopt;
}

Status File::closeThenSetMode(mode_t mode, const struct stat& written, File& spare) {
  File onFile = handleOnFile(fd_, path_, written, spare);
  // No /proc, or not one that reaches the file: the descriptor is the one
  // way left to it.
  if (onFile.get() < 0) return flushThenSetModeThenClose(mode, spare);
  if (Status err = close()) return err;
  // chmod follows the /proc link to the file itself, not to its path.
  (void)::chmod(procPath(onFile.get()).data(), mode);
  return std::nullopt;
}

Status File::flushThenSetModeThenClose(mode_t mode, File& spare) {
  int flushing = ::dup(fd_);
  if (flushing < 0) {
    spare.reset();
    flushing = ::dup(fd_);
  }
  if (flushing >= 0 && ::close(flushing) != 0) return Error("close", path_, errno);
  setMode(mode);
  return close();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<struct stat> statusOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return Error("stat", path, errno);
  return st;
}

namespace {

Result<Destination> opened(Result<File> file) {
  if (!file) return file.error();
  Result<struct stat> status = file->status();
  if (!status) return status.error();
  return Destination{std::move(*file), *status, false};
}

}  // namespace

Result<Destination> createDestination(const char* path) {
  Result<Destination> made = opened(File::create(path));
  if (made) made->created = true;
  return made;
}

Result<Destination> openExistingDestination(const char* path) {
  Result<File> file = File::openForWriting(path);
  // Removed since it was in the way: missing now.
  if (file || !file.error().doesNotExist()) return opened(std::move(file));
  Result<Destination> made = createDestination(path);
  if (made || made.error().code() != EEXIST) return made;
  // Created again since, or a symbolic link that names nothing: only a file
  // that exists is written through a link.
  return opened(File::openForWriting(path));
}

bool isStandardOutput(const Destination& dst) {
  if (dst.created) return false;
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && sameFile(out, dst.status);
}

void occupyClosedStandardDescriptors() {
  std::array<pollfd, 3> streams{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
  (void)::poll(streams.data(), streams.size(), 0);
  // Going up from 0 fills exactly the closed ones, each open(2) taking the
  // lowest free number. An O_PATH handle on / can be neither read nor
  // written, just like a closed descriptor, and needs no /dev.
  for (const pollfd& stream : streams)
    if ((stream.revents & POLLNVAL) != 0) (void)openPath("/", O_PATH | O_CLOEXEC);
}

}  // namespace kestrom
