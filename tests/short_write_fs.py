#!/usr/bin/python3
"""A file system in memory that takes at most 1,000 bytes a write, as a
network or FUSE file system may: a writer must carry on with the rest.

    short_write_fs.py MOUNTPOINT    (mounts, then runs in the background)
"""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

MOST_PER_WRITE = 1000


class ShortWrites(Operations):
    def __init__(self):
        now = time.time()
        self.files = {"/": dict(st_mode=stat.S_IFDIR | 0o777, st_nlink=2,
                                st_ctime=now, st_mtime=now, st_atime=now)}
        self.data = {}

    def getattr(self, path, fh=None):
        if path not in self.files:
            raise FuseOSError(errno.ENOENT)
        attrs = dict(self.files[path])
        if path in self.data:
            attrs["st_size"] = len(self.data[path])
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + [p[1:] for p in self.files if p != "/"]

    def create(self, path, mode, fi=None):
        now = time.time()
        self.files[path] = dict(st_mode=stat.S_IFREG | mode, st_nlink=1,
                                st_ctime=now, st_mtime=now, st_atime=now)
        self.data[path] = bytearray()
        return 0

    def open(self, path, flags):
        if path not in self.data:
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        return bytes(self.data[path][offset:offset + size])

    def write(self, path, buf, offset, fh):
        taken = buf[:MOST_PER_WRITE]
        content = self.data[path]
        if offset > len(content):
            content.extend(b"\0" * (offset - len(content)))
        content[offset:offset + len(taken)] = taken
        return len(taken)

    def truncate(self, path, length, fh=None):
        content = self.data[path]
        del content[length:]
        content.extend(b"\0" * (length - len(content)))

    def chmod(self, path, mode):
        attrs = self.files[path]
        attrs["st_mode"] = (attrs["st_mode"] & ~0o7777) | (mode & 0o7777)
        return 0

    def unlink(self, path):
        self.files.pop(path, None)
        self.data.pop(path, None)


if __name__ == "__main__":
    FUSE(ShortWrites(), sys.argv[1], foreground=False, allow_other=True)
