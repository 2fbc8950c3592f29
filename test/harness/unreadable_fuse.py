"""Folders whose reading fails, as a network share's may: a read-only file system mounted at MOUNTPOINT through
the kernel's FUSE device, with no library, holding two folders that open as any other:
  leest-niet   every reading of its entries fails with EACCES, before the first entry;
  breekt-af    its reading gives a.txt, b.txt and c.txt (3 bytes each), and the next part fails with EIO.
Everything else is answered as a read-only file system answers (EROFS for changes, ENOSYS for the rest).

Needs root. Prints "ready" once mounted; SIGTERM (or the end of its standard input) unmounts it and ends it.

Usage: unreadable_fuse.py MOUNTPOINT"""
from __future__ import annotations

import errno
import os
import select
import signal
import stat
import struct
import sys
import time

from fuse_wire import (ACCESS, ATTR, CREATE, DESTROY, FLUSH, GETATTR, INIT, LINK, LOOKUP, MKDIR, NO_REPLY, OPENDIR,
                       READDIR, RELEASEDIR, RENAME, RENAME2, RMDIR, SETATTR, STATFS, UNLINK, dirents, mount, reply,
                       unmount)

HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, extension length, padding
ROOT, DENIED, BREAKS = 1, 2, 3
FILES = {4: b"a.txt", 5: b"b.txt", 6: b"c.txt"}
# What each folder holds: name -> node.
FOLDERS = {ROOT: {b"leest-niet": DENIED, b"breekt-af": BREAKS}, DENIED: {}, BREAKS: {n: i for i, n in FILES.items()}}
NOW = int(time.time())


def attr(node: int) -> bytes:
    mode, size, nlink = (stat.S_IFDIR | 0o755, 4096, 2) if node in FOLDERS else (stat.S_IFREG | 0o644, 3, 1)
    return ATTR.pack(node, size, 8 if node in FOLDERS else 1, NOW, NOW, NOW, 0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)


def entries(node: int) -> list[tuple[int, int, bytes]]:
    """The folder's entries: inode, file type bits, name."""
    return [(ino, stat.S_IFDIR if ino in FOLDERS else stat.S_IFREG, name)
            for ino, name in [(node, b"."), (ROOT, b"..")] + [(i, n) for n, i in FOLDERS[node].items()]]


def serve(fd: int, req: bytes) -> None:
    _, opcode, unique, node, _, _, _, _, _ = HEADER.unpack_from(req)
    body = req[HEADER.size:]
    if opcode in NO_REPLY:
        return
    if opcode == INIT:
        _, _, readahead, _ = struct.unpack_from("<IIII", body)
        # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write, time_gran,
        # max_pages, map_alignment, flags2, unused: no optional features (no readdirplus, no caches).
        reply(fd, unique, struct.pack("<IIIIHHIIHHI28x", 7, 31, readahead, 0, 16, 12, 65536, 1, 16, 0, 0))
    elif opcode == LOOKUP:
        child = FOLDERS.get(node, {}).get(body.split(b"\0")[0])
        if child is None:
            reply(fd, unique, error=errno.ENOENT)
        else:
            # nodeid, generation, entry and attribute validity (none: every use asks again), their nanoseconds.
            reply(fd, unique, struct.pack("<QQQQII", child, 0, 0, 0, 0, 0) + attr(child))
    elif opcode == GETATTR:
        reply(fd, unique, struct.pack("<QII", 0, 0, 0) + attr(node))
    elif opcode == OPENDIR:
        reply(fd, unique, struct.pack("<QII", node, 0, 0))
    elif opcode == READDIR:
        _, offset, size = struct.unpack_from("<QQI", body)
        if node == DENIED:
            reply(fd, unique, error=errno.EACCES)
        elif node == BREAKS and offset > 0:
            reply(fd, unique, error=errno.EIO)
        else:
            reply(fd, unique, dirents(entries(node), offset, size))
    elif opcode in (RELEASEDIR, FLUSH, ACCESS):
        reply(fd, unique)
    elif opcode == STATFS:
        reply(fd, unique, struct.pack("<QQQQQIIII24x", 0, 0, 0, 0, 0, 4096, 255, 4096, 0))
    elif opcode in (SETATTR, MKDIR, CREATE, UNLINK, RMDIR, RENAME, RENAME2, LINK):
        reply(fd, unique, error=errno.EROFS)
    elif opcode != DESTROY:
        reply(fd, unique, error=errno.ENOSYS)


def main(mountpoint: str) -> None:
    fd = mount(b"leesfout", mountpoint)
    ending = False

    def stop(*_):
        nonlocal ending
        ending = True
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    while not ending:
        ready, _, _ = select.select([fd, wake_r, sys.stdin], [], [])
        if wake_r in ready:
            os.read(wake_r, 64)
        if sys.stdin in ready and not sys.stdin.buffer.read1(64):
            break
        if fd in ready and not ending:
            try:
                req = os.read(fd, 1 << 17)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.ENOENT, errno.EAGAIN):
                    continue
                break  # ENODEV: unmounted
            serve(fd, req)
    unmount(fd, mountpoint)


if __name__ == "__main__":
    main(sys.argv[1])
