"""Benchmark: the CPU of one whole session at 1920x1080, 30 fps and 2500 kbit/s against the aiortc console,
and the VP8 encoder's own share of it. The host captures a virtual desktop that scrolls every 1/30 s, so
that every picture differs and is encoded; after the first picture has been decoded the session runs for
the measured time. The host process's CPU comes from /proc, the encoder's from the host itself (the
calling thread's time inside every encoder call plus the encoder's worker threads). Only a report: it
fails on errors, never on the figures.

Usage: bench_session.py <path of agent_host> [seconds]"""
from __future__ import annotations

import asyncio
import collections
import os
import signal
import sys

import e2e_session as e2e  # noqa: E402  (puts the harness on the path)
import e2e_signalling as sig  # noqa: E402
from fake_server import FakeServer  # noqa: E402

WIDTH, HEIGHT, FPS, KBPS = 1920, 1080, 30, 2500
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path: str) -> tuple[str, float]:
    """(name, user + system CPU seconds) of a process or thread from its stat file."""
    with open(stat_path) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, (int(fields[11]) + int(fields[12])) / TICKS


def threads(pid: int) -> dict[int, tuple[str, float]]:
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[int(tid)] = cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


class Sample:
    """The host's CPU, its threads' CPU and its media usage (seconds) at one moment."""

    def __init__(self, at: float, process: float, tasks: dict, usage: dict[str, int]):
        self.at, self.process, self.tasks = at, process, tasks
        self.encoder = usage["encoder_ns"] / 1e9
        self.capture = usage["capture_ns"] / 1e9
        self.scroll = usage["scroll_ns"] / 1e9
        self.frames = usage["frames"]


async def sample(host) -> Sample:
    loop = asyncio.get_running_loop()
    pid = host.proc.pid
    seen = sum(1 for l in host.lines if l.startswith("USAGE "))
    at = loop.time()
    _, process = cpu_seconds(f"/proc/{pid}/stat")
    tasks = threads(pid)
    os.kill(pid, signal.SIGUSR1)
    deadline = at + 5
    while True:
        lines = [l for l in host.lines if l.startswith("USAGE ")]
        if len(lines) > seen:
            usage = {k: int(v) for k, v in (kv.split("=") for kv in lines[seen].split()[1:])}
            return Sample(at, process, tasks, usage)
        if loop.time() > deadline:
            raise RuntimeError("the host did not report its media usage")
        await asyncio.sleep(0.01)


async def main(seconds: float) -> int:
    t = e2e.SessionE2E("test_real_video")
    await t.asyncSetUp()
    try:
        async with FakeServer() as server:
            host, conn, sid, _ = await t.session(server, "--vdesk", f"{WIDTH}x{HEIGHT}", "--vdesk-scroll")
            await t.console.next("monitors")
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 20
            while not t.console.frames:
                if loop.time() > deadline:
                    raise RuntimeError("no picture decoded")
                await asyncio.sleep(0.01)
            a = await sample(host)
            await asyncio.sleep(seconds)
            b = await sample(host)
            wall = b.at - a.at
            decoded = [f for f in t.console.frames if a.at <= f[0] < b.at]
            sizes = {(w, h) for _, w, h in decoded}
            t.console.control.send('{"k":"bye"}')
            await t.wait_for("end")
            code = await host.exit_code()
            if code != 0:
                raise RuntimeError(f"host exited with {code}: {host.stderr.decode(errors='replace')}")

            def share(x: float) -> float:
                return x / wall * 100
            process = share(b.process - a.process)
            encoder = share(b.encoder - a.encoder)
            capture = share(b.capture - a.capture)
            scroll = share(b.scroll - a.scroll)
            frames = b.frames - a.frames
            print(f"session {WIDTH}x{HEIGHT}, {FPS} fps, {KBPS} kbit/s, {wall:.1f} s measured")
            print(f"  pictures encoded {frames} ({frames / wall:.1f}/s), decoded by the console {len(decoded)} "
                  f"({len(decoded) / wall:.1f}/s), sizes {sorted(sizes)}")
            print(f"  host process CPU          {process:6.1f} % of one core")
            print(f"  VP8 encoder               {encoder:6.1f} %"
                  f" ({(b.encoder - a.encoder) / max(frames, 1) * 1000:.1f} ms CPU per picture)")
            print(f"  everything but the encoder{process - encoder:6.1f} %, of which")
            print(f"    screen capture          {capture:6.1f} % (reading the virtual desktop, BGRA to I420)")
            print(f"    desktop scrolling       {scroll:6.1f} % (the test's stand-in for a user)")
            print(f"    the session itself      {process - encoder - capture - scroll:6.1f} %"
                  " (media loop, RTP, pacing, WebRTC, data channels, statistics)")
            by_name = collections.defaultdict(float)
            for tid, (name, cpu) in b.tasks.items():
                by_name[name] += cpu - a.tasks.get(tid, (name, 0.0))[1]
            print("  by thread name at the end of the window (the media loop counts as vp8enc when caught encoding):")
            for name, cpu in sorted(by_name.items(), key=lambda kv: -kv[1]):
                if cpu > 0:
                    print(f"    {name:16s} {cpu / wall * 100:6.1f} %")
            if sizes != {(WIDTH, HEIGHT)}:
                raise RuntimeError(f"pictures of the wrong size: {sizes}")
            return 0
    finally:
        await t.asyncTearDown()


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv[1]
    sys.exit(asyncio.run(main(float(sys.argv[2]) if len(sys.argv) > 2 else 10.0)))
