"""A file system that does not answer: mounted at MOUNTPOINT through the kernel's FUSE device, with no
library, it serves one file, "traag" (1 MiB), and never answers a request to open it, as a hung network
share does. SIGUSR1 makes it answer every request held so far, and every later one, with an I/O error;
SIGTERM (or the end of its standard input) unmounts it and ends it, and what it still holds then fails.
Needs root. Prints "ready" once mounted and "held N" whenever it holds a request (N in all).

Usage: stuck_fuse.py MOUNTPOINT"""
from __future__ import annotations

import errno
import os
import select
import signal
import struct
import sys

from fuse_wire import (ATTR, DESTROY, FLUSH, GETATTR, INIT, LOOKUP, NO_REPLY, OPEN, OPENDIR, READDIR, RELEASE,
                       RELEASEDIR, STATFS, mount, reply, unmount)

ROOT, FILE = 1, 2
FILE_NAME = b"traag"
FILE_SIZE = 1 << 20


def attr(node: int) -> bytes:
    """The attributes of the root folder or of the file."""
    if node == ROOT:
        mode, size, nlink = 0o40755, 0, 2
    else:
        mode, size, nlink = 0o100644, FILE_SIZE, 1
    return ATTR.pack(node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)


class Server:
    def __init__(self, mountpoint: str):
        self.mountpoint = mountpoint
        self.fd = mount(b"stuckfs", mountpoint)
        self.held: list[int] = []
        self.answering = False
        self.ending = False

    def reply(self, unique: int, payload: bytes = b"", error: int = 0):
        reply(self.fd, unique, payload, error)

    def handle(self, req: bytes):
        _, opcode, unique, node = struct.unpack_from("<IIQQ", req)
        body = req[40:]
        if opcode in NO_REPLY:
            return
        if opcode == INIT:
            _, _, readahead = struct.unpack_from("<III", body)
            # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write, time_gran,
            # max_pages, map_alignment, flags2, unused.
            self.reply(unique, struct.pack("<IIIIHHIIHHI28x", 7, 31, readahead, 0, 16, 12, 131072, 1, 32, 0, 0))
        elif opcode == GETATTR:
            self.reply(unique, struct.pack("<QII", 0, 0, 0) + attr(node))
        elif opcode == LOOKUP:
            if node == ROOT and body.rstrip(b"\0") == FILE_NAME:
                self.reply(unique, struct.pack("<QQQQII", FILE, 0, 0, 0, 0, 0) + attr(FILE))
            else:
                self.reply(unique, error=errno.ENOENT)
        elif opcode == OPEN and node == FILE:
            if self.answering:
                self.reply(unique, error=errno.EIO)
            else:
                self.held.append(unique)
                print(f"held {len(self.held)}", flush=True)
        elif opcode in (OPEN, OPENDIR):
            self.reply(unique, struct.pack("<QII", 0, 0, 0))
        elif opcode == READDIR:
            self.reply(unique)
        elif opcode in (RELEASE, RELEASEDIR, FLUSH):
            self.reply(unique)
        elif opcode == STATFS:
            self.reply(unique, struct.pack("<QQQQQIIII24x", 0, 0, 0, 0, 0, 4096, 255, 4096, 0))
        elif opcode == DESTROY:
            self.ending = True
        else:
            self.reply(unique, error=errno.ENOSYS)

    def answer_all(self):
        self.answering = True
        for unique in self.held:
            self.reply(unique, error=errno.EIO)
        self.held.clear()

    def run(self):
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)
        signals: list[int] = []
        signal.signal(signal.SIGUSR1, lambda s, f: signals.append(s))
        signal.signal(signal.SIGTERM, lambda s, f: signals.append(s))
        print("ready", flush=True)
        while not self.ending:
            ready, _, _ = select.select([self.fd, wake_r, sys.stdin], [], [])
            if wake_r in ready:
                os.read(wake_r, 64)
            while signals:
                if signals.pop() == signal.SIGUSR1:
                    self.answer_all()
                else:
                    self.ending = True
            if sys.stdin in ready and not sys.stdin.buffer.read1(64):
                self.ending = True
            if self.fd in ready and not self.ending:
                try:
                    self.handle(os.read(self.fd, 1 << 20 | 4096))
                except OSError as e:
                    if e.errno not in (errno.EINTR, errno.ENOENT, errno.EAGAIN):
                        break
        unmount(self.fd, self.mountpoint)


if __name__ == "__main__":
    Server(sys.argv[1]).run()
