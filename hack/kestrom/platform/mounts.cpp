#include "mounts.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "file.h"

namespace kestrom {

namespace {

// "MAJOR:MINOR", as the table spells a device.
class DeviceName {
 public:
  explicit DeviceName(dev_t dev) {
    char* end = chars_.data() + chars_.size();
    char* at = std::to_chars(chars_.data(), end, major(dev)).ptr;
    *at++ = ':';
    length_ = static_cast<std::size_t>(std::to_chars(at, end, minor(dev)).ptr - chars_.data());
  }
  [[nodiscard]] std::string_view get() const { return {chars_.data(), length_}; }

 private:
  std::array<char, 24> chars_{};
  std::size_t length_ = 0;
};

// The first n characters of text, or all of it. string_view's own substr
// would bring the C++ library's exception for a start past the end.
std::string_view firstOf(std::string_view text, std::size_t n) {
  return {text.data(), std::min(n, text.size())};
}

// The field of line that starts at from, up to the next space.
std::string_view fieldAt(std::string_view line, std::size_t from) {
  if (from >= line.size()) return {};
  line.remove_prefix(from);
  return firstOf(line, line.find(' '));
}

// The type of the mount that line lists when it is a mount of device, else
// empty. A line reads "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS
// [OPTIONAL FIELDS] - TYPE SOURCE SUPER-OPTIONS"; the kernel writes a space
// in a path as \040, so " - " can only be the separator.
std::string_view typeOfMount(std::string_view line, std::string_view device) {
  std::size_t second = line.find(' ');
  std::size_t third = second == std::string_view::npos ? second : line.find(' ', second + 1);
  if (third == std::string_view::npos || fieldAt(line, third + 1) != device) return {};
  std::size_t separator = line.find(" - ", third);
  return separator == std::string_view::npos ? std::string_view{} : fieldAt(line, separator + 3);
}

}  // namespace

bool mountedAs(dev_t dev, std::string_view type, std::span<std::byte> scratch) {
  Result<File> table = File::openForReading("/proc/self/mountinfo");
  if (!table) return false;
  DeviceName device(dev);
  auto* chars = reinterpret_cast<char*>(scratch.data());
  std::size_t kept = 0;  // the start of a line that the last read cut off
  while (kept < scratch.size()) {
    ssize_t n = ::read(table->get(), chars + kept, scratch.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::string_view text(chars, kept + static_cast<std::size_t>(n));
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      // Every mount of one device is one file system, of one type.
      if (std::string_view found = typeOfMount(firstOf(text, end), device.get()); !found.empty())
        return found == type;
      text.remove_prefix(end + 1);
    }
    std::memmove(chars, text.data(), text.size());
    kept = text.size();
  }
  return false;
}

}  // namespace kestrom
