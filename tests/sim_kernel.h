// A simulated kernel for the copy engine. The simulation test links the
// engine unchanged with GNU ld's --wrap for each system call the engine
// makes; a wrapped call on one of the two simulated descriptors is answered
// here, every answer drawn from the run's seed: the truth, a short count,
// EINTR, each errno the call's manual page lists, a kernel call's early 0,
// the lies file systems are known to tell about their holes, a source whose
// length changes, the write-back watch's timer cutting a kernel call short,
// and, where the caller ignores that timer's signal, the same signal sent by
// another process. Any other descriptor goes to the real call.
//
//   SimKernel sim(seed);
//   File src(SimKernel::srcFd, "SRC"), dst(SimKernel::dstFd, "DST");
//   copyFile(src, sim.srcStatus(), dst, sim.dstStatus(), buf);
//   // sim's members say what the run left and what it was told
//
// Out of scope, since no answer can tell it: a region that SEEK_DATA and
// st_blocks both call a hole while it holds data. The copy follows the file
// system there, as cp does, so the simulator never tells that lie alone: a
// hole it claims over data is always contradicted by the file's blocks.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <csignal>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kestrom::test {

// Where a run's draws come from: a seed's generator, or the bytes a fuzzer
// gives, two to a draw in its top bits so that each decision follows a byte
// or two, and once they are used up a generator seeded by their count.
class Draws {
 public:
  using result_type = std::uint64_t;
  explicit Draws(std::uint64_t seed) : generator_(seed) {}
  explicit Draws(std::span<const std::uint8_t> bytes) : generator_(bytes.size()), bytes_(bytes) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    if (bytes_.empty()) return generator_();
    result_type drawn = generator_() >> 16;
    for (int shift = 56; shift >= 48 && !bytes_.empty(); shift -= 8) {
      drawn |= result_type{bytes_.front()} << shift;
      bytes_ = bytes_.subspan(1);
    }
    return drawn;
  }

 private:
  std::mt19937_64 generator_;
  std::span<const std::uint8_t> bytes_;  // a fuzzer's, not yet drawn
};

class SimKernel {
 public:
  static constexpr int srcFd = 1000;
  static constexpr int dstFd = 1001;

  explicit SimKernel(std::uint64_t seed);
  // A fuzzer's run: the first byte chooses a procfs or sysfs source, the
  // rest are the draws.
  explicit SimKernel(std::span<const std::uint8_t> bytes);
  ~SimKernel();
  SimKernel(const SimKernel&) = delete;
  SimKernel& operator=(const SimKernel&) = delete;

  [[nodiscard]] struct stat srcStatus() const;
  [[nodiscard]] struct stat dstStatus() const;

  // What the run left and what it was told, for the invariants.
  struct Plain {  // a failure of a plain-way call that really happened
    int fd;
    int code;
  };
  std::string srcBytes;          // the source at its longest, holes as zeros
  std::uint64_t srcLength;       // of its bytes, as its status says but for procfs and sysfs
  std::uint64_t finalLength;     // the source's length after the run
  std::string dstBytes;          // the destination, its length included
  std::uint64_t dstLongest = 0;  // the destination's length at its longest
  std::vector<Plain> plainFailures;
  bool lengthChanged = false;
  bool writebackFailed = false;  // whether sync_file_range told of lost writes
  bool timerWithoutHandler = false;
  bool timerLeft = false;            // a timer created and never deleted
  bool raisedAgain = false;          // a signal the caller ignores, raised again
  std::uint64_t timerSignals = 0;    // the watch's timer, gone off
  std::uint64_t foreignSignals = 0;  // its signal, sent by another process
  std::uint64_t checks = 0;          // sync_file_range calls on the destination
  std::uint64_t calls = 0;
  // Past this many calls every call fails: the run would never end.
  std::uint64_t callLimit = 1'000'000;
  // The destination's blocks that hold bytes, and what the source's data
  // needs: whether the holes stayed holes.
  std::vector<bool> dstAllocated;
  std::uint64_t dataBlocks = 0;
  std::uint64_t extents = 0;
  bool holesRefused = false;     // a punch or a growing truncate was refused
  bool recording = false;        // whether to keep the log below
  std::vector<std::string> log;  // one line per call, for a failing seed

  // The simulator behind the wrapped calls; null outside a run.
  static SimKernel* current;

  // Each call, answered.
  long read(int fd, void* buf, std::size_t count);
  long write(int fd, const void* buf, std::size_t count);
  long writev(int fd, const ::iovec* iov, int count);
  std::int64_t lseek(int fd, std::int64_t offset, int whence);
  long copyFileRange(int src, int dst, std::size_t count);
  long sendfile(int dst, int src, std::size_t count);
  int fallocate(int fd, int mode, std::int64_t offset, std::int64_t length);
  int ftruncate(int fd, std::int64_t length);
  int syncFileRange(int fd);
  int fstat(int fd, struct stat& st);
  int fstatfs(int fd, long& type);
  int ioctl();  // FICLONE, FIEMAP: the simulated file systems have neither
  // The watch's signal, the timer its signal comes from, and raise.
  int sigaction(const struct sigaction* action, struct sigaction* old);
  int timerCreate(const ::sigevent& event);
  int timerSettime(bool arming);
  int timerDelete();
  int raise();

 private:
  // The source's data: where each extent starts and ends.
  struct Extent {
    std::uint64_t from;
    std::uint64_t to;
  };
  SimKernel(Draws draws, bool pseudo);
  Draws random_;
  // The draws that the signals take, apart, so that a seed's other draws
  // stay what they were before the watch had a timer of its own.
  std::mt19937_64 signals_;
  std::vector<Extent> extents_;
  std::uint64_t srcBlocks_ = 0;
  std::uint64_t srcPos_ = 0;
  std::uint64_t dstPos_ = 0;
  std::string src_;  // the source now
  bool dstPunches_;
  bool dstGrows_;
  bool dstTakesKernelCopies_;
  bool dstIsFuse_;
  bool lies_;                 // whether this run's file system lies about holes
  bool understated_ = false;  // whether the source's blocks say less than its data
  bool bigExtents_ = false;   // whether every extent is one that a lie may hide
  bool generic_ = false;      // whether SEEK_DATA and SEEK_HOLE know no holes
  bool stubborn_ = false;     // whether each lie is told every time, and nothing fails
  bool pseudo_ = false;       // whether the source is a procfs or sysfs file
  bool sendfileSaysNothing_ = false;
  std::uint64_t statusLength_ = 0;
  int stubbornLie_ = -1;
  struct sigaction action_ {};  // the watch's signal's, starting as the caller's
  bool callerIgnores_ = false;
  void (*handler_)(int, siginfo_t*, void*) = nullptr;
  ::sigval mark_{};  // what the timer's signal carries
  int timerSignal_ = 0;
  bool created_ = false;
  bool armed_ = false;

  void tick();
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  // A failure or interruption drawn with chance p, which a stubborn file
  // system never gives; drawn all the same, so that the draws after it are
  // the same.
  bool fault(double p) { return chance(p) && !stubborn_; }
  std::uint64_t upTo(std::uint64_t most) {
    return std::uniform_int_distribution<std::uint64_t>(1, most)(random_);
  }
  int pick(std::initializer_list<int> codes);
  [[nodiscard]] static long fail(int code);
  long failPlain(int fd, int code);
  void maybeChangeLength();
  void record(const std::string& line, long result);
  // The fast ways' common part: what they move, truthfully or cut short.
  long kernelMove(std::size_t count);
  long kernelCall(bool taken, bool saysNothing, std::initializer_list<int> refusals,
                  std::size_t count);
  long seekDataOrHole(std::uint64_t at, int whence);
  [[nodiscard]] std::uint64_t nextData(std::uint64_t at) const;
  [[nodiscard]] std::uint64_t nextHole(std::uint64_t at) const;
  void writeAt(std::uint64_t at, const char* bytes, std::size_t size);
  // What a read of count from the source's position finds: all there is up
  // to count, or now and then fewer, as a short count.
  std::uint64_t sourceBytesFor(std::size_t count);
  // The watch's signal, delivered as the timer's or as another process's.
  void deliver(int code, ::sigval value);
  void maybeSignal();
};

}  // namespace kestrom::test
