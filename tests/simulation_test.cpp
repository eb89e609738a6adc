// The copy engine under a simulated kernel (sim_kernel.h): every run draws
// a layout and every answer from its seed, and after each run the invariants
// of sim_invariants.h hold. A failing seed prints the calls it made;
// KESTROM_SEED=N replays that one seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "sim_invariants.h"

namespace kestrom::test {
namespace {

// The runs of one seed; an empty string when every invariant holds, else
// what broke, with the calls it made in calls.
std::string simulate(std::uint64_t seed, std::vector<std::string>* calls = nullptr) {
  SimKernel sim(seed);
  sim.recording = calls != nullptr;
  std::string broken = copyAndCheck(sim);
  if (calls != nullptr) *calls = sim.log;
  return broken;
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
  // Fewer runs where each costs several times as much: the sanitizers map
  // and unmap every large buffer, the emulator translates every instruction.
  // On two busy cores a run took 4 ms here on the release build, 114 ms
  // under the sanitizers and 48 ms under armhf's emulator (s390x's took
  // less): about 400, 230 and 240 s for these counts, a third of the limit
  // or less.
  const int runs = replay ? 1 : KESTROM_SANITIZED ? 2000 : KESTROM_EMULATED ? 5000 : 100000;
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
// without one of its rules, which the case names, or, for the first two, on
// the engine itself before the rule was made.
TEST(SimulationTest, SeedsThatOnceFailed) {
  struct Case {
    const char* rule;
    std::uint64_t seed;
  };
  for (Case c : {
           Case{"a file that ends where it was said to have data shrank: read it whole",
                3633918530207399},
           Case{"a kernel call's 0 after some of a procfs file is not its end", 143483789177953},
           Case{"a kernel call's 0 is not the end where the status gave no length",
                463069730243260},
           Case{"a kernel call's 0 before the length is not the end", 4010571515234778},
           Case{"a kernel call's failure is not reported", 2425653924539194},
           Case{"ENXIO believed against the blocks", 705693381483544},
           Case{"an extent longer than all the blocks is no answer", 360169231130278},
           Case{"SEEK_DATA going back is no answer", 352030977774509},
           Case{"SEEK_DATA past the end is no answer", 4229222424673845},
           Case{"SEEK_HOLE making no progress is no answer", 1326316343552032},
           Case{"SEEK_HOLE past the end is no answer", 1008434148296490},
           Case{"a refused punch is written as zeros", 1349929543471995},
           Case{"a refused growth is written as zeros", 4078160372580188},
           Case{"no timer without its handler", 2850507450580582},
           Case{"sync_file_range's EINVAL says nothing", 3348439756911199},
           Case{"a write-back failure the watch is told of ends the copy", 3325477599352414},
           Case{"a write-back failure the watch is told of ends the copy, on its own timer",
                1953186690333726},
           Case{"a write-back failure the last check is told of ends the copy", 2141655111558555},
       }) {
    SCOPED_TRACE(c.rule);
    expectSeedHolds(c.seed);
  }
}

}  // namespace
}  // namespace kestrom::test
