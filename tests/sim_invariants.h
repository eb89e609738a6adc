// The invariants of the simulation (sim_kernel.h), shared by its test and
// its fuzzer. The number of calls stays linear in the file's size; the
// destination never grows past the longer of the source and its old self; a
// success leaves exactly the source's bytes, holes as zeros, at the right
// length; a failure names the file and the errno of a plain-way call (read,
// write, writing zeros, setting a position, a write-back) that really
// failed; a write-back failure, which the kernel tells once, is never a
// success; a run whose only failures were on fast ways succeeds; and the
// watch arms no timer without its handler, leaves none behind, asks once
// for each time its timer went off and once at the end, never for the same
// signal sent by another process, and never raises one the caller ignores.
//
//   SimKernel sim(seed);
//   std::string broken = copyAndCheck(sim);  // empty when all hold
#pragma once

#include <string>

#include "sim_kernel.h"

namespace kestrom::test {

// Copies the simulated source onto the simulated destination with the
// engine, and returns what broke an invariant, or an empty string.
[[nodiscard]] std::string copyAndCheck(SimKernel& sim);

}  // namespace kestrom::test
