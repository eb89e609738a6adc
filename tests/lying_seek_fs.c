/* A read-only file system of one file, /data: 3 MiB of known bytes whose
 * SEEK_DATA and SEEK_HOLE answers lie:
 *
 *   lying_seek_fs stuck MOUNTPOINT       both answer the very offset asked
 *   lying_seek_fs backwards MOUNTPOINT   SEEK_DATA answers 0, SEEK_HOLE the
 *                                        offset asked plus 1 MiB
 *   lying_seek_fs hiding MOUNTPOINT      its bytes are zeros but for its
 *                                        first 4 KiB and its second MiB;
 *                                        its blocks count both, SEEK_DATA
 *                                        shows the first alone, and it
 *                                        names blocks of 4 MiB, larger
 *                                        than the file
 *
 * The first two claim almost no blocks, so that a copy takes the file for
 * one with holes. Reading it gives every byte, as cat(1) shows. Mounts,
 * then runs in the background.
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

enum Lie { stuck, backwards, hiding };
static enum Lie lie;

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
    st->st_blocks = lie == hiding ? (4096 + mib) / 512 : 8;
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
  for (size_t i = 0; i < count; ++i) {
    off_t offset = at + (off_t)i;
    int zero = lie == hiding && offset >= 4096 && (offset < mib || offset >= 2 * mib);
    buf[i] = zero ? 0 : (char)byteAt(offset);
  }
  return (int)count;
}

static off_t seekData(const char *path, off_t at, int whence, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (lie == hiding) {
    if (whence == SEEK_DATA) return at < 4096 ? at : -ENXIO;
    if (whence == SEEK_HOLE) return at < 4096 ? 4096 : at;
  }
  if (whence == SEEK_DATA) return lie == backwards ? 0 : at;
  if (whence == SEEK_HOLE) return lie == backwards ? at + mib : at;
  return -EINVAL;
}

static int statOfFileSystem(const char *path, struct statvfs *fs) {
  (void)path;
  memset(fs, 0, sizeof *fs);
  fs->f_bsize = lie == hiding ? 4 * mib : 4096;
  fs->f_frsize = fs->f_bsize;
  fs->f_namemax = 255;
  return 0;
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
    .statfs = statOfFileSystem,
};

int main(int argc, char *argv[]) {
  static const char *const names[] = {"stuck", "backwards", "hiding"};
  int chosen = -1;
  for (int i = 0; argc == 3 && i < 3; ++i)
    if (strcmp(argv[1], names[i]) == 0) chosen = i;
  if (chosen < 0) {
    fprintf(stderr, "usage: lying_seek_fs stuck|backwards|hiding MOUNTPOINT\n");
    return 2;
  }
  lie = (enum Lie)chosen;
  char *args[] = {argv[0], argv[2], "-o", "default_permissions", NULL};
  return fuse_main(4, args, &operations, NULL);
}
