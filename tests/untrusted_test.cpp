// File systems whose answers cannot be trusted, and paths that change under
// the run: the copy is exact or the report names the file that failed, and
// nothing is written through anything it should not be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support.h"

namespace kestrom::test {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

class UntrustedTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dst = dir / "dst";

  static void expectCopied(const Outcome& run, const std::string& from, const std::string& to) {
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(from, to) + "done.\n", run.out);
    EXPECT_TRUE(readFile(to) == readFile(from)) << "not the source's bytes";
  }
};

#if !KESTROM_EMULATED
// Where every write may be a request of its own, the loop's 128 KiB writes
// carry the copy, not sendfile's 64 KiB pieces: onto FUSE and onto any file
// system mounted sync. Elsewhere across file system types sendfile does.
TEST_F(UntrustedTest, WritesThatAreRequestsAreTheLoopsWholeBuffers) {
  std::string src = dir / "src";
  writeFile(src, randomBytes(MiB, 8));
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/memory_fs.py slow-writes");
  Mount synced = Mount::tmpfs("size=16m,sync");
  Mount cached = Mount::tmpfs("size=16m");
  struct Case {
    std::string to;
    bool requests;
  };
  for (const Case& c :
       {Case{fuse / "dst", true}, Case{synced / "dst", true}, Case{cached / "dst", false}}) {
    SCOPED_TRACE(c.to);
    std::string log = dir / "strace.log";
    Outcome run = runKestrom(
        {src, c.to}, {.wrapper = {"strace", "-f", "-qq", "-o", log, "-e", "trace=sendfile,write"}});
    expectCopied(run, src, c.to);
    std::string calls = readFile(log);
    EXPECT_EQ(c.requests ? 0 : 1, callsIn(calls, "sendfile") > 0 ? 1 : 0) << calls;
    if (c.requests) {
      EXPECT_EQ(8, callsIn(calls, "write")) << calls;
    }
  }
}
#endif

// A file that says it has holes and whose SEEK_DATA and SEEK_HOLE answers
// make no progress: copied whole, in bounded time.
TEST_F(UntrustedTest, SeekAnswersThatMakeNoProgressCannotHoldTheCopy) {
  for (const char* lie : {"stuck", "backwards"}) {
    SCOPED_TRACE(lie);
    Mount fuse = Mount::fuse(std::string(KESTROM_LYING_SEEK_FS) + " " + lie);
    std::string src = fuse / "data";
    Outcome run = runKestrom({src, dst}, {.wrapper = {"timeout", "30"}});
    expectCopied(run, src, dst);
    EXPECT_EQ(3 * MiB, readFile(dst).size());
    std::filesystem::remove(dst);
  }
}

// Data that SEEK_DATA calls a hole while the file's blocks count it, on a
// file system that names blocks larger than the file: its block is no
// measure of what the count explains, and the copy is exact.
TEST_F(UntrustedTest, DataInAClaimedHoleIsFoundWhateverBlockTheFileSystemNames) {
  Mount fuse = Mount::fuse(std::string(KESTROM_LYING_SEEK_FS) + " hiding");
  std::string src = fuse / "data";
  Outcome run = runKestrom({src, dst});
  expectCopied(run, src, dst);
}

// Reads that fail from 1 MiB on, whichever way carries the copy: the report
// names the source, and what was read is in place.
TEST_F(UntrustedTest, FailingSourceIsReportedAsARead) {
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/memory_fs.py failing-source");
  Mount shm = Mount::tmpfs("size=16m");
  std::string src = fuse / "src";
  struct Case {
    const char* way;
    std::string dst;
    std::vector<std::string> wrapper;
  };
  std::vector<Case> cases = {{"copy_file_range", fuse / "dst"}, {"sendfile", shm / "dst"}};
#if !KESTROM_EMULATED
  cases.push_back(
      {"the loop",
       shm / "looped",
       {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=sendfile:error=EINVAL"}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    Outcome run = runKestrom({src, c.dst}, {.wrapper = c.wrapper});
    expectFailure(run, src, c.dst, "panic: read " + src + ": input/output error");
    std::string copied = readFile(c.dst);
    EXPECT_LE(copied.size(), MiB);
    std::string head(copied.size(), '\0');
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(static_cast<ssize_t>(head.size()), ::pread(fd, head.data(), head.size(), 0));
    ::close(fd);
    EXPECT_TRUE(copied == head) << "not a leading part of the source";
  }
}

// Files that say by their blocks that they have holes, on a file system that
// cannot say where (NFS 3, 9p): the blocks of zeros stay holes, as cp
// --sparse=auto keeps them in a new file, also below the old end of a longer
// destination, whose old bytes there read as zeros; zeros at the end are a
// hole too.
TEST_F(UntrustedTest, HolesAreFoundWhereTheFileSystemCannotSayWhereTheyAre) {
  Mount fuse =
      Mount::fuse("/usr/bin/python3 " KESTROM_SOURCE_DIR "/tests/memory_fs.py holes-unknown");
  for (const char* name : {"src", "hole-then-data", "zeros", "odd-zeros", "data-then-odd-zeros"}) {
    SCOPED_TRACE(name);
    std::string src = fuse / name;
    std::string byCp = dir / "by-cp";
    std::string command = "cp --sparse=auto " + src;
    command += " " + byCp;
    shell(command);
    std::uint64_t most = allocatedBytes(byCp) + 4096;
    std::size_t length = readFile(src).size();
    for (std::size_t old : {std::size_t{0}, length + 2 * MiB, length / 2}) {
      SCOPED_TRACE(testing::Message() << "onto " << old << " bytes");
      if (old > 0) writeFile(dst, randomBytes(old, 35), 0600);
      expectCopied(runKestrom({src, dst}), src, dst);
      EXPECT_LE(allocatedBytes(dst), most) << "the holes were filled";
      std::filesystem::remove(dst);
    }
    std::filesystem::remove(byCp);
  }
}

// A file of the lower layer copied onto itself, by its path and by a hard
// link: nothing is opened for writing, so overlayfs copies nothing up.
TEST_F(UntrustedTest, OverlayFileOntoItselfIsNotCopiedUp) {
  Mount layers = Mount::tmpfs("size=64m");
  for (const char* part : {"lower", "upper", "work", "merged"})
    std::filesystem::create_directory(layers / part);
  std::string lower = layers / "lower/f";
  writeFile(lower, randomBytes(4096, 31), 0755);
  std::filesystem::resize_file(lower, 8 * MiB);
  ASSERT_EQ(0, ::link(lower.c_str(), (layers / "lower/h").c_str()));
  shell("mount -t overlay overlay -o lowerdir=" + layers / "lower" +
        ",upperdir=" + layers / "upper" + ",workdir=" + layers / "work" + " " + layers / "merged");
  std::string merged = layers / "merged";
  std::uint64_t allocated = allocatedBytes(merged + "/f");
  for (const std::string& same : {merged + "/f", merged + "/h"}) {
    SCOPED_TRACE(same);
    Outcome run = runKestrom({merged + "/f", same});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(merged + "/f", same) + "done.\n", run.out);
    EXPECT_FALSE(exists(layers / "upper/f")) << "copied up";
    EXPECT_FALSE(exists(layers / "upper/h")) << "copied up";
    EXPECT_EQ(allocated, allocatedBytes(merged + "/f"));
  }
  shell("umount " + merged);
}

// Two file systems' files may share an inode number (the first file of a
// fresh tmpfs is always inode 2): they are still two files.
TEST_F(UntrustedTest, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  Mount a = Mount::tmpfs("size=4m");
  Mount b = Mount::tmpfs("size=4m");
  writeFile(a / "f", randomBytes(100000, 32));
  writeFile(b / "f", randomBytes(200000, 33));
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(0, ::stat((a / "f").c_str(), &first));
  ASSERT_EQ(0, ::stat((b / "f").c_str(), &second));
  EXPECT_EQ(first.st_ino, second.st_ino) << "the case this test is for did not arise";
  expectCopied(runKestrom({a / "f", b / "f"}), a / "f", b / "f");
}

#if !KESTROM_EMULATED
// The destination changed while the run opens it: made by another process
// just before the run's creation is tried, or removed or put a link to
// nothing in its place after the creation found it in the way. The run still
// ends in one of the outcomes its path has when the open is made.
TEST_F(UntrustedTest, DestinationChangingWhileItIsOpenedEndsInOneOutcome) {
  std::string src = dir / "src";
  std::string payload = randomBytes(300000, 34);
  writeFile(src, payload);
  std::string log = dir / "strace.log";
  enum class Change { created, removed, linkToNothing };
  struct Case {
    Change change;
    bool existing;  // dst is there before the run
  };
  for (Case c : {Case{Change::created, false}, Case{Change::linkToNothing, false},
                 Case{Change::removed, true}, Case{Change::linkToNothing, true}}) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.change) << (c.existing ? " existing" : ""));
    std::filesystem::remove(dst);
    std::filesystem::remove(log);
    if (c.existing) writeFile(dst, "old bytes", 0600);
    Outcome run;
    // A status call is held once it has answered: the source's, before the
    // creation is tried, or the destination's by path, after the creation
    // found it in the way.
    std::string call = c.existing ? libraryCalls().statByPath : libraryCalls().statByDescriptor;
    std::thread copy([&] {
      run = runKestrom({src, dst}, {.wrapper = {"strace", "-qq", "-o", log, "-P",
                                                c.existing ? dst : src, "-e", "trace=" + call, "-e",
                                                "inject=" + call + ":delay_exit=1000000:when=1"}});
    });
    auto held = [&] { return exists(log) && readFile(log).find("(DELAYED)") != std::string::npos; };
    for (int i = 0; i < 10000 && !held(); ++i) ::usleep(2000);
    ino_t made = 0;
    std::filesystem::remove(dst);
    if (c.change == Change::created) {
      writeFile(dst, "someone else's", 0640);
      struct stat st {};
      ::stat(dst.c_str(), &st);
      made = st.st_ino;
    } else if (c.change == Change::linkToNothing) {
      ASSERT_EQ(0, ::symlink((dir / "target").c_str(), dst.c_str()));
    }
    copy.join();
    if (c.change == Change::linkToNothing) {
      expectFailure(run, src, dst, "panic: open " + dst + ": no such file or directory");
      EXPECT_FALSE(exists(dir / "target"));
      continue;
    }
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(readFile(dst) == payload);
    EXPECT_EQ(0755, modeOf(dst));
    if (c.change == Change::created) {
      struct stat st {};
      ASSERT_EQ(0, ::stat(dst.c_str(), &st));
      EXPECT_EQ(made, st.st_ino) << "not written in place";
    }
  }
}
#endif

}  // namespace
}  // namespace kestrom::test
