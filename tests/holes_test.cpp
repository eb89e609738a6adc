// Files with holes, copied on every kind of file system and across them: the
// destination reads exactly as the source does, and where the file system
// keeps holes it takes no more room than the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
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

// The room cp --sparse=auto takes for a copy of src at to, written back.
std::uint64_t allocatedByCp(const std::string& src, const std::string& to) {
  shell("cp --sparse=auto " + src + " " + to + " && sync " + to);
  return allocatedBytes(to);
}

// A longer destination full of other bytes, on a file system that punches
// no hole but grows a file by one: FUSE without fallocate (as NFS 4.2 shows
// a server's files), over ext4 and over tmpfs, and NTFS through ntfs-3g.
// It is cut at the source's first hole and grown again, so its old bytes
// are gone and the copy takes cp's room, not that of the holes written out
// as zeros.
TEST(GrowthTest, ALongerDestinationThatCannotBePunchedTakesCpsRoom) {
  Mount shm = Mount::tmpfs("size=32m");
  std::string src = shm / "src";
  Layout layout{"data, a hole, data, a hole at the end",
                10 * MiB,
                {{0, randomBytes(MiB, 1)}, {4 * MiB, randomBytes(MiB, 2)}}};
  writeLayout(src, layout, true);
  Mount ext4 = Mount::image("ext4", 128, "-b 4096");
  Mount tmpfs = Mount::tmpfs("size=32m");
  Mount overExt4 = Mount::fuse(std::string(KESTROM_PASSTHROUGH_FS) + " " + ext4.path());
  Mount overTmpfs = Mount::fuse(std::string(KESTROM_PASSTHROUGH_FS) + " " + tmpfs.path());
  Mount ntfs = Mount::ntfs(64);
  for (const Mount* onto : {&overExt4, &overTmpfs, &ntfs}) {
    std::string dst = *onto / "dst";
    SCOPED_TRACE(dst);
    writeFile(dst, randomBytes(16 * MiB, 3), 0600);
    Outcome run = runKestrom({src, dst});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
    EXPECT_EQ(0755, modeOf(dst));
    expectHolds(dst, layout);
    shell("sync " + dst);
    EXPECT_LE(allocatedBytes(dst), allocatedByCp(src, *onto / "by-cp") + 4 * KiB);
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

RunOptions tracing(const std::string& log, const std::string& calls,
                   const std::vector<std::string>& more) {
  RunOptions options{.wrapper = {"strace", "-f", "-qq", "-o", log, "-e", "trace=" + calls}};
  options.wrapper.insert(options.wrapper.end(), more.begin(), more.end());
  return options;
}

Traced traced(const std::string& src, const std::string& dst, const std::string& calls,
              const std::vector<std::string>& more = {}) {
  TempDir logs;
  std::string log = logs / "strace.log";
  Outcome run = runKestrom({src, dst}, tracing(log, calls, more));
  return {run, readFile(log)};
}

// The calls that read a file, and strace's arguments that keep only those
// on src, with none of the bytes they moved in the log.
const char* const readCalls = "read,pread64,readv,preadv,copy_file_range,sendfile";
std::vector<std::string> readsOf(const std::string& src) { return {"-s", "0", "-P", src}; }

// The bytes that the traced calls say they moved: what each returned.
std::uint64_t bytesMoved(const std::string& calls) {
  std::uint64_t bytes = 0;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.rfind(" = ");
    if (at == std::string::npos) continue;
    long long n = std::strtoll(line.c_str() + at + 3, nullptr, 10);
    if (n > 0) bytes += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

// The bytes cp --sparse=auto reads from src to copy it to dst.
std::uint64_t readByCp(const std::string& src, const std::string& dst) {
  TempDir logs;
  std::string log = logs / "strace.log";
  Outcome run =
      runProgram({"cp", "--sparse=auto", src, dst}, tracing(log, readCalls, readsOf(src)));
  EXPECT_EQ(0, run.status) << run.err;
  return bytesMoved(readFile(log));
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

// Fallocated ranges are holes in the copy, and the page cache's part of
// them is read from the cache, never written back: its zeros stay holes and
// its data is copied. Blocks that hold no data, inside the file or past its
// end, hide no hole: each layout, as xfs_io writes it, costs no more room
// than cp's and no read of its holes beyond the cached ones, which cp reads
// too. (A file whose only extra blocks lie past its end takes no more room
// than its data, where cp takes its whole length.)
struct FallocatedCase {
  const char* name;
  const char* write;  // the shell command that writes $f
  const char* srcTypes;
  std::uint64_t data;    // the bytes of data in it
  bool roomOfItsData;    // held to its data's room rather than cp's
  std::uint64_t cached;  // the bytes of fallocated space the page cache holds
};

const FallocatedCase fallocatedCases[] = {
    {"8 MiB fallocated between two blocks, read once",
     "xfs_io -f -c 'pwrite -q 0 4k' -c 'falloc 4k 8m' -c 'pwrite -q 12m 4k' -c 'truncate 16m' $f"
     " && cat $f >/dev/null",
     "ext4 xfs", 8 * KiB, false, 8 * MiB},
    {"data written into fallocated space, not yet written back",
     "xfs_io -f -c 'falloc 0 8m' -c 'pwrite -q 1m 64k' -c 'truncate 16m' $f", "ext4 xfs btrfs",
     64 * KiB, false, 0},
    {"fallocated before the data, then a tail hole",
     "xfs_io -f -c 'falloc 0 8m' -c 'pwrite -q 7m 4k' -c 'truncate 4g' $f", "ext4 xfs btrfs",
     4 * KiB, false, 0},
    {"16 appends, then a tail hole and a block far on",
     "for i in $(seq 0 15); do xfs_io -f -c \"pwrite -q $((i * 65536)) 64k\" $f; done"
     " && xfs_io -c 'truncate 8g' -c 'pwrite -q 60m 4k' $f",
     "xfs", MiB + 4 * KiB, false, 0},
    {"a preallocation that no later write explains",
     "xfs_io -f -c 'pwrite -q 0 1m' -c fsync -c 'truncate 8m' -c 'pwrite -q 4m 64k' -c fsync $f",
     "xfs", MiB + 64 * KiB, false, 0},
    {"1 MiB of data and 1 MiB fallocated past its end, no hole",
     "xfs_io -f -c 'pwrite -q 0 1m' -c 'falloc -k 1m 1m' $f", "ext4 xfs", MiB, false, 0},
    {"40 blocks a megabyte apart: more extents than the inode holds",
     "for i in $(seq 0 39); do xfs_io -f -c \"pwrite -q ${i}m 4k\" $f; done && sync $f", "ext4 xfs",
     160 * KiB, false, 0},
    {"64 MiB fallocated past the end of a sparse file",
     "xfs_io -f -c 'truncate 40m' -c 'pwrite -q 0 200k' -c 'pwrite -q 20m 200k'"
     " -c 'falloc -k 40m 64m' $f && sync $f",
     "ext4 xfs", 400 * KiB, true, 0},
    {"2,000 times 4 KiB of data, 8 KiB fallocated and a hole, cold",
     R"sh(/usr/bin/python3 -c "import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
for i in range(2000):
    os.pwrite(fd, os.urandom(4096), i * 16384)
    os.posix_fallocate(fd, i * 16384 + 4096, 8192)
os.ftruncate(fd, 2000 * 16384)
os.fsync(fd)" $f && echo 3 >/proc/sys/vm/drop_caches)sh",
     "ext4 xfs", 8000 * KiB, false, 0},
};

// The stretches that SEEK_DATA shows in the file at path.
std::vector<std::pair<off_t, off_t>> dataOf(int fd) {
  std::vector<std::pair<off_t, off_t>> stretches;
  for (off_t at = 0;;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    at = ::lseek(fd, data, SEEK_HOLE);
    stretches.emplace_back(data, at);
  }
  return stretches;
}

// Whether two files read alike, comparing only what either holds data for:
// a hole reads as zeros by definition, and a 4 GiB file read whole would
// take most of a minute.
void expectSameBytes(const std::string& a, const std::string& b) {
  int fdA = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fdB = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(fdA >= 0 && fdB >= 0) << std::strerror(errno);
  struct stat stA {};
  struct stat stB {};
  ASSERT_EQ(0, ::fstat(fdA, &stA));
  ASSERT_EQ(0, ::fstat(fdB, &stB));
  EXPECT_EQ(stA.st_size, stB.st_size);
  for (int fd : {fdA, fdB}) {
    for (auto [from, to] : dataOf(fd)) {
      for (off_t at = from; at < to; at += static_cast<off_t>(4 * MiB)) {
        auto length = std::min<std::uint64_t>(4 * MiB, static_cast<std::uint64_t>(to - at));
        ASSERT_TRUE(readAt(fdA, static_cast<std::uint64_t>(at), length) ==
                    readAt(fdB, static_cast<std::uint64_t>(at), length))
            << "the files differ in the 4 MiB from " << at;
      }
    }
  }
  ::close(fdA);
  ::close(fdB);
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(PreallocatedTest, FallocatedRangesAreHolesInTheCopy) {
  for (const FallocatedCase& c : fallocatedCases) {
    for (const std::string& type : wordsOf(c.srcTypes)) {
      for (const char* dstType : {"tmpfs", "ext4", "xfs"}) {
        SCOPED_TRACE(testing::Message() << c.name << ": " << type << " onto " << dstType);
        Mount from = mountOf(type);
        Mount onto = mountOf(dstType);
        std::string src = from / "src";
        shell("f=" + src + "; " + c.write);
        std::string dst = onto / "dst";
        Traced t = traced(src, dst, "read", {"-P", src});
        ASSERT_EQ(0, t.run.status) << t.run.err;
        EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
        EXPECT_LE(callsIn(t.calls, "read"), static_cast<int>((c.data + c.cached) / (128 * KiB)) + 2)
            << "the holes were read";
        expectSameBytes(src, dst);
        shell("sync " + dst);
        std::uint64_t room = c.roomOfItsData ? c.data : allocatedByCp(src, onto / "by-cp");
        EXPECT_LE(allocatedBytes(dst), room + 4 * KiB);
      }
    }
  }
}

// An unwritten extent that runs on past the source's end, its pages within
// the file cached as zeros, is a hole only up to that end: nothing is
// written past it, so a destination with no room for its length beyond the
// end takes the copy all the same.
TEST(PreallocatedTest, AnUnwrittenExtentPastTheEndIsAHoleOnlyToTheEnd) {
  for (const char* type : {"ext4", "xfs"}) {
    SCOPED_TRACE(type);
    Mount from = mountOf(type);
    Mount onto = Mount::tmpfs("size=4m");
    std::string src = from / "src";
    std::string write = "xfs_io -f -c 'pwrite -q 0 4k' -c 'truncate 6m' -c 'falloc -k 4m 32m' ";
    write += src;
    write += " && sync " + src;
    write += " && cat " + src + " >/dev/null";
    shell(write);
    std::string dst = onto / "dst";
    Outcome run = runKestrom({src, dst});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
    expectSameBytes(src, dst);
  }
}

// An ext4 file without extents keeps indirect blocks beside its data, and
// st_blocks counts them: 68 KiB for 64 MiB of data, which no FIEMAP
// explains. They are no data hidden in its hole.
TEST(PreallocatedTest, IndirectBlocksOfABlockMappedFileAreNoData) {
  Mount mapped = Mount::image("ext4", 256, "-O ^extent,^64bit,^flex_bg");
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

// A source that FUSE passes through from ext4, as an NFS 4.2 client shows a
// server's files: SEEK_DATA, and the server's count of blocks, which holds
// beside the data a block of extent tree (past four extents) and one of
// attributes (past what the inode holds), with no FIEMAP to say so. Those
// blocks hide no data in the holes: the copy reads what cp reads and takes
// cp's room. Over tmpfs the count is the data alone.
struct ServedCase {
  const char* name;
  std::uint64_t size;
  bool attribute;  // an attribute of 300 bytes
};

const ServedCase servedCases[] = {
    {"10 extents in 1 MiB", MiB, false},
    {"10 extents in 1 MiB, and an attribute", MiB, true},
    {"10 extents in 2 GiB", 2 * GiB, false},
    {"10 extents in 2 GiB, and an attribute", 2 * GiB, true},
};

TEST(PassthroughTest, TheServersMetadataBlocksCostNoRead) {
  Mount ext4 = Mount::image("ext4", 128, "-b 4096 -I 256");
  Mount tmpfs = Mount::tmpfs("size=64m");
  Mount onto = Mount::tmpfs("size=64m");
  for (const Mount* backing : {&ext4, &tmpfs}) {
    bool onExt4 = backing == &ext4;
    Mount served = Mount::fuse(std::string(KESTROM_PASSTHROUGH_FS) + " " + backing->path());
    int number = 0;
    for (const ServedCase& c : servedCases) {
      SCOPED_TRACE(testing::Message() << c.name << " from " << (onExt4 ? "ext4" : "tmpfs"));
      Layout layout{c.name, c.size};
      for (std::uint64_t i = 0; i < 10; ++i)
        layout.data.push_back({c.size / 10 / (4 * KiB) * (4 * KiB) * i,
                               randomBytes(16 * KiB, static_cast<unsigned>(i))});
      std::string name = "src" + std::to_string(number++);
      std::string backed = *backing / name;
      writeLayout(backed, layout, true);
      if (c.attribute) {
        // Where a browser keeps a download's address. tmpfs keeps user
        // attributes only from Linux 6.6 on (the guests run 6.1), trusted
        // ones always.
        const char* key = onExt4 ? "user.xdg.origin.url" : "trusted.xdg.origin.url";
        std::string url = "https://example.org/" + std::string(280, 'a');
        ASSERT_EQ(0, ::setxattr(backed.c_str(), key, url.data(), url.size(), 0))
            << std::strerror(errno);
      }
      shell("sync " + backed);
      std::uint64_t metadata = onExt4 ? (c.attribute ? 8 : 4) * KiB : 0;
      ASSERT_EQ(160 * KiB + metadata, allocatedBytes(backed)) << "not the count this case is for";
      std::string src = served / name;
      std::string dst = onto / "dst";
      Traced t = traced(src, dst, readCalls, readsOf(src));
      ASSERT_EQ(0, t.run.status) << t.run.err;
      EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
      EXPECT_EQ(0755, modeOf(dst));
      expectSameBytes(src, dst);
      std::string byCp = onto / "by-cp";
      std::uint64_t readByKestrom = bytesMoved(t.calls);
      std::uint64_t cpRead = readByCp(src, byCp);
      // The figures, for the benchmark's notes.
      std::cout << c.name << " from " << (onExt4 ? "ext4" : "tmpfs") << ": read " << readByKestrom
                << " bytes (cp " << cpRead << "), room " << allocatedBytes(dst) << " (cp "
                << allocatedBytes(byCp) << ")\n";
      EXPECT_LE(readByKestrom, cpRead + 4 * KiB) << "the holes were read";
      EXPECT_LE(allocatedBytes(dst), allocatedBytes(byCp) + 4 * KiB);
      std::filesystem::remove(dst);
      std::filesystem::remove(byCp);
    }
  }
}

// What cp --sparse=auto reads of src, and the room its copy at to takes,
// written back.
struct CpCost {
  std::uint64_t read;
  std::uint64_t room;
};

CpCost costOfCp(const std::string& src, const std::string& to) {
  std::uint64_t read = readByCp(src, to);
  shell("sync " + to);
  return {read, allocatedBytes(to)};
}

// The write-backs a run asked of its source, in an strace log of its ioctl
// and sync_file_range calls.
int writeBacksIn(const std::string& log) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    count +=
        callsIn(line, "sync_file_range") > 0 || line.find("FIEMAP_FLAG_SYNC") != std::string::npos
            ? 1
            : 0;
  return count;
}

// Whether this kernel mounts the file system type, its module loaded if it
// has one.
bool kernelMounts(const std::string& type) {
  auto listed = [&] {
    return readFile("/proc/filesystems").find("\t" + type + "\n") != std::string::npos;
  };
  return listed() ||
         (std::system(("modprobe -q " + type + " 2>/dev/null").c_str()) == 0 && listed());
}

// A source whose count of blocks holds more than its data, or less: blocks
// of attributes beside the extent trees of ext4 and XFS, ext4's clusters of
// 64 KiB, XFS's room for copy-on-write in a clone rewritten in part, and
// erofs's compressed blocks. Each costs what cp --sparse=auto costs: no more
// bytes read from it (a hole read would be a gibibyte on the larger ones),
// no more room than cp's copy and a block, and exactly its bytes. The count
// asks at most for a write-back, never for a read of the holes; and where
// what FIEMAP maps explains it (attribute blocks and clusters), not even
// for that.
enum class Count { swollen, compressed };

struct CountedCase {
  std::string name;
  std::string srcType;  // mountOf's, or "bigalloc" (ext4 with 64 KiB clusters), or "erofs"
  std::string write;    // the shell command that writes $f
  bool synced;
  Count count;
  std::uint64_t data;  // its bytes of data
  bool writesBack;     // whether it may be written back
  std::string dstType;
};

// 4 KiB of data at blocks places spread over 1 GiB, from 1 MiB on, after a
// hole. The length is set first, so that no write grows the file: XFS would
// keep the room it sets aside past the end of each.
std::string scattered(int blocks) {
  std::string command = "xfs_io -f -c 'truncate 1g'";
  for (int i = 0; i < blocks; ++i)
    command += " -c 'pwrite -q -S " + std::to_string(i % 255 + 1) + " " +
               std::to_string(i * (1024 / blocks) + 1) + "m 4k'";
  return command + " $f";
}

// An extended attribute of the given bytes on $f.
std::string attribute(std::size_t bytes) {
  return " && python3 -c \"import os, sys; os.setxattr(sys.argv[1], 'user.kestrom', b'a' * " +
         std::to_string(bytes) + ")\" $f";
}

std::vector<CountedCase> countedCases() {
  using enum Count;
  // A clone of 1 GiB with 1 MiB of data at 0, 512 MiB and its end, 4 KiB
  // and 8 KiB of which are then written anew.
  const std::string clone =
      "xfs_io -f -c 'truncate 1g' -c 'pwrite -q 0 1m' -c 'pwrite -q 512m 1m'"
      " -c 'pwrite -q 1023m 1m' -c fsync $f.orig && xfs_io -f -c \"reflink -q $f.orig\""
      " -c 'pwrite -q -S 0x77 4k 4k' -c 'pwrite -q -S 0x78 512m 8k' $f";
  // 64 MiB of zeros between 1 MiB of data on each side.
  const std::string zeros =
      "head -c 1M /dev/urandom >$f && head -c 64M /dev/zero >>$f && head -c 1M /dev/urandom >>$f";
  return {
      // A block of extent tree and one of attributes.
      {"ext4, 5 extents, a 300-byte attribute", "ext4", scattered(5) + attribute(300), true,
       swollen, 20 * KiB, false, "tmpfs"},
      {"ext4, 64 extents, a 300-byte attribute", "ext4", scattered(64) + attribute(300), true,
       swollen, 256 * KiB, false, "xfs"},
      // A block of attributes.
      {"xfs, 5 extents, a 3000-byte attribute", "xfs", scattered(5) + attribute(3000), true,
       swollen, 20 * KiB, false, "ext4"},
      // A block of extent tree and 17 of attributes.
      {"xfs, 64 extents, a 60 KiB attribute", "xfs", scattered(64) + attribute(60 * KiB), true,
       swollen, 256 * KiB, false, "tmpfs"},
      // A cluster of 64 KiB for each of 10 blocks.
      {"ext4 bigalloc, written back", "bigalloc", scattered(10), true, swollen, 40 * KiB, false,
       "tmpfs"},
      {"ext4 bigalloc, just written", "bigalloc", scattered(10), false, swollen, 40 * KiB, false,
       "ext4"},
      {"xfs clone rewritten in part, just written", "xfs", clone, false, swollen, 3 * MiB, true,
       "tmpfs"},
      {"xfs clone rewritten in part, written back", "xfs", clone, true, swollen, 3 * MiB, true,
       "ext4"},
      {"erofs onto tmpfs", "erofs", zeros, false, compressed, 2 * MiB, false, "tmpfs"},
      {"erofs onto ext4", "erofs", zeros, false, compressed, 2 * MiB, false, "ext4"},
  };
}

void PrintTo(const CountedCase& c, std::ostream* out) { *out << c.name; }

class CountedTest : public ::testing::TestWithParam<CountedCase> {};

// The case's file system with its source at /src. erofs is made from a
// directory of staging, which outlives the mount.
Mount sourceOf(const CountedCase& c, const TempDir& staging) {
  if (c.srcType == "erofs") {
    std::string tree = staging / "tree";
    std::filesystem::create_directory(tree);
    shell("f=" + tree + "/src; " + c.write);
    return Mount::byCommand("mkfs.erofs --quiet -zlz4hc " + staging / "image" + " " + tree +
                            " >/dev/null && mount -t erofs -o loop,ro " + staging / "image");
  }
  Mount from = c.srcType == "bigalloc" ? Mount::image("ext4", 512, "-O bigalloc -C 65536")
                                       : mountOf(c.srcType);
  shell("f=" + from / "src; " + c.write + (c.synced ? " && sync $f" : ""));
  return from;
}

TEST_P(CountedTest, CostsWhatCpCosts) {
  const CountedCase& c = GetParam();
  if (c.srcType == "erofs" && !kernelMounts("erofs")) GTEST_SKIP() << "this kernel has no erofs";
  TempDir staging;
  Mount from = sourceOf(c, staging);
  std::string src = from / "src";
  std::uint64_t allocated = allocatedBytes(src);
  if (c.count == Count::swollen) {
    ASSERT_GT(allocated, c.data) << "no more blocks than its data";
  } else {
    ASSERT_LT(allocated, std::filesystem::file_size(src) / 4) << "not compressed";
  }
  Mount onto = mountOf(c.dstType);
  std::string dst = onto / "dst";
  Traced t = traced(src, dst, std::string(readCalls) + ",ioctl,sync_file_range", {"-P", src});
  ASSERT_EQ(0, t.run.status) << t.run.err;
  EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
  expectSameBytes(src, dst);
  CpCost cp = costOfCp(src, onto / "by-cp");
  // cp's bytes and one buffer more at most.
  // The ioctl and sync_file_range calls traced beside the reads move no
  // bytes.
  std::uint64_t read = bytesMoved(t.calls);
  EXPECT_LE(read, cp.read + 128 * KiB) << "cp read " << cp.read;
  if (!c.writesBack) {
    EXPECT_EQ(0, writeBacksIn(t.calls)) << t.calls;
  }
  shell("sync " + dst);
  EXPECT_LE(allocatedBytes(dst), cp.room + 4 * KiB) << "cp's copy took " << cp.room;
  std::cout << allocated << " bytes allocated; read " << read << " bytes (cp " << cp.read
            << "); room " << allocatedBytes(dst) << " bytes (cp " << cp.room << ")\n";
}

INSTANTIATE_TEST_SUITE_P(Sources, CountedTest, ::testing::ValuesIn(countedCases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// The extents FIEMAP maps in the file at path, up to 64 of them.
std::uint32_t extentsOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::array<fiemap_extent, 65> storage{};
  auto* map = new (storage.data()) fiemap{};
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 64;
  EXPECT_EQ(0, ::ioctl(fd, FS_IOC_FIEMAP, map)) << path << ": " << std::strerror(errno);
  ::close(fd);
  return map->fm_mapped_extents;
}

// FIEMAP marks the last extent it maps, and the map believes it: a source
// of exactly 32 extents, one call's worth, takes one call for the census of
// its blocks and one for the walk, and neither asks past its last extent,
// though the hole after it leads the walk there. (Its count of blocks is
// explained by its extents and a block of extent tree, so the attributes
// are not asked for.)
TEST(ExtentMapTest, ThirtyTwoExtentsTakeOneCallAPass) {
  for (const char* type : {"ext4", "xfs"}) {
    SCOPED_TRACE(type);
    Mount from = mountOf(type);
    Mount onto = Mount::tmpfs("size=16m");
    std::string src = from / "src";
    shell("f=" + src + "; " + scattered(32) + " && sync $f");
    ASSERT_EQ(32U, extentsOf(src));
    std::string dst = onto / "dst";
    Traced t = traced(src, dst, "ioctl", {"-P", src});
    ASSERT_EQ(0, t.run.status) << t.run.err;
    expectSameBytes(src, dst);
    int calls = 0;
    for (std::size_t at = 0; (at = t.calls.find("FS_IOC_FIEMAP", at)) != std::string::npos; ++at)
      ++calls;
    EXPECT_EQ(2, calls) << t.calls;
  }
}

// Without FIEMAP (tmpfs) the data copied is counted by whole blocks, as the
// count of blocks counts it: a last extent that ends in the middle of its
// block explains that block, and the source is not read again from its
// first byte to find what the count holds beyond the data copied.
TEST(WithoutFiemapTest, DataEndingInsideABlockExplainsTheBlock) {
  Mount from = Mount::tmpfs("size=16m");
  Mount onto = Mount::tmpfs("size=16m");
  std::string src = from / "src";
  Layout layout{"5000 bytes at 0 and 100 at 1 MiB",
                MiB + 100,
                {{0, randomBytes(5000, 1)}, {MiB, randomBytes(100, 2)}}};
  writeLayout(src, layout, true);
  std::string dst = onto / "dst";
  Traced t = traced(src, dst, "read", {"-P", src});
  ASSERT_EQ(0, t.run.status) << t.run.err;
  EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
  expectHolds(dst, layout);
  // Its data is moved by sendfile; a second pass would read it whole.
  EXPECT_LE(callsIn(t.calls, "read"), 2) << t.calls;
}

// The calls a copy needs, and no more. copy_file_range moves a dense file
// within one file system in one call, and is not asked again once it has
// moved the length the status gave. The mount table is read only for a
// destination whose device is anonymous (major 0), as that of every file
// system without a disk beneath it is, 9p's among them, which alone it is
// read for: never onto a disk's file system, at most once onto tmpfs,
// however many extents the source has.
struct CallsCase {
  const char* name;
  const char* srcType;
  const char* dstType;  // nullptr: the source's own file system
  bool sparse;          // 8 extents of 4 KiB over 1 MiB, else 1 MiB of data
  const char* trace;
  const char* counted;  // what the lines counted hold
  int least;
  int most;
};

const CallsCase callsCases[] = {
    {"dense within ext4", "ext4", nullptr, false, "copy_file_range", "copy_file_range(", 1, 1},
    {"dense within xfs", "xfs", nullptr, false, "copy_file_range", "copy_file_range(", 1, 1},
    {"dense within tmpfs", "tmpfs", nullptr, false, "copy_file_range", "copy_file_range(", 1, 1},
    {"dense onto ext4", "tmpfs", "ext4", false, "openat", "/proc/self/mountinfo", 0, 0},
    {"sparse onto ext4", "tmpfs", "ext4", true, "openat", "/proc/self/mountinfo", 0, 0},
    {"sparse onto xfs", "tmpfs", "xfs", true, "openat", "/proc/self/mountinfo", 0, 0},
    {"sparse onto tmpfs", "tmpfs", "tmpfs", true, "openat", "/proc/self/mountinfo", 0, 1},
};

TEST(CallsTest, OnlyTheCallsACopyNeeds) {
  for (const CallsCase& c : callsCases) {
    SCOPED_TRACE(c.name);
    Mount from = mountOf(c.srcType);
    std::optional<Mount> other;
    if (c.dstType != nullptr) other.emplace(mountOf(c.dstType));
    std::string src = from / "src";
    Layout layout{"1 MiB of data", MiB, {{0, randomBytes(MiB, 3)}}};
    if (c.sparse) {
      layout = {"8 extents", MiB, {}};
      for (std::uint64_t at = 0; at < MiB; at += 128 * KiB)
        layout.data.push_back({at, randomBytes(4 * KiB, static_cast<unsigned>(at))});
    }
    writeLayout(src, layout, true);
    std::string dst = (other ? *other : from) / "dst";
    Traced t = traced(src, dst, c.trace);
    ASSERT_EQ(0, t.run.status) << t.run.err;
    expectHolds(dst, layout);
    int lines = 0;
    std::istringstream log(t.calls);
    for (std::string line; std::getline(log, line);)
      lines += line.find(c.counted) != std::string::npos ? 1 : 0;
    EXPECT_LE(c.least, lines) << t.calls;
    EXPECT_GE(c.most, lines) << t.calls;
    // The trace saw the run's calls: the source's open among them.
    if (std::string(c.trace) == "openat") {
      EXPECT_NE(std::string::npos, t.calls.find(src)) << t.calls;
    }
  }
}

// A source of 2,048 extents grows its destination once and asks once what
// each file's file system is, not once an extent.
TEST(ManyExtentsTest, OneGrowthAndOneFileSystemQueryPerFile) {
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
    EXPECT_LE(callsIn(t.calls, "fstatfs"), 2) << t.calls.substr(0, 2000);
  }
}

// Where the destination cannot grow to the source's length, the run fails
// at once with the growth's own error, having written no zeros toward it:
// ext2 with 1 KiB blocks holds no file past 16 GiB, and ulimit -f holds
// this one to 5 MiB.
TEST(GrowthTest, ADestinationThatCannotGrowFailsAtOnce) {
  Mount shm = Mount::tmpfs("size=16m");
  Mount small = Mount::image("ext2", 64, "-b 1024");
  struct Case {
    const char* name;
    std::uint64_t length;
    std::string dst;
    std::vector<std::string> wrapper;
  };
  for (const Case& c : {Case{"20 GiB onto ext2 with 1 KiB blocks", 20 * GiB, small / "dst", {}},
                        Case{"100 MiB under ulimit -f 5 MiB",
                             100 * MiB,
                             shm / "dst",
                             {"prlimit", "--fsize=5242880"}}}) {
    SCOPED_TRACE(c.name);
    std::string src = shm / "src";
    writeLayout(src,
                {"a block at the end", c.length, {{c.length - 4 * KiB, randomBytes(4 * KiB, 3)}}},
                true);
    Outcome run = runKestrom({src, c.dst}, {.wrapper = c.wrapper});
    expectFailure(run, src, c.dst, "panic: write " + c.dst + ": file too large");
    EXPECT_EQ(0U, allocatedBytes(c.dst)) << "zeros were written";
    EXPECT_EQ(0600, modeOf(c.dst));
    std::filesystem::remove(c.dst);
    std::filesystem::remove(src);
  }
}

// A failed copy of a sparse source leaves an existing destination no
// shorter than it was: only what the run grew is cut back.
TEST(GrowthTest, AFailedCopyKeepsTheOldLength) {
  Mount shm = Mount::tmpfs("size=7m");
  Mount from = Mount::tmpfs("size=32m");
  std::string src = from / "src";
  writeLayout(src,
              {"data, a hole, more data than there is room for",
               16 * MiB,
               {{0, randomBytes(MiB, 1)}, {8 * MiB, randomBytes(8 * MiB, 2)}}},
              true);
  std::string dst = shm / "dst";
  writeFile(dst, randomBytes(6 * MiB, 3), 0644);
  Outcome run = runKestrom({src, dst});
  expectFailure(run, src, dst, "panic: write " + dst + ": no space left on device");
  struct stat st {};
  ASSERT_EQ(0, ::stat(dst.c_str(), &st));
  EXPECT_GE(st.st_size, static_cast<off_t>(6 * MiB));
  EXPECT_LT(st.st_size, static_cast<off_t>(16 * MiB));
}

// A dense source copied onto an existing XFS file just written shorter
// takes the source's length in room, once written back: the destination
// grows to that length before the first byte moves, so no write extends
// it, and XFS keeps none of the room it sets aside past the end of a file
// that grows. (cp, which truncates it and writes it anew, leaves 128 MiB
// allocated for these 64 here.)
TEST(GrowthTest, ADenseCopyOntoAShorterXfsFileTakesItsLength) {
  Mount shm = Mount::tmpfs("size=80m");
  Mount xfs = Mount::image("xfs", 512);
  std::string src = shm / "src";
  std::string bytes = randomBytes(64 * MiB, 7);
  writeFile(src, bytes);
  std::string dst = xfs / "dst";
  writeFile(dst, randomBytes(MiB, 8));
  Outcome run = runKestrom({src, dst});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(progress(src, dst) + "done.\n", run.out);
  EXPECT_TRUE(readFile(dst) == bytes) << "not the source's bytes";
  shell("sync " + dst);
  EXPECT_LE(allocatedBytes(dst), 64 * MiB + 4 * KiB);
}

// A copy whose read fails cuts back only what it grew: an existing
// destination of 6 MiB keeps its old length at least, and no more than
// that or what was written before the failure. The sources are 16 MiB,
// sparse (8 MiB of data, then a hole) or dense; copy_file_range and
// sendfile are made to decline, so that the loop reads, and its first read
// fails, or its 60th, past the old length.
TEST(GrowthTest, AFailedReadCutsBackNoShorterThanTheOldLength) {
  Mount from = Mount::tmpfs("size=20m");
  Mount onto = Mount::tmpfs("size=20m");
  std::string src = from / "src";
  std::string dst = onto / "dst";
  struct Case {
    const char* name;
    bool sparse;
    int failingRead;
    std::uint64_t left;  // the destination's length afterwards
  };
  for (const Case& c : {Case{"sparse, the first read", true, 1, 6 * MiB},
                        Case{"sparse, the 60th read", true, 60, 59 * (128 * KiB)},
                        Case{"dense, the first read", false, 1, 6 * MiB},
                        Case{"dense, the 60th read", false, 60, 59 * (128 * KiB)}}) {
    SCOPED_TRACE(c.name);
    writeLayout(src, {"", 16 * MiB, {{0, randomBytes(c.sparse ? 8 * MiB : 16 * MiB, 1)}}}, true);
    writeFile(dst, randomBytes(6 * MiB, 2));
    Traced t = traced(src, dst, "read,copy_file_range,sendfile",
                      {"-P", src, "-e", "inject=copy_file_range:error=EXDEV", "-e",
                       "inject=sendfile:error=EINVAL", "-e",
                       "inject=read:error=EIO:when=" + std::to_string(c.failingRead)});
    expectFailure(t.run, src, dst, "panic: read " + src + ": input/output error");
    EXPECT_EQ(c.left, std::filesystem::file_size(dst));
  }
}

// Within a file system that shares blocks, a sparse source is one clone,
// holes and all; and the clone takes exactly the length the source had, so
// that a source that shrinks meanwhile never leaves a longer destination's
// old bytes behind "done.".
TEST(CloneTest, ASparseSourceIsOneCloneOfItsLength) {
  for (const char* type : {"xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    Mount fs = Mount::image(type, 512);
    std::string src = fs / "src";
    Layout layout{
        "two extents", 8 * MiB, {{0, randomBytes(MiB, 1)}, {6 * MiB, randomBytes(MiB, 2)}}};
    writeLayout(src, layout, true);
    std::string dst = fs / "dst";
    Traced t = traced(src, dst, "ioctl,copy_file_range,sendfile,read,write", {"-P", dst});
    ASSERT_EQ(0, t.run.status) << t.run.err;
    expectHolds(dst, layout);
    EXPECT_NE(std::string::npos, t.calls.find("FICLONERANGE")) << t.calls;
    EXPECT_EQ(0, callsIn(t.calls, "copy_file_range") + callsIn(t.calls, "sendfile") +
                     callsIn(t.calls, "write"))
        << t.calls;

    // 3 MiB that keep losing their last MiB and getting it back as a hole.
    std::string ref = randomBytes(3 * MiB, 4);
    writeFile(src, ref);
    std::atomic<bool> done{false};
    std::thread toggle([&] {
      while (!done) {
        if (::truncate(src.c_str(), static_cast<off_t>(2 * MiB)) != 0) break;
        if (::truncate(src.c_str(), static_cast<off_t>(3 * MiB)) != 0) break;
      }
    });
    int copies = 0;
    int stale = 0;
    // A run costs up to 2.2 s under the sanitizers on two busy cores, 1 s
    // on the static binary: fewer runs there keep within the limit.
    for (int i = 0; i < (KESTROM_SANITIZED ? 40 : 150); ++i) {
      writeFile(dst, std::string(8 * MiB, 'Z'));
      Outcome run = runKestrom({src, dst});
      if (run.status != 0) continue;
      ++copies;
      std::string got = readFile(dst);
      bool exact = (got.size() == 2 * MiB || got.size() == 3 * MiB) &&
                   got.compare(0, 2 * MiB, ref, 0, 2 * MiB) == 0 &&
                   got.find_first_not_of('\0', 2 * MiB) == std::string::npos;
      stale += exact ? 0 : 1;
    }
    done = true;
    toggle.join();
    EXPECT_GT(copies, 0);
    EXPECT_EQ(0, stale) << "of " << copies << " copies";
  }
}

// SEEK_DATA made to lie, saying only a hole is left at its first call: a
// written extent that FIEMAP shows there, or the blocks that st_blocks
// counts where FIEMAP is not to be had, prove it wrong, and the data past
// 64 MiB of fallocated space is copied all the same.
TEST(LyingSeekTest, DataInAClaimedHoleIsCopied) {
  for (const char* type : {"xfs", "ext4", "tmpfs"}) {
    SCOPED_TRACE(type);
    Mount from = mountOf(type);
    Mount onto = Mount::tmpfs("size=64m");
    std::string src = from / "src";
    bool fallocates = std::string(type) != "tmpfs";
    shell(std::string("xfs_io -f ") + (fallocates ? "-c 'falloc 0 64m' " : "") +
          "-c 'pwrite -q -S 0x5a 80m 512k' -c 'truncate 96m' " + src);
    std::string dst = onto / "dst";
    Traced t = traced(src, dst, "lseek", {"-e", "inject=lseek:error=ENXIO:when=1"});
    ASSERT_EQ(0, t.run.status) << t.run.err;
    ASSERT_NE(std::string::npos, t.calls.find("ENXIO (No such device or address) (INJECTED)"))
        << t.calls;
    expectSameBytes(src, dst);
  }
}

// Without FIEMAP (tmpfs), a SEEK_DATA that skips the first block of data is
// found out by the count of blocks: at the end of a walk that copied less
// than it counts, or where the walk can go no further, which then reads
// the file from its start.
TEST(LyingSeekTest, DataSkippedAtTheStartIsCopied) {
  Mount from = Mount::tmpfs("size=16m");
  Mount onto = Mount::tmpfs("size=16m");
  std::string src = from / "src";
  // Data again at 8 MiB, where a scan from the start reads on from a stretch
  // of zeros.
  shell(
      "xfs_io -f -c 'pwrite -q -S 0x5a 0 8k' -c 'pwrite -q -S 0x6b 64k 4k'"
      " -c 'pwrite -q -S 0x7c 8m 4k' -c 'truncate 12m' " +
      src);
  std::string dst = onto / "dst";
  // SEEK_DATA from 0 answers 4096; then SEEK_HOLE is told the truth (the
  // end of the first extent), or answers 4096 too, which is no progress.
  for (const char* lie :
       {"inject=lseek:retval=4096:when=1", "inject=lseek:retval=4096:when=1..2"}) {
    SCOPED_TRACE(lie);
    Traced t = traced(src, dst, "lseek", {"-e", lie});
    ASSERT_EQ(0, t.run.status) << t.run.err;
    ASSERT_NE(std::string::npos, t.calls.find("(INJECTED)")) << t.calls;
    EXPECT_TRUE(readFile(src) == readFile(dst)) << t.calls;
    std::filesystem::remove(dst);
  }
}

// btrfs maps an extent as delayed until it has finished writing it, after
// its pages' write-back has ended: a sparse source just written, copied to
// another file system, keeps every byte, run after run.
TEST(DelayedDataTest, BtrfsJustWrittenKeepsItsData) {
  Mount fs = Mount::image("btrfs", 512);
  Mount shm = Mount::tmpfs("size=80m");
  std::string src = fs / "src";
  std::string dst = shm / "dst";
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    writeLayout(src,
                {"1 MiB at 0 and at 50 MiB",
                 64 * MiB,
                 {{0, randomBytes(MiB, static_cast<unsigned>(round))},
                  {50 * MiB, randomBytes(MiB, static_cast<unsigned>(round) + 100)}}},
                true);
    ASSERT_EQ(0, runKestrom({src, dst}).status);
    expectSameBytes(src, dst);
    if (HasFailure()) break;
  }
}

// On ext4 without extents, data that delayed allocation has not placed yet
// is hidden from SEEK_DATA and FIEMAP while st_blocks counts it: the source
// is written back before its map is read. (Compared whole: SEEK_DATA does
// not show that data in the source either.)
TEST(DelayedDataTest, BlockMappedExt4ShowsItOnceWrittenBack) {
  Mount mapped = Mount::image("ext4", 256, "-O ^extent,^64bit,^flex_bg");
  Mount shm = Mount::tmpfs("size=128m");
  std::string src = mapped / "src";
  std::string dst = shm / "dst";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string write = "rm -f " + src;
    write += " && xfs_io -f -c 'truncate 32m' -c 'pwrite -q -S 0x5a 20m 8k' " + src;
    shell(write);
    ASSERT_EQ(0, runKestrom({src, dst}).status);
    EXPECT_TRUE(readFile(src) == readFile(dst)) << "the delayed data was lost";
  }
  // 100 extents written back, and 100 more that are not yet.
  std::string writes;
  for (int i = 0; i < 100; ++i)
    writes += " -c 'pwrite -q -S 0x11 " + std::to_string(i * 256) + "k 4k'";
  std::string more;
  for (int i = 0; i < 100; ++i)
    more += " -c 'pwrite -q -S 0x22 " + std::to_string(i * 256 + 128) + "k 4k'";
  std::string write = "rm -f " + src;
  write += " && xfs_io -f -c 'truncate 64m'" + writes + " " + src;
  write += " && sync " + src + " && xfs_io" + more + " " + src;
  shell(write);
  ASSERT_EQ(0, runKestrom({src, dst}).status);
  EXPECT_TRUE(readFile(src) == readFile(dst)) << "the delayed data was lost";
}

// A hole of the source over the end of a shorter destination's old bytes
// frees the block they end in, as cp's truncation does: no block full of
// zeros is left behind.
TEST(GrowthTest, AHoleOverTheOldBytesFreesTheBlockTheyEndIn) {
  for (const char* type : {"tmpfs", "ext4"}) {
    SCOPED_TRACE(type);
    Mount fs = mountOf(type);
    std::string src = fs / "src";
    writeLayout(src, {"all hole", 10 * MiB, {}}, true);
    std::string dst = fs / "dst";
    writeFile(dst, randomBytes(1000, 7), 0644);
    Outcome run = runKestrom({src, dst});
    ASSERT_EQ(0, run.status) << run.err;
    expectHolds(dst, {"all hole", 10 * MiB, {}});
    shell("sync " + dst);
    EXPECT_EQ(allocatedByCp(src, fs / "by-cp"), allocatedBytes(dst));
  }
}

// A source cut short while its last extent is copied ends there: the copy
// is the source as it was left, not its old length with zeros at the end.
TEST(ShrinkingSourceTest, CutDuringItsLastExtentEndsThere) {
  // The source loses its last 4 KiB while a copy_file_range waits 600 ms
  // before it starts: the last extent's, or the first one's, so that the
  // walk then finds the last extent shorter and no more data after it.
  for (int when : {2, 1}) {
    SCOPED_TRACE(when == 2 ? "during the last extent's copy" : "before the last extent is found");
    TempDir dir;
    std::string src = dir / "src";
    Layout layout{"two extents",
                  MiB + 64 * KiB,
                  {{0, randomBytes(64 * KiB, 1)}, {MiB, randomBytes(64 * KiB, 2)}}};
    writeLayout(src, layout, true);
    shell("sync " + src);
    std::string dst = dir / "dst";
    std::thread cut([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(0, ::truncate(src.c_str(), static_cast<off_t>(MiB + 60 * KiB)));
    });
    Traced t = traced(src, dst, "copy_file_range,read",
                      {"-P", src, "-e",
                       "inject=copy_file_range:delay_enter=600000:when=" + std::to_string(when)});
    cut.join();
    ASSERT_EQ(0, t.run.status) << t.run.err;
    EXPECT_EQ(progress(src, dst) + "done.\n", t.run.out);
    ASSERT_NE(std::string::npos, t.calls.find("(DELAYED)")) << t.calls;
    // The one read that finds the end, and no second pass over the file.
    EXPECT_LE(callsIn(t.calls, "read"), 1) << t.calls;
    layout.size -= 4 * KiB;
    layout.data.back().bytes.resize(60 * KiB);
    expectHolds(dst, layout);
  }
}

#endif

}  // namespace
}  // namespace kestrom::test
