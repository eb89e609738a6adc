// The few functions that the toolchain's libraries would otherwise bring
// into the binary, or expect of a C library: Debian's libgcc, libbacktrace
// and libstdc++ headers are made for glibc. Built into the binary alone,
// never into the tests, which link the toolchain's own libraries whole.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "print.h"
#include "text.h"

#if !defined(__GLIBC__)

namespace {

// glibc's layout of what _dl_find_object fills, on each target: the
// unwinder was compiled against it.
struct FoundObject {
  unsigned long long flags;
  void* mapStart;
  void* mapEnd;
  void* linkMap;
  void* ehFrame;
#if defined(__i386__)
  void* ehDataBase;
  unsigned int ehDataBasePadding;
#endif
  unsigned long long reserved[7];
};

// An address that the program headers give as a number.
void* at(std::uintptr_t address) {
  return reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr): it is one
}

struct Search {
  std::uintptr_t pc;
  FoundObject* found;
  bool hit;
};

#if defined(__i386__)
// Where DW_EH_PE_datarel pointers count from on i386: the GOT, as the
// object's dynamic section gives it.
void* globalOffsetTable(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    for (const auto* entry = static_cast<const ElfW(Dyn)*>(at(info.dlpi_addr + header.p_vaddr));
         entry->d_tag != DT_NULL; ++entry)
      if (entry->d_tag == DT_PLTGOT) return at(info.dlpi_addr + entry->d_un.d_ptr);
  }
  return nullptr;
}
#endif

int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  std::uintptr_t frames = 0;
  bool contains = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    std::uintptr_t from = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_GNU_EH_FRAME) frames = from;
    if (header.p_type != PT_LOAD) continue;
    start = std::min(start, from);
    end = std::max(end, from + header.p_memsz);
    if (search.pc >= from && search.pc - from < header.p_memsz) contains = true;
  }
  if (!contains) return 0;
  *search.found = FoundObject{};
  search.found->mapStart = at(start);
  search.found->mapEnd = at(end);
  search.found->ehFrame = at(frames);
#if defined(__i386__)
  search.found->ehDataBase = globalOffsetTable(*info);
#endif
  search.hit = true;
  return 1;
}

}  // namespace

// The unwinder asks it for the object holding an address and that object's
// table of frames (PT_GNU_EH_FRAME): in this static binary, the binary
// itself, or the vDSO, whose program headers say the same.
extern "C" int _dl_find_object(void* pc, FoundObject* found) {
  Search search{reinterpret_cast<std::uintptr_t>(pc), found, false};
  dl_iterate_phdr(findObject, &search);
  return search.hit ? 0 : -1;
}

// The watch's timer, which asks for a signal: musl's timer_create also holds
// the thread that SIGEV_THREAD needs, and with it the thread machinery, a
// few KiB that no run uses. Its timer is the kernel's id, as musl's own and
// glibc's are for a signal, so timer_settime and timer_delete take it as is.
extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
  if (event == nullptr || event->sigev_notify != SIGEV_SIGNAL) {
    errno = EINVAL;
    return -1;
  }
  int id = 0;
  if (::syscall(SYS_timer_create, clock, event, &id) != 0) return -1;
  *timer = at(static_cast<std::uintptr_t>(id));
  return 0;
}

#if !defined(__LP64__)
// libbacktrace, built on glibc, calls fcntl by the name glibc gives it with
// 64-bit offsets on 32-bit targets; musl has the one fcntl.
extern "C" int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  long argument = va_arg(arguments, long);
  va_end(arguments);
  return ::fcntl(fd, command, argument);
}
#endif

#endif  // !__GLIBC__

// A container's checked access that failed (_GLIBCXX_ASSERTIONS): reported
// as libstdc++ reports it, then the process stops. libstdc++'s own brings
// its exceptions, strings and locks with it, some 100 KiB.
// NOLINTNEXTLINE(cert-dcl58-cpp): libstdc++'s headers declare it, no library defines it here
namespace std {
void __glibcxx_assert_fail(const char* file, int line, const char* function,
                           const char* condition) noexcept {
  kestrom::Text text;
  text += file;
  text += ':';
  text.number(static_cast<std::uintmax_t>(line));
  text += ": ";
  text += function;
  text += ": Assertion '";
  text += condition;
  text += "' failed.\n";
  kestrom::print(STDERR_FILENO, {text.view()});
  std::abort();
}
}  // namespace std
