#!/usr/bin/python3
"""A file system in memory that holds /file, mode 0644, and fails its flush
as a network file system reports a late write failure, while another process
swaps the path that the file was opened by.

    swapping_fs.py WAY FLUSH DST OTHER MOUNTPOINT
        the flushes of /file, once it is written to, succeed up to the
        FLUSHth (1 or 2). That one first makes DST, a path outside the
        mount (a symbolic link to /file), name the file OTHER instead: with
        WAY "symlink" a symbolic link to OTHER replaces DST, with WAY
        "rename" OTHER is renamed onto DST. Then it fails with EIO, and so
        does every flush after it.

The path swapped lies outside the mount: libfuse holds the path of a file
being flushed, so a rename inside the mount would wait for the flush.
"""
import errno
import os
import sys

from fusepy import FUSE, FuseOSError

from memory_fs import Memory


class SwappingFlush(Memory):
    def __init__(self, way, swap_at, dst, other):
        super().__init__()
        self.way, self.swap_at, self.dst, self.other = way, swap_at, dst, other
        self.flushes = 0
        self.written = False
        self.create("/file", 0o644)

    def write(self, path, buf, offset, fh):
        self.written = True
        return super().write(path, buf, offset, fh)

    def flush(self, path, fh):
        if path != "/file" or not self.written:
            return 0
        self.flushes += 1
        if self.flushes < self.swap_at:
            return 0
        if self.flushes == self.swap_at:
            self.swap()
        raise FuseOSError(errno.EIO)

    def swap(self):
        if self.way == "symlink":
            link = self.dst + ".swap"
            os.symlink(self.other, link)
            os.rename(link, self.dst)
        else:
            os.rename(self.other, self.dst)


if __name__ == "__main__":
    way, swap_at, dst, other, mountpoint = sys.argv[1:6]
    FUSE(SwappingFlush(way, int(swap_at), dst, other), mountpoint, foreground=False,
         allow_other=True)
