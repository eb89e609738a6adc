// What a 32-bit or big-endian build gets wrong where its offsets, inode
// numbers or times are narrower than the kernel's: files past 2 and 4 GiB,
// sparse and dense, as source and as destination, dates past 2038 and
// before 1901, an inode number past 2^32, a procfs source. Run on every
// target's binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "support.h"

namespace kestrom::test {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t GiB = KiB * KiB * KiB;

// A block of known bytes written at offset.
void writeAt(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)));
  ::close(fd);
}

std::string readAt(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) ::close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// The first file made in a fresh directory whose inode number is past 2^32:
// XFS hands those out in its high allocation groups, and puts each new
// directory in the next group.
std::string fileWithAWideInode(const std::string& dir) {
  for (int i = 0; i < 64; ++i) {
    std::string sub = dir + "/d" + std::to_string(i);
    std::filesystem::create_directory(sub);
    std::string file = sub + "/file";
    writeFile(file, "");
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_ino > 0xffffffffULL) return file;
  }
  return "";
}

struct WideCase {
  const char* name;
  std::function<void(const std::string& src, const std::string& dst)> make;
  std::uint64_t length;  // the source's
};

TEST(WideTest, LargeFilesWideInodesAndFarDatesCopyExactly) {
  Mount shm = Mount::tmpfs("size=64m");
  TempDir images;
  std::string image = images / "image";
  // 8 TiB, sparse: its allocation groups past the first two number their
  // inodes past 2^32, and a 3 GiB fallocated file is dense and costs nothing.
  Mount xfs = Mount::byCommand("truncate -s 8T " + image + " && mkfs.xfs -q -K -l size=64m " +
                               image + " && mount -o loop " + image);
  std::string head = randomBytes(4 * KiB, 61);
  std::string tail = randomBytes(4 * KiB, 62);
  std::string wide = fileWithAWideInode(xfs.path());
  ASSERT_FALSE(wide.empty()) << "no inode number past 2^32";
  auto ends = [&](const std::string& src, std::uint64_t length) {
    writeAt(src, 0, head);
    writeAt(src, length - tail.size(), tail);
  };
  const WideCase cases[] = {
      {"sparse 6 GiB source", [&](auto& src, auto&) { ends(src, 6 * GiB); }, 6 * GiB},
      {"dense 3 GiB source",
       [&](auto& src, auto&) {
         shell("fallocate -l 3G " + src);
         ends(src, 3 * GiB);
       },
       3 * GiB},
      {"onto an existing 7 GiB file",
       [&](auto& src, auto& dst) {
         writeAt(src, 0, head);
         shell("truncate -s 7G " + dst);
       },
       head.size()},
      {"source dated past 2038",
       [&](auto& src, auto&) {
         writeAt(src, 0, head);
         shell("touch -d 2040-02-29T12:00:00Z " + src);
       },
       head.size()},
      {"source and destination dated before 1901",
       [&](auto& src, auto& dst) {
         writeAt(src, 0, head);
         writeAt(dst, 0, tail);
         shell("touch -d 1900-01-01T00:00:00Z " + src + " " + dst);
       },
       head.size()},
      {"source with an inode number past 2^32",
       [&](auto& src, auto&) {
         writeAt(wide, 0, head);
         shell("mv " + wide + " " + src);
       },
       head.size()},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the inode is wide, on XFS; where the dates are far, on tmpfs,
    // which keeps any date.
    bool onXfs = std::string(c.name).find("GiB") != std::string::npos ||
                 std::string(c.name).find("inode") != std::string::npos;
    std::string dir = onXfs ? xfs.path() : shm.path();
    std::string src = dir + "/src";
    std::string dst = dir + "/dst";
    c.make(src, dst);
    Outcome run = runKestrom({src, dst});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
    std::error_code missing;
    EXPECT_EQ(c.length, std::filesystem::file_size(dst, missing)) << missing.message();
    EXPECT_TRUE(readAt(dst, 0, head.size()) == head) << "not the source's first bytes";
    if (c.length > GiB) {
      EXPECT_TRUE(readAt(dst, c.length - tail.size(), tail.size()) == tail)
          << "not the source's last bytes";
    }
    EXPECT_EQ(0755, modeOf(dst));
    std::filesystem::remove(src, missing);
    std::filesystem::remove(dst, missing);
  }
  // A destination whose inode number is past 2^32.
  std::string other = fileWithAWideInode(xfs.path());
  ASSERT_FALSE(other.empty());
  std::string src = shm / "src";
  writeFile(src, head);
  Outcome run = runKestrom({src, other});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(readFile(other) == head);
}

// procfs says its files are empty: only reading tells their end.
TEST(WideTest, ProcfsSourceIsReadToItsEnd) {
  TempDir dir;
  std::string dst = dir / "version";
  Outcome run = runKestrom({"/proc/version", dst});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(readFile("/proc/version"), readFile(dst));
}

}  // namespace
}  // namespace kestrom::test
