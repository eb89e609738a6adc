#!/usr/bin/python3
"""File systems in memory that misbehave as network and FUSE file systems
may. Each mounts, then runs in the background.

    memory_fs.py short-writes MOUNTPOINT
        takes at most 1,000 bytes a write: a writer must carry on with the rest
    memory_fs.py failing-source MOUNTPOINT
        holds /src, 3 MiB of known bytes whose reads fail with EIO from 1 MiB
        on; new files behave
    memory_fs.py holes-unknown MOUNTPOINT
        holds /src, 8 MiB: 64 KiB of data at 0 and at 4 MiB, zeros between,
        and more files with holes in other places (see LAYOUTS); each says
        by its blocks that it has holes, but none can say where (no lseek,
        as on NFS 3 or 9p)
    memory_fs.py failing-flush MOUNTPOINT
        every close of a file written to fails with EIO, as a network file
        system reports a write that failed late; chmod works
    memory_fs.py slow-writes MOUNTPOINT [SECONDS]
        every write request takes SECONDS (0.1 by default), as a round trip
        to a distant server does
"""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

MOST_PER_WRITE = 1000
MIB = 1 << 20


class Memory(Operations):
    most_per_write = None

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
        taken = buf[:self.most_per_write]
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


class ShortWrites(Memory):
    most_per_write = MOST_PER_WRITE


class FailingSource(Memory):
    def __init__(self):
        super().__init__()
        self.create("/src", 0o644)
        self.data["/src"] = bytearray(source_bytes(3 * MIB))

    def read(self, path, size, offset, fh):
        if path == "/src" and offset + size > MIB:
            raise FuseOSError(errno.EIO)
        return super().read(path, size, offset, fh)


# Files made of data and zeros: (length, [(offset, data length), ...]).
LAYOUTS = {
    "/src": (8 * MIB, [(0, 65536), (4 * MIB, 65536)]),
    "/hole-then-data": (MIB + 4096, [(MIB, 4096)]),
    "/zeros": (2 * MIB, []),
    "/odd-zeros": (12289, []),
    "/data-then-odd-zeros": (3 * 4096 + 12289, [(0, 3 * 4096)]),
}


class HolesUnknown(Memory):
    def __init__(self):
        super().__init__()
        for path, (length, extents) in LAYOUTS.items():
            self.create(path, 0o644)
            data = bytearray(length)
            for offset, size in extents:
                data[offset:offset + size] = source_bytes(size)
            self.data[path] = data

    def getattr(self, path, fh=None):
        attrs = super().getattr(path, fh)
        if path in LAYOUTS:
            attrs["st_blocks"] = sum(size for _, size in LAYOUTS[path][1]) // 512
        return attrs


class FailingFlush(Memory):
    def __init__(self):
        super().__init__()
        self.written = set()

    def write(self, path, buf, offset, fh):
        self.written.add(path)
        return super().write(path, buf, offset, fh)

    def flush(self, path, fh):
        if path in self.written:
            raise FuseOSError(errno.EIO)
        return 0


class SlowWrites(Memory):
    def __init__(self, delay=0.1):
        super().__init__()
        self.delay = delay

    def write(self, path, buf, offset, fh):
        time.sleep(self.delay)
        return super().write(path, buf, offset, fh)


def source_bytes(size):
    return bytes((i * 131 ^ i >> 9 ^ 1) & 0xFF for i in range(size))


if __name__ == "__main__":
    kinds = {"short-writes": ShortWrites, "failing-source": FailingSource,
             "holes-unknown": HolesUnknown, "failing-flush": FailingFlush,
             "slow-writes": SlowWrites}
    # Writes as large as the kernel sends them, as a network file system
    # takes them, rather than libfuse 2's 4 KiB.
    kind = kinds[sys.argv[1]]
    fs = kind(*map(float, sys.argv[3:])) if kind is SlowWrites else kind()
    FUSE(fs, sys.argv[2], foreground=False, allow_other=True,
         big_writes=True, max_write=1 << 20)
