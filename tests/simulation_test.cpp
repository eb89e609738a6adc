// The copy engine under a simulated kernel (sim_kernel.h): every run draws
// a layout and every answer from its seed, and after each run the invariants
// hold. The number of calls stays linear in the file's size; a success leaves
// exactly the source's bytes, holes as zeros, at the right length; a failure
// names the file and the errno of a plain-way call (read, write, writing
// zeros, setting a position, a write-back) that really failed; and a run
// whose only failures were on fast ways succeeds. A failing seed prints the
// calls it made; KESTROM_SEED=N replays that one seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "platform/copy.h"
#include "platform/file.h"
#include "sim_kernel.h"

namespace kestrom::test {
namespace {

// The runs of one seed; an empty string when every invariant holds, else
// what broke.
std::string simulate(std::uint64_t seed, std::vector<std::string>* calls = nullptr) {
  SimKernel sim(seed);
  sim.recording = calls != nullptr;
  if (sim.recording)
    sim.log.push_back("source of " + std::to_string(sim.srcLength) + " bytes, " +
                      std::to_string(sim.srcStatus().st_blocks) + " blocks of 512, " +
                      std::to_string(sim.extents) + " extents; destination of " +
                      std::to_string(sim.dstBytes.size()) + " bytes");
  File src(SimKernel::srcFd, "SRC");
  File dst(SimKernel::dstFd, "DST");
  std::uint64_t oldLength = sim.dstBytes.size();
  std::uint64_t longest = std::max<std::uint64_t>(sim.srcLength, oldLength);
  CopyBuffer buf;
  // Linear in the length: a few calls a block at the very most.
  std::uint64_t most = std::max<std::uint64_t>(longest, sim.srcBytes.size()) + (64 << 10);
  sim.callLimit = 64 + 16 * (most / 4096);
  Result<std::uint64_t> length = copyFile(src, sim.srcStatus(), dst, sim.dstStatus(), buf);
  (void)src.release();
  (void)dst.release();
  if (calls != nullptr) *calls = sim.log;
  if (sim.calls > sim.callLimit)
    return "more than " + std::to_string(sim.callLimit) + " calls for " + std::to_string(most) +
           " bytes";
  if (sim.timerWithoutHandler) return "a timer armed without its handler";
  if (!length) {
    std::string text = length.error().text();
    int code = length.error().code();
    bool real = false;
    for (const SimKernel::Plain& p : sim.plainFailures)
      real = real || (p.code == code &&
                      text.rfind(p.fd == SimKernel::srcFd ? "read SRC: " : "write DST: ", 0) == 0);
    if (!real) return "reported \"" + text + "\", which no plain call met";
    return "";
  }
  // The caller cuts a longer destination to the length the copy returns.
  std::string bytes = sim.dstBytes;
  if (bytes.size() > *length) bytes.resize(*length);
  if (bytes.size() != *length) return "the destination is shorter than the length returned";
  if (!sim.lengthChanged) {
    if (*length != sim.srcLength)
      return "length " + std::to_string(*length) + " for a source of " +
             std::to_string(sim.srcLength);
  } else if (*length > sim.srcBytes.size() ||
             *length < std::min<std::uint64_t>(sim.srcLength, sim.finalLength)) {
    return "length " + std::to_string(*length) + " for a source that changed from " +
           std::to_string(sim.srcLength) + " to " + std::to_string(sim.finalLength);
  }
  // A source cut short while it was copied may leave its old tail or zeros
  // past its new end; before it, nothing but its bytes.
  std::size_t exact = sim.lengthChanged && sim.finalLength < sim.srcLength
                          ? std::min<std::size_t>(bytes.size(), sim.finalLength)
                          : bytes.size();
  for (std::size_t at = exact; at < bytes.size(); ++at)
    if (bytes[at] != 0 && bytes[at] != sim.srcBytes[at])
      return "neither the old tail nor zeros at offset " + std::to_string(at);
  bytes.resize(exact);
  if (bytes.compare(0, std::string::npos, sim.srcBytes, 0, bytes.size()) != 0) {
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] == sim.srcBytes[at]) ++at;
    return "not the source's bytes from offset " + std::to_string(at);
  }
  // The holes stayed holes, wherever the destination let them: at most the
  // source's data blocks and two more an extent.
  if (!sim.holesRefused && !sim.lengthChanged) {
    std::uint64_t blocks = 0;
    for (std::size_t b = 0; b < sim.dstAllocated.size() && b * 4096 < *length; ++b)
      blocks += sim.dstAllocated[b] ? 1 : 0;
    if (blocks > sim.dataBlocks + 2 * sim.extents + 2)
      return std::to_string(blocks) + " blocks allocated for " + std::to_string(sim.dataBlocks) +
             " blocks of data";
  }
  return "";
}

std::uint64_t startingSeed() {
  if (const char* fixed = std::getenv("KESTROM_SEED")) return std::strtoull(fixed, nullptr, 10);
  return std::random_device()() * 1000003ULL ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

void expectSeedHolds(std::uint64_t seed) {
  std::string broken = simulate(seed);
  if (broken.empty()) return;
  std::vector<std::string> calls;
  simulate(seed, &calls);
  std::string listing;
  for (const std::string& call : calls) listing += "  " + call + "\n";
  ADD_FAILURE() << "seed " << seed << ": " << broken << "\n" << listing;
}

TEST(SimulationTest, EverySeedHoldsTheInvariants) {
  const bool replay = std::getenv("KESTROM_SEED") != nullptr;
  // Fewer runs where each costs several times as much.
  const int runs = replay ? 1 : KESTROM_SANITIZED || KESTROM_EMULATED ? 20000 : 100000;
  std::uint64_t first = startingSeed();
  std::cout << "seeds " << first << " to " << first + runs - 1
            << (replay ? "" : " (set KESTROM_SEED to replay one)") << "\n";
  auto started = std::chrono::steady_clock::now();
  int failed = 0;
  int made = 0;
  for (int i = 0; i < runs && failed < 3; ++i, ++made) {
    std::uint64_t seed = first + static_cast<std::uint64_t>(i);
    std::string broken = simulate(seed);
    if (broken.empty()) continue;
    ++failed;
    expectSeedHolds(seed);
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << made << " simulated runs in " << seconds << " s\n";
}

// Seeds that broke an invariant, each kept as a case: on an engine built
// without one of its rules, which the case names, or, for the first, on the
// engine itself before the rule was made.
TEST(SimulationTest, SeedsThatOnceFailed) {
  struct Case {
    const char* rule;
    std::uint64_t seed;
  };
  for (Case c : {
           Case{"a file that ends where it was said to have data shrank: read it whole",
                3633918530207399},
           Case{"ENXIO believed against the blocks", 705693381483544},
           Case{"SEEK_DATA going back is no answer", 1680050067078550},
           Case{"an answer past the end is no answer", 4229222424673845},
           Case{"an extent longer than all the blocks is no answer", 360169231130278},
           Case{"a kernel call's 0 before the length is not the end", 4010571515234778},
           Case{"a kernel call's failure is not reported", 376376924652490},
           Case{"a refused punch is written as zeros", 1264113376850886},
           Case{"a refused growth is written as zeros", 3408534872867477},
           Case{"no timer without its handler", 2850507450580582},
       }) {
    SCOPED_TRACE(c.rule);
    expectSeedHolds(c.seed);
  }
}

}  // namespace
}  // namespace kestrom::test
