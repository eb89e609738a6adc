/* A read-only file system of one file, /data: 3 MiB of known bytes that
 * claims to take almost no blocks, so that a copy takes it for a file with
 * holes, and whose SEEK_DATA and SEEK_HOLE answers make no progress:
 *
 *   lying_seek_fs stuck MOUNTPOINT       both answer the very offset asked
 *   lying_seek_fs backwards MOUNTPOINT   SEEK_DATA answers 0, SEEK_HOLE the
 *                                        offset asked plus 1 MiB
 *
 * Reading it gives every byte, as cat(1) shows. Mounts, then runs in the
 * background.
 */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { size = 3 << 20, mib = 1 << 20 };

static int backwards;

static unsigned char byteAt(off_t at) { return (unsigned char)((at * 131) ^ (at >> 9) ^ 1); }

static int getattrOf(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path, "/data") == 0) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = size;
    st->st_blocks = 8;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int openData(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, "/data") != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

static int readData(const char *path, char *buf, size_t count, off_t at,
                    struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (at >= size) return 0;
  if (count > (size_t)(size - at)) count = (size_t)(size - at);
  for (size_t i = 0; i < count; ++i) buf[i] = (char)byteAt(at + (off_t)i);
  return (int)count;
}

static off_t seekData(const char *path, off_t at, int whence, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (whence == SEEK_DATA) return backwards ? 0 : at;
  if (whence == SEEK_HOLE) return backwards ? at + mib : at;
  return -EINVAL;
}

static int listRoot(const char *path, void *buf, fuse_fill_dir_t fill, off_t at,
                    struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)at;
  (void)fi;
  (void)flags;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, "data", NULL, 0, 0);
  return 0;
}

static const struct fuse_operations operations = {
    .getattr = getattrOf,
    .open = openData,
    .read = readData,
    .readdir = listRoot,
    .lseek = seekData,
};

int main(int argc, char *argv[]) {
  if (argc != 3 || (strcmp(argv[1], "stuck") != 0 && strcmp(argv[1], "backwards") != 0)) {
    fprintf(stderr, "usage: lying_seek_fs stuck|backwards MOUNTPOINT\n");
    return 2;
  }
  backwards = strcmp(argv[1], "backwards") == 0;
  char *args[] = {argv[0], argv[2], "-o", "default_permissions", NULL};
  return fuse_main(4, args, &operations, NULL);
}
