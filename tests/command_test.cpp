// The tool as its users see it: what it prints, its exit status and the files
// it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support.h"

namespace kestrom::test {
namespace {

const std::string usage = "Error: This command requires two arguments.\nUsage: kestrom src dst\n";

std::string success(const std::string& src, const std::string& dst) {
  return progress(src, dst) + "done.\n";
}

class CommandTest : public ::testing::Test {
 protected:
  // nobody's own: some runs are made as nobody, and create files here.
  TempDir dir{0755, nobody()};
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::string payload = randomBytes(300000, 1);

  // Expects a completed run onto to that left written holding exactly the
  // payload.
  void expectCopied(const Outcome& run, const std::string& to, const std::string& written = {}) {
    EXPECT_EQ(success(src, to), run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(readFile(written.empty() ? to : written) == payload) << "content differs";
  }
};

TEST_F(CommandTest, WrongNumberOfArgumentsPrintsUsageAndTouchesNothing) {
  writeFile(src, payload);
  const std::vector<std::vector<std::string>> cases = {
      {}, {"src"}, {"src", "dst", "extra"}, {"src", "dst", "dst2", "dst3"}};
  for (const auto& args : cases) {
    Outcome run = runKestrom(args, {.directory = dir.path()});
    EXPECT_EQ(usage, run.out) << args.size() << " arguments";
    EXPECT_EQ("", run.err);
    EXPECT_EQ(1, run.status);
    EXPECT_FALSE(exists(dst));
    EXPECT_FALSE(exists(dir / "extra"));
    EXPECT_EQ(0644, modeOf(src));
  }
}

TEST_F(CommandTest, MissingDestinationIsCreated0755WhateverTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<uid_t> user;
  };
  for (Case c : {Case{022, std::nullopt}, Case{0777, std::nullopt}, Case{0777, nobody()},
                 Case{0277, nobody()}}) {
    SCOPED_TRACE(testing::Message()
                 << "umask " << std::oct << c.umask << (c.user ? " as nobody" : " as root"));
    std::filesystem::remove(dst);
    writeFile(src, payload);
    expectCopied(runKestrom({src, dst}, {.user = c.user, .umask = c.umask}), dst);
    EXPECT_EQ(0755, modeOf(dst));
  }
}

TEST_F(CommandTest, ExistingDestinationGetsMode0755AndExactlyTheSourceBytes) {
  writeFile(src, payload);
  for (std::size_t oldSize : {0UL, 1000UL, 300000UL, 2000000UL}) {
    SCOPED_TRACE(oldSize);
    writeFile(dst, randomBytes(oldSize, 2), 0600);
    expectCopied(runKestrom({src, dst}), dst);
    EXPECT_EQ(0755, modeOf(dst));
  }
}

TEST_F(CommandTest, EmptySourceGivesEmptyExecutable) {
  payload.clear();
  writeFile(src, "");
  expectCopied(runKestrom({src, dst}), dst);
  EXPECT_EQ(0755, modeOf(dst));
  writeFile(dst, "old bytes", 0600);
  expectCopied(runKestrom({src, dst}), dst);
}

TEST_F(CommandTest, CopyOntoItselfKeepsTheContent) {
  writeFile(src, payload);
  ASSERT_EQ(0, ::link(src.c_str(), (dir / "hard").c_str()));
  ASSERT_EQ(0, ::symlink(src.c_str(), (dir / "soft").c_str()));
  for (const std::string& same : {src, dir / "hard", dir / "soft", dir.path() + "/./src"}) {
    SCOPED_TRACE(same);
    Outcome run = runKestrom({src, same});
    EXPECT_EQ(success(src, same), run.out);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(readFile(src) == payload) << "content changed";
    EXPECT_EQ(0755, modeOf(src));
  }
}

// Its bytes are the source's already: nothing is rewritten, so its holes, its
// file capability and its allocation stay as they are, however it is named.
TEST_F(CommandTest, CopyOntoItselfMovesNoByte) {
  writeFile(src, payload);
  std::filesystem::resize_file(src, 64 << 20);
  shell("setcap cap_net_raw+ep " + src);
  std::uint64_t allocated = allocatedBytes(src);
  ASSERT_EQ(0, ::link(src.c_str(), (dir / "hard").c_str()));
  ASSERT_EQ(0, ::symlink(src.c_str(), (dir / "soft").c_str()));
  enterPrivateMountNamespace();
  TempDir bound;
  shell("mount --bind " + dir.path() + " " + bound.path());
  for (const std::string& same : {src, dir / "hard", dir / "soft", bound / "src"}) {
    SCOPED_TRACE(same);
    Outcome run = runKestrom({src, same});
    EXPECT_EQ(success(src, same), run.out);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(allocated, allocatedBytes(src));
    EXPECT_EQ(std::uintmax_t{64 << 20}, std::filesystem::file_size(src));
    EXPECT_TRUE(readFile(src).compare(0, payload.size(), payload) == 0) << "content changed";
    EXPECT_EQ(0755, modeOf(src));
  }
  shell("getcap " + src + " | grep -q cap_net_raw");
  shell("umount " + bound.path());
}

// Any mode but exactly 0755 becomes 0755, the set-id and sticky bits with it,
// whether the file is copied onto itself or is the destination. A device is
// never taken for the same file as itself: it keeps its mode.
TEST_F(CommandTest, EveryBitBeyond0755IsCleared) {
  writeFile(src, payload);
  // 0755 too: an old program loses its execute bits while it is written,
  // and gets them back even though it had the mode asked for.
  for (mode_t mode : {04755, 02755, 01755, 0775, 0755}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    ASSERT_EQ(0, ::chmod(src.c_str(), mode));
    expectCopied(runKestrom({src, src}), src);
    EXPECT_EQ(0755, modeOf(src));
    writeFile(dst, "old program", mode);
    ASSERT_EQ(0, ::chmod(dst.c_str(), mode));
    expectCopied(runKestrom({src, dst}), dst);
    EXPECT_EQ(0755, modeOf(dst));
    std::filesystem::remove(dst);
  }
  std::string null = dir / "null";
  ASSERT_EQ(0, ::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3))) << std::strerror(errno);
  ASSERT_EQ(0, ::chmod(null.c_str(), 0666));
  Outcome run = runKestrom({null, null});
  EXPECT_EQ(success(null, null), run.out);
  EXPECT_EQ(0666, modeOf(null));
}

TEST_F(CommandTest, DestinationSymlinkWritesItsTarget) {
  writeFile(src, payload);
  writeFile(dir / "target", "old", 0600);
  ASSERT_EQ(0, ::symlink("target", dst.c_str()));
  expectCopied(runKestrom({src, dst}), dst, dir / "target");
  EXPECT_EQ(0755, modeOf(dir / "target"));
  EXPECT_TRUE(std::filesystem::is_symlink(dst));

  // A link that names nothing is never followed into a new file: whoever
  // planted it does not choose where an executable appears.
  std::filesystem::remove(dir / "target");
  Outcome run = runKestrom({src, dst});
  expectFailure(run, src, dst, "panic: open " + dst + ": no such file or directory");
  EXPECT_FALSE(exists(dir / "target"));
  EXPECT_TRUE(std::filesystem::is_symlink(dst));
}

// Nobody installs a program into a device or a pipe: they receive the bytes
// and keep their mode, which is everyone else's too.
TEST_F(CommandTest, DeviceOrPipeDestinationKeepsItsMode) {
  writeFile(src, payload);
  int before = modeOf("/dev/null");
  Outcome toNull = runKestrom({src, "/dev/null"});
  EXPECT_EQ(success(src, "/dev/null"), toNull.out);
  EXPECT_EQ(0, toNull.status);
  EXPECT_EQ(before, modeOf("/dev/null"));

  // A pipe has no holes: a source with holes arrives whole, zeros and all.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::string sparse = dir / "sparse";
  writeFile(sparse, payload);
  std::filesystem::resize_file(sparse, 4 << 20);
  for (const std::string& from : {src, sparse}) {
    SCOPED_TRACE(from);
    std::string received;
    std::thread reader([&] { received = readFile(fifo); });
    Outcome run = runKestrom({from, fifo});
    reader.join();
    EXPECT_EQ(success(from, fifo), run.out);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(received == readFile(from)) << received.size() << " bytes";
    EXPECT_EQ(0600, modeOf(fifo));
  }
}

TEST_F(CommandTest, MissingSourceReportsAndLeavesDestinationMissing) {
  Outcome run = runKestrom({src, dst});
  expectFailure(run, src, dst, "panic: open " + src + ": no such file or directory");
  EXPECT_FALSE(exists(dst));
}

TEST_F(CommandTest, OpenFailuresNameTheDestination) {
  writeFile(src, payload);
  std::filesystem::create_directory(dir / "directory");
  writeFile(dir / "file", "x");
  struct Case {
    std::string dst;
    std::string reason;
  };
  for (const Case& c :
       {Case{dir / "missing/dst", "no such file or directory"},
        Case{dir / "directory", "is a directory"}, Case{dir / "file/dst", "not a directory"}}) {
    SCOPED_TRACE(c.dst);
    expectFailure(runKestrom({src, c.dst}), src, c.dst, "panic: open " + c.dst + ": " + c.reason);
  }
}

TEST_F(CommandTest, SourceDirectoryFailsOnReadAndTouchesNoDestination) {
  std::filesystem::create_directory(src);
  expectFailure(runKestrom({src, dst}), src, dst, "panic: read " + src + ": is a directory");
  EXPECT_FALSE(exists(dst));
  writeFile(dst, "old", 0600);
  expectFailure(runKestrom({src, dst}), src, dst, "panic: read " + src + ": is a directory");
  EXPECT_EQ("old", readFile(dst));
  EXPECT_EQ(0600, modeOf(dst));
}

TEST_F(CommandTest, PermissionsOfAnUnprivilegedCaller) {
  writeFile(src, payload, 0600);
  Outcome run = runKestrom({src, dst}, {.user = nobody()});
  expectFailure(run, src, dst, "panic: open " + src + ": permission denied");
  EXPECT_FALSE(exists(dst));

  writeFile(src, payload, 0644);
  writeFile(dst, "root's", 0644);
  run = runKestrom({src, dst}, {.user = nobody()});
  expectFailure(run, src, dst, "panic: open " + dst + ": permission denied");
  EXPECT_EQ("root's", readFile(dst));

  // Writable but not nobody's: the bytes go in, the mode cannot change, nor
  // can a program's execute bits be cleared first.
  for (mode_t mode : {0666, 0777}) {
    writeFile(dst, "root's", mode);
    expectCopied(runKestrom({src, dst}, {.user = nobody()}), dst);
    EXPECT_EQ(static_cast<int>(mode), modeOf(dst));
  }
}

TEST_F(CommandTest, RunningExecutableIsTextFileBusy) {
  std::filesystem::copy_file("/bin/sleep", dst);
  writeFile(src, payload);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(dst.c_str(), dst.c_str(), "30", nullptr);
    ::_exit(127);
  }
  // The kernel marks the file busy once execve has mapped it.
  for (int i = 0; i < 1000 && readFile("/proc/" + std::to_string(pid) + "/comm") != "dst\n"; ++i)
    ::usleep(10000);
  std::string before = readFile(dst);
  Outcome run = runKestrom({src, dst});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  expectFailure(run, src, dst, "panic: open " + dst + ": text file busy");
  EXPECT_TRUE(readFile(dst) == before);
}

TEST_F(CommandTest, ProcFileIsCopiedWhole) {
  for (const std::string proc : {"/proc/filesystems", "/proc/version"}) {
    SCOPED_TRACE(proc);
    payload = readFile(proc);
    ASSERT_FALSE(payload.empty());
    Outcome run = runKestrom({proc, dst});
    EXPECT_EQ(success(proc, dst), run.out);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(payload, readFile(dst));
  }
}

TEST_F(CommandTest, PathsAreTakenAndPrintedByteForByte) {
  writeFile(dir / "src", payload);
  for (const std::string name : {"with space", "%s%n%d", "-n", "--help", "-",
                                 "\xff\xfe\x80 not utf-8", "line\nbreak", "tab\there", "\\x41"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir / name);
    // Relative, so that a leading "-" really leads.
    Outcome run = runKestrom({"src", name}, {.directory = dir.path()});
    EXPECT_EQ(success("src", name), run.out);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(readFile(dir / name) == payload);
  }
}

TEST_F(CommandTest, LineBreakInTheReportIsFollowedByATab) {
  std::string missing = dir / "two\nlines\n";
  Outcome run = runKestrom({missing, dst});
  EXPECT_EQ(progress(missing, dst), run.out);
  std::string expected =
      "panic: open " + dir.path() + "/two\n\tlines\n\t: no such file or directory\n\n";
  EXPECT_EQ(expected, run.err.substr(0, expected.size()));
}

TEST_F(CommandTest, FailureReportEndsWithATraceOfTheCallStack) {
  Outcome run = runKestrom({src, dst});
  std::string head = "panic: open " + src + ": no such file or directory\n\n";
  ASSERT_EQ(head, run.err.substr(0, head.size()));
  std::string trace = run.err.substr(head.size());
  EXPECT_EQ(0U, trace.find("#0 0x")) << trace;
  // The innermost frame is where the failure was found, not its capture.
  std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_NE(std::string::npos, first.find(" in copyAndMakeExecutable at hack/kestrom/main.cpp:"))
      << trace;
  EXPECT_NE(std::string::npos, trace.find(" in main at hack/kestrom/main.cpp:")) << trace;
  EXPECT_EQ('\n', trace.back());
}

// strace would trace an emulator instead of the binary.
#if !KESTROM_EMULATED
TEST_F(CommandTest, LargeFileIsCopiedExactlyInTheKernelAndThroughTheLoop) {
  payload = randomBytes(64 << 20, 3);
  writeFile(src, payload);
  // /dev/shm is tmpfs: copy_file_range will not copy across file system
  // types, so sendfile carries the data there, and the read/write loop where
  // sendfile declines too.
  TempDir shm;
  std::string shmDst = "/dev/shm/" + std::filesystem::path(shm.path()).filename().string();
  struct Case {
    std::string dst;
    const char* carrier;
    std::vector<std::string> inject;
  };
  for (const Case& c : {Case{dst, "copy_file_range", {}}, Case{shmDst, "sendfile", {}},
                        Case{shmDst, "read", {"-e", "inject=sendfile:error=EINVAL"}}}) {
    SCOPED_TRACE(c.carrier);
    std::string log = dir / "strace.log";
    RunOptions options{
        .wrapper = {"strace", "-f", "-qq", "-o", log, "-e", "trace=read,copy_file_range,sendfile"}};
    options.wrapper.insert(options.wrapper.end(), c.inject.begin(), c.inject.end());
    std::filesystem::remove(c.dst);
    expectCopied(runKestrom({src, c.dst}, options), c.dst);
    std::string calls = readFile(log);
    // Every carrier names the source's descriptor, 3, among its arguments.
    std::string call =
        std::string(c.carrier) + (c.carrier == std::string("sendfile") ? "(4, 3, " : "(3, ");
    EXPECT_NE(std::string::npos, calls.find(call)) << calls.substr(0, 500);
  }
  std::filesystem::remove(shmDst);
}
#endif

TEST_F(CommandTest, ClosedStandardDescriptorsNeverReceiveFiles) {
  struct Case {
    bool in, out, err;
  };
  for (Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true},
                 Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.in << c.out << c.err);
    RunOptions options{.stdoutKind = c.out ? Stdout::closed : Stdout::captured,
                       .closeStdin = c.in,
                       .closeStderr = c.err};
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(dst);
    writeFile(src, payload);
    Outcome run = runKestrom({src, dst}, options);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(c.out ? "" : success(src, dst), run.out);
    EXPECT_TRUE(readFile(dst) == payload) << "content differs";
    EXPECT_EQ(payload.size(), readFile(src).size());

    // A failure after the destination is open: the report must not land in
    // it, even with both of the report's streams closed.
    std::filesystem::remove(dst);
    options.wrapper = {"prlimit", "--fsize=4096"};
    run = runKestrom({src, dst}, options);
    EXPECT_EQ(2, run.status);
    EXPECT_TRUE(readFile(dst) == payload.substr(0, 4096)) << "not the source's first 4 KiB";
  }
}

// A path to a closed standard stream (/dev/stdout, /dev/stdin,
// /proc/self/fd/N) names nothing, as it did when the run started: the
// source's handle never takes the stream's number, so the source is not
// taken for a copy onto itself, and keeps its mode and bytes.
TEST_F(CommandTest, PathToAClosedStandardStreamNamesNothing) {
  struct Case {
    std::string dst;
    RunOptions options;
  };
  for (const Case& c :
       {Case{"/dev/stdout", {.stdoutKind = Stdout::closed}},
        Case{"/dev/stdin", {.closeStdin = true}}, Case{"/proc/self/fd/0", {.closeStdin = true}},
        Case{"/proc/self/fd/2", {.closeStderr = true}}}) {
    SCOPED_TRACE(c.dst);
    // /dev/stdout and /dev/stdin are links into /proc/self/fd where udev
    // or systemd made /dev; a bare devtmpfs (a guest's) has neither, and a
    // run would create a file of that name.
    if (c.dst.rfind("/dev/", 0) == 0 && !std::filesystem::is_symlink(c.dst)) continue;
    writeFile(src, payload, 0640);
    Outcome run = runKestrom({src, c.dst}, c.options);
    EXPECT_EQ(2, run.status) << run.err;
    if (c.options.stdoutKind == Stdout::captured) {
      EXPECT_EQ(progress(src, c.dst), run.out);
    }
    if (!c.options.closeStderr) {
      EXPECT_EQ("panic: open " + c.dst + ": no such file or directory", run.firstErrLine());
    }
    EXPECT_EQ(0640, modeOf(src));
    EXPECT_TRUE(readFile(src) == payload) << "the source changed";
  }
}

TEST_F(CommandTest, UnwritableStdoutDoesNotChangeTheRun) {
  writeFile(src, payload);
  for (Stdout kind : {Stdout::closedPipe, Stdout::devFull, Stdout::fullPipe}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::filesystem::remove(dst);
    Outcome run = runKestrom({src, dst}, {.stdoutKind = kind});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(readFile(dst) == payload);
    EXPECT_EQ(0755, modeOf(dst));
  }
}

// Standard output redirected onto the destination, as `> dst`, `>> dst` or
// a dst of /dev/stdout with standard output a file: the progress text lands
// in the file before the copy, the copy's bytes and length replace it, and
// no "done." follows into the copy. From a program longer than the progress
// text and from a script shorter than it, onto an old file longer than
// either.
TEST_F(CommandTest, StandardOutputOntoTheDestinationLeavesTheCopyExact) {
  // /dev/stdout is a link to /proc/self/fd/1 where udev or systemd made
  // /dev; a bare devtmpfs (a guest's) has only what it links to.
  std::string devStdout =
      std::filesystem::is_symlink("/dev/stdout") ? "/dev/stdout" : "/proc/self/fd/1";
  std::string out = dir / "out";
  struct Case {
    const char* shell;
    std::string to;
    std::string stdoutFile;
    bool append;
  };
  const Case cases[] = {{"> dst", dst, dst, false},
                        {">> dst", dst, dst, true},
                        {"/dev/stdout > out", devStdout, out, false}};
  struct Source {
    const char* name;
    std::string bytes;
    bool longerThanTheText;
  };
  const Source sources[] = {{"a program", readFile(kestromPath()).substr(0, 4096), true},
                            {"a script", "#!/bin/sh\n", false}};
  for (const Source& from : sources) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << from.name << ", " << c.shell);
      ASSERT_EQ(from.longerThanTheText, from.bytes.size() > progress(src, c.to).size());
      writeFile(src, from.bytes);
      writeFile(dst, randomBytes(8192, 4), 0600);
      std::filesystem::remove(out);
      Outcome run = runKestrom({src, c.to}, {.stdoutFile = c.stdoutFile, .stdoutAppend = c.append});
      EXPECT_EQ(0, run.status) << run.err;
      EXPECT_EQ("", run.err);
      std::string written = readFile(c.stdoutFile);
      EXPECT_EQ(from.bytes.size(), written.size());
      EXPECT_TRUE(written == from.bytes) << "not the source's bytes";
      EXPECT_EQ(0755, modeOf(c.stdoutFile));
    }
  }
}

#if !KESTROM_EMULATED
// Only a destination that was there before the run may be standard
// output's file: a new one costs no call for the question, an existing one
// one status of descriptor 1.
TEST_F(CommandTest, StandardOutputIsAskedAboutOnlyForAnExistingDestination) {
  writeFile(src, payload);
  std::string log = dir / "strace.log";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing" : "missing");
    std::filesystem::remove(dst);
    if (existing) writeFile(dst, "old bytes", 0600);
    expectCopied(runKestrom({src, dst}, {.wrapper = {"strace", "-qq", "-o", log, "-e",
                                                     "trace=fstat,newfstatat,statx"}}),
                 dst);
    std::istringstream calls(readFile(log));
    int onStdout = 0;
    for (std::string line; std::getline(calls, line);)
      for (const char* call : {"fstat(1, ", "newfstatat(1, ", "statx(1, "})
        if (line.rfind(call, 0) == 0) ++onStdout;
    EXPECT_EQ(existing ? 1 : 0, onStdout) << readFile(log);
  }
}
#endif

}  // namespace
}  // namespace kestrom::test
