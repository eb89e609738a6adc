// The tool where its caller or another user makes things hard: a working
// directory with traps in it, resource limits, permissive umasks, set-id
// destinations, file systems that take a little at a time, and signals the
// caller sends or leaves ignored, blocked or on a timer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support.h"

namespace kestrom::test {
namespace {

class HostileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::string payload = randomBytes(std::size_t{700} * 1024, 21);

  void SetUp() override { writeFile(src, payload); }

  // Expects dst to hold a leading part of the payload, size bytes long.
  void expectPrefix(const std::string& path, std::size_t size) {
    std::string bytes = readFile(path);
    EXPECT_EQ(size, bytes.size());
    EXPECT_TRUE(payload.compare(0, bytes.size(), bytes) == 0) << "not a leading part of the source";
  }
};

// How a FIFO is fed: atOnce bytes without a pause, then a page at a time, a
// pause before each.
struct Pace {
  std::size_t atOnce = std::string::npos;
  std::chrono::milliseconds pause{0};
};

// A FIFO feeding the payload to whoever opens it, so that the copy runs
// through the read/write loop: all of it at once, or at a pace.
class Feeder {
 public:
  Feeder(const std::string& path, const std::string& bytes, Pace pace = {}) : path_(path) {
    // A reader that fails and leaves must not kill the test with SIGPIPE.
    (void)std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(0, ::mkfifo(path.c_str(), 0644));
    thread_ = std::thread([this, path, bytes, pace] {
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      for (std::size_t at = 0; fd >= 0 && at < bytes.size() && !stop_;) {
        std::size_t size = bytes.size() - at;
        if (at >= pace.atOnce) {
          std::this_thread::sleep_for(pace.pause);
          size = std::min<std::size_t>(size, 4096);
        } else {
          size = std::min(size, pace.atOnce - at);
        }
        ssize_t n = ::write(fd, bytes.data() + at, size);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() {
    // Unblocks a writer whose reader never came or left early; one at a pace
    // stops at its next page.
    stop_ = true;
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    ::close(fd);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The trace reader looks up the loaded objects by name; none of them may be
// taken from the working directory, whatever is put there.
TEST_F(HostileTest, WorkingDirectoryCannotFeedTheFailurePath) {
  std::string trap = dir / "linux-vdso.so.1";
  std::string elf = readFile(kestromPath());
  for (const char* kind : {"fifo", "crafted"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(trap);
    if (kind == std::string("fifo")) {
      ASSERT_EQ(0, ::mkfifo(trap.c_str(), 0666));
    } else {
      // A valid ELF header over bytes that no reader could make sense of.
      writeFile(trap, elf.substr(0, 64) + randomBytes(1 << 20, 22));
    }
    Outcome run =
        runKestrom({"missing", "x"}, {.wrapper = {"timeout", "20"}, .directory = dir.path()});
    expectFailure(run, "missing", "x", "panic: open missing: no such file or directory");
    EXPECT_NE(std::string::npos, run.err.find(" in main at hack/kestrom/main.cpp:")) << run.err;
#if !KESTROM_EMULATED
    // The paths the caller gave are the only ones opened from the caller's
    // directory: the failure path moves to / before it reads the trace.
    std::string log = dir / "strace.log";
    run = runKestrom({"missing", "x"}, {.wrapper = {"timeout", "20", "strace", "-f", "-qq", "-o",
                                                    log, "-e", "trace=open,openat,chdir"},
                                        .directory = dir.path()});
    EXPECT_EQ(2, run.status);
    std::string calls = readFile(log);
    std::size_t moved = calls.find("chdir(\"/\")");
    ASSERT_NE(std::string::npos, moved) << calls;
    std::string before = calls.substr(0, moved);
    for (std::size_t at = 0; (at = before.find("AT_FDCWD, \"", at)) != std::string::npos; ++at) {
      std::string path = before.substr(at + 11, before.find('"', at + 11) - at - 11);
      EXPECT_TRUE(path == "missing" || path[0] == '/')
          << "opened from the caller's directory: " << path;
    }
    std::filesystem::remove(log);
#endif
  }
}

// Past the file-size limit a write fails with EFBIG, on every path, and the
// run reports it instead of dying of SIGXFSZ without a word.
TEST_F(HostileTest, FileSizeLimitIsReportedLikeAnyWriteError) {
  payload = randomBytes(5 << 20, 23);
  writeFile(src, payload);
  Mount shm = Mount::tmpfs("size=64m");
  struct Case {
    std::string dst;
    bool fromPipe;
    std::string report;
  };
  // copy_file_range, then sendfile, then the loop.
  for (const Case& c : {Case{dst, false, "panic: write DST: file too large"},
                        Case{shm / "dst", false, "panic: write DST: file too large"},
                        Case{shm / "piped", true, "panic: write DST: file too large"}}) {
    SCOPED_TRACE(c.report);
    std::string from = c.fromPipe ? dir / "pipe" : src;
    std::optional<Feeder> feeder;
    if (c.fromPipe) feeder.emplace(from, payload);
    Outcome run = runKestrom({from, c.dst}, {.wrapper = {"prlimit", "--fsize=1048576"}});
    std::string report = c.report;
    report.replace(report.find("DST"), 3, c.dst);
    expectFailure(run, from, c.dst, report);
    expectPrefix(c.dst, 1 << 20);
  }
}

// No other user can open a new destination while it is written, whatever the
// umask, and a failed run leaves it neither executable nor readable by them.
TEST_F(HostileTest, NewDestinationIsTheOwnersAloneUntilItIsInPlace) {
  Outcome run = runKestrom({src, dst}, {.umask = 0, .wrapper = {"prlimit", "--fsize=4096"}});
  expectFailure(run, src, dst, "panic: write " + dst + ": file too large");
  EXPECT_EQ(0600, modeOf(dst));

#if !KESTROM_EMULATED
  std::filesystem::remove(dst);
  std::thread copy([&] {
    run = runKestrom({src, dst}, {.umask = 0,
                                  .wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                              "inject=copy_file_range:delay_enter=1000000"}});
  });
  for (int i = 0; i < 3000 && !exists(dst); ++i) ::usleep(5000);
  int whileHeld = modeOf(dst);
  copy.join();
  EXPECT_EQ(0600, whileHeld);
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(0755, modeOf(dst));
#endif
}

// A program as destination loses its execute and set-id bits before the
// first byte lands in it, so a run that fails or is killed midway never
// leaves a program of mixed bytes that anyone may run; the rest of its mode
// stays until the copy is in place.
TEST_F(HostileTest, ProgramDestinationLosesExecuteAndSetIdBeforeItIsWritten) {
  payload = randomBytes(4 << 20, 24);
  writeFile(src, payload);
  Mount tight = Mount::tmpfs("size=2m");
  std::string to = tight / "program";
  for (mode_t mode : {0755, 0711, 04755, 02755, 06755, 04750, 01755}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    writeFile(to, "old program", mode);
    ASSERT_EQ(static_cast<int>(mode), modeOf(to));
    Outcome run = runKestrom({src, to});
    expectFailure(run, src, to, "panic: write " + to + ": no space left on device");
    EXPECT_EQ(static_cast<int>(mode & ~06111U), modeOf(to)) << std::oct << modeOf(to);
    std::filesystem::remove(to);
  }
#if !KESTROM_EMULATED
  // Killed as the first bytes are about to move: the old ones are all there,
  // grown by a hole to the source's length, and can no longer be run.
  writeFile(to, "old program", 0755);
  Outcome killed =
      runKestrom({src, to}, {.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                         "inject=copy_file_range,sendfile,write:signal=SIGKILL"}});
  EXPECT_EQ(128 + SIGKILL, killed.status) << killed.err;
  std::string left = readFile(to);
  EXPECT_EQ("old program", left.substr(0, 11));
  EXPECT_EQ(std::string::npos, left.find_first_not_of('\0', 11));
  EXPECT_EQ(0644, modeOf(to));
#endif
  // A run that succeeds ends at 0755, as on any destination.
  writeFile(dst, "old program", 04755);
  EXPECT_EQ(0, runKestrom({src, dst}).status);
  EXPECT_EQ(0755, modeOf(dst));
}

// Limits that only the host's own processes meet: under an emulator the
// emulator's descriptors and stack count too, and the sanitizers' runtime
// needs more of both than these.
#if !KESTROM_EMULATED && !KESTROM_SANITIZED
// With no descriptor to spare the reason is the real one. The source's
// handle never stays on a closed standard stream's number, where a path
// such as /dev/stdin would reach it: with nothing above 2 left, opening the
// source is what fails. The destination's may take the number.
TEST_F(HostileTest, FewDescriptorsGiveTheRealReason) {
  Outcome run = runKestrom({src, dst}, {.closeStdin = true, .wrapper = {"prlimit", "--nofile=3"}});
  expectFailure(run, src, dst, "panic: open " + src + ": too many open files");
  run = runKestrom({src, dst}, {.closeStdin = true, .wrapper = {"prlimit", "--nofile=4"}});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
  EXPECT_TRUE(readFile(dst) == payload);
}

// A stack too small for the trace reader still ends in status 2 after the
// report line; a run that succeeds needs no more than that.
TEST_F(HostileTest, TinyStackEndsTheFailureWithStatusTwo) {
  for (const char* stack : {"--stack=16384"}) {
    SCOPED_TRACE(stack);
    Outcome run = runKestrom({dir / "missing", dst}, {.wrapper = {"prlimit", stack}});
    expectFailure(run, dir / "missing", dst,
                  "panic: open " + dir / "missing" + ": no such file or directory");
    run = runKestrom({src, dst}, {.wrapper = {"prlimit", stack}});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(readFile(dst) == payload);
  }
}

// Held to the least memory a copy runs in, a failing run still reports:
// the report takes none of its own, and comes before the trace's needs.
TEST_F(HostileTest, LeastMemoryForACopyStillReportsAFailure) {
  std::string least;
  for (int kib = 256; kib <= 4096 && least.empty(); kib += 16) {
    std::string limit = "--as=" + std::to_string(kib * 1024);
    std::filesystem::remove(dst);
    if (runKestrom({src, dst}, {.wrapper = {"prlimit", limit}}).status == 0) least = limit;
  }
  ASSERT_FALSE(least.empty()) << "no copy ran in 4 MiB of address space";
  SCOPED_TRACE(least);
  Outcome run = runKestrom({dir / "missing", dst}, {.wrapper = {"prlimit", least}});
  expectFailure(run, dir / "missing", dst,
                "panic: open " + dir / "missing" + ": no such file or directory");
}
#endif

// A file system that takes at most 1,000 bytes a write: every path carries
// on with the rest until the whole file is in.
TEST_F(HostileTest, ShortWritesAreCarriedOn) {
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/memory_fs.py short-writes");
  std::string kernel = fuse / "by-sendfile";
  Outcome run = runKestrom({src, kernel});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(readFile(kernel) == payload) << readFile(kernel).size() << " bytes";

  std::string looped = fuse / "by-loop";
  Feeder feeder(dir / "pipe", payload);
  run = runKestrom({dir / "pipe", looped});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(readFile(looped) == payload) << readFile(looped).size() << " bytes";

  // The progress text too, long enough to take several writes.
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(200, static_cast<char>('a' + i));
    std::filesystem::create_directory(deep);
  }
  std::string from = deep + "/src";
  writeFile(from, payload);
  std::string shown = fuse / "stdout";
  run = runKestrom({from, dst}, {.stdoutFile = shown});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(progress(from, dst) + "done.\n", readFile(shown));
}

// The sanitized build is no static binary that an empty tree can run.
#if !KESTROM_SANITIZED
// A tree whose /proc is no procfs (a chroot, an image, a build root) can hold
// links planted where /proc/self/fd would have the tool's descriptors. The
// mode never goes through one to another file: the copy still ends 0755,
// through its descriptor, and the file a link names keeps its mode and bytes,
// whether the links name it all, or the one the handle is taken through
// names the destination and the one the mode would go through does not.
TEST_F(HostileTest, LinksPlantedInAFakeProcNeverReceiveTheMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  struct Case {
    const char* name;
    bool existing;
    bool handleReachesDst;  // proc/self/fd/4, the destination's number, names /dst
  };
  const Case cases[] = {{"missing", false, false},
                        {"existing", true, false},
                        {"missing, the handle's link naming it", false, true},
                        {"existing, the handle's link naming it", true, true}};
  std::string program = readFile(kestromPath()).substr(0, 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    std::vector<std::string> argv = {"chroot", tree.path()};
    // An emulator, a static one, runs the binary inside the tree too.
    std::vector<std::string> emulator = launcher();
    if (!emulator.empty()) {
      shell("cp \"$(command -v " + emulator[0] + ")\" " + tree / "launcher");
      emulator[0] = "/launcher";
      argv.insert(argv.end(), emulator.begin(), emulator.end());
    }
    std::filesystem::copy_file(kestromPath(), tree / "kestrom");
    argv.insert(argv.end(), {"/kestrom", "/src", "/dst"});
    writeFile(tree / "src", program);
    writeFile(tree / "victim", "the victim's bytes", 0600);
    if (c.existing) writeFile(tree / "dst", "old bytes", 0600);
    std::filesystem::create_directories(tree / "proc/self/fd");
    for (int fd = 3; fd <= 15; ++fd) {
      std::string named = fd == 4 && c.handleReachesDst ? "/dst" : "/victim";
      ASSERT_EQ(0, ::symlink(named.c_str(), (tree / "proc/self/fd/" + std::to_string(fd)).c_str()));
    }
    Outcome run = runProgram(argv);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress("/src", "/dst") + "done.\n", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(readFile(tree / "dst") == program) << "not the source's bytes";
    EXPECT_EQ(0755, modeOf(tree / "dst"));
    EXPECT_EQ("the victim's bytes", readFile(tree / "victim"));
    EXPECT_EQ(0600, modeOf(tree / "victim"));
  }
}
#endif

// A caller's signals keep their meaning while a copy runs: its time limit
// (timeout -s ALRM), a kill, an interval timer it left running across
// execve end the run as they end any program that does not take them, and
// one it ignores or blocks does nothing. So does SIGRTMIN, the signal of the
// write-back watch's own timer, when another process sends it, and glibc's
// SIGRTMIN (34), which a caller built on glibc may use and musl keeps for
// itself. The source is
// a pipe that gives two buffers at once, so that the watch has started, then
// a page every 0.2 s for 3 s; the signal comes 1.5 s in.
enum class Sender { timeout, kill, sigqueue, callersTimer };
enum class Disposition { byDefault, ignored, blocked };
enum class Signal { alarm, watchsOwn, glibcsFirstRealTime };

struct SignalCase {
  const char* name;
  Sender sender;
  Signal signal;
  Disposition disposition;
};

// clang-format off
const SignalCase signalCases[] = {
  {"SIGALRM_from_timeout", Sender::timeout, Signal::alarm, Disposition::byDefault},
  {"SIGALRM_from_kill", Sender::kill, Signal::alarm, Disposition::byDefault},
  {"SIGALRM_from_the_callers_interval_timer", Sender::callersTimer, Signal::alarm, Disposition::byDefault},
  {"SIGALRM_ignored_from_timeout", Sender::timeout, Signal::alarm, Disposition::ignored},
  {"SIGALRM_ignored_from_the_callers_interval_timer", Sender::callersTimer, Signal::alarm, Disposition::ignored},
  {"SIGALRM_blocked_from_kill", Sender::kill, Signal::alarm, Disposition::blocked},
#if !KESTROM_EMULATED
  // Under an emulator the target's real-time signals are other numbers on
  // the host.
  {"SIGRTMIN_from_kill", Sender::kill, Signal::watchsOwn, Disposition::byDefault},
  {"SIGRTMIN_from_sigqueue", Sender::sigqueue, Signal::watchsOwn, Disposition::byDefault},
  {"SIGRTMIN_ignored_from_sigqueue", Sender::sigqueue, Signal::watchsOwn, Disposition::ignored},
  {"SIGRTMIN_blocked_from_kill", Sender::kill, Signal::watchsOwn, Disposition::blocked},
  {"glibcs_SIGRTMIN_from_kill", Sender::kill, Signal::glibcsFirstRealTime, Disposition::byDefault},
  {"glibcs_SIGRTMIN_ignored_from_kill", Sender::kill, Signal::glibcsFirstRealTime, Disposition::ignored},
  {"glibcs_SIGRTMIN_blocked_from_kill", Sender::kill, Signal::glibcsFirstRealTime, Disposition::blocked},
#endif
};
// clang-format on

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class CallersSignalTest : public HostileTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CallersSignalTest, KeepsItsMeaning) {
  const SignalCase& c = GetParam();
  int signal = c.signal == Signal::alarm       ? SIGALRM
               : c.signal == Signal::watchsOwn ? libraryCalls().firstRealTimeSignal
                                               : 34;
  std::string number = std::to_string(signal);
  constexpr std::size_t page = 4096;
  payload = randomBytes(64 * page + 15 * page, 24);
  std::string from = dir / "pipe";
  Feeder feeder(from, payload, {64 * page, std::chrono::milliseconds(200)});
  constexpr std::chrono::milliseconds at(1500);
  RunOptions options{.blockSignals = c.disposition == Disposition::blocked};
  if (c.sender == Sender::timeout)
    options.wrapper = {"timeout", "--preserve-status", "-s", number, "1.5"};
  if (c.disposition == Disposition::ignored)
    options.wrapper.insert(options.wrapper.end(),
                           {"sh", "-c", "trap '' " + number + " && exec \"$@\"", "sh"});
  if (c.sender == Sender::kill || c.sender == Sender::sigqueue)
    options.signalLater = SignalLater{signal, at, c.sender == Sender::sigqueue};
  if (c.sender == Sender::callersTimer) options.realTimer = at;
  Outcome run = runKestrom({from, dst}, options);
  if (c.disposition == Disposition::byDefault) {
    EXPECT_EQ(128 + signal, run.status) << run.err;
    EXPECT_EQ(progress(from, dst), run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0600, modeOf(dst)) << "a run ended by a signal left an executable";
  } else {
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(from, dst) + "done.\n", run.out);
    EXPECT_TRUE(readFile(dst) == payload) << readFile(dst).size() << " bytes";
    EXPECT_EQ(0755, modeOf(dst));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CallersSignalTest, ::testing::ValuesIn(signalCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if !KESTROM_EMULATED
// A signal the caller left blocked and pending stays so: neither the copy,
// whose watch installs a handler, nor the failure, whose crash handlers go
// in before the trace, lets it end the run. 33 and 34 are the ones musl
// keeps for itself and unblocks for a moment at its first handler; 34 is
// glibc's SIGRTMIN, which a caller built on glibc may use.
TEST_F(HostileTest, ACallersPendingSignalStaysPending) {
  payload = randomBytes(std::size_t{1024} * 1024, 25);
  writeFile(src, payload);
  for (int signal : {33, 34}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(dst);
    Outcome run = runKestrom({src, dst}, {.pendingSignals = {signal}});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
    EXPECT_TRUE(readFile(dst) == payload);
    EXPECT_EQ(0755, modeOf(dst));
    run = runKestrom({dir / "missing", dst}, {.pendingSignals = {signal}});
    expectFailure(run, dir / "missing", dst,
                  "panic: open " + dir / "missing" + ": no such file or directory");
  }
}
#endif

#if !KESTROM_EMULATED
// A crash on the failure path, after the report line, still ends the run as
// the failure it reports. The failure path alone changes directory, so the
// signal is sent there.
TEST_F(HostileTest, CrashOnTheFailurePathEndsWithStatusTwo) {
  for (const char* signal : {"SIGSEGV", "SIGBUS", "SIGABRT", "SIGILL", "SIGFPE"}) {
    SCOPED_TRACE(signal);
    Outcome run = runKestrom({dir / "missing", dst},
                             {.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                          std::string("inject=chdir:signal=") + signal}});
    expectFailure(run, dir / "missing", dst,
                  "panic: open " + dir / "missing" + ": no such file or directory");
  }
}

// A signal the caller blocked stays blocked on the failure path too, where
// the crash handlers go in: the report and its trace come whole, and the
// status is the failure's. 34 (SIGRTMIN to a caller on glibc) is one that
// musl unblocks at a process's first handler. The failure path alone changes
// directory, so the signal is sent there.
TEST_F(HostileTest, BlockedSignalOnTheFailurePathWaitsForTheEnd) {
  for (int signal : {SIGALRM, SIGTERM, SIGRTMIN}) {
    SCOPED_TRACE(signal);
    Outcome run = runKestrom({dir / "missing", dst},
                             {.blockSignals = true,
                              .wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                          "inject=chdir:signal=" + std::to_string(signal)}});
    expectFailure(run, dir / "missing", dst,
                  "panic: open " + dir / "missing" + ": no such file or directory");
    EXPECT_NE(std::string::npos, run.err.find(" in main at hack/kestrom/main.cpp:")) << run.err;
  }
}
#endif

}  // namespace
}  // namespace kestrom::test
