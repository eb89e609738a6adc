// Files with holes, copied on every kind of file system and across them: the
// destination reads exactly as the source does, and where the file system
// keeps holes it takes no more room than the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "support.h"

namespace kestrom::test {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

struct Extent {
  std::uint64_t offset;
  std::string bytes;
};

// Data at the given offsets, holes everywhere else, to a length of size.
struct Layout {
  std::string name;
  std::uint64_t size = 0;
  std::vector<Extent> data;
};

// A length from 1 byte to most, about as often small as large.
std::uint64_t logUniform(std::mt19937& random, std::uint64_t most) {
  double exponent = std::uniform_real_distribution<double>(0, std::log2(double(most)))(random);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::exp2(exponent)));
}

Layout randomLayout(std::mt19937& random, int number) {
  Layout layout{"random " + std::to_string(number)};
  std::uint64_t at = std::bernoulli_distribution(0.5)(random) ? 0 : logUniform(random, 4 * MiB);
  int extents = std::uniform_int_distribution<int>(1, 5)(random);
  for (int i = 0; i < extents; ++i) {
    std::uint64_t length = logUniform(random, 2 * MiB);
    layout.data.push_back({at, randomBytes(length, static_cast<unsigned>(random()))});
    at += length;
    if (i + 1 < extents) at += logUniform(random, 4 * MiB);
  }
  layout.size = at + (std::bernoulli_distribution(0.5)(random) ? logUniform(random, 4 * MiB) : 0);
  return layout;
}

std::vector<Layout> layouts(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Layout> all;
  all.reserve(7);
  for (int i = 0; i < 4; ++i) all.push_back(randomLayout(random, i));
  all.push_back({"all hole", 3 * MiB + 5, {}});
  // One block of data every 64 KiB: a copy that spills one byte into each
  // hole takes a block more per extent, which shows even where the file
  // system allocates as tightly as ext4.
  Layout blocks{"many small extents", std::uint64_t{128} * 64 * KiB};
  for (std::uint64_t at = 0; at < blocks.size; at += 64 * KiB)
    blocks.data.push_back({at, randomBytes(4 * KiB, static_cast<unsigned>(at))});
  all.push_back(blocks);
  all.push_back({"one byte at 4 GiB", 4 * GiB + 1, {{4 * GiB, "x"}}});
  return all;
}

// What the layout reads as in [from, from + length).
std::string expectedBytes(const Layout& layout, std::uint64_t from, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (const Extent& e : layout.data) {
    std::uint64_t begin = std::max(from, e.offset);
    std::uint64_t end = std::min(from + length, e.offset + e.bytes.size());
    if (begin < end)
      bytes.replace(begin - from, end - begin, e.bytes, begin - e.offset, end - begin);
  }
  return bytes;
}

std::string readAt(int fd, std::uint64_t from, std::uint64_t length) {
  std::string bytes(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(from + got));
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Where the file system keeps no holes (FAT through FUSE, which also fails
// writes that start past the end) the file is written out whole.
void writeLayout(const std::string& path, const Layout& layout, bool holes) {
  ::unlink(path.c_str());
  if (!holes) {
    writeFile(path, expectedBytes(layout, 0, layout.size));
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (const Extent& e : layout.data)
    ASSERT_EQ(static_cast<ssize_t>(e.bytes.size()),
              ::pwrite(fd, e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.offset)));
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(layout.size))) << std::strerror(errno);
  ::close(fd);
}

// Every extent is there, and every other byte the file holds data for reads
// as zero; a hole reads as zero by definition, so only data is read back.
void expectHolds(const std::string& path, const Layout& layout) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_EQ(layout.size, static_cast<std::uint64_t>(st.st_size)) << "length of " << path;
  for (const Extent& e : layout.data)
    EXPECT_TRUE(readAt(fd, e.offset, e.bytes.size()) == e.bytes) << "extent at " << e.offset;
  for (off_t at = 0;;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    for (off_t from = data; from < hole; from += static_cast<off_t>(4 * MiB)) {
      std::uint64_t length =
          std::min<std::uint64_t>(4 * MiB, static_cast<std::uint64_t>(hole - from));
      ASSERT_TRUE(readAt(fd, static_cast<std::uint64_t>(from), length) ==
                  expectedBytes(layout, static_cast<std::uint64_t>(from), length))
          << "data at " << from << " is not the source's";
    }
    at = hole;
  }
  ::close(fd);
}

// Where the source is, where the destination goes, and whether the
// destination's file system keeps holes.
struct Place {
  std::string name;
  std::string srcDir;
  std::string dstDir;
  bool holes;
};

enum class Destination { missing, shorter, longerFull, sameFile, hardLink };

const char* nameOf(Destination d) {
  switch (d) {
    case Destination::missing:
      return "missing";
    case Destination::shorter:
      return "shorter";
    case Destination::longerFull:
      return "longer and full";
    case Destination::sameFile:
      return "the same file";
    case Destination::hardLink:
      return "a hard link";
  }
  return "";
}

// Makes the destination of the kind asked for and returns its path.
std::string prepare(Destination kind, const std::string& src, const Place& place,
                    const Layout& layout, std::mt19937& random) {
  std::string dst = place.dstDir + "/dst";
  std::error_code ignored;
  std::filesystem::remove(dst, ignored);
  switch (kind) {
    case Destination::missing:
      break;
    case Destination::shorter:
      writeFile(dst,
                randomBytes(std::min(layout.size / 2, 8 * MiB), static_cast<unsigned>(random())),
                0600);
      break;
    case Destination::longerFull: {
      // Full of other bytes, at most 12 MiB of them; a longer file than
      // that ends in one more block of them.
      std::uint64_t size = layout.size + 1 + logUniform(random, MiB);
      writeFile(dst, randomBytes(std::min(size, 12 * MiB), static_cast<unsigned>(random())), 0600);
      if (size > 12 * MiB) {
        int fd = ::open(dst.c_str(), O_WRONLY | O_CLOEXEC);
        std::string block = randomBytes(4 * KiB, 9);
        EXPECT_EQ(4096, ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(size - 4096)));
        ::close(fd);
      }
      break;
    }
    case Destination::sameFile:
      return src;
    case Destination::hardLink:
      EXPECT_EQ(0, ::link(src.c_str(), dst.c_str())) << std::strerror(errno);
      break;
  }
  return dst;
}

TEST(HolesTest, EveryLayoutOntoEveryDestinationOnEveryFileSystem) {
  unsigned seed = testSeed();
  std::mt19937 random(seed);
  std::map<std::string, Mount> mounts;
  mounts.emplace("ext4", Mount::image("ext4", 128));
  mounts.emplace("xfs", Mount::image("xfs", 512));
  mounts.emplace("btrfs", Mount::image("btrfs", 256));
  mounts.emplace("tmpfs", Mount::tmpfs("size=256m"));
  mounts.emplace("fat", Mount::fat(64));
  auto dirOf = [&](const std::string& type, const std::string& name) {
    std::string path = mounts.at(type) / name;
    std::filesystem::create_directory(path);
    return path;
  };
  const std::vector<Place> places = {
      {"ext4", dirOf("ext4", "a"), dirOf("ext4", "b"), true},
      {"xfs", dirOf("xfs", "a"), dirOf("xfs", "b"), true},
      {"btrfs", dirOf("btrfs", "a"), dirOf("btrfs", "b"), true},
      {"tmpfs", dirOf("tmpfs", "a"), dirOf("tmpfs", "b"), true},
      {"fat", dirOf("fat", "a"), dirOf("fat", "b"), false},
      {"ext4 to tmpfs", dirOf("ext4", "c"), dirOf("tmpfs", "c"), true},
      {"xfs to ext4", dirOf("xfs", "c"), dirOf("ext4", "d"), true},
      {"ext4 to fat", dirOf("ext4", "e"), dirOf("fat", "e"), false},
  };
  for (const Layout& layout : layouts(seed)) {
    for (const Place& place : places) {
      bool onFat = place.name.find("fat") != std::string::npos;
      // FAT holds no file of 4 GiB; written out, this one would take minutes.
      if (onFat && layout.size > 64 * MiB) continue;
      std::string src = place.srcDir + "/src";
      writeLayout(src, layout, place.name != "fat");
      // Written back first: ext4 allocates the block of a large extent tree
      // only then, which would look like a change made by the copy.
      int written = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(0, ::fsync(written)) << std::strerror(errno);
      ::close(written);
      std::uint64_t srcAllocated = allocatedBytes(src);
      for (Destination kind : {Destination::missing, Destination::shorter, Destination::longerFull,
                               Destination::sameFile, Destination::hardLink}) {
        bool linked = kind == Destination::sameFile || kind == Destination::hardLink;
        // fusefat has no hard links.
        if (onFat && kind == Destination::hardLink) continue;
        SCOPED_TRACE(testing::Message() << layout.name << " (" << layout.data.size() << " extents, "
                                        << layout.size << " bytes) on " << place.name << " onto "
                                        << nameOf(kind) << ", seed " << seed);
        if (linked && place.srcDir.substr(0, place.srcDir.rfind('/')) !=
                          place.dstDir.substr(0, place.dstDir.rfind('/')))
          continue;
        std::string dst = prepare(kind, src, place, layout, random);
        Outcome run = runKestrom({src, dst});
        ASSERT_EQ(0, run.status) << run.err;
        ASSERT_EQ(progress(src, dst) + "done.\n", run.out);
        expectHolds(dst, layout);
        expectHolds(src, layout);
        // fusefat changes no mode.
        if (!onFat) {
          EXPECT_EQ(0755, modeOf(dst));
        }
        if (linked) {
          EXPECT_EQ(srcAllocated, allocatedBytes(dst)) << "a file copied onto itself changed";
        } else if (place.holes) {
          EXPECT_LE(allocatedBytes(dst), allocatedBytes(src) + 64 * KiB)
              << "the holes were filled: " << allocatedBytes(src) << " bytes in the source";
        }
      }
      std::filesystem::remove(src);
    }
  }
}

// The cases below count the tool's calls with strace, which under an
// emulator would trace the emulator.
#if !KESTROM_EMULATED

// A run under strace, tracing the given calls, and what it called. A path
// given with -P keeps the calls to those on that file: a sanitized binary's
// loader reads its libraries too.
struct Traced {
  Outcome run;
  std::string calls;
};

Traced traced(const std::string& src, const std::string& dst, const std::string& calls,
              std::vector<std::string> more = {}) {
  TempDir logs;
  std::string log = logs / "strace.log";
  RunOptions options{.wrapper = {"strace", "-f", "-qq", "-o", log, "-e", "trace=" + calls}};
  options.wrapper.insert(options.wrapper.end(), more.begin(), more.end());
  Outcome run = runKestrom({src, dst}, options);
  return {run, readFile(log)};
}

// Blocks that hold no data count in st_blocks all the same: XFS's
// speculative preallocation, left inside a file that grew past it, and
// fallocated ranges. A hole over them is believed, so that such a file
// costs what cp costs: no read of its holes, and no more room. Each source
// holds 1 MiB of data at 0 and another at the end, 4 GiB on.
struct PreallocatedCase {
  const char* name;
  const char* srcType;
  const char* fallocate;  // fallocate's arguments, if any
  bool synced;
  const char* dstType;
};

const PreallocatedCase preallocatedCases[] = {
    {"xfs just written onto xfs", "xfs", nullptr, false, "xfs"},
    {"xfs just written onto tmpfs", "xfs", nullptr, false, "tmpfs"},
    {"xfs synced onto ext4", "xfs", nullptr, true, "ext4"},
    {"ext4 fallocated onto ext4", "ext4", "-o 1M -l 64M", false, "ext4"},
    {"ext4 fallocated and synced onto tmpfs", "ext4", "-o 1M -l 64M", true, "tmpfs"},
};

// The room cp --sparse=auto takes for a copy of src at to, written back.
std::uint64_t allocatedByCp(const std::string& src, const std::string& to) {
  shell("cp --sparse=auto " + src + " " + to + " && sync " + to);
  return allocatedBytes(to);
}

Mount mountOf(const std::string& type) {
  return type == "tmpfs" ? Mount::tmpfs("size=64m") : Mount::image(type, 512);
}

TEST(PreallocatedTest, HolesOverBlocksWithoutDataCostWhatCpCosts) {
  // As xfs_io writes them, in one process, with its own pattern: XFS keeps
  // the room it set aside past the first megabyte once the second grows
  // the file.
  Layout layout{"1 MiB at 0 and at 4 GiB",
                4 * GiB + MiB,
                {{0, std::string(MiB, '\xcd')}, {4 * GiB, std::string(MiB, '\xcd')}}};
  for (const PreallocatedCase& c : preallocatedCases) {
    SCOPED_TRACE(c.name);
    Mount from = mountOf(c.srcType);
    Mount onto = mountOf(c.dstType);
    std::string src = from / "src";
    shell("xfs_io -f -c 'pwrite -q 0 1m' -c 'pwrite -q 4g 1m' " + src);
    if (c.fallocate != nullptr) shell(std::string("fallocate ") + c.fallocate + " " + src);
    if (c.synced) shell("sync " + src);
    ASSERT_GT(allocatedBytes(src), 2 * MiB + 64 * KiB) << "nothing preallocated";
    std::string dst = onto / "dst";
    Traced t = traced(src, dst, "read", {"-P", src});
    ASSERT_EQ(0, t.run.status) << t.run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
    // Its 2 MiB of data through the loop would be 16 reads; its holes, 32,768.
    EXPECT_LE(callsIn(t.calls, "read"), 16) << "the holes were read";
    expectHolds(dst, layout);
    shell("sync " + dst);
    EXPECT_LE(allocatedBytes(dst), allocatedByCp(src, onto / "by-cp") + 4 * KiB);
  }
}

// An ext4 file without extents keeps indirect blocks beside its data, and
// st_blocks counts them: 68 KiB for 64 MiB of data, which no FIEMAP
// explains. They are no data hidden in its hole.
TEST(PreallocatedTest, IndirectBlocksOfABlockMappedFileAreNoData) {
  TempDir images;
  std::string image = images / "image";
  Mount mapped = Mount::byCommand("truncate -s 256M " + image +
                                  " && mkfs.ext4 -q -F -O ^extent,^64bit,^flex_bg " + image +
                                  " && mount -o loop " + image);
  std::string src = mapped / "src";
  Layout layout{"64 MiB of a 1 GiB file", GiB, {{0, randomBytes(64 * MiB, 5)}}};
  writeLayout(src, layout, true);
  shell("sync " + src);
  ASSERT_GT(allocatedBytes(src), 64 * MiB) << "no indirect blocks";
  Mount shm = Mount::tmpfs("size=128m");
  std::string dst = shm / "dst";
  Traced t = traced(src, dst, "read", {"-P", src});
  ASSERT_EQ(0, t.run.status) << t.run.err;
  EXPECT_LE(callsIn(t.calls, "read"), 16) << "the hole was read";
  expectHolds(dst, layout);
  EXPECT_LE(allocatedBytes(dst), 64 * MiB + 4 * KiB);
}

// A source of 2,048 extents grows its destination once and asks once what
// the destination's file system is, not once an extent.
TEST(ManyExtentsTest, OneGrowthAndOneFileSystemQueryPerCopy) {
  Mount shm = Mount::tmpfs("size=160m");
  Layout layout{"many extents", std::uint64_t{2048} * 64 * KiB};
  for (std::uint64_t at = 0; at < layout.size; at += 64 * KiB)
    layout.data.push_back({at, randomBytes(4 * KiB, static_cast<unsigned>(at))});
  std::string src = shm / "src";
  writeLayout(src, layout, true);
  for (const char* type : {"xfs", "ext4", "tmpfs"}) {
    SCOPED_TRACE(type);
    Mount onto = mountOf(type);
    std::string dst = onto / "dst";
    Traced t = traced(src, dst, "ftruncate,fstatfs");
    ASSERT_EQ(0, t.run.status) << t.run.err;
    expectHolds(dst, layout);
    EXPECT_LE(callsIn(t.calls, "ftruncate"), 1) << t.calls.substr(0, 2000);
    EXPECT_LE(callsIn(t.calls, "fstatfs"), 1) << t.calls.substr(0, 2000);
  }
}

// A source cut short while its last extent is copied ends there: the copy
// is the source as it was left, not its old length with zeros at the end.
TEST(ShrinkingSourceTest, CutDuringItsLastExtentEndsThere) {
  TempDir dir;
  std::string src = dir / "src";
  Layout layout{"two extents",
                MiB + 64 * KiB,
                {{0, randomBytes(64 * KiB, 1)}, {MiB, randomBytes(64 * KiB, 2)}}};
  writeLayout(src, layout, true);
  shell("sync " + src);
  std::string dst = dir / "dst";
  // The second copy_file_range, the last extent's, waits 600 ms before it
  // starts; the source loses its last 4 KiB meanwhile.
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, ::truncate(src.c_str(), static_cast<off_t>(MiB + 60 * KiB)));
  });
  Traced t = traced(src, dst, "copy_file_range",
                    {"-e", "inject=copy_file_range:delay_enter=600000:when=2"});
  cut.join();
  ASSERT_EQ(0, t.run.status) << t.run.err;
  EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
  ASSERT_NE(std::string::npos, t.calls.find("(DELAYED)")) << t.calls;
  layout.size -= 4 * KiB;
  layout.data.back().bytes.resize(60 * KiB);
  expectHolds(dst, layout);
}

#endif

}  // namespace
}  // namespace kestrom::test
