// The platform layer where a black-box run cannot show a fault as clearly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/copy.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/panic.h"
#include "platform/print.h"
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
    EXPECT_EQ(c.text, reason(c.code));
  }
}

TEST(ErrorTest, TextIsOperationPathAndReason) {
  EXPECT_EQ("open /a b: permission denied", Error("open", "/a b", EACCES).text());
  EXPECT_EQ("write /d: copy_file_range: no space left on device",
            Error("write", "/d", ENOSPC, "copy_file_range").text());
  EXPECT_TRUE(Error("open", "/x", ENOENT).doesNotExist());
  EXPECT_FALSE(Error("open", "/x", ENOTDIR).doesNotExist());
}

TEST(ErrorTest, ReportIndentsEveryFurtherLineByATab) {
  EXPECT_EQ("panic: open a\n\tb\n\t: is a directory\n",
            reportText(Error("open", "a\nb\n", EISDIR)));
}

TEST(TraceTest, NamesThisTestsFrames) {
  Failure failure(Error("open", "x", ENOENT));
  std::string trace = traceText(failure.trace());
  EXPECT_EQ(0U, trace.find("#0 0x")) << trace;
  EXPECT_NE(std::string::npos, trace.find(" in TestBody at tests/platform_test.cpp:")) << trace;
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
  EXPECT_EQ("open /nonexistent/x: no such file or directory", file.error().text());
}

TEST(KernelDeclinesTest, OnlyTheCallsThatMeanNotForThisPair) {
  for (int code : {ENOSYS, ENOTTY, EOPNOTSUPP, ENOTSUP, EINVAL, EBADF, EXDEV, ETXTBSY, EPERM,
                   EACCES, ENOENT, EIO, EOVERFLOW, EAGAIN})
    EXPECT_TRUE(kernelDeclines(code)) << code;
  for (int code : {ENOSPC, EDQUOT, EFBIG, EINTR, ENOMEM, EROFS})
    EXPECT_FALSE(kernelDeclines(code)) << code;
}

class CopyStreamTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string srcPath = dir / "src";
  std::string dstPath = dir / "dst";
  std::string payload = test::randomBytes(1 << 20, 7);
};

TEST_F(CopyStreamTest, CarriesOnFromBothPositions) {
  test::writeFile(srcPath, payload);
  test::writeFile(dstPath, "");
  for (CopyMethod method : {CopyMethod::inKernel, CopyMethod::readWrite}) {
    Result<File> src = File::openForReading(srcPath.c_str());
    Result<File> dst = File::openForWriting(dstPath.c_str());
    ASSERT_TRUE(src && dst);
    ASSERT_EQ(100, ::lseek(src->get(), 100, SEEK_SET));
    ASSERT_EQ(5, ::lseek(dst->get(), 5, SEEK_SET));
    CopyBuffer buf;
    Result<std::uint64_t> copied = copyStream(*src, *dst, buf, method);
    ASSERT_TRUE(copied);
    EXPECT_EQ(payload.size() - 100, *copied);
    std::string written = test::readFile(dstPath);
    EXPECT_EQ(std::string(5, '\0'), written.substr(0, 5));
    EXPECT_TRUE(written.substr(5) == payload.substr(100));
  }
}

TEST_F(CopyStreamTest, FallsBackWhenTheKernelDeclinesAndReportsReadErrors) {
  // /proc answers copy_file_range with EXDEV: the loop must take over.
  Result<File> src = File::openForReading("/proc/self/maps");
  Result<File> dst = File::openForWriting(dstPath.c_str());
  ASSERT_TRUE(src && dst);
  CopyBuffer buf;
  Result<std::uint64_t> copied = copyStream(*src, *dst, buf, CopyMethod::inKernel);
  ASSERT_TRUE(copied);
  EXPECT_GT(*copied, 0U);
  EXPECT_NE(std::string::npos, test::readFile(dstPath).find("[stack]"));

  Result<File> directory = File::openForReading(dir.path().c_str());
  ASSERT_TRUE(directory);
  copied = copyStream(*directory, *dst, buf, CopyMethod::readWrite);
  ASSERT_FALSE(copied);
  EXPECT_EQ("read " + dir.path() + ": is a directory", copied.error().text());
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
