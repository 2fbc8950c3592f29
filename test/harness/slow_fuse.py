"""A slow disk: a writable file system mounted at MOUNTPOINT through the kernel's FUSE device, with no
library, that keeps its files in BACKING_DIR and answers each write no sooner than its bytes fit in
BYTES_PER_SECOND (a token bucket over the whole file system, with a tenth of a second's worth as burst), and
with STALL_EVERY and STALL_MS given, also stalls for STALL_MS milliseconds each time another STALL_EVERY bytes
have been written (a disk that pauses now and then). The data goes to the backing folder at once; only the
answer waits, so the writer waits as on a slow device and nothing is dropped. Reads, listings and everything
else are answered at once, in between.

Mounted with allow_other and default_permissions: the kernel checks rights from the owners and modes given
here, which are the backing files' own, and a new file or folder belongs to the caller's file-system user and
group (the group of a set-group-id parent folder). It serves what a program that writes files does: lookups,
attributes and their changes, folders, create, open, read, write, flush, fsync, release, unlink, rename
(with RENAME_NOREPLACE and RENAME_EXCHANGE), hard links, statfs; the rest is answered ENOSYS, after which
the kernel does without it (an O_TMPFILE open then fails with EOPNOTSUPP, no extended attributes). Writes go
through to it (no write-back cache), so a write(2) returns only once its answer came. fsync answers at once:
the backing folder's page cache is all the durability a test needs.

Needs root. Prints "ready" once mounted; SIGTERM (or the end of its standard input) unmounts it and ends it.

Usage: slow_fuse.py MOUNTPOINT BACKING_DIR BYTES_PER_SECOND [STALL_EVERY STALL_MS]"""
from __future__ import annotations

import collections
import ctypes
import errno
import os
import resource
import select
import signal
import stat
import struct
import sys
import time

from fuse_wire import (ACCESS, ATTR, BATCH_FORGET, CREATE, DESTROY, FLUSH, FORGET, FSYNC, FSYNCDIR, GETATTR, INIT,
                       LINK, LOOKUP, MKDIR, NO_REPLY, OPEN, OPENDIR, READ, READDIR, RELEASE, RELEASEDIR, RENAME,
                       RENAME2, RMDIR, SETATTR, STATFS, UNLINK, WRITE, dirents, libc, mount, reply, unmount)

FUSE_BIG_WRITES, FUSE_MAX_PAGES = 1 << 5, 1 << 22
MAX_PAGES = 32
MAX_WRITE = MAX_PAGES * 4096
FATTR_MODE, FATTR_UID, FATTR_GID, FATTR_SIZE, FATTR_ATIME, FATTR_MTIME, FATTR_FH = 1, 2, 4, 8, 16, 32, 64
FATTR_ATIME_NOW, FATTR_MTIME_NOW = 128, 256
ROOT = 1
HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, extension length, padding

def attr(st: os.stat_result) -> bytes:
    """The attributes of a backing file, as its own."""
    return ATTR.pack(st.st_ino, st.st_size, st.st_blocks, st.st_atime_ns // 10**9, st.st_mtime_ns // 10**9,
                     st.st_ctime_ns // 10**9, st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9,
                     st.st_ctime_ns % 10**9, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, 4096, 0)


def names(body: bytes, n: int) -> list[str]:
    return [os.fsdecode(x) for x in body.split(b"\0")[:n]]


class Node:
    """A file or folder the kernel knows, held by an O_PATH descriptor of its backing file."""

    def __init__(self, fd: int, key: tuple[int, int]):
        self.fd, self.key, self.lookups = fd, key, 0

    @property
    def path(self) -> str:
        return f"/proc/self/fd/{self.fd}"


class Server:
    def __init__(self, mountpoint: str, backing: str, rate: float, stall_every: int = 0, stall_ms: float = 0):
        self.mountpoint = mountpoint
        self.rate = rate
        self.burst = rate / 10
        self.stall_every, self.stall = stall_every, stall_ms / 1000
        self.written = 0
        self.free_at = 0.0  # when the bucket has paid for every write answered so far
        self.waiting: collections.deque[tuple[float, int, int]] = collections.deque()  # due, unique, size
        root = os.open(backing, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        st = os.fstat(root)
        self.nodes = {ROOT: Node(root, (st.st_dev, st.st_ino))}
        self.by_key = {(st.st_dev, st.st_ino): ROOT}
        self.next_node = ROOT + 1
        self.handles: dict[int, int] = {}  # open files: handle -> descriptor
        self.listings: dict[int, list[tuple[int, int, bytes]]] = {}  # open folders: handle -> entries
        self.next_handle = 1
        self.fd = mount(b"slowfs", mountpoint, ",default_permissions")
        self.ending = False

    # Answers.

    def reply(self, unique: int, payload: bytes = b"", error: int = 0):
        reply(self.fd, unique, payload, error)

    def entry(self, parent: Node, name: str) -> bytes:
        """Looks name up in parent: fuse_entry_out of its node, counted as one lookup the kernel holds."""
        fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent.fd)
        return self.entry_of_fd(fd)

    def entry_of_fd(self, fd: int) -> bytes:
        st = os.fstat(fd)
        key = (st.st_dev, st.st_ino)
        nodeid = self.by_key.get(key)
        if nodeid is None:
            nodeid = self.next_node
            self.next_node += 1
            self.nodes[nodeid] = Node(fd, key)
            self.by_key[key] = nodeid
        else:
            os.close(fd)  # the node already holds the file
        self.nodes[nodeid].lookups += 1
        # nodeid, generation, entry and attribute validity (none: every use asks again), their nanoseconds.
        return struct.pack("<QQQQII", nodeid, 0, 0, 0, 0, 0) + attr(st)

    def forget(self, nodeid: int, n: int):
        node = self.nodes.get(nodeid)
        if node is None or nodeid == ROOT:
            return
        node.lookups -= n
        if node.lookups <= 0:
            os.close(node.fd)
            del self.nodes[nodeid]
            del self.by_key[node.key]

    def owner(self, parent: Node, uid: int, gid: int) -> tuple[int, int]:
        """Who a new entry in parent belongs to: the caller, in the parent's group if it is set-group-id."""
        pst = os.fstat(parent.fd)
        return uid, pst.st_gid if pst.st_mode & stat.S_ISGID else gid

    def new_handle(self) -> int:
        self.next_handle += 1
        return self.next_handle

    # Writes at the rate.

    def paced(self, unique: int, size: int):
        now = time.monotonic()
        self.free_at = max(self.free_at, now - self.burst / self.rate) + size / self.rate
        if self.stall_every and (self.written + size) // self.stall_every > self.written // self.stall_every:
            self.free_at = max(self.free_at, now) + self.stall
        self.written += size
        self.waiting.append((max(now, self.free_at), unique, size))

    def answer_due(self) -> float | None:
        """Answers the writes whose time has come; returns how long until the next one's, if any waits."""
        now = time.monotonic()
        while self.waiting and self.waiting[0][0] <= now:
            _, unique, size = self.waiting.popleft()
            self.reply(unique, struct.pack("<II", size, 0))
        return max(0.0, self.waiting[0][0] - now) if self.waiting else None

    # Requests.

    def handle(self, req: bytes):
        _, opcode, unique, nodeid, uid, gid, _, _, _ = HEADER.unpack_from(req)
        body = req[HEADER.size:]
        if opcode in NO_REPLY:
            if opcode == FORGET:
                self.forget(nodeid, struct.unpack_from("<Q", body)[0])
            elif opcode == BATCH_FORGET:
                count = struct.unpack_from("<I", body)[0]
                for i in range(count):
                    self.forget(*struct.unpack_from("<QQ", body, 8 + 16 * i))
            return
        if opcode == INIT:
            _, _, readahead, flags = struct.unpack_from("<IIII", body)
            # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write, time_gran,
            # max_pages, map_alignment, flags2, unused.
            self.reply(unique, struct.pack("<IIIIHHIIHHI28x", 7, 31, readahead,
                                           flags & (FUSE_BIG_WRITES | FUSE_MAX_PAGES), 16, 12, MAX_WRITE, 1,
                                           MAX_PAGES, 0, 0))
            return
        if opcode == DESTROY:
            self.ending = True
            return
        node = self.nodes.get(nodeid)
        try:
            out = self.serve(opcode, unique, node, body, uid, gid) if node else None
        except OSError as e:
            self.reply(unique, error=e.errno or errno.EIO)
            return
        except (KeyError, struct.error, IndexError) as e:  # a handle it never gave, a short request
            print(f"slow_fuse: request {opcode}: {e!r}", file=sys.stderr, flush=True)
            self.reply(unique, error=errno.EBADF if isinstance(e, KeyError) else errno.EIO)
            return
        if node is None:
            self.reply(unique, error=errno.ESTALE)
        elif out is not None:
            self.reply(unique, out)

    def serve(self, opcode: int, unique: int, node: Node, body: bytes, uid: int, gid: int) -> bytes | None:
        """Serves one request on node: the answer's payload, or None when answered otherwise."""
        if opcode == LOOKUP:
            return self.entry(node, names(body, 1)[0])
        if opcode == GETATTR:
            return struct.pack("<QII", 0, 0, 0) + attr(os.fstat(node.fd))
        if opcode == SETATTR:
            (valid, _, fh, size, _, atime, mtime, _, atimens, mtimens, _, mode, _, new_uid,
             new_gid) = struct.unpack_from("<IIQQQQQQIIIIIII", body)
            if valid & FATTR_MODE:
                os.chmod(node.path, stat.S_IMODE(mode))
            if valid & (FATTR_UID | FATTR_GID):
                os.chown(node.path, new_uid if valid & FATTR_UID else -1, new_gid if valid & FATTR_GID else -1)
            if valid & FATTR_SIZE:
                if valid & FATTR_FH and fh in self.handles:
                    os.ftruncate(self.handles[fh], size)
                else:
                    os.truncate(node.path, size)
            if valid & (FATTR_ATIME | FATTR_MTIME | FATTR_ATIME_NOW | FATTR_MTIME_NOW):
                st = os.fstat(node.fd)
                now = time.time_ns()
                a = now if valid & FATTR_ATIME_NOW else atime * 10**9 + atimens if valid & FATTR_ATIME \
                    else st.st_atime_ns
                m = now if valid & FATTR_MTIME_NOW else mtime * 10**9 + mtimens if valid & FATTR_MTIME \
                    else st.st_mtime_ns
                os.utime(node.path, ns=(a, m))
            return struct.pack("<QII", 0, 0, 0) + attr(os.fstat(node.fd))
        if opcode == MKDIR:
            mode, _ = struct.unpack_from("<II", body)
            name = names(body[8:], 1)[0]
            owner = self.owner(node, uid, gid)
            os.mkdir(name, stat.S_IMODE(mode), dir_fd=node.fd)
            os.chown(name, *owner, dir_fd=node.fd, follow_symlinks=False)
            return self.entry(node, name)
        if opcode == CREATE:
            flags, mode, _, _ = struct.unpack_from("<IIII", body)
            name = names(body[16:], 1)[0]
            owner = self.owner(node, uid, gid)
            open_flags = flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOCTTY) | os.O_NOFOLLOW | os.O_CLOEXEC
            try:
                fd = os.open(name, open_flags | os.O_CREAT | os.O_EXCL, stat.S_IMODE(mode), dir_fd=node.fd)
                os.fchown(fd, *owner)
            except FileExistsError:
                if flags & os.O_EXCL:
                    raise
                fd = os.open(name, open_flags, dir_fd=node.fd)  # made meanwhile behind the kernel's back
            try:
                out = self.entry_of_fd(os.open(f"/proc/self/fd/{fd}", os.O_PATH | os.O_CLOEXEC))
            except OSError:
                os.close(fd)
                raise
            fh = self.new_handle()
            self.handles[fh] = fd
            return out + struct.pack("<QII", fh, 0, 0)
        if opcode == OPEN:
            flags = struct.unpack_from("<I", body)[0]
            fd = os.open(node.path, flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOCTTY | os.O_TRUNC) | os.O_CLOEXEC)
            fh = self.new_handle()
            self.handles[fh] = fd
            return struct.pack("<QII", fh, 0, 0)
        if opcode == READ:
            fh, offset, size = struct.unpack_from("<QQI", body)
            return os.pread(self.handles[fh], size, offset)
        if opcode == WRITE:
            fh, offset, size = struct.unpack_from("<QQI", body)
            data = memoryview(body)[40:40 + size]
            done = 0
            while done < size:
                done += os.pwrite(self.handles[fh], data[done:], offset + done)
            self.paced(unique, size)
            return None
        if opcode in (FLUSH, FSYNC, FSYNCDIR, ACCESS):
            return b""
        if opcode == RELEASE:
            fd = self.handles.pop(struct.unpack_from("<Q", body)[0], None)
            if fd is not None:
                os.close(fd)
            return b""
        if opcode == UNLINK:
            os.unlink(names(body, 1)[0], dir_fd=node.fd)
            return b""
        if opcode == RMDIR:
            os.rmdir(names(body, 1)[0], dir_fd=node.fd)
            return b""
        if opcode in (RENAME, RENAME2):
            newdir, flags = struct.unpack_from("<QI", body) if opcode == RENAME2 else (*struct.unpack_from("<Q", body), 0)
            old, new = names(body[16 if opcode == RENAME2 else 8:], 2)
            target = self.nodes.get(newdir)
            if target is None:
                raise OSError(errno.ESTALE, "rename")
            if libc.renameat2(node.fd, os.fsencode(old), target.fd, os.fsencode(new), flags) != 0:
                raise OSError(ctypes.get_errno(), "rename")
            return b""
        if opcode == LINK:
            source = self.nodes.get(struct.unpack_from("<Q", body)[0])
            if source is None:
                raise OSError(errno.ESTALE, "link")
            name = names(body[8:], 1)[0]
            os.link(source.path, name, dst_dir_fd=node.fd, follow_symlinks=True)
            return self.entry(node, name)
        if opcode == OPENDIR:
            st = os.fstat(node.fd)
            found = [(st.st_ino, stat.S_IFDIR, b"."), (st.st_ino, stat.S_IFDIR, b"..")]
            with os.scandir(node.path) as it:
                for e in it:
                    kind = stat.S_IFDIR if e.is_dir(follow_symlinks=False) else stat.S_IFLNK \
                        if e.is_symlink() else stat.S_IFREG if e.is_file(follow_symlinks=False) else 0
                    found.append((e.inode(), kind, os.fsencode(e.name)))
            fh = self.new_handle()
            self.listings[fh] = found
            return struct.pack("<QII", fh, 0, 0)
        if opcode == READDIR:
            fh, offset, size = struct.unpack_from("<QQI", body)
            return dirents(self.listings.get(fh, []), offset, size)
        if opcode == RELEASEDIR:
            self.listings.pop(struct.unpack_from("<Q", body)[0], None)
            return b""
        if opcode == STATFS:
            v = os.statvfs(node.path)
            return struct.pack("<QQQQQIIII24x", v.f_blocks, v.f_bfree, v.f_bavail, v.f_files, v.f_ffree, v.f_bsize,
                               v.f_namemax, v.f_frsize, 0)
        raise OSError(errno.ENOSYS, "not served")

    def run(self):
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)
        signal.signal(signal.SIGTERM, lambda s, f: setattr(self, "ending", True))
        print("ready", flush=True)
        while not self.ending:
            ready, _, _ = select.select([self.fd, wake_r, sys.stdin], [], [], self.answer_due())
            if wake_r in ready:
                os.read(wake_r, 64)
            if sys.stdin in ready and not sys.stdin.buffer.read1(64):
                self.ending = True
            if self.fd in ready and not self.ending:
                try:
                    req = os.read(self.fd, MAX_WRITE + (1 << 16))
                except OSError as e:
                    if e.errno in (errno.EINTR, errno.ENOENT, errno.EAGAIN):
                        continue
                    break  # ENODEV: unmounted
                self.handle(req)
        unmount(self.fd, self.mountpoint)


if __name__ == "__main__":
    os.umask(0)  # modes come as the caller's umask left them
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stall = (int(sys.argv[4]), float(sys.argv[5])) if len(sys.argv) > 5 else ()
    Server(sys.argv[1], sys.argv[2], float(sys.argv[3]), *stall).run()
