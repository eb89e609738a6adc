/* The floor's twin for copies across file system types: open both, move the
 * bytes with sendfile until it says 0 (falling back to the floor's 128 KiB
 * read/write loop only where sendfile is refused at once), set the mode. Beside
 * the floor it times one way against the other and nothing else. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[128 * 1024];

int main(int argc, char *argv[]) {
  if (argc != 3) return 1;
  int src = open(argv[1], O_RDONLY);
  int dst = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ssize_t n = sendfile(dst, src, NULL, 1 << 30);
  if (n < 0) {
    while ((n = read(src, buf, sizeof buf)) > 0) write(dst, buf, (size_t)n);
  } else {
    while (sendfile(dst, src, NULL, 1 << 30) > 0) {
    }
  }
  fchmod(dst, 0755);
  return 0;
}
