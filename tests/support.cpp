/*
 * Starts programs as child processes under conditions the tests choose, and makes the directories,
 * mounts and files they work on. A run goes from runKestrom, which puts the launcher and the
 * binary's path before the arguments, to runProgram, which forks; startChild then arranges
 * descriptors, signals, timer and user before the exec, while the parent waits and reads the
 * output back from memory files. The functions that make a Mount enter a private mount namespace
 * first, then run a shell command that mounts on a fresh TempDir. Work needed once per process,
 * such as the sweep of old directories or the copy of the binary, sits in function-local statics.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace kestrom::test {

namespace {

constexpr const char* tempPrefix = "kestrom-test.";

// Removes what test processes that are gone left behind: a test that timed
// out was killed before its directories could be removed. Each directory is
// named for the process that made it, so a live one's are never touched.
void removeDeadProcessesDirectories() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(tempPrefix, 0) != 0) continue;
    // The number ends at the next dot: "kestrom-test.1234.AbCdEf" gives 1234. A name without
    // digits there gives 0, which the next test must reject, since kill takes 0 as the caller's
    // own process group.
    long pid = std::strtol(name.c_str() + std::strlen(tempPrefix), nullptr, 10);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone means it is
    // gone; EPERM means it lives under another user, so its directory stays.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

TempDir::TempDir(mode_t mode, std::optional<uid_t> owner) {
  // The static's initializer runs the sweep once per process, at the first TempDir.
  static const bool swept = (removeDeadProcessesDirectories(), true);
  (void)swept;
  // The process number must follow the prefix directly, because the sweep reads it from there.
  // mkdtemp writes the final name over the X's in this same string.
  std::string pattern = "/tmp/" + std::string(tempPrefix) + std::to_string(::getpid()) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
  ::chmod(path_.c_str(), mode);
  // The user's number serves as the group's number too.
  if (owner && ::chown(path_.c_str(), *owner, *owner) != 0)
    ADD_FAILURE() << "chown: " << std::strerror(errno);
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // The umask cuts this mode, and a file that already exists keeps its old one, so fchmod sets it
  // again after the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()))
      << path << ": " << std::strerror(errno);
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ASSERT macros need a function returning void, so the failure is recorded here and the caller
    // goes on with an empty string.
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return {};
  }
  std::string bytes;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission bits.
  return static_cast<int>(st.st_mode & 07777);
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = generator();
    // The last word is cut to what is left: for 13 bytes the first pass copies 8 and the second 5.
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

void shell(const std::string& command) {
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed: " << command;
}

void enterPrivateMountNamespace() {
  static bool entered = false;
  if (entered) return;
  ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << "unshare: " << std::strerror(errno);
  // A new namespace may still share mount events with the old one; making the whole tree private
  // keeps the tests' mounts from spreading back.
  ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      << "mount --make-rprivate /: " << std::strerror(errno);
  // Set only after both calls succeed, so a failed attempt is tried again by the next caller.
  entered = true;
}

Mount::Mount() : dir_(std::make_unique<TempDir>()) {}

// The moved-from object must end up with mounted_ false: its dir_ is null by then, and the
// destructor would otherwise follow it.
Mount::Mount(Mount&& other) noexcept
    : dir_(std::move(other.dir_)),
      imageDir_(std::move(other.imageDir_)),
      mounted_(std::exchange(other.mounted_, false)) {}

Mount::~Mount() {
  // This runs before the members are destroyed, so dir_ removes a bare mount point instead of
  // walking into the mounted file system. MNT_DETACH lets the unmount succeed while something
  // there is still in use.
  if (mounted_) ::umount2(dir_->path().c_str(), MNT_DETACH);
}

// The chmod has to follow the mount: it then reaches the root of the mounted file system, not the
// directory beneath it.
void Mount::attach(const std::string& command) {
  shell(command + " " + path());
  mounted_ = true;
  ::chmod(path().c_str(), 0755);
}

Mount Mount::tmpfs(const std::string& options) {
  enterPrivateMountNamespace();
  Mount mount;
  mount.attach("mount -t tmpfs -o " + options + " kestrom-test");
  return mount;
}

Mount Mount::image(const std::string& type, std::size_t megabytes, const std::string& options) {
  enterPrivateMountNamespace();
  Mount mount;
  mount.imageDir_ = std::make_unique<TempDir>();
  std::string image = *mount.imageDir_ / "image";
  // Types other than xfs and btrfs get the ext form, so "ext4" gives "mkfs.ext4 -q -F", where -F
  // accepts a plain file in place of a device.
  std::string mkfs = type == "xfs"     ? "mkfs.xfs -q -m reflink=1"
                     : type == "btrfs" ? "mkfs.btrfs -q"
                                       : "mkfs." + type + " -q -F";
  // truncate makes a sparse file, so the size given takes up disk space only as blocks are
  // written.
  mount.attach("truncate -s " + std::to_string(megabytes) + "M " + image + " && " + mkfs + " " +
               options + " " + image + " >/dev/null && mount -o loop " + image);
  return mount;
}

Mount Mount::imageThroughFuse(std::size_t megabytes, const std::string& mkfs,
                              const std::string& driver) {
  enterPrivateMountNamespace();
  Mount mount;
  mount.imageDir_ = std::make_unique<TempDir>();
  std::string image = *mount.imageDir_ / "image";
  // attach adds the directory after the redirections; the shell takes those out wherever they
  // stand, so the driver still sees the directory as its last argument.
  mount.attach("truncate -s " + std::to_string(megabytes) + "M " + image + " && " + mkfs + " " +
               image + " >/dev/null 2>&1 && " + driver + " " + image + " >/dev/null 2>&1");
  return mount;
}

Mount Mount::fat(std::size_t megabytes) {
  return imageThroughFuse(megabytes, "mkfs.vfat", "fusefat -o rw+");
}

// With its permissions, so that a mode is kept.
Mount Mount::ntfs(std::size_t megabytes) {
  return imageThroughFuse(megabytes, "mkntfs -q -F -f", "ntfs-3g -o permissions");
}

Mount Mount::fuse(const std::string& command) {
  enterPrivateMountNamespace();
  Mount mount;
  mount.attach(command);
  return mount;
}

void Mount::remount(const std::string& options) const {
  shell("mount -o remount," + options + " " + path());
}

void expectFailure(const Outcome& run, const std::string& from, const std::string& to,
                   const std::string& reportLine) {
  EXPECT_EQ(progress(from, to), run.out);
  EXPECT_EQ(reportLine, run.firstErrLine()) << run.err;
  EXPECT_EQ(2, run.status);
}

// Without a newline, find returns npos and substr gives the whole text.
std::string Outcome::firstErrLine() const { return err.substr(0, err.find('\n')); }

// The suites built once for this machine run every target's binary: its
// path and its emulator come from the environment there.
const char* kestromPath() {
  const char* binary = std::getenv("KESTROM_BINARY");
  // The quoted name above is an environment variable; this one is a macro holding the path from
  // the build.
  return binary != nullptr ? binary : KESTROM_BINARY;
}

// A glibc binary names its versions (GLIBC_2.x) where it is dynamic and its
// tunables (GLIBC_TUNABLES) where it is static; a musl one has neither.
const LibraryCalls& libraryCalls() {
  static const LibraryCalls glibc{"newfstatat", "newfstatat", 0, 34};
  static const LibraryCalls musl{"stat", "fstat", 1, 35};
  // The whole binary is searched once, and the answer holds for the rest of the process.
  static const bool onGlibc = readFile(kestromPath()).find("GLIBC_") != std::string::npos;
  return onGlibc ? glibc : musl;
}

std::string kestromPathFor(const RunOptions& options) {
  if (!options.user) return kestromPath();
  // Made once, before any test forks, and removed when the process exits.
  // Only its owner may write the directory: no other user can swap the
  // binary that the next run as another user starts.
  static const TempDir shared(0755);
  // A copy that fails throws, which leaves the static unset, so the next call tries again.
  static const bool copied = [] {
    std::filesystem::copy_file(kestromPath(), shared / "kestrom");
    return ::chmod((shared / "kestrom").c_str(), 0755) == 0;
  }();
  (void)copied;
  return shared / "kestrom";
}

std::vector<std::string> launcher() {
  std::vector<std::string> words;
  const char* given = std::getenv("KESTROM_TEST_LAUNCHER");
  // Words are split at white space alone; quotes have no effect, so no word can contain a space.
  std::istringstream command(given != nullptr ? given : KESTROM_LAUNCHER);
  for (std::string word; command >> word;) words.push_back(word);
  return words;
}

unsigned testSeed() {
  auto seed = static_cast<unsigned>(::time(nullptr));
  if (const char* fixed = std::getenv("KESTROM_SEED"))
    seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::cout << "seed " << seed << " (set KESTROM_SEED to repeat)\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

int callsIn(const std::string& log, const std::string& syscall) {
  int count = 0;
  for (std::size_t at = 0; (at = log.find(syscall + "(", at)) != std::string::npos; ++at)
    if (at == 0 || log[at - 1] == '\n' || log[at - 1] == ' ') ++count;
  return count;
}

std::uint64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path << ": " << std::strerror(errno);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

namespace {

std::string readBack(int fd) {
  // The child wrote through the same open file description, so the offset stands where its output
  // ended and must go back to the start.
  std::string bytes;
  char chunk[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

// Fills a non-blocking pipe until the kernel refuses more.
void fill(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // O_NONBLOCK belongs to the open file description, so the child's descriptor 1 has it too, and
  // its writes fail with EAGAIN instead of hanging.
  char chunk[4096] = {};
  while (::write(fd, chunk, sizeof chunk) > 0) {
  }
}

// Sets up descriptor 1 in the child as the options ask. Returns the read end
// of a pipe that must stay open in the parent, or -1.
int prepareStdout(Stdout kind, int captured, int& childFd) {
  int fds[2] = {-1, -1};
  switch (kind) {
    case Stdout::captured:
      childFd = captured;
      return -1;
    case Stdout::closed:
      // A negative descriptor tells startChild to close descriptor 1.
      childFd = -1;
      return -1;
    case Stdout::devFull:
      childFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      return -1;
    case Stdout::closedPipe:
      EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC)) << std::strerror(errno);
      ::close(fds[0]);
      childFd = fds[1];
      return -1;
    case Stdout::fullPipe:
      EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC)) << std::strerror(errno);
      fill(fds[1]);
      childFd = fds[1];
      // With this end closed, the child's writes would fail with EPIPE, as in the case above,
      // rather than find the pipe full.
      return fds[0];
  }
  return -1;
}

// Runs in the forked child, so it makes only async-signal-safe calls: the
// tests fork from threads too.
[[noreturn]] void startChild(char** argv, const RunOptions& options, int out, int err, char** env) {
  int devNull = ::open("/dev/null", O_RDONLY);
  if (options.closeStdin)
    ::close(0);
  else
    ::dup2(devNull, 0);
  // The copy dup2 makes lacks the close-on-exec flag its source was opened with, so it lasts
  // across execve.
  if (out >= 0)
    ::dup2(out, 1);
  else
    ::close(1);
  if (options.closeStderr)
    ::close(2);
  else
    ::dup2(err, 2);
  if (devNull > 2) ::close(devNull);
  if (out > 2) ::close(out);
  if (err > 2) ::close(err);
  // Whatever the test runner leaked stays out of the child: its descriptors
  // are numbered as in a shell.
  ::close_range(3, ~0U, 0);
  if (options.umask) ::umask(*options.umask);
  // A signal mask survives execve, so it is set in both cases; otherwise the child would inherit
  // whatever the test runner had blocked.
  sigset_t signals;
  if (options.blockSignals)
    sigfillset(&signals);
  else
    sigemptyset(&signals);
  ::sigprocmask(SIG_SETMASK, &signals, nullptr);
  if (!options.pendingSignals.empty()) {
    // The kernel's mask, bit N-1 for signal N, set by hand: glibc's own
    // calls refuse the signals it keeps.
    std::array<unsigned long, 2> mask{};
    // Signal 34 is bit 33 of the first word where a long has 64 bits, and bit 1 of the second
    // where it has 32.
    constexpr int bits = 8 * sizeof(unsigned long);
    for (int signal : options.pendingSignals)
      mask[static_cast<std::size_t>((signal - 1) / bits)] |= 1UL << ((signal - 1) % bits);
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, mask.data(), nullptr, _NSIG / 8);
    // Sent only after they are blocked, so they stay pending, and execve keeps both the mask and
    // the pending signals.
    for (int signal : options.pendingSignals) ::kill(::getpid(), signal);
  }
  if (options.realTimer.count() > 0) {
    // A child does not inherit its parent's timers across fork, but execve keeps them, so the
    // timer is started here. 1500 ms becomes 1 s and 500000 µs, for the first expiry and each
    // later one.
    auto ms = options.realTimer.count();
    timeval every{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    itimerval timer{every, every};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  // Failed preparation exits with 126 and a failed exec with 127, as a shell does. _exit skips the
  // exit handlers and stream buffers copied from the test process.
  if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(126);
  if (options.user) {
    // The user changes last: once root is given up, the process may no longer set its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
        ::setuid(*options.user) != 0)
      ::_exit(126);
  }
  ::execvpe(argv[0], argv, env);
  ::_exit(127);
}

}  // namespace

Outcome runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> full = options.wrapper;
  full.insert(full.end(), argv.begin(), argv.end());
  // Memory files hold any amount of output while the parent only waits; a pipe nobody reads would
  // fill and block the child.
  int out = ::memfd_create("stdout", MFD_CLOEXEC);
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  int childOut = -1;
  int keep = prepareStdout(options.stdoutKind, out, childOut);
  // The named file takes the place of what prepareStdout chose, so run.out stays empty.
  if (!options.stdoutFile.empty())
    childOut =
        ::open(options.stdoutFile.c_str(),
               O_WRONLY | O_CREAT | O_CLOEXEC | (options.stdoutAppend ? O_APPEND : O_TRUNC), 0644);
  Outcome run;
  // LeakSanitizer cannot work under ptrace; the sanitized build is traced by
  // strace in the fault tests.
  std::vector<std::string> environment;
  // Both pointer arrays are built before the fork, since allocating memory in the child is not
  // async-signal-safe. They point into the strings of environment and full, which must not change
  // from then on.
  for (char** var = environ; *var != nullptr; ++var) environment.emplace_back(*var);
  if (!options.wrapper.empty()) environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (std::string& var : environment) env.push_back(var.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  args.reserve(full.size() + 1);
  for (std::string& arg : full) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) startChild(args.data(), options, childOut, err, env.data());
  // Until it is waited for, the child's number cannot be another process's.
  if (options.signalLater) {
    // The delay counts from the fork, not from the child's execve.
    std::this_thread::sleep_for(options.signalLater->after);
    if (options.signalLater->queued)
      ::sigqueue(pid, options.signalLater->number, sigval{.sival_int = 1});
    else
      ::kill(pid, options.signalLater->number);
  }
  int status = 0;
  ::wait4(pid, &status, 0, &run.usage);
  // A child killed by SIGKILL, signal 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readBack(out);
  run.err = readBack(err);
  // childOut may be the same descriptor as out, and -1 then stands in for it so that it is not
  // closed twice. keep is closed only now, after the child has ended, so a full pipe had its
  // reader throughout.
  for (int fd : {out, err, keep, childOut != out ? childOut : -1})
    if (fd >= 0) ::close(fd);
  return run;
}

Outcome runKestrom(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = launcher();
  // With a wrapper the final order is wrapper, launcher, binary, arguments, since runProgram puts
  // the wrapper in front of all this.
  argv.push_back(kestromPathFor(options));
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

}  // namespace kestrom::test
