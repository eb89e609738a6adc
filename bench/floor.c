/* The floor for a large copy: open both, let the kernel copy, set the mode.
 * Where the kernel declines the pair (across file system types) a plain
 * read/write loop through 128 KiB takes over. No checks, no output, nothing
 * that a real tool could leave out. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[128 * 1024];

int main(int argc, char *argv[]) {
  if (argc != 3) return 1;
  int src = open(argv[1], O_RDONLY);
  int dst = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ssize_t n = copy_file_range(src, NULL, dst, NULL, 1 << 30, 0);
  if (n < 0) {
    while ((n = read(src, buf, sizeof buf)) > 0) write(dst, buf, (size_t)n);
  } else {
    while (copy_file_range(src, NULL, dst, NULL, 1 << 30, 0) > 0) {
    }
  }
  fchmod(dst, 0755);
  return 0;
}
