"""Benchmark: the CPU of the helper process at 1920x1080, 30 fps and 2500 kbit/s, as the service runs it
(the program started with a command pipe and a status pipe), on a still screen (only the desktop's small
ticker changes) and on one that scrolls every 1/30 s (wheel commands through the command pipe). The figures
sit beside the session benchmark's (bench_session.py). Only a report: it fails on errors, never on the
figures.

Usage: bench_helper.py <path of brindlemark-host> [seconds per phase]"""
from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import threading
import time

WIDTH, HEIGHT, FPS, KBPS = 1920, 1080, 30, 2500
TICKS = os.sysconf("SC_CLK_TCK")


def frame(kind: int, payload: bytes) -> bytes:
    return struct.pack(">IB", len(payload) + 1, kind) + payload


def command(**members) -> bytes:
    return frame(2, json.dumps(members, separators=(",", ":")).encode())


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class StatusReader(threading.Thread):
    """Counts the video frames and their bytes on the status pipe."""

    def __init__(self, fd: int):
        super().__init__(daemon=True)
        self.f = os.fdopen(fd, "rb", buffering=0)
        self.frames = 0
        self.bytes = 0
        self.first = threading.Event()
        self.error = ""

    def read_exactly(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            chunk = self.f.read(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def run(self):
        try:
            while True:
                length, kind = struct.unpack(">IB", self.read_exactly(5))
                payload = self.read_exactly(length - 1)
                if kind == 3:
                    self.frames += 1
                    self.bytes += len(payload) - 9
                    self.first.set()
        except EOFError:
            pass
        except Exception as e:  # noqa: BLE001
            self.error = str(e)


def main() -> int:
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    cmd_r, cmd_w = os.pipe()
    st_r, st_w = os.pipe()
    env = dict(os.environ, BRINDLEMARK_VDESK_MONITORS=f"{WIDTH}x{HEIGHT}@0,0:primary")
    env.pop("BRINDLEMARK_VDESK_DESKTOP", None)
    proc = subprocess.Popen([binary, "helper", str(cmd_r), str(st_w)], pass_fds=(cmd_r, st_w), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(cmd_r)
    os.close(st_w)
    reader = StatusReader(st_r)
    reader.start()
    out = os.fdopen(cmd_w, "wb", buffering=0)
    out.write(command(op="video_start", fps=FPS, kbps=KBPS))
    out.write(command(op="mm", x=32768, y=32768))
    if not reader.first.wait(30):
        print("FAIL: no picture from the helper")
        proc.kill()
        return 1

    def phase(name: str, scroll: bool):
        frames, size = reader.frames, reader.bytes
        start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
        while time.monotonic() - start < seconds:
            if scroll:
                out.write(command(op="mw", dy=-120))
            time.sleep(1 / FPS)
        cpu, wall = cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
        n = reader.frames - frames
        print(f"{name}: helper CPU {100 * cpu / wall:.1f}% of one core, {n / wall:.1f} frames/s, "
              f"{8 * (reader.bytes - size) / wall / 1000:.0f} kbit/s")

    phase("still", False)
    phase("scrolling", True)
    out.close()
    code = proc.wait(30)
    if reader.error:
        print(f"FAIL: {reader.error}")
        return 1
    if code != 1:
        print(f"FAIL: helper ended with {code}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
