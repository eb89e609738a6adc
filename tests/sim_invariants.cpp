// The invariants of the simulation, held after one run of the engine.
#include "sim_invariants.h"

#include <algorithm>

#include "copy/copy.h"
#include "platform/file.h"

namespace kestrom::test {

std::string copyAndCheck(SimKernel& sim) {
  if (sim.recording)
    sim.log.push_back("source of " + std::to_string(sim.srcLength) + " bytes, " +
                      std::to_string(sim.srcStatus().st_blocks) + " blocks of 512, " +
                      std::to_string(sim.extents) + " extents; destination of " +
                      std::to_string(sim.dstBytes.size()) + " bytes");
  File src(SimKernel::srcFd, "SRC");
  File dst(SimKernel::dstFd, "DST");
  std::uint64_t oldLength = sim.dstBytes.size();
  CopyBuffer buf;
  // Linear in the length, of which the source may gain 64 KiB while it is
  // copied: a few calls a block at the very most.
  std::uint64_t most = std::max<std::uint64_t>(sim.srcBytes.size(), oldLength) + (64 << 10);
  sim.callLimit = 64 + 16 * (most / 4096);
  Result<std::uint64_t> length = copyFile(src, sim.srcStatus(), dst, sim.dstStatus(), buf);
  (void)src.release();
  (void)dst.release();
  if (sim.calls > sim.callLimit)
    return "more than " + std::to_string(sim.callLimit) + " calls for " + std::to_string(most) +
           " bytes";
  if (sim.timerWithoutHandler) return "a timer armed without its handler";
  if (sim.timerLeft) return "a timer left behind";
  if (sim.raisedAgain) return "a signal the caller ignores raised again";
  // One check for each time the timer went off and one at the end: a
  // signal another process sent is never taken for the timer's.
  if (sim.checks > sim.timerSignals + 1)
    return std::to_string(sim.checks) + " write-back checks for the timer's " +
           std::to_string(sim.timerSignals) + " signals and " + std::to_string(sim.foreignSignals) +
           " of another process";
  // A file system's answer about the source never makes the destination
  // longer than the source at its longest, the length its status gave and
  // the destination as it was: an offset past the end believed would have
  // it grown there, or, where it cannot grow, written full of zeros up to
  // it. (It may be grown to the status's length first, and a sysfs file
  // says 4096 of its 200 bytes. One byte more is the test of whether a
  // longer one that cannot be punched grows by a hole, before it is cut.)
  auto stated = static_cast<std::uint64_t>(sim.srcStatus().st_size);
  auto room = std::max<std::uint64_t>({oldLength, sim.srcBytes.size(), stated}) + 1;
  if (sim.dstLongest > room)
    return "the destination grown to " + std::to_string(sim.dstLongest) + " bytes, past " +
           std::to_string(room);
  if (!length) {
    std::string text(length.error().text().view());
    int code = length.error().code();
    bool real = false;
    for (const SimKernel::Plain& p : sim.plainFailures)
      real = real || (p.code == code &&
                      text.rfind(p.fd == SimKernel::srcFd ? "read SRC: " : "write DST: ", 0) == 0);
    if (!real) return "reported \"" + text + "\", which no plain call met";
    return "";
  }
  if (sim.writebackFailed) return "a success over writes the kernel said it lost";
  // The caller cuts a destination that was longer than the length the copy
  // returns, and only such a one.
  if (sim.dstBytes.size() > std::max<std::uint64_t>(*length, oldLength))
    return "the destination left at " + std::to_string(sim.dstBytes.size()) +
           " bytes, past the length " + std::to_string(*length) + " and its old " +
           std::to_string(oldLength);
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

}  // namespace kestrom::test
