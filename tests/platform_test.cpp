// The platform layer where a black-box run cannot show a fault as clearly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "copy/range.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/mounts.h"
#include "platform/panic.h"
#include "platform/print.h"
#include "platform/text.h"
#include "support.h"

namespace kestrom {
namespace {

TEST(ErrorTest, ReasonIsTheCLocaleMessageInLowerCase) {
  struct Case {
    int code;
    const char* text;
  };
  for (Case c : {Case{ENOENT, "no such file or directory"}, Case{EISDIR, "is a directory"},
                 Case{EIO, "input/output error"}, Case{EREMOTEIO, "remote I/O error"},
                 Case{ETXTBSY, "text file busy"}, Case{ENOSPC, "no space left on device"},
                 Case{EROFS, "read-only file system"}, Case{9999, "unknown error 9999"}}) {
    EXPECT_EQ(c.text, reason(c.code).view());
  }
}

// The texts are kestrom's own, so that a C library with other texts (musl)
// changes none of them: each is the GNU C library's, as these tests are
// built on it, for every code there is.
TEST(ErrorTest, ReasonIsGlibcsMessageForEveryCode) {
  for (int code = -2; code <= 4096; ++code) {
    const char* glibc = strerrordesc_np(code);
    std::string expected = glibc != nullptr ? glibc : "unknown error " + std::to_string(code);
    if (expected[0] >= 'A' && expected[0] <= 'Z') expected[0] += 'a' - 'A';
    EXPECT_EQ(expected, reason(code).view()) << "errno " << code;
  }
}

TEST(ErrorTest, TextIsOperationPathAndReason) {
  EXPECT_EQ("open /a b: permission denied", Error("open", "/a b", EACCES).text().view());
  EXPECT_EQ("write /d: no space left on device", Error("write", "/d", ENOSPC).text().view());
  EXPECT_TRUE(Error("open", "/x", ENOENT).doesNotExist());
  EXPECT_FALSE(Error("open", "/x", ENOTDIR).doesNotExist());
}

TEST(ErrorTest, ReportIndentsEveryFurtherLineByATab) {
  EXPECT_EQ("panic: open a\n\tb\n\t: is a directory\n",
            reportText(Error("open", "a\nb\n", EISDIR)).view());
}

TEST(TraceTest, NamesThisTestsFrames) {
  Failure failure(Error("open", "x", ENOENT));
  std::string trace(traceText(failure.trace()).view());
  EXPECT_EQ(0U, trace.find("#0 0x")) << trace;
  EXPECT_NE(std::string::npos, trace.find(" in TestBody at tests/platform_test.cpp:")) << trace;
}

// Each line is "#N 0xADDRESS", then the function and its place where the
// debug information has them, numbered from 0 without a gap. The innermost
// is the frame that made the failure: the address captured there, in
// hexadecimal, and the line of the call.
TEST(TraceTest, EachLineNumbersItsFrameWithItsAddressAndPlace) {
  int line = __LINE__ + 1;
  Failure failure(Error("open", "x", ENOENT));
  std::string trace(traceText(failure.trace()).view());
  std::ostringstream innermost;
  innermost << "#0 0x" << std::hex << failure.trace().frames[0]
            << " in TestBody at tests/platform_test.cpp:" << std::dec << line << '\n';
  EXPECT_EQ(0U, trace.find(innermost.str())) << trace;
  const std::regex shape("#([0-9]+) 0x[0-9a-f]+( in .+)?");
  std::istringstream lines(trace);
  int count = 0;
  for (std::string each; std::getline(lines, each); ++count) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(each, parts, shape)) << each;
    EXPECT_EQ(std::to_string(count), parts[1].str()) << trace;
  }
  EXPECT_LE(2, count) << trace;
}

// A text holds every piece whole and in order as it grows from nothing,
// page by page or by a piece larger than all the pages it has.
TEST(TextTest, HoldsEveryPieceInOrderAsItGrows) {
  for (std::size_t size :
       {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string piece = test::randomBytes(size, 5);
    Text text;
    std::string expected;
    for (int round = 0; round < 3; ++round) {
      text += piece;
      text += '|';
      expected += piece + '|';
    }
    // Not printed whole: a mebibyte three times over.
    EXPECT_EQ(expected.size(), text.view().size());
    EXPECT_TRUE(expected == text.view());
  }
}

TEST(TextTest, NumberIsWrittenInTheBaseAskedFor) {
  struct Case {
    std::uintmax_t value;
    int base;
    const char* digits;
  };
  for (Case c :
       {Case{0, 10, "0"}, Case{4096, 10, "4096"}, Case{UINTMAX_MAX, 10, "18446744073709551615"},
        Case{0, 16, "0"}, Case{255, 16, "ff"}, Case{0x7f0123456789, 16, "7f0123456789"},
        Case{UINTMAX_MAX, 16, "ffffffffffffffff"}}) {
    Text text;
    text += '#';
    text.number(c.value, c.base);
    EXPECT_EQ(std::string("#") + c.digits, text.view());
  }
}

TEST(FileTest, HandleClosesOnceAndMovesOwnership) {
  int fd = -1;
  {
    Result<File> file = File::openForReading("/dev/null");
    ASSERT_TRUE(file);
    File moved = std::move(*file);
    fd = moved.get();
    EXPECT_EQ(-1, file->get());
    EXPECT_EQ(0, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  }
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

TEST(FileTest, OpenFailureCarriesOperationPathAndErrno) {
  Result<File> file = File::openForReading("/nonexistent/x");
  ASSERT_FALSE(file);
  EXPECT_EQ("open /nonexistent/x: no such file or directory", file.error().text().view());
}

// A standard stream that the caller left closed frees its number, but the
// source's handle never takes it: /dev/stdin would reach the source there.
TEST(FileTest, SourceNeverTakesAClosedStandardStreamsNumber) {
  // -1 where standard input is closed already.
  int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ::close(STDIN_FILENO);
  Result<File> file = File::openForReading("/dev/null");
  bool lowNumberFree = ::fcntl(STDIN_FILENO, F_GETFD) < 0;
  if (saved >= 0) {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
  ASSERT_TRUE(file) << file.error().text().view();
  EXPECT_LT(STDERR_FILENO, file->get());
  EXPECT_TRUE(lowNumberFree) << "the closed stream's number is held";
}

// The mode goes to the file written even where its path names another file
// by the time of the close, and only after the close has succeeded.
TEST(FileTest, ModeIsSetOnTheFileWrittenNotOnItsPath) {
  test::TempDir dir;
  std::string dst = dir / "dst";
  std::string other = dir / "other";
  test::writeFile(other, "another file's bytes", 0640);
  Result<File> spare = File::openForReading("/dev/null");
  Result<File> written = File::create(dst.c_str());
  ASSERT_TRUE(spare && written);
  Result<struct stat> status = written->status();
  ASSERT_TRUE(status);
  int kept = ::open(dst.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_EQ(0, ::rename(other.c_str(), dst.c_str()));
  EXPECT_FALSE(written->closeThenSetMode(0755, *status, *spare));
  EXPECT_EQ(-1, written->get());
  struct stat st {};
  ASSERT_EQ(0, ::fstat(kept, &st));
  ::close(kept);
  EXPECT_EQ(0755U, st.st_mode & 07777);
  EXPECT_EQ(0640, test::modeOf(dst));
}

// Where the destination's status by path and the path itself disagree, or
// the path is a link to nothing, the open still ends in one clear outcome.
// The mount table answers for the device it lists, with its type exactly,
// and says no for a type it does not give or a device it does not list.
TEST(MountsTest, TellsTheTypeTheTableGivesTheDevice) {
  std::vector<std::byte> scratch(std::size_t{128} * 1024);
  struct stat proc {};
  ASSERT_EQ(0, ::stat("/proc", &proc));
  EXPECT_TRUE(mountedAs(proc.st_dev, "proc", scratch));
  EXPECT_FALSE(mountedAs(proc.st_dev, "9p", scratch));
  EXPECT_FALSE(mountedAs(proc.st_dev, "pro", scratch));
  test::Mount shm = test::Mount::tmpfs("size=1m");
  struct stat tmpfs {};
  ASSERT_EQ(0, ::stat(shm.path().c_str(), &tmpfs));
  EXPECT_TRUE(mountedAs(tmpfs.st_dev, "tmpfs", scratch));
  EXPECT_FALSE(mountedAs(tmpfs.st_dev, "proc", scratch));
  EXPECT_FALSE(mountedAs(makedev(0, 0xfffff), "tmpfs", scratch));
}

TEST(OpenDestinationTest, CreatesOnlyWhatIsMissingAndNeverThroughALink) {
  test::TempDir dir;
  std::string dst = dir / "dst";
  // Missing: created, empty, regular, the owner's alone, its status the
  // file's own.
  Result<Destination> made = createDestination(dst.c_str());
  ASSERT_TRUE(made) << made.error().text().view();
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(S_ISREG(made->status.st_mode));
  EXPECT_EQ(0, made->status.st_size);
  EXPECT_EQ(0600, test::modeOf(dst) & 0700);
  struct stat byPath {};
  ASSERT_EQ(0, ::stat(dst.c_str(), &byPath));
  EXPECT_EQ(byPath.st_ino, made->status.st_ino);
  // There: in the way of a creation, then opened in place, its bytes kept.
  test::writeFile(dst, "old bytes");
  Result<Destination> again = createDestination(dst.c_str());
  ASSERT_FALSE(again);
  EXPECT_EQ(EEXIST, again.error().code());
  Result<Destination> there = openExistingDestination(dst.c_str());
  ASSERT_TRUE(there) << there.error().text().view();
  EXPECT_FALSE(there->created);
  EXPECT_EQ(9, there->status.st_size);
  EXPECT_EQ("old bytes", test::readFile(dst));
  // In the way, but removed since: created.
  std::filesystem::remove(dst);
  Result<Destination> removed = openExistingDestination(dst.c_str());
  ASSERT_TRUE(removed) << removed.error().text().view();
  EXPECT_TRUE(removed->created);
  EXPECT_TRUE(test::exists(dst));
  // A link that names nothing is in the way, and nothing is created
  // through it.
  std::string link = dir / "link";
  ASSERT_EQ(0, ::symlink((dir / "target").c_str(), link.c_str()));
  struct Case {
    Result<Destination> (*open)(const char*);
    std::string text;
  };
  for (const Case& c :
       {Case{createDestination, "open " + link + ": file exists"},
        Case{openExistingDestination, "open " + link + ": no such file or directory"}}) {
    SCOPED_TRACE(c.text);
    Result<Destination> through = c.open(link.c_str());
    ASSERT_FALSE(through);
    EXPECT_EQ(c.text, through.error().text().view());
    EXPECT_FALSE(test::exists(dir / "target"));
  }
}

class CopyRangeTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string srcPath = dir / "src";
  std::string dstPath = dir / "dst";
  std::string payload = test::randomBytes(1 << 20, 7);
};

TEST_F(CopyRangeTest, CarriesOnFromBothPositions) {
  test::writeFile(srcPath, payload);
  test::writeFile(dstPath, "");
  for (bool inKernel : {true, false}) {
    SCOPED_TRACE(inKernel ? "in the kernel" : "through the loop");
    Result<File> src = File::openForReading(srcPath.c_str());
    Result<File> dst = File::openForWriting(dstPath.c_str());
    ASSERT_TRUE(src && dst);
    ASSERT_EQ(100, ::lseek(src->get(), 100, SEEK_SET));
    ASSERT_EQ(5, ::lseek(dst->get(), 5, SEEK_SET));
    CopyBuffer buf;
    Result<std::uint64_t> copied =
        inKernel ? RangeCopier(*src, *dst, buf).copy({}) : copyStream(*src, *dst, buf);
    ASSERT_TRUE(copied);
    EXPECT_EQ(payload.size() - 100, *copied);
    std::string written = test::readFile(dstPath);
    EXPECT_EQ(std::string(5, '\0'), written.substr(0, 5));
    EXPECT_TRUE(written.substr(5) == payload.substr(100));
  }
}

TEST_F(CopyRangeTest, StopsAtTheLengthAndReportsOnlyThePlainWaysFailures) {
  test::writeFile(srcPath, payload);
  Result<File> src = File::openForReading(srcPath.c_str());
  Result<File> dst = File::create(dstPath.c_str());
  ASSERT_TRUE(src && dst);
  CopyBuffer buf;
  Result<std::uint64_t> copied = RangeCopier(*src, *dst, buf).copy({1000, 1000});
  ASSERT_TRUE(copied);
  EXPECT_EQ(1000U, *copied);
  EXPECT_TRUE(test::readFile(dstPath) == payload.substr(0, 1000));

  // /proc says its files are empty and copy_file_range will not take them.
  Result<File> proc = File::openForReading("/proc/self/maps");
  ASSERT_TRUE(proc);
  copied = RangeCopier(*proc, *dst, buf).copy({});
  ASSERT_TRUE(copied);
  EXPECT_GT(*copied, 0U);
  EXPECT_NE(std::string::npos, test::readFile(dstPath).find("[stack]"));

  Result<File> directory = File::openForReading(dir.path().c_str());
  ASSERT_TRUE(directory);
  for (bool inKernel : {true, false}) {
    copied =
        inKernel ? RangeCopier(*directory, *dst, buf).copy({}) : copyStream(*directory, *dst, buf);
    ASSERT_FALSE(copied);
    EXPECT_EQ("read " + dir.path() + ": is a directory", copied.error().text().view());
  }
}

TEST(PrintTest, WritesAllPiecesAsOneText) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  print(fds[1], {"Copying ", "a", " to ", "b", " ...  "});
  ::close(fds[1]);
  char text[64] = {};
  EXPECT_EQ(20, ::read(fds[0], text, sizeof text));
  EXPECT_STREQ("Copying a to b ...  ", text);
  ::close(fds[0]);
}

}  // namespace
}  // namespace kestrom
