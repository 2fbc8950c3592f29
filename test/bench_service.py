"""Benchmark: the CPU of one session at 1920x1080, 30 fps and 2500 kbit/s served two ways, from the same
scene and measured the same way: the in-process agent (agent_host on a virtual desktop), and the service
with its helper as real processes (the test build of the program, started as e2e_service.py starts it).
In both the console scrolls the screen with a wheel message on its input channel every 1/30 s, so that
every picture differs and is encoded, and the CPU (user + system, from /proc) of the host's processes
is taken over the same window once the first picture has been decoded: agent_host alone, or the service
plus every helper it started; beside it the pictures sent (RTP timestamps seen by the console) and the CPU
per picture, which stays comparable when a busy machine holds the frame rate down. The machine's load is
printed with the figures. Only a report: it fails
on errors, never on the figures.

Usage: bench_service.py <path of agent_host> <path of service_host> [seconds]"""
from __future__ import annotations

import asyncio
import os
import sys

import e2e_input as ei  # noqa: E402  (puts the harness on the path)
import e2e_service as esv  # noqa: E402
import e2e_signalling as sig  # noqa: E402
from fake_server import FakeServer  # noqa: E402

WIDTH, HEIGHT, FPS, KBPS = 1920, 1080, 30, 2500
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """User + system CPU seconds of a process, its ended and waited-for children included."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return 0.0
    fields = text[text.rindex(")") + 2:].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS


def machine_busy() -> tuple[float, float]:
    """Seconds of busy and of all CPU time of the whole machine so far (from /proc/stat)."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return (sum(values) - idle) / TICKS, sum(values) / TICKS


class Window:
    """The CPU of a set of processes over the measured window, while the console scrolls the screen."""

    def __init__(self, console, pids):
        self.console, self.pids = console, pids

    async def run(self, seconds: float) -> dict:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 30
        while not self.console.frames:
            if loop.time() > deadline:
                raise RuntimeError("no picture decoded")
            await asyncio.sleep(0.01)
        self.console.send(k="mm", x=32768, y=32768)
        scroll = asyncio.create_task(self._scroll())
        await asyncio.sleep(2)  # the encoder settles on the moving picture
        pids = self.pids()
        start_cpu = {p: cpu_seconds(p) for p in pids}
        start_busy, start_all = machine_busy()
        start = loop.time()
        load_before = os.getloadavg()[0]
        await asyncio.sleep(seconds)
        # Helpers started during the window count from zero.
        pids = self.pids()
        cpu = sum(cpu_seconds(p) - start_cpu.get(p, 0.0) for p in pids)
        busy, total = machine_busy()
        wall = loop.time() - start
        scroll.cancel()
        decoded = [f for f in self.console.frames if start <= f[0]]
        rtp = [(size, p.timestamp) for t, size, p in self.console.rtp if start <= t]
        sent = len({ts for _, ts in rtp})
        return {"cpu": 100 * cpu / wall, "wall": wall, "decoded": len(decoded) / wall, "sent": sent / wall,
                "per_picture": 1000 * cpu / max(sent, 1), "kbps": 8 * sum(size for size, _ in rtp) / wall / 1000,
                "sizes": sorted({(w, h) for _, w, h in decoded}), "pids": len(pids),
                "machine": 100 * (busy - start_busy) / max(total - start_all, 1e-9),
                "load": (load_before, os.getloadavg()[0])}

    async def _scroll(self):
        dy = 120
        n = 0
        loop = asyncio.get_running_loop()
        start = loop.time()
        while True:
            if n % 200 == 0:
                dy = -dy
            self.console.send(k="mw", dx=0, dy=dy)
            n += 1
            await asyncio.sleep(max(0.0, start + n / FPS - loop.time()))


def report(name: str, r: dict) -> None:
    print(f"{name}: {r['cpu']:6.1f} % of one core over {r['wall']:.1f} s ({r['pids']} process(es)), "
          f"{r['sent']:.1f} pictures/s sent ({r['per_picture']:.1f} ms CPU each, {r['kbps']:.0f} kbit/s), "
          f"{r['decoded']:.1f}/s decoded, sizes {r['sizes']}; machine {r['machine']:.0f} % busy of "
          f"{os.cpu_count()} cores, load {r['load'][0]:.1f} -> {r['load'][1]:.1f}")


async def in_process(seconds: float) -> dict:
    t = ei.InputE2E("test_pointer_click_and_text")
    await t.asyncSetUp()
    try:
        async with FakeServer() as server:
            host, _, _, _ = await t.session(server, "--vdesk", f"{WIDTH}x{HEIGHT}")
            r = await Window(t.console, lambda: [host.proc.pid]).run(seconds)
            t.console.control.send('{"k":"bye"}')
            await t.wait_for("end")
            code = await host.exit_code()
            if code != 0:
                raise RuntimeError(f"agent_host exited with {code}: {host.stderr.decode(errors='replace')}")
            return r
    finally:
        await t.asyncTearDown()


async def as_service(seconds: float) -> dict:
    t = esv.ServiceE2E("test_service_helper_and_session")
    await t.asyncSetUp()
    try:
        async with FakeServer() as server:
            svc = await t.service(server)
            await svc.line(r"^helper (\d+) gestart in sessie 1$")
            conn = await server.accept()
            await t.offer(server, conn)
            await asyncio.wait_for(t.console.input_open.wait(), 60)
            pid = svc.proc.pid
            r = await Window(t.console, lambda: [pid, *esv.helper_pids(pid)]).run(seconds)
            t.console.control.send('{"k":"bye"}')
            await t.wait_for("end")
            restarts = sum(1 for l in svc.log() if " gestart in sessie " in l) - 1
            if restarts:
                raise RuntimeError(f"the helper was started again {restarts} time(s): {svc.log()[-20:]}")
            return r
    finally:
        await t.asyncTearDown()


async def main(seconds: float) -> int:
    print(f"session {WIDTH}x{HEIGHT}, {FPS} fps, {KBPS} kbit/s, scrolled by the console; {seconds:g} s each")
    a = await in_process(seconds)
    report("in-process agent  ", a)
    b = await as_service(seconds)
    report("service + helper  ", b)
    print(f"service + helper against in-process: {100 * (b['cpu'] / a['cpu'] - 1):+.1f} % CPU, "
          f"{100 * (b['per_picture'] / a['per_picture'] - 1):+.1f} % CPU per picture sent")
    for r in (a, b):
        if r["sizes"] != [(WIDTH, HEIGHT)]:
            raise RuntimeError(f"pictures of the wrong size: {r['sizes']}")
    return 0


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv[1]
    esv.SERVICE_BIN = sys.argv[2]
    sys.exit(asyncio.run(main(float(sys.argv[3]) if len(sys.argv) > 3 else 10.0)))
