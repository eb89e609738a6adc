// What a 32-bit or big-endian build gets wrong where its offsets, inode
// numbers or times are narrower than the kernel's: files past 2 and 4 GiB,
// sparse and dense, as source and as destination, dates past 2038 and
// before 1901, an inode number past 2^32, a procfs source. Run on every
// target's binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "support.h"

namespace kestrom::test {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * KiB;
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

// splitmix64: a word per step and no word again for 2^64 steps, so a stretch
// that a copy moved, repeated or left out can match nothing by chance, and
// nothing that compresses or shares blocks on the way can make it smaller.
class RandomWords {
 public:
  explicit RandomWords(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = state_ += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  }

 private:
  std::uint64_t state_;
};

// A new file of length random bytes, written a MiB at a time.
void writeRandomFile(const std::string& path, std::uint64_t length, unsigned seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::vector<std::uint64_t> words(MiB / sizeof(std::uint64_t));
  RandomWords random(seed);
  ssize_t n = 0;
  for (std::uint64_t at = 0; at < length; at += static_cast<std::uint64_t>(n)) {
    for (std::uint64_t& word : words) word = random.next();
    n = ::write(fd, words.data(), static_cast<std::size_t>(std::min(MiB, length - at)));
    if (n <= 0) break;
  }
  int err = errno;
  ::close(fd);
  ASSERT_GT(n, 0) << path << ": " << std::strerror(err);
}

// Where two files first differ, read side by side: empty where they hold the
// same bytes.
std::string firstDifference(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return "cannot open " + (first ? b : a);
  std::vector<char> bufA(4 * MiB);
  std::vector<char> bufB(4 * MiB);
  for (std::uint64_t at = 0;; at += bufA.size()) {
    auto n = static_cast<std::size_t>(first.read(bufA.data(), std::ssize(bufA)).gcount());
    auto m = static_cast<std::size_t>(second.read(bufB.data(), std::ssize(bufB)).gcount());
    if (std::memcmp(bufA.data(), bufB.data(), std::min(n, m)) != 0) {
      std::size_t i = 0;
      while (bufA[i] == bufB[i]) ++i;
      return "they differ at byte " + std::to_string(at + i);
    }
    if (n != m) return (n < m ? a : b) + " ends at byte " + std::to_string(at + std::min(n, m));
    if (n < bufA.size()) return "";
  }
}

// What the kernel can still give without taking it from anyone.
std::uint64_t availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    std::uint64_t kib = 0;
    meminfo >> kib;
    if (key == "MemAvailable:") return kib * KiB;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// A run traced for the calls that move data, where strace traces the binary
// itself and not an emulator.
RunOptions tracedInto([[maybe_unused]] const std::string& log) {
#if KESTROM_EMULATED
  return {};
#else
  return {.wrapper = {"strace", "-f", "-qq", "-y", "-o", log, "--seccomp-bpf", "-e",
                      "trace=copy_file_range,sendfile,read"}};
#endif
}

#if !KESTROM_EMULATED
// The bytes that the calls named call moved from the file at path, by an
// strace log of -y (which names each descriptor's file).
std::uint64_t movedFrom(const std::string& log, const std::string& call, const std::string& path) {
  std::uint64_t moved = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(call + "(");
    if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) continue;
    if (line.find("<" + path + ">") == std::string::npos) continue;
    std::size_t result = line.rfind(" = ");
    if (result != std::string::npos && line[result + 3] != '-')
      moved += std::stoull(line.substr(result + 3));
  }
  return moved;
}
#endif

// Real bytes past 2 and 4 GiB, across file systems by each way that carries
// them there: sendfile from one tmpfs onto another, and the plain loop onto a
// tmpfs mounted sync, where the engine leaves sendfile out since each of its
// 64 KiB writes would wait on its own (range.cpp), and where tmpfs makes no
// write wait. copy_file_range refuses both pairs, two superblocks. A way
// whose offset or count is held in 32 bits loses, repeats or misplaces a
// stretch past 4 GiB, or returns a length that the cut of the longer old
// destination then shows. The tail is neither a whole buffer nor a whole
// page. Both files are in memory while it runs, 8 GiB.
TEST(WideTest, RandomBytesPast4GiBCopyExactlyByEachWay) {
  constexpr std::uint64_t length = 4 * GiB + MiB + 7;
  std::string size = "size=" + std::to_string(length / MiB + 4) + "m";
  if (availableMemory() < 2 * length + GiB)
    GTEST_SKIP() << "its two tmpfs mounts need " << (2 * length + GiB) / MiB << " MiB of memory; "
                 << availableMemory() / MiB << " MiB are available";
  Mount source = Mount::tmpfs(size);
  std::string src = source / "src";
  writeRandomFile(src, length, testSeed());
  struct Way {
    const char* carrier;  // the call that moves the bytes
    const char* options;  // the destination's mount options
  };
  for (Way way : {Way{"sendfile", ""}, Way{"read", ",sync"}}) {
    SCOPED_TRACE(way.carrier);
    Mount onto = Mount::tmpfs(size + way.options);
    std::string dst = onto / "dst";
    // Longer than the source, and a hole: it costs no memory.
    shell("truncate -s 6G " + dst);
    TempDir logs;
    std::string log = logs / "strace.log";
    Outcome run = runKestrom({src, dst}, tracedInto(log));
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
    std::error_code missing;
    EXPECT_EQ(length, std::filesystem::file_size(dst, missing)) << missing.message();
    EXPECT_EQ(0755, modeOf(dst));
    EXPECT_EQ("", firstDifference(src, dst));
#if !KESTROM_EMULATED
    std::string calls = readFile(log);
    for (const char* call : {"copy_file_range", "sendfile", "read"})
      EXPECT_EQ(call == std::string(way.carrier) ? length : 0, movedFrom(calls, call, src))
          << call << " moved the wrong number of bytes";
#endif
  }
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
