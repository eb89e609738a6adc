// Files with holes, copied on every kind of file system and across them: the
// destination reads exactly as the source does, and where the file system
// keeps holes it takes no more room than the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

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

}  // namespace
}  // namespace kestrom::test
