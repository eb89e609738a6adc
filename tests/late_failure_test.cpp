// "done." over bytes that are really there: a write that the kernel took and
// failed to write back is the run's failure, however short the copy and
// whatever signal mask the caller left, and a destination becomes executable
// only once its close has answered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "support.h"

namespace kestrom::test {
namespace {

constexpr std::size_t KiB = 1024;

class LateFailureTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string src = dir / "src";
  std::string payload = randomBytes(700 * KiB, 41);

  void SetUp() override { writeFile(src, payload, 0640); }
};

#if !KESTROM_EMULATED
// How a case copies, and how many of its calls are held for 1.2 s each, so
// that the watch's timer goes off during the copy and the watch asks.
enum class Way { loop, kernel, kernelShort };

struct WatchCase {
  const char* name;
  Way way;
  int held;
  bool signalsBlocked;
  std::string call;   // the call made to fail
  std::string fault;  // strace's injection into it
  int status;         // 0: an exact copy, 2: "write DST: input/output error"
  // How many sync_file_range calls the run makes, where it matters: this
  // many at least, and one more at most, since a slow machine may let the
  // timer go off once more. A watch that asked after every write would make
  // one a write.
  int syncCalls = -1;
};

// clang-format off
const WatchCase watchCases[] = {
  {"the loop, the first check", Way::loop, true, false, "sync_file_range", "error=EIO:when=1", 2},
  {"the loop, the first check, signals blocked", Way::loop, true, true, "sync_file_range", "error=EIO:when=1", 2},
  {"the loop, the last check", Way::loop, true, false, "sync_file_range", "error=EIO:when=2", 2},
  {"the loop, the last check, signals blocked", Way::loop, true, true, "sync_file_range", "error=EIO:when=2", 2},
  {"the kernel, the first check", Way::kernel, true, false, "sync_file_range", "error=EIO:when=1", 2},
  {"the kernel, the first check, signals blocked", Way::kernel, true, true, "sync_file_range", "error=EIO:when=1", 2},
  {"the kernel, the last check, signals blocked", Way::kernel, true, true, "sync_file_range", "error=EIO:when=2", 2},
  // Shorter than a second: only the last check asks.
  {"300 KB in the kernel", Way::kernelShort, false, false, "sync_file_range", "error=EIO", 2, 1},
  {"300 KB through the loop", Way::loop, false, true, "sync_file_range", "error=EIO", 2, 1},
  // A file that cannot be asked has nothing to say; the timer's signal
  // reaches the watch through a mask that blocks it, so there are two checks.
  {"EINVAL", Way::kernel, true, true, "sync_file_range", "error=EINVAL", 0, 2},
  {"ENOSYS", Way::loop, true, false, "sync_file_range", "error=ENOSYS", 0, 2},
  {"ESPIPE", Way::loop, true, true, "sync_file_range", "error=ESPIPE", 0, 2},
  // The timer is set again after each check: two held writes, three checks.
  {"the timer again after a check", Way::loop, 2, false, "sync_file_range", "error=EINVAL", 0, 3},
  // No handler, no timer: the run is not killed by its own timer, and the
  // last check still asks; nor without a timer, or with its signal left
  // blocked. (The sanitizers' runtime sets handlers of its own first, and
  // stops when they are refused.)
#if !KESTROM_SANITIZED
  {"the handler refused", Way::kernel, true, false, "rt_sigaction", "error=EINVAL", 0, 1},
#endif
  {"the mask refused", Way::kernel, true, true, "rt_sigprocmask", "error=EINVAL:when=2", 0, 1},
  {"the unblocking refused", Way::kernel, true, true, "rt_sigprocmask",
   "error=EINVAL:when=" + std::to_string(3 + libraryCalls().masksAtTheFirstHandler), 0, 1},
  {"the timer refused", Way::kernel, true, false, "timer_create", "error=EAGAIN", 0, 1},
};
// clang-format on

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

class WatchTest : public LateFailureTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchTest, WriteBackFailuresEndTheRun) {
  const WatchCase& c = GetParam();
  Mount shm = Mount::tmpfs("size=16m");
  std::string from = src;
  if (c.way == Way::kernelShort) {
    payload.resize(std::size_t{300} * 1000);
    writeFile(from, payload, 0640);
  }
  // The loop: onto tmpfs, where copy_file_range declines, with sendfile made
  // to decline too.
  std::string dst = c.way == Way::loop ? shm / "dst" : dir / "dst";
  std::string log = dir / "strace.log";
  // strace injects only into the calls it traces.
  std::string traced = "trace=sync_file_range,timer_create,timer_settime,timer_delete,";
  traced += "rt_sigaction,rt_sigprocmask";
  traced += ",write,copy_file_range,sendfile";
  RunOptions options{.blockSignals = c.signalsBlocked,
                     .wrapper = {"strace", "-f", "-qq", "-o", log, "-e", traced, "-e",
                                 "inject=" + c.call + ":" + c.fault}};
  if (c.way == Way::loop)
    options.wrapper.insert(options.wrapper.end(), {"-e", "inject=sendfile:error=EINVAL"});
  if (c.held > 0)
    options.wrapper.insert(options.wrapper.end(),
                           {"-e", c.way != Way::loop ? "inject=copy_file_range:delay_exit=1200000"
                                  : c.held == 1      ? "inject=write:delay_exit=1200000:when=2"
                                                : "inject=write:delay_exit=1200000:when=2..3"});
  Outcome run = runKestrom({from, dst}, options);
  std::string calls = readFile(log);
  EXPECT_EQ(c.status, run.status) << run.err << calls;
  if (c.status == 0) {
    EXPECT_EQ(progress(from, dst) + "done.\n", run.out);
    EXPECT_TRUE(readFile(dst) == payload) << "not the source's bytes";
    EXPECT_EQ(0755, modeOf(dst));
  } else {
    expectFailure(run, from, dst, "panic: write " + dst + ": input/output error");
    EXPECT_EQ(0600, modeOf(dst)) << "a failed copy was made executable";
    EXPECT_NE(std::string::npos, calls.find("(INJECTED)")) << calls;
  }
  if (c.syncCalls >= 0) {
    EXPECT_LE(c.syncCalls, callsIn(calls, "sync_file_range")) << calls;
    EXPECT_GE(c.syncCalls + 1, callsIn(calls, "sync_file_range")) << calls;
  }
  // A timer is armed only where its handler is in place and its signal
  // can reach it.
  if (c.call != "sync_file_range") {
    EXPECT_EQ(0, callsIn(calls, "timer_settime")) << calls;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchTest, ::testing::ValuesIn(watchCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// A copy of one buffer or less is over before the kernel writes anything
// back: its close is what reports, and it makes no write-back check, nor a
// call for the watch's timer or its signal. One byte more, and the watch
// has its timer and the last check asks.
TEST_F(LateFailureTest, OneBufferMakesNoWriteBackCheck) {
  for (std::size_t size : {4 * KiB, 128 * KiB, 128 * KiB + 1}) {
    SCOPED_TRACE(size);
    payload.resize(size);
    writeFile(src, payload, 0640);
    std::string dst = dir / "dst";
    std::string log = dir / "strace.log";
    Outcome run = runKestrom(
        {src, dst}, {.wrapper = {"strace", "-f", "-qq", "-o", log, "-e",
                                 "trace=sync_file_range,timer_create,timer_delete,rt_sigaction"}});
    ASSERT_EQ(0, run.status) << run.err;
    std::string calls = readFile(log);
    int watched = size > 128 * KiB ? 1 : 0;
    EXPECT_EQ(watched, callsIn(calls, "sync_file_range")) << calls;
    EXPECT_EQ(watched, callsIn(calls, "timer_create")) << calls;
    EXPECT_EQ(watched, callsIn(calls, "timer_delete")) << calls;
    // The sanitizers' runtime sets handlers of its own, for no real-time
    // signal.
    EXPECT_EQ(watched == 1, calls.find("rt_sigaction(SIGRT") != std::string::npos) << calls;
    std::filesystem::remove(dst);
  }
}

// A copy of one buffer arms no timer, whichever kind: the watch starts only
// for a source whose status says it holds more. One byte more, and it does.
TEST_F(LateFailureTest, OneBufferArmsNoTimer) {
  for (std::size_t size : {128 * KiB, 128 * KiB + 1}) {
    SCOPED_TRACE(size);
    payload.resize(size);
    writeFile(src, payload, 0640);
    std::string dst = dir / "dst";
    std::string log = dir / "strace.log";
    Outcome run =
        runKestrom({src, dst}, {.wrapper = {"strace", "-f", "-qq", "-o", log, "-e",
                                            "trace=setitimer,alarm,timer_create,timer_settime"}});
    ASSERT_EQ(0, run.status) << run.err;
    std::string calls = readFile(log);
    int timers = callsIn(calls, "setitimer") + callsIn(calls, "alarm") +
                 callsIn(calls, "timer_create") + callsIn(calls, "timer_settime");
    if (size > 128 * KiB) {
      EXPECT_LE(1, timers) << calls;
    } else {
      EXPECT_EQ(0, timers) << calls;
    }
    std::filesystem::remove(dst);
  }
}

// A close of the written descriptor that fails leaves nothing executable: a
// new destination stays 0600, an existing one keeps its mode less its execute
// bits, and the bytes are all there. That close is the destination's first;
// the second is the handle's that the mode is then set through, which has
// nothing to report: by then the run has succeeded.
TEST_F(LateFailureTest, FailedCloseLeavesNothingExecutable) {
  for (const char* code : {"EIO", "EDQUOT"}) {
    for (int when : {1, 2}) {
      for (int before : {-1, 0600, 0640, 0755}) {
        SCOPED_TRACE(testing::Message()
                     << code << " at close " << when << ", mode before " << std::oct << before);
        std::string dst = dir / "dst";
        if (before >= 0) writeFile(dst, randomBytes(900 * KiB, 42), static_cast<mode_t>(before));
        std::string log = dir / "strace.log";
        std::string fault =
            std::string("inject=close:error=") + code + ":when=" + std::to_string(when);
        Outcome run = runKestrom({src, dst}, {.wrapper = {"strace", "-f", "-qq", "-o", log, "-P",
                                                          dst, "-e", "trace=close", "-e", fault}});
        if (when == 1) {
          std::string report = "panic: close " + dst + ": ";
          report += std::string(code) == "EIO" ? "input/output error" : "disk quota exceeded";
          expectFailure(run, src, dst, report);
          EXPECT_EQ(before >= 0 ? before & 0666 : 0600, modeOf(dst));
        } else {
          EXPECT_EQ(0, run.status) << run.err;
          EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
          EXPECT_EQ(0755, modeOf(dst));
        }
        EXPECT_TRUE(readFile(dst) == payload);
        EXPECT_NE(std::string::npos, readFile(log).find("(INJECTED)"));
        std::filesystem::remove(dst);
      }
    }
  }
}
#endif

// The same where the file system itself fails the flush at close, as NFS,
// SMB and FUSE report a late write failure.
TEST_F(LateFailureTest, FailedFlushLeavesNothingExecutable) {
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/memory_fs.py failing-flush");
  std::string fresh = fuse / "fresh";
  expectFailure(runKestrom({src, fresh}), src, fresh,
                "panic: close " + fresh + ": input/output error");
  EXPECT_EQ(0600, modeOf(fresh));
  for (int before : {0644, 0755}) {
    SCOPED_TRACE(testing::Message() << "mode before " << std::oct << before);
    std::string old = fuse / "old";
    writeFile(old, "an old program", static_cast<mode_t>(before));
    expectFailure(runKestrom({src, old}), src, old, "panic: close " + old + ": input/output error");
    EXPECT_EQ(0644, modeOf(old));
  }
}

#if !KESTROM_EMULATED && !KESTROM_SANITIZED
// With no descriptor to spare for the handle that the mode is set through
// after the close, the source's handle, done with by then, makes room for
// it: the mode is never set before the flush has answered. (The emulator's
// and the sanitizers' own descriptors would count against the limit.)
TEST_F(LateFailureTest, FailedFlushWithNoDescriptorToSpareLeavesNothingExecutable) {
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/memory_fs.py failing-flush");
  std::string dst = fuse / "dst";
  // 0, 1, 2, the source and the destination: not one more.
  Outcome run = runKestrom({src, dst}, {.wrapper = {"prlimit", "--nofile=5"}});
  expectFailure(run, src, dst, "panic: close " + dst + ": input/output error");
  EXPECT_EQ(0600, modeOf(dst));
}
#endif

// Another process may swap the destination's path while its close waits for
// the file system's answer: a symbolic link to another file put in its place,
// or another file renamed onto it. Whatever the path names by then never has
// its mode changed; only the file written does, and only once its close has
// succeeded.
enum class Limits {
  none,
  fewDescriptors,  // no descriptor to spare for the handle the mode goes through
  noProc,          // no /proc: a duplicate's close flushes before the mode is set
};

struct SwapCase {
  const char* name;
  const char* way;  // "symlink" or "rename"
  int flush;        // the flush that swaps the path and fails, as do all after it
  Limits limits;
  int status;       // 0: done, 2: "close DST: input/output error"
  int writtenMode;  // of the file written, afterwards
};

// clang-format off
const SwapCase swapCases[] = {
  // The close of the written descriptor is its one flush.
  {"symlink_at_the_close", "symlink", 1, Limits::none, 2, 0644},
  {"rename_at_the_close", "rename", 1, Limits::none, 2, 0644},
  {"symlink_after_the_close", "symlink", 2, Limits::none, 0, 0755},
  {"rename_after_the_close", "rename", 2, Limits::none, 0, 0755},
#if !KESTROM_EMULATED && !KESTROM_SANITIZED
  {"symlink_at_the_close_no_descriptor_to_spare", "symlink", 1, Limits::fewDescriptors, 2, 0644},
  {"rename_at_the_close_no_descriptor_to_spare", "rename", 1, Limits::fewDescriptors, 2, 0644},
  {"symlink_after_the_close_no_descriptor_to_spare", "symlink", 2, Limits::fewDescriptors, 0, 0755},
  {"rename_after_the_close_no_descriptor_to_spare", "rename", 2, Limits::fewDescriptors, 0, 0755},
  // Without /proc the mode goes through the descriptor itself, between a
  // duplicate's close and the last close: a failure of that last one alone
  // finds the file written executable, and still nothing else.
  {"symlink_at_the_first_close_no_proc", "symlink", 1, Limits::noProc, 2, 0644},
  {"rename_at_the_first_close_no_proc", "rename", 1, Limits::noProc, 2, 0644},
  {"symlink_at_the_last_close_no_proc", "symlink", 2, Limits::noProc, 2, 0755},
  {"rename_at_the_last_close_no_proc", "rename", 2, Limits::noProc, 2, 0755},
#endif
};
// clang-format on

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class SwappedPathTest : public LateFailureTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedPathTest, OnlyTheFileWrittenChangesMode) {
  const SwapCase& c = GetParam();
  // The path is a link into the file system that fails the flush, so that
  // the swap is a plain one outside it.
  std::string dst = dir / "dst";
  std::string other = dir / "other";
  const std::string otherBytes = "another file's bytes";
  writeFile(other, otherBytes, 0640);
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/swapping_fs.py " +
                  std::string(c.way) + " " + std::to_string(c.flush) + " " + dst + " " + other);
  ASSERT_EQ(0, ::symlink((fuse / "file").c_str(), dst.c_str())) << std::strerror(errno);
  RunOptions options;
  if (c.limits == Limits::fewDescriptors) options.wrapper = {"prlimit", "--nofile=5"};
  if (c.limits == Limits::noProc)
    options.wrapper = {"unshare", "--mount", "sh", "-c",
                       R"(mount -t tmpfs none /proc && exec "$0" "$@")"};
  Outcome run = runKestrom({src, dst}, options);
  if (c.status == 0) {
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
  } else {
    expectFailure(run, src, dst, "panic: close " + dst + ": input/output error");
  }
  // Renamed onto the destination's path, the other file is found there.
  std::string moved = c.status == 2 && std::string(c.way) == "rename" ? dst : other;
  EXPECT_EQ(0640, modeOf(moved)) << "the mode went to another file";
  EXPECT_EQ(otherBytes, readFile(moved));
  EXPECT_EQ(c.writtenMode, modeOf(fuse / "file"));
  EXPECT_TRUE(readFile(fuse / "file") == payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedPathTest, ::testing::ValuesIn(swapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A source that can be read only in order and may not say its length is
// watched as a file is: every copy that moves more than one buffer.
enum class Source { file, pipe, slowPipe, device, procfs };

struct WritebackCase {
  const char* name;
  Source source;
};

void PrintTo(const WritebackCase& c, std::ostream* out) { *out << c.name; }

class WritebackFailureTest : public LateFailureTest,
                             public ::testing::WithParamInterface<WritebackCase> {};

// A block device over a file, detached when it goes.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    FILE* out = ::popen(("losetup --find --show --read-only " + file).c_str(), "r");
    std::array<char, 64> line{};
    if (out != nullptr && std::fgets(line.data(), line.size(), out) != nullptr) path_ = line.data();
    if (out != nullptr) ::pclose(out);
    if (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  ~LoopDevice() {
    if (!path_.empty()) {
      EXPECT_EQ(0, std::system(("losetup -d " + path_).c_str()));
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A real write-back failure: XFS on a loop device whose backing store, a
// tmpfs, has 2 MiB left, with the device's dirty pages held to 1 MiB, so
// that write-back fails while a copy that takes under a second runs.
TEST_P(WritebackFailureTest, OfARealDiskEndsTheRun) {
  const WritebackCase& c = GetParam();
  Mount backing = Mount::tmpfs("size=160m");
  std::string image = backing / "image";
  Mount xfs = Mount::byCommand("truncate -s 600M " + image + " && mkfs.xfs -q " + image +
                               " && mount -o loop " + image);
  struct stat st {};
  ASSERT_EQ(0, ::stat(xfs.path().c_str(), &st));
  std::string bdi =
      "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  if (!exists(bdi + "/strict_limit"))
    GTEST_SKIP() << "this kernel cannot hold a device's dirty pages";
  shell("echo 1 > " + bdi + "/strict_limit");
  // max_bytes came with Linux 6.2; before it, 1 % of the dirty limit is a few MiB.
  shell(exists(bdi + "/max_bytes") ? "echo 1048576 > " + bdi + "/max_bytes"
                                   : "echo 1 > " + bdi + "/max_ratio");
  struct statvfs fs {};
  ASSERT_EQ(0, ::statvfs(backing.path().c_str(), &fs));
  std::uint64_t left = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  shell("fallocate -l " + std::to_string(left - (std::uint64_t{2} << 20)) + " " +
        (backing / "fill"));
  shell("head -c 32M /dev/urandom > " + src);
  std::string from = src;
  std::optional<LoopDevice> device;
  switch (c.source) {
    case Source::file:
      break;
    case Source::pipe:
      from = dir / "fifo";
      shell("mkfifo " + from + " && (cat " + src + " > " + from + " 2>/dev/null &)");
      break;
    case Source::slowPipe:
      // The data, then a block every 0.2 s for 60 s more, then a mark that
      // the pipe was read to its end: a run that waits for the end to ask
      // about the failure lets the mark be made.
      from = dir / "fifo";
      shell("mkfifo " + from + " && ((cat " + src +
            "; for i in $(seq 300); do sleep 0.2; head -c 4096 /dev/urandom || exit; done;"
            " touch " +
            (dir / "read-to-its-end") + ") > " + from + " 2>/dev/null &)");
      break;
    case Source::device:
      device.emplace(src);
      ASSERT_FALSE(device->path().empty()) << "no loop device";
      from = device->path();
      break;
    case Source::procfs:
      // 5 MB or so, as its status says 0.
      from = "/proc/kallsyms";
      break;
  }
  std::string dst = xfs / "dst";
  Outcome run = runKestrom({from, dst});
  EXPECT_EQ(2, run.status) << run.err;
  EXPECT_EQ(progress(from, dst), run.out);
  std::string line = run.firstErrLine();
  EXPECT_TRUE(line == "panic: write " + dst + ": no space left on device" ||
              line == "panic: write " + dst + ": input/output error")
      << line;
  EXPECT_NE(0755, modeOf(dst));
  if (c.source == Source::slowPipe) {
    EXPECT_FALSE(exists(dir / "read-to-its-end")) << "the failure waited for the pipe's end";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, WritebackFailureTest,
                         ::testing::Values(WritebackCase{"file", Source::file},
                                           WritebackCase{"pipe", Source::pipe},
                                           WritebackCase{"slow_pipe", Source::slowPipe},
                                           WritebackCase{"device", Source::device},
                                           WritebackCase{"procfs", Source::procfs}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrom::test
