// The simulation (sim_kernel.h) as a coverage-guided target for libFuzzer:
// the fuzzer's bytes are a run's draws, so it learns which of them reach the
// engine's rarer paths, where the seeds of the simulation test reach them by
// number alone. A run that breaks an invariant prints what broke and the
// calls it made, and stops the fuzzer with the input that did it.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/tests/simulation_fuzz -max_total_time=600 CORPUS_DIR
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "sim_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrom::test::SimKernel;
  std::span<const std::uint8_t> bytes(data, size);
  std::string broken;
  {
    SimKernel sim(bytes);
    broken = kestrom::test::copyAndCheck(sim);
  }
  if (broken.empty()) return 0;
  SimKernel sim(bytes);
  sim.recording = true;
  (void)kestrom::test::copyAndCheck(sim);
  std::cerr << broken << "\n";
  for (const std::string& call : sim.log) std::cerr << "  " << call << "\n";
  std::cerr.flush();
  std::abort();
}
