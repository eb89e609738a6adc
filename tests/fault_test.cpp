// The tool under faults: every call of its procedure failing, for real where
// the machine can make the fault and through strace's injection where it
// cannot. In every case the source stays as it was, a report never lands in
// a file, status 2 never comes with "done.", and status 0 always means the
// destination holds exactly the source's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "support.h"

namespace kestrom::test {
namespace {

// Replaces each SRC and DST in text with the run's paths.
std::string fill(std::string text, const std::string& src, const std::string& dst) {
  for (auto [name, value] : {std::pair{"SRC", src}, std::pair{"DST", dst}})
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, 3, value);
  return text;
}

// What a run leaves at the destination.
enum class Left {
  missing,      // never created
  notWritten,   // a path that is no file of ours (a link loop, a device)
  untouched,    // exactly what was there before
  prefix,       // a new file holding a leading part of the source (maybe all)
  copy,         // exactly the source's bytes
  copyAndTail,  // the source's bytes, then the old file's stale tail
  overwritten   // a leading part of the source over the old file, at its old length
};

struct Expected {
  int status;
  std::string report;  // the first line of stderr, with SRC and DST
  Left left;
  int mode = 0755;  // of the destination, when status is 0
};

class FaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string src = dir / "src";
  std::string payload = randomBytes(std::size_t{700} * 1024, 11);
  std::string oldDst = randomBytes(std::size_t{900} * 1024, 12);

  void SetUp() override { writeFile(src, payload, 0640); }

  // Runs kestrom from the test's source and checks everything a run must get
  // right.
  void check(const std::string& dst, const Expected& expected, const RunOptions& options = {},
             const std::string& before = {}) {
    checkFrom(src, dst, expected, options, before);
  }

  // The same from a copy of the source elsewhere (another file system).
  void checkFrom(const std::string& from, const std::string& dst, const Expected& expected,
                 const RunOptions& options = {}, const std::string& before = {}) {
    Outcome run = runKestrom({from, dst}, options);
    EXPECT_EQ(expected.status, run.status) << run.err;
    if (expected.status == 0) {
      EXPECT_EQ(progress(from, dst) + "done.\n", run.out);
      EXPECT_EQ("", run.err);
      EXPECT_EQ(expected.mode, modeOf(dst));
    } else {
      EXPECT_EQ(progress(from, dst), run.out);
      EXPECT_EQ(fill(expected.report, from, dst), run.firstErrLine());
      EXPECT_EQ(std::string::npos, run.err.find("done."));
    }
    EXPECT_TRUE(readFile(from) == payload) << "the source changed";
    if (from.rfind("/proc/", 0) != 0) {
      EXPECT_EQ(0640, modeOf(from));
    }
    expectLeft(dst, expected.left, before);
  }

  void expectLeft(const std::string& dst, Left left, const std::string& before) {
    if (left == Left::missing) {
      EXPECT_FALSE(exists(dst));
      return;
    }
    if (left == Left::notWritten) return;
    std::string bytes = readFile(dst);
    EXPECT_EQ(std::string::npos, bytes.find("panic")) << "a report landed in the destination";
    switch (left) {
      case Left::untouched:
        EXPECT_TRUE(bytes == before) << "the destination changed";
        break;
      case Left::prefix:
        EXPECT_TRUE(payload.compare(0, bytes.size(), bytes) == 0 && bytes.size() <= payload.size())
            << "not a leading part of the source: " << bytes.size() << " bytes";
        break;
      case Left::copy:
        EXPECT_TRUE(bytes == payload) << "not the source's bytes: " << bytes.size() << " bytes";
        break;
      case Left::copyAndTail:
        EXPECT_TRUE(bytes == payload + before.substr(payload.size()));
        break;
      case Left::overwritten: {
        ASSERT_EQ(before.size(), bytes.size());
        std::size_t same = 0;
        while (same < payload.size() && bytes[same] == payload[same]) ++same;
        EXPECT_TRUE(bytes.compare(same, std::string::npos, before, same) == 0)
            << "neither the source's nor the old bytes from " << same << " on";
        break;
      }
      case Left::missing:
      case Left::notWritten:
        break;
    }
  }
};

// strace injects faults into the calls of the binary it runs: under an
// emulator those would be the emulator's, so these are left out there.
#if !KESTROM_EMULATED
// Where the fault is injected, and how the run is laid out.
enum class Target {
  src,             // a call on the source; the kernel copies
  srcLoop,         // a call on the source; the destination is on tmpfs and sendfile is
                   // made to decline, so the loop copies
  dst,             // a call on the new destination; the kernel copies
  dstLoop,         // a call on the new destination; the loop copies
  dstExisting,     // a call on a longer destination that is there before the run
  dstAcross,       // a call on a new destination on tmpfs; sendfile copies
  sparse,          // a call on a source with holes, onto a new destination
  sparseOver,      // a call on a longer destination full of bytes, from a source with holes
  sparseOverSrc,   // a call on a source with holes, onto a longer destination full of bytes
  sparseOverLoop,  // as sparseOver, where neither punching nor cutting is, so the holes are written
                   // as zeros
  sparseDst,       // a call on a new destination, from a source with holes
  procSrc,         // a call on the destination, from /proc/version
};

// A fault that strace injects into the Nth matching call on one path.
struct Injection {
  std::string name;
  std::string syscall;
  std::string fault;  // "error=EIO", "retval=0"
  int when;
  Target target;
  Expected expected;
};

std::vector<Injection> injections() {
  using enum Target;
  using enum Left;
  const LibraryCalls& calls = libraryCalls();
  // glibc's second status call on an existing destination is its handle's.
  int handleStatus = calls.oneStatCall() ? 2 : 1;
  // clang-format off
  std::vector<Injection> cases = {
    // Opening and querying.
    {"open src ETXTBSY", "openat", "error=ETXTBSY", 1, src, {2, "panic: open SRC: text file busy", missing}},
    {"open src EROFS", "openat", "error=EROFS", 1, src, {2, "panic: open SRC: read-only file system", missing}},
    {"open dst EIO", "openat", "error=EIO", 1, dstExisting, {2, "panic: open DST: input/output error", untouched}},
    {"stat src EIO", calls.statByDescriptor, "error=EIO", 1, src, {2, "panic: stat SRC: input/output error", missing}},
    // The status by path of a destination in the way of its creation
    // failing is not reported: the open that follows finds out what it
    // means. Its handle's status is, and a new file's too.
    {"stat dst by path EACCES", calls.statByPath, "error=EACCES", 1, dstExisting, {0, "", copy}},
    {"stat new dst EIO", calls.statByDescriptor, "error=EIO", 1, dst, {2, "panic: stat DST: input/output error", prefix}},
    {"stat dst EOVERFLOW", calls.statByDescriptor, "error=EOVERFLOW", handleStatus, dstExisting,
     {2, "panic: stat DST: value too large for defined data type", untouched}},
    // The loop's reads and writes.
    {"read EIO first", "read", "error=EIO", 1, srcLoop, {2, "panic: read SRC: input/output error", prefix}},
    {"read EIO later", "read", "error=EIO", 3, srcLoop, {2, "panic: read SRC: input/output error", prefix}},
    {"write EIO", "write", "error=EIO", 2, dstLoop, {2, "panic: write DST: input/output error", prefix}},
    {"write EFBIG", "write", "error=EFBIG", 1, dstLoop, {2, "panic: write DST: file too large", prefix}},
    {"write EDQUOT", "write", "error=EDQUOT", 4, dstLoop, {2, "panic: write DST: disk quota exceeded", prefix}},
    {"write ENOSPC", "write", "error=ENOSPC", 1, dstLoop, {2, "panic: write DST: no space left on device", prefix}},
    // The in-kernel copy failing, at its first call or once bytes have moved:
    // the next way carries the rest, and a transient failure costs nothing.
    {"copy_file_range EIO later", "copy_file_range", "error=EIO", 2, sparse, {0, "", copy}},
    {"copy_file_range ENOSPC first", "copy_file_range", "error=ENOSPC", 1, dst, {0, "", copy}},
    {"copy_file_range 0 first", "copy_file_range", "retval=0", 1, dst, {0, "", copy}},
    {"write 0", "write", "retval=0", 1, dstLoop, {2, "panic: write DST: input/output error", prefix}},
    // Interrupted calls are retried.
    {"read EINTR", "read", "error=EINTR", 2, srcLoop, {0, "", copy}},
    {"write EINTR", "write", "error=EINTR", 1, dstLoop, {0, "", copy}},
    {"copy_file_range EINTR", "copy_file_range", "error=EINTR", 1, dst, {0, "", copy}},
    // After the copy.
    {"ftruncate EIO", "ftruncate", "error=EIO", 1, dstExisting, {2, "panic: truncate DST: input/output error", copyAndTail}},
    {"ftruncate EPERM", "ftruncate", "error=EPERM", 1, dstExisting,
     {2, "panic: truncate DST: operation not permitted", copyAndTail}},
    {"close dst EIO", "close", "error=EIO", 1, dst, {2, "panic: close DST: input/output error", copy}},
    {"close dst EDQUOT", "close", "error=EDQUOT", 1, dstLoop, {2, "panic: close DST: disk quota exceeded", copy}},
    {"close src EIO", "close", "error=EIO", 1, src, {0, "", copy}},
    // A kernel call's 0 is the end only once the status's length has moved:
    // a procfs file says its length is 0 and has bytes all the same.
    {"sendfile 0 from procfs", "sendfile", "retval=0", 1, procSrc, {0, "", copy}},
    // Across file system types, in the kernel all the same.
    {"sendfile EINTR", "sendfile", "error=EINTR", 1, dstAcross, {0, "", copy}},
    {"sendfile 0 first", "sendfile", "retval=0", 1, dstAcross, {0, "", copy}},
    // The walk over a source's data and holes: a file system that cannot
    // answer, at any point, gets the rest of the file copied whole. The
    // source's lseeks are SEEK_DATA, SEEK_HOLE, then SEEK_SET back, extent
    // by extent.
    {"lseek EIO first", "lseek", "error=EIO", 1, sparse, {0, "", copy}},
    {"lseek ENOSYS first", "lseek", "error=ENOSYS", 1, sparse, {0, "", copy}},
    {"lseek ESPIPE first", "lseek", "error=ESPIPE", 1, sparse, {0, "", copy}},
    {"lseek EIO on a hole", "lseek", "error=EIO", 2, sparse, {0, "", copy}},
    {"lseek EINVAL later", "lseek", "error=EINVAL", 4, sparse, {0, "", copy}},
    {"lseek EINVAL first", "lseek", "error=EINVAL", 1, sparseOverSrc, {0, "", copy}},
    // Only a hole left, says SEEK_DATA, where the file's blocks hold data not
    // yet copied: no answer, so the rest is read. Its SEEK_DATA calls are
    // the 1st, 4th and 7th.
    {"SEEK_DATA ENXIO first", "lseek", "error=ENXIO", 1, sparse, {0, "", copy}},
    {"SEEK_DATA ENXIO second", "lseek", "error=ENXIO", 4, sparse, {0, "", copy}},
    {"SEEK_DATA ENXIO third", "lseek", "error=ENXIO", 7, sparse, {0, "", copy}},
    {"SEEK_DATA ENXIO over a longer file", "lseek", "error=ENXIO", 4, sparseOverSrc, {0, "", copy}},
    // Data said to start before the offset asked, a hole not past its data.
    {"SEEK_DATA goes back", "lseek", "retval=0", 4, sparse, {0, "", copy}},
    {"SEEK_HOLE makes no progress", "lseek", "retval=0", 2, sparse, {0, "", copy}},
    // Setting the position is plain reading: it reports.
    {"lseek EIO setting the position", "lseek", "error=EIO", 3, sparse,
     {2, "panic: read SRC: input/output error", prefix}},
    {"copy_file_range ENOSPC in an extent", "copy_file_range", "error=ENOSPC", 3, sparse, {0, "", copy}},
    {"copy_file_range declines an extent", "copy_file_range", "error=EXDEV", 1, sparseOver, {0, "", copy}},
    // A hole that cannot be punched or made by growing the file is written
    // as zeros; only the write of the zeros reports. A length the file may
    // not have is the growth's failure at once: no zeros could reach it.
    {"fallocate EINTR", "fallocate", "error=EINTR", 1, sparseOver, {0, "", copy}},
    {"ftruncate EFBIG growing", "ftruncate", "error=EFBIG", 1, sparseDst,
     {2, "panic: write DST: file too large", prefix}},
    {"ftruncate EIO growing, every hole then zeros", "ftruncate", "error=EIO", 1, sparseDst, {0, "", copy}},
    {"zeros ENOSPC", "writev", "error=ENOSPC", 1, sparseOverLoop,
     {2, "panic: write DST: no space left on device", overwritten}},
  };
  // clang-format on
  // Whatever a fast way fails with hands the copy on: from copy_file_range
  // to sendfile, from sendfile to the loop, from a punched hole to zeros.
  for (auto [call, target] : {std::pair{"copy_file_range", dst}, std::pair{"sendfile", dstAcross},
                              std::pair{"fallocate", sparseOver}})
    for (const char* code : {"EXDEV", "EINVAL", "EOPNOTSUPP", "ENOSYS", "EPERM", "EACCES", "EIO",
                             "ENOSPC", "EDQUOT", "EFBIG"})
      cases.push_back({std::string(call) + " fails with " + code,
                       call,
                       std::string("error=") + code,
                       1,
                       target,
                       {0, "", copy}});
  // The same once bytes have moved: copy_file_range moves a dense file in
  // one call, so its second call is a second extent's.
  for (auto [call, target] : {std::pair{"copy_file_range", sparse},
                              std::pair{"sendfile", dstAcross}, std::pair{"fallocate", sparseOver}})
    for (const char* code : {"EIO", "ENOSPC"})
      cases.push_back({std::string(call) + " fails later with " + code,
                       call,
                       std::string("error=") + code,
                       2,
                       target,
                       {0, "", copy}});
  return cases;
}

void PrintTo(const Injection& injection, std::ostream* out) { *out << injection.name; }

class InjectedFaultTest : public FaultTest, public ::testing::WithParamInterface<Injection> {};

// A source of 700 KiB with three holes, one at its end; the payload is what
// reading it gives.
void makeSparseSource(const std::string& path, std::string& payload) {
  const std::vector<std::pair<std::size_t, std::size_t>> holes = {
      {64 << 10, 256 << 10}, {320 << 10, 448 << 10}, {576 << 10, 700 << 10}};
  for (auto [from, to] : holes) payload.replace(from, to - from, to - from, '\0');
  ::unlink(path.c_str());
  writeFile(path, "", 0640);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::size_t at = 0;
  for (auto [from, to] : holes) {
    ASSERT_EQ(static_cast<ssize_t>(from - at), ::pwrite(fd, payload.data() + at, from - at, at));
    at = to;
  }
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(payload.size())));
  ::close(fd);
}

TEST_P(InjectedFaultTest, LosesNothing) {
  const Injection& c = GetParam();
  Mount shm = Mount::tmpfs("size=64m");
  bool loop = c.target == Target::srcLoop || c.target == Target::dstLoop;
  std::string dst = loop || c.target == Target::dstAcross ? shm / "dst" : dir / "dst";
  bool over = c.target == Target::sparseOver || c.target == Target::sparseOverSrc ||
              c.target == Target::sparseOverLoop;
  bool holes = over || c.target == Target::sparse || c.target == Target::sparseDst;
  if (holes) makeSparseSource(src, payload);
  std::string before;
  if (c.target == Target::dstExisting || over) {
    writeFile(dst, oldDst, 0600);
    before = oldDst;
  }
  if (c.target == Target::procSrc) payload = readFile("/proc/version");
  bool onSource = c.target == Target::src || c.target == Target::srcLoop ||
                  c.target == Target::sparse || c.target == Target::sparseOverSrc;
  std::string log = dir / "strace.log";
  RunOptions options{
      .wrapper = {"strace", "-f", "-qq", "-o", log, "-P", onSource ? src : dst, "-e",
                  "trace=" + c.syscall + ",sendfile,fallocate,ftruncate", "-e",
                  "inject=" + c.syscall + ":" + c.fault + ":when=" + std::to_string(c.when)}};
  if (loop) options.wrapper.insert(options.wrapper.end(), {"-e", "inject=sendfile:error=EINVAL"});
  if (c.target == Target::sparseOverLoop)
    options.wrapper.insert(options.wrapper.end(), {"-e", "inject=fallocate:error=EPERM", "-e",
                                                   "inject=ftruncate:error=EPERM"});
  checkFrom(c.target == Target::procSrc ? "/proc/version" : src, dst, c.expected, options, before);
  // A case whose call never came would prove nothing.
  std::string calls = readFile(log);
  bool injected = false;
  for (std::size_t at = 0; !injected && (at = calls.find(c.syscall + "(", at)) != std::string::npos;
       ++at)
    injected = calls.substr(at, calls.find('\n', at) - at).find("(INJECTED)") != std::string::npos;
  EXPECT_TRUE(injected) << "no " << c.syscall << " call was made to fail:\n" << calls;
}

INSTANTIATE_TEST_SUITE_P(Syscalls, InjectedFaultTest, ::testing::ValuesIn(injections()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });
#endif

TEST_F(FaultTest, OpenFailuresOfEitherPathForReal) {
  ASSERT_EQ(0, ::symlink("loop-b", (dir / "loop-a").c_str()));
  ASSERT_EQ(0, ::symlink("loop-a", (dir / "loop-b").c_str()));
  std::string longPath = dir.path();
  while (longPath.size() <= 4096) longPath += "/" + std::string(200, 'p');
  writeFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "directory");
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c :
       {Case{dir / "loop-a", "too many levels of symbolic links"},
        Case{dir / std::string(256, 'n'), "file name too long"},
        Case{longPath, "file name too long"}, Case{dir / "file/x", "not a directory"},
        Case{dir / "none/x", "no such file or directory"}}) {
    SCOPED_TRACE(c.path.substr(0, 80));
    std::string report = "panic: open " + c.path + ": " + c.reason;
    Outcome fromBad = runKestrom({c.path, dir / "dst"});
    EXPECT_EQ(progress(c.path, dir / "dst"), fromBad.out);
    EXPECT_EQ(report, fromBad.firstErrLine());
    EXPECT_EQ(2, fromBad.status);
    EXPECT_FALSE(exists(dir / "dst"));
    check(c.path, {2, report, Left::notWritten});
  }
}

TEST_F(FaultTest, ReadOnlyFileSystem) {
  Mount ro = Mount::tmpfs("size=4m");
  writeFile(ro / "old", oldDst, 0600);
  ro.remount("ro");
  check(ro / "dst", {2, "panic: open DST: read-only file system", Left::missing});
  check(ro / "old", {2, "panic: open DST: read-only file system", Left::untouched}, {}, oldDst);
}

TEST_F(FaultTest, NoSpaceLeftOnDevice) {
  // Through sendfile: the source is on another file system. Whichever way
  // meets the full disk first, the loop's own write reports it.
  Mount small = Mount::tmpfs("size=256k");
  check(small / "dst", {2, "panic: write DST: no space left on device", Left::prefix});
#if !KESTROM_EMULATED
  // Through the loop, where sendfile declines too.
  std::filesystem::remove(small / "dst");
  check(small / "dst", {2, "panic: write DST: no space left on device", Left::prefix},
        {.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=sendfile:error=EINVAL"}});
#endif
  check("/dev/full", {2, "panic: write DST: no space left on device", Left::notWritten});

  // In the kernel, after part of the file has moved: source and destination on
  // one file system with room for the source and half of it again.
  Mount tight = Mount::tmpfs("size=1100k");
  std::filesystem::copy_file(src, tight / "src");
  checkFrom(tight / "src", tight / "dst",
            {2, "panic: write DST: no space left on device", Left::prefix});
}

// Random paths of any bytes but NUL, at and past the limits: the progress text
// is always exact and nothing but the given destination is ever written.
TEST_F(FaultTest, RandomPathsArePrintedExactlyAndWriteOnlyTheDestination) {
  unsigned seed = testSeed();
  std::mt19937 random(seed);
  auto randomPath = [&] {
    std::size_t length = std::uniform_int_distribution<std::size_t>(1, 100)(random) < 90
                             ? std::uniform_int_distribution<std::size_t>(1, 40)(random)
                             : std::uniform_int_distribution<std::size_t>(200, 4200)(random);
    bool flat = std::bernoulli_distribution(0.7)(random);
    std::string name;
    while (name.size() < length) {
      char byte = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      if (flat && byte == '/') continue;
      name += byte;
    }
    // No component may name the directory itself or climb out of it, and the
    // last one names a file: "." and ".." become other names, and an empty
    // last component (a path ending in "/") gets one.
    std::string safe;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = std::min(name.find('/', start), name.size());
      std::string part = name.substr(start, end - start);
      safe += part == "." || part == ".." ? part + "x" : part;
      if (end < name.size()) safe += '/';
      start = end + 1;
    }
    if (safe.back() == '/') safe += 'x';
    return dir / safe;
  };
  auto listing = [&] {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file()) files[entry.path().string()] = entry.file_size();
    return files;
  };
  // Runs by tier, each a third of the suite's limit or less on two busy
  // cores: 400 took 16 to 44 s here on the static binary, 100 took 30 to
  // 44 s under the emulators, and a run costs up to 3.1 s under the
  // sanitizers (their runtime's start, and the symbols of each failed
  // run's trace).
  const int runs = KESTROM_SANITIZED ? 25 : KESTROM_EMULATED ? 100 : 400;
  int completed = 0;
  for (int i = 0; i < runs; ++i) {
    std::string from = std::bernoulli_distribution(0.5)(random) ? src : randomPath();
    std::string to = randomPath();
    SCOPED_TRACE(testing::Message() << "case " << i << ", seed " << seed);
    auto before = listing();
    Outcome run = runKestrom({from, to});
    ASSERT_EQ(0U, run.out.find(progress(from, to)));
    std::string rest = run.out.substr(progress(from, to).size());
    auto after = listing();
    if (run.status == 0) {
      ++completed;
      ASSERT_EQ("done.\n", rest);
      ASSERT_TRUE(readFile(to) == readFile(from));
      after.erase(std::filesystem::path(to).lexically_normal().string());
      before.erase(std::filesystem::path(to).lexically_normal().string());
    } else {
      ASSERT_EQ(2, run.status) << run.err;
      ASSERT_EQ("", rest);
      ASSERT_EQ(0U, run.err.find("panic: open ")) << run.err;
      // A new, empty destination is allowed only where the copy itself failed.
      after.erase(std::filesystem::path(to).lexically_normal().string());
    }
    ASSERT_EQ(before, after) << "a file other than the destination changed";
    ASSERT_TRUE(readFile(src) == payload);
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
  }
  std::cout << completed << " of " << runs << " random runs completed a copy\n";
}

#if !KESTROM_EMULATED
// A path swapped for a symlink while the copy is held must not redirect the
// truncation or the mode change: they act on the file that was opened.
TEST_F(FaultTest, SwappingTheDestinationMidRunChangesNoOtherFile) {
  for (const char* held : {"ftruncate", "chmod"}) {
    SCOPED_TRACE(held);
    std::string dst = dir / "dst";
    std::string victim = dir / "victim";
    writeFile(dst, oldDst, 0600);
    writeFile(victim, "another file's bytes", 0600);
    Outcome run;
    std::thread copy([&] {
      run = runKestrom({src, dst},
                       {.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                    std::string("inject=") + held + ":delay_enter=1500000"}});
    });
    // Wait until the bytes are in: the run is then held before the call.
    int opened = -1;
    // Up to 15 s: the start under strace took a second or two with the
    // sanitizers on two busy cores.
    for (int i = 0; i < 3000 && readFile(dst).compare(0, payload.size(), payload) != 0; ++i)
      ::usleep(5000);
    opened = ::open(dst.c_str(), O_PATH | O_CLOEXEC);
    std::string swap = dir / "swap";
    ASSERT_EQ(0, ::symlink("victim", swap.c_str()));
    ASSERT_EQ(0, ::rename(swap.c_str(), dst.c_str()));
    copy.join();
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("another file's bytes", readFile(victim));
    EXPECT_EQ(0600, modeOf(victim));
    struct stat st {};
    ASSERT_EQ(0, ::fstat(opened, &st));
    EXPECT_EQ(0755U, st.st_mode & 07777);
    EXPECT_EQ(static_cast<off_t>(payload.size()), st.st_size);
    ::close(opened);
    std::filesystem::remove(dst);
  }
}
#endif

// Offsets past 4 GiB: a 5 GiB sparse file with data on both sides of the
// boundary, on XFS where the copy shares the extents.
TEST_F(FaultTest, SparseFileOfFiveGibibytes) {
  Mount xfs = Mount::image("xfs", std::size_t{7} * 1024);
  std::string big = xfs / "big";
  std::string dst = xfs / "dst";
  const std::vector<off_t> offsets = {0, (off_t{4} << 30) - 4096, off_t{4} << 30,
                                      (off_t{5} << 30) - 7};
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (off_t at : offsets) ASSERT_EQ(7, ::pwrite(fd, "marker!", 7, at)) << at;
    ::close(fd);
  }
  Outcome run = runKestrom({big, dst});
  EXPECT_EQ(progress(big, dst) + "done.\n", run.out);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::filesystem::file_size(big), std::filesystem::file_size(dst));
  int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (off_t at : offsets) {
    char bytes[16] = {};
    EXPECT_EQ(7, ::pread(fd, bytes, 7, at));
    EXPECT_STREQ("marker!", bytes) << "at " << at;
    if (at > 0) {
      char zero = 1;
      EXPECT_EQ(1, ::pread(fd, &zero, 1, at - 1));
      EXPECT_EQ(0, zero) << "before " << at;
    }
  }
  ::close(fd);
}

// The tool's own memory stays the same for a 1 GiB copy through either path.
// Not in the sanitized build, whose shadow memory hides the tool's own, nor
// under an emulator, whose memory counts as the tool's.
#if !KESTROM_SANITIZED && !KESTROM_EMULATED
TEST_F(FaultTest, PeakMemoryDoesNotGrowWithTheFile) {
  Mount shm = Mount::tmpfs("size=1100m");
  std::string big = dir / "big";
  {
    std::string chunk = randomBytes(1 << 20, 5);
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(1 << 20, ::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
  }
  writeFile(dir / "empty", "");
  Outcome idle = runKestrom({dir / "empty", dir / "empty-copy"});
  ASSERT_EQ(0, idle.status);
  for (const std::string& dst : {dir / "dst", shm / "dst"}) {
    SCOPED_TRACE(dst);
    Outcome run = runKestrom({big, dst});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(std::filesystem::file_size(big), std::filesystem::file_size(dst));
    // ru_maxrss is in KiB.
    EXPECT_LT(run.usage.ru_maxrss - idle.usage.ru_maxrss, 2048)
        << run.usage.ru_maxrss << " KiB against " << idle.usage.ru_maxrss << " KiB idle";
    std::filesystem::remove(dst);
  }
}
#endif

// What the file system has left, once everything written is on the disk.
std::intmax_t freeBytes(const std::string& path) {
  ::sync();
  struct statvfs fs {};
  EXPECT_EQ(0, ::statvfs(path.c_str(), &fs));
  return static_cast<std::intmax_t>(fs.f_bavail * fs.f_frsize);
}

// Real file systems, and copies across pairs of them.
TEST_F(FaultTest, RealFileSystemsAndCopiesAcrossThem) {
  payload = randomBytes(24 << 20, 13);
  writeFile(src, payload, 0640);
  std::map<std::string, Mount> mounts;
  mounts.emplace("ext4", Mount::image("ext4", 128));
  mounts.emplace("xfs", Mount::image("xfs", 512));
  mounts.emplace("btrfs", Mount::image("btrfs", 256));
  mounts.emplace("tmpfs", Mount::tmpfs("size=128m"));
  for (auto& [type, mount] : mounts) {
    SCOPED_TRACE(type);
    std::string inside = mount / "src";
    std::filesystem::copy_file(src, inside);
    std::intmax_t freeBefore = freeBytes(mount.path());
    checkFrom(inside, mount / "dst", {0, "", Left::copy});
    // XFS and btrfs share the extents: the copy takes next to no room.
    if (type == "xfs" || type == "btrfs") {
      EXPECT_LT(freeBefore - freeBytes(mount.path()), 4 << 20) << "the data was copied, not shared";
    }
  }
  for (auto [from, to] : {std::pair{"ext4", "xfs"}, std::pair{"xfs", "btrfs"},
                          std::pair{"btrfs", "tmpfs"}, std::pair{"tmpfs", "ext4"}}) {
    SCOPED_TRACE(std::string(from) + " to " + to);
    checkFrom(mounts.at(from) / "src", mounts.at(to) / "across", {0, "", Left::copy});
  }
}

TEST_F(FaultTest, SourcesOnProcAndSys) {
  for (const std::string from :
       {"/proc/self/mountinfo", "/proc/filesystems", "/sys/devices/system/cpu/possible",
        "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"}) {
    SCOPED_TRACE(from);
    std::string expected = readFile(from);
    Outcome run = runKestrom({from, dir / "dst"});
    EXPECT_EQ(progress(from, dir / "dst") + "done.\n", run.out);
    EXPECT_EQ(0, run.status);
    std::string copied = readFile(dir / "dst");
    if (from == "/proc/self/mountinfo")
      EXPECT_NE(std::string::npos, copied.find(" / / ")) << copied;
    else
      EXPECT_EQ(expected, copied);
    EXPECT_EQ(0755, modeOf(dir / "dst"));
    std::filesystem::remove(dir / "dst");
  }
}

}  // namespace
}  // namespace kestrom::test
