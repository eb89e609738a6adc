#include "print.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

namespace kestrom {

namespace {

constexpr std::size_t maxPieces = 8;

// Drops the first n bytes from the pieces after a short write.
void advance(iovec*& first, int& count, std::size_t n) {
  while (count > 0 && n >= first->iov_len) {
    n -= first->iov_len;
    ++first;
    --count;
  }
  if (count > 0) {
    first->iov_base = static_cast<char*>(first->iov_base) + n;
    first->iov_len -= n;
  }
}

}  // namespace

void print(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, maxPieces> iov{};
  int count = 0;
  for (std::string_view piece : pieces) {
    if (count == static_cast<int>(maxPieces)) break;
    iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* first = iov.data();
  while (count > 0) {
    ssize_t n = ::writev(fd, first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    advance(first, count, static_cast<std::size_t>(n));
  }
}

void guardStandardStreams() {
  std::array<pollfd, 3> streams{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
  (void)::poll(streams.data(), streams.size(), 0);
  // open(2) takes the lowest free number, so going up from 0 fills exactly
  // the closed ones. An O_PATH handle on / cannot be read or written, just as
  // a closed descriptor cannot, and needs no /dev. It fails only when the
  // limit on open files is too low for any later open to take the number.
  for (const pollfd& stream : streams)
    if ((stream.revents & POLLNVAL) != 0) (void)::open("/", O_PATH | O_CLOEXEC);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kestrom
