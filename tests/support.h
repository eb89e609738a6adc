// What the tests share: a temporary directory that removes itself, small file
// helpers, and a runner that starts the built kestrom as a black box.
//
//   Outcome run = runKestrom({src, dst});
//   EXPECT_EQ("Copying " + src + " to " + dst + " ...  done.\n", run.out);
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::test {

// The progress text that every run with two arguments starts with.
[[nodiscard]] inline std::string progress(const std::string& src, const std::string& dst) {
  return "Copying " + src + " to " + dst + " ...  ";
}

struct Outcome;

// Expects a failed run from one path to another whose report line is
// exactly reportLine, with status 2 and the progress text alone on stdout.
void expectFailure(const Outcome& run, const std::string& from, const std::string& to,
                   const std::string& reportLine);

// A fresh directory under /tmp, removed with everything in it. Only its
// owner may write it, root unless another owner is given (the user a test
// runs the tool as), so that no other user can plant a link in it that a
// run as root would write through.
class TempDir {
 public:
  explicit TempDir(mode_t mode = 0755, std::optional<uid_t> owner = std::nullopt);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
[[nodiscard]] std::string readFile(const std::string& path);
[[nodiscard]] bool exists(const std::string& path);
// The permission bits, or -1 when the path cannot be queried.
[[nodiscard]] int modeOf(const std::string& path);
// Bytes that no run of the tool would produce by accident.
[[nodiscard]] std::string randomBytes(std::size_t size, unsigned seed);
// Runs a shell command, failing the test when it does not succeed.
void shell(const std::string& command);

// Moves this test process into a mount namespace of its own, so that every
// mount it makes is gone when it exits, whatever happens. Safe to call again.
void enterPrivateMountNamespace();

// A file system mounted on a directory of its own for the life of the object:
// tmpfs with the given mount options, an image of the given type (ext4, xfs,
// btrfs) on a loop device, FAT through FUSE (this kernel has no vfat driver),
// NTFS through ntfs-3g (FUSE: sparse files, but no hole punched), or any file
// system a command mounts on the directory given last (FUSE ones among them).
class Mount {
 public:
  static Mount tmpfs(const std::string& options);
  // options go to mkfs, after its own (e.g. "-O ^extent" for ext4 without
  // extents).
  static Mount image(const std::string& type, std::size_t megabytes,
                     const std::string& options = "");
  static Mount fat(std::size_t megabytes);
  static Mount ntfs(std::size_t megabytes);
  static Mount fuse(const std::string& command);
  static Mount byCommand(const std::string& command) { return fuse(command); }
  Mount(Mount&& other) noexcept;
  Mount& operator=(Mount&&) = delete;
  ~Mount();
  [[nodiscard]] const std::string& path() const { return dir_->path(); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return *dir_ / name; }
  void remount(const std::string& options) const;

 private:
  Mount();
  // Runs the mount command with the directory as its last word.
  void attach(const std::string& command);
  // An image file made by mkfs and mounted by a FUSE driver, each given the
  // image's path last.
  static Mount imageThroughFuse(std::size_t megabytes, const std::string& mkfs,
                                const std::string& driver);
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TempDir> imageDir_;
  bool mounted_ = false;
};

enum class Stdout {
  captured,    // read back into Outcome::out
  closed,      // not open at all
  closedPipe,  // a pipe whose reader has gone
  devFull,     // /dev/full: every write fails with ENOSPC
  fullPipe,    // a non-blocking pipe that is already full
};

// A signal the test sends the child a while after it started: by kill(2),
// or queued with a value by sigqueue(3).
struct SignalLater {
  int number;
  std::chrono::milliseconds after;
  bool queued = false;
};

struct RunOptions {
  std::optional<uid_t> user;  // run as this user (and its group)
  std::optional<mode_t> umask;
  Stdout stdoutKind = Stdout::captured;
  bool closeStdin = false;
  bool closeStderr = false;
  bool blockSignals = false;  // every signal that can be blocked, as a parent may leave them
  // ITIMER_REAL left running across execve with this interval, as a parent
  // may leave it; none where it is zero.
  std::chrono::milliseconds realTimer{0};
  std::optional<SignalLater> signalLater;
  // Signals left blocked and pending across execve, as a parent may leave
  // them; any signal, even those glibc keeps from its programs' masks.
  std::vector<int> pendingSignals;
  std::vector<std::string> wrapper;  // e.g. strace and its arguments
  std::string directory;             // where the child starts, if set
  std::string stdoutFile;            // stdout is this file, created or emptied, if set
  bool stdoutAppend = false;         // stdoutFile is opened to append (>>), not emptied
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + signal
  rusage usage{};   // the child's, from wait4
  [[nodiscard]] std::string firstErrLine() const;
};

// Runs the built kestrom with exactly these arguments (no shell involved).
[[nodiscard]] Outcome runKestrom(const std::vector<std::string>& args,
                                 const RunOptions& options = {});
// Runs any program the same way; argv[0] is the path to execute.
[[nodiscard]] Outcome runProgram(const std::vector<std::string>& argv,
                                 const RunOptions& options = {});

// The binary under test: KESTROM_BINARY where it is set, else the one this
// build made. For a run as another user it is a copy in a
// directory everyone may enter, since the build tree may lie where only its
// owner can (root's home is 0700).
[[nodiscard]] const char* kestromPath();

// The system calls the binary's C library makes where kestrom takes a
// status, which the traced tests name: glibc takes every status with
// newfstatat; musl, on amd64, with stat by path and fstat by descriptor.
struct LibraryCalls {
  const char* statByPath;
  const char* statByDescriptor;
  // The rt_sigprocmask calls the library makes itself when the process
  // installs its first handler: musl unblocks the signals it keeps.
  int masksAtTheFirstHandler;
  // SIGRTMIN as the library gives it, the watch's timer's signal: glibc
  // keeps 32 and 33 for itself, musl 32 to 34.
  int firstRealTimeSignal;

  // Whether one call takes both kinds of status, so that they count as one.
  [[nodiscard]] bool oneStatCall() const {
    return std::string_view(statByPath) == statByDescriptor;
  }
};
[[nodiscard]] const LibraryCalls& libraryCalls();
[[nodiscard]] std::string kestromPathFor(const RunOptions& options);
// The command that runs the binary under test: empty on the build machine,
// an emulator where the binary is for another architecture
// (KESTROM_TEST_LAUNCHER, where it is set).
[[nodiscard]] std::vector<std::string> launcher();

// The seed of a randomized test: KESTROM_SEED when it is set, so that a run
// can be repeated, else the time. Printed and recorded either way.
[[nodiscard]] unsigned testSeed();

// How many lines of an strace log show a call to syscall.
[[nodiscard]] int callsIn(const std::string& log, const std::string& syscall);

// Blocks allocated to a file, in bytes.
[[nodiscard]] std::uint64_t allocatedBytes(const std::string& path);
[[nodiscard]] constexpr uid_t nobody() { return 65534; }

}  // namespace kestrom::test
