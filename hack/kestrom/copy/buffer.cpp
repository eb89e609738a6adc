#include "buffer.h"

#include <array>

namespace kestrom {

// The array sits at the end of the image, page aligned, so that it shares no
// page with the small variables the start-up touches: its pages are faulted
// in only when the loop runs. On x86-64 the linker puts the large-data
// section last, after .bss; elsewhere the alignment alone keeps it apart.
#if defined(__x86_64__)
#define KESTROM_BUFFER_SECTION __attribute__((section(".lbss")))
#else
#define KESTROM_BUFFER_SECTION
#endif
CopyBuffer::CopyBuffer() {
  alignas(4096) static std::array<std::byte, size> storage KESTROM_BUFFER_SECTION;
  bytes_ = storage;
}

}  // namespace kestrom
