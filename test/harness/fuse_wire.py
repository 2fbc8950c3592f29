"""The kernel's FUSE device without a library, for the tests' own file systems: mounting one, answering its
requests and unmounting it. Needs root."""
from __future__ import annotations

import ctypes
import os
import struct

LOOKUP, FORGET, GETATTR, SETATTR, MKDIR, UNLINK, RMDIR, RENAME, LINK, OPEN = 1, 2, 3, 4, 9, 10, 11, 12, 13, 14
READ, WRITE, STATFS, RELEASE, FSYNC, FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR = 15, 16, 17, 18, 20, 25, 26, 27, 28, 29
FSYNCDIR, ACCESS, CREATE, INTERRUPT, DESTROY, BATCH_FORGET, RENAME2 = 30, 34, 35, 36, 38, 42, 45
NO_REPLY = {FORGET, INTERRUPT, BATCH_FORGET}  # requests the kernel expects no answer to

# fuse_attr: ino, size, blocks, three times, their nanoseconds, mode, nlink, uid, gid, rdev, blksize, flags.
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")

libc = ctypes.CDLL(None, use_errno=True)


def mount(fsname: bytes, mountpoint: str, options: str = "") -> int:
    """Mounts a file system served through a new descriptor of the device at mountpoint, owned by root and
    open to every user; options are added to the mount's own. Returns the descriptor to serve it on."""
    fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    opts = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other{options}".encode()
    if libc.mount(fsname, mountpoint.encode(), b"fuse", 0, opts) != 0:
        err = ctypes.get_errno()
        os.close(fd)
        raise OSError(err, f"mount {mountpoint}")
    return fd


def reply(fd: int, unique: int, payload: bytes = b"", error: int = 0):
    """Answers request unique with payload, or with the error number error."""
    try:
        os.write(fd, struct.pack("<IiQ", 16 + len(payload), -error, unique) + payload)
    except OSError:
        pass  # the request was given up meanwhile


def dirents(entries: list[tuple[int, int, bytes]], offset: int, size: int) -> bytes:
    """A READDIR answer: the entries (inode, file type bits, name) from offset on, as many as fit in size."""
    out = bytearray()
    for i, (ino, kind, name) in enumerate(entries[offset:], start=offset):
        # fuse_dirent: ino, offset of the next, name length, type, the name padded to 8 bytes.
        rec = struct.pack("<QQII", ino, i + 1, len(name), kind >> 12) + name
        rec += b"\0" * (-len(rec) % 8)
        if len(out) + len(rec) > size:
            break
        out += rec
    return bytes(out)


def unmount(fd: int, mountpoint: str):
    """Lazily: what still uses the file system fails once the device closes."""
    libc.umount2(mountpoint.encode(), 2)
    os.close(fd)
