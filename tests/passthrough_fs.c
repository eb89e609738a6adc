/* A file system that mirrors a backing directory, as an NFS 4.2 client shows
 * its server's files: SEEK_DATA and SEEK_HOLE answered by the backing file,
 * st_blocks and the counts of statfs as the backing file system gives them,
 * and neither FIEMAP (FUSE cannot carry it) nor fallocate, so that a hole
 * cannot be punched:
 *
 *   passthrough_fs BACKING MOUNTPOINT
 *
 * Mounts, then runs in the background.
 */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

/* The backing directory, opened before the daemon changes to /. */
static int backing = -1;

/* The path below the backing directory: FUSE's paths start with a slash. */
static const char *below(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static int result(int ret) { return ret < 0 ? -errno : 0; }

static void *start(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  /* Every question reaches the backing file: a test writes it directly too. */
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return NULL;
}

static int getattrOf(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (fi != NULL) return result(fstat((int)fi->fh, st));
  return result(fstatat(backing, below(path), st, AT_SYMLINK_NOFOLLOW));
}

static int statOf(const char *path, struct statvfs *st) {
  int fd = openat(backing, below(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int ret = result(fstatvfs(fd, st));
  close(fd);
  return ret;
}

static int openFile(const char *path, struct fuse_file_info *fi) {
  int fd = openat(backing, below(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int createFile(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int fd = openat(backing, below(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int readFile(const char *path, char *buf, size_t count, off_t at,
                    struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, count, at);
  return n < 0 ? -errno : (int)n;
}

static int writeFile(const char *path, const char *buf, size_t count, off_t at,
                     struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buf, count, at);
  return n < 0 ? -errno : (int)n;
}

static int truncateFile(const char *path, off_t length, struct fuse_file_info *fi) {
  if (fi != NULL) return result(ftruncate((int)fi->fh, length));
  int fd = openat(backing, below(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int ret = result(ftruncate(fd, length));
  close(fd);
  return ret;
}

/* A close of a duplicate, so that a failure the backing file system reports
 * at close reaches the caller's close. */
static int flushFile(const char *path, struct fuse_file_info *fi) {
  (void)path;
  return result(close(dup((int)fi->fh)));
}

static int releaseFile(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int syncFile(const char *path, int dataOnly, struct fuse_file_info *fi) {
  (void)path;
  return result(dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int chmodFile(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (fi != NULL) return result(fchmod((int)fi->fh, mode));
  return result(fchmodat(backing, below(path), mode, 0));
}

static int unlinkFile(const char *path) { return result(unlinkat(backing, below(path), 0)); }

static int listDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t at,
                   struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)at;
  (void)fi;
  (void)flags;
  int fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -ENOMEM;
  }
  for (struct dirent *entry; (entry = readdir(dir)) != NULL;)
    if (fill(buf, entry->d_name, NULL, 0, 0) != 0) break;
  closedir(dir);
  return 0;
}

static off_t seekFile(const char *path, off_t at, int whence, struct fuse_file_info *fi) {
  (void)path;
  off_t to = lseek((int)fi->fh, at, whence);
  return to < 0 ? -errno : to;
}

static const struct fuse_operations operations = {
    .init = start,
    .getattr = getattrOf,
    .statfs = statOf,
    .open = openFile,
    .create = createFile,
    .read = readFile,
    .write = writeFile,
    .truncate = truncateFile,
    .flush = flushFile,
    .release = releaseFile,
    .fsync = syncFile,
    .chmod = chmodFile,
    .unlink = unlinkFile,
    .readdir = listDir,
    .lseek = seekFile,
};

int main(int argc, char *argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: passthrough_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    fprintf(stderr, "passthrough_fs: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  char *args[] = {argv[0], argv[2], "-o", "default_permissions", NULL};
  return fuse_main(4, args, &operations, NULL);
}
