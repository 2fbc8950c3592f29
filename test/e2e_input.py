"""End-to-end tests of the input channel and input blocking: the test host with a virtual desktop, the
fake server and an aiortc console; the test acts as the person at the PC through the host's test commands.
Usage: e2e_input.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import os
import re
import sys
import unittest

from aiortc.mediastreams import MediaStreamError

import e2e_session as es  # noqa: E402  (puts the harness on the path)
import e2e_signalling as sig  # noqa: E402
from fake_server import FakeServer  # noqa: E402

W, H = 640, 360
POINTER = (255, 0, 255)      # RGB of the pointer's inside
LEFT_CLICK = (0, 0, 255)     # RGB of a left click's mark


def mark_colour(unit: int) -> tuple[int, int, int]:
    """RGB of the mark that typing a UTF-16 unit leaves on the virtual desktop."""
    return 40 + (unit * 29) % 200, 40 + (unit * 97) % 200, 40 + (unit * 53) % 200


def near(px, want, tol: int = 60) -> bool:
    return all(abs(int(a) - b) <= tol for a, b in zip(px, want))


def threads_and_rss(pid: int) -> tuple[int, int]:
    """The process's thread count and resident memory in KiB."""
    status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status").read().splitlines() if ":" in l)
    return int(status["Threads"]), int(status["VmRSS"].split()[0])


class InputConsole(es.Console):
    """The console with an input channel, keeping the last decoded picture as RGB rows."""

    def __init__(self):
        super().__init__()
        self.input = self.pc.createDataChannel("input")
        self.input_open = asyncio.Event()
        self.input.on("open", self.input_open.set)
        self.last = None

    def _on_track(self, track):
        async def read():
            try:
                while True:
                    f = await track.recv()
                    self.last = f
                    self.frames.append((asyncio.get_running_loop().time(), f.width, f.height))
            except MediaStreamError:
                return
        if track.kind == "video":
            self._readers.append(asyncio.ensure_future(read()))

    @property
    def picture(self):
        """The last decoded picture as RGB rows, or None."""
        return None if self.last is None else self.last.to_ndarray(format="rgb24")

    def send(self, **m):
        self.input.send(json.dumps(m))


class InputE2E(es.SessionRig):
    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.console.close()
        self.console = InputConsole()

    async def session(self, server, *extra: str, **kw):
        got = await super().session(server, *extra, **kw)
        await asyncio.wait_for(self.console.input_open.wait(), 60)
        return got

    async def picture_where(self, check, what: str, timeout: float = 10.0):
        """Waits for a decoded picture for which check holds."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            p = self.console.picture
            if p is not None and check(p):
                return p
            await asyncio.sleep(0.05)
        if self.console.last is not None and os.environ.get("E2E_PICTURE"):
            import numpy
            numpy.save(os.environ["E2E_PICTURE"], self.console.picture)
        self.fail(f"no picture shows {what}")

    async def test_pointer_click_and_text(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H}")
            await self.picture_where(lambda p: True, "anything")
            caps = await self.console.next("caps")
            self.assertEqual(caps, {"k": "caps", "modes": ["normaal", "veilig"], "block": True, "privacy": True})

            # 32768 over 640 pixels is pixel 319; over 360 it is 179.
            self.console.send(k="mm", x=32768, y=32768)
            await self.until(host, "pointer", "319 179")
            # The pointer is 7 pixels wide with a black edge: inside 317 to 321, edge at 322.
            await self.picture_where(lambda p: near(p[179, 319], POINTER) and near(p[179, 321], POINTER)
                                     and near(p[179, 322], (0, 0, 0)), "the pointer at (319, 179)")
            self.console.send(k="mb", b="l", d=True)
            self.console.send(k="mb", b="l", d=False)
            await self.picture_where(lambda p: near(p[179 - 5, 319], LEFT_CLICK) and near(p[179 + 5, 319], LEFT_CLICK),
                                     "the click mark around the pointer")
            text = "Hé!"
            self.console.send(k="txt", s=text)
            # Each typed unit leaves its mark in the next caret cell (6 by 10 pixels, 8 apart, from (16, 40)).
            cells = [(45, 16 + 8 * i + 3) for i in range(len(text) + 1)]
            await self.picture_where(lambda p: all(near(p[y, x], mark_colour(ord(c))) for (y, x), c in zip(cells, text)),
                                     "one mark per typed character")
            pic = self.console.picture
            self.assertFalse(near(pic[cells[-1]], mark_colour(ord("!")), 30), "a mark beyond the text")

            self.console.send(k="mm", x=-5, y=70000)
            await self.picture_where(lambda p: near(p[H - 2, 1], POINTER), "the pointer in the bottom-left corner")
            self.assertEqual(await host.command("pointer"), f"0 {H - 1}")

            # The received messages reach the input line, written every fifth second when the counts changed; on
            # a slow machine the first one can come before all of them arrived.
            deadline = asyncio.get_running_loop().time() + 20
            while True:
                counts = [m for m in (re.search(r"ontvangen (\d+), begrensd (\d+)", l) for l in host.lines
                                      if "[invoer] ontvangen" in l) if m]
                if counts and int(counts[-1].group(1)) >= 4:
                    break
                self.assertLess(asyncio.get_running_loop().time(), deadline, [m.group(0) for m in counts])
                await asyncio.sleep(0.2)
            self.assertEqual(counts[-1].group(2), "0")

    async def test_view_only(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H}")
            await self.console.next("caps")
            self.console.send(k="mm", x=0, y=0)
            self.console.send(k="key", code="KeyA", d=True)
            await self.until(host, "injected", "key 0x1e down")
            self.assertEqual(await host.command("pointer"), "0 0")
            self.console.control.send(json.dumps({"k": "view", "on": True}))
            self.assertEqual(await self.console.next("view"), {"k": "view", "on": True})
            # The held key was let go when view-only came on.
            self.assertEqual(await host.command("injected"), "key 0x1e up")
            self.console.send(k="mm", x=65535, y=65535)
            self.console.send(k="txt", s="x")
            # Input sent after the view message is dropped: a control round trip later nothing changed.
            self.console.control.send(json.dumps({"k": "view", "on": True}))
            await self.console.next("view")
            await asyncio.sleep(0.3)
            self.assertEqual(await host.command("pointer"), "0 0")
            self.assertEqual(await host.command("injected"), "key 0x1e up")

    async def none_of(self, kind: str, seconds: float):
        """Fails when the console gets a message of this kind within the time."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while (left := deadline - loop.time()) > 0:
            try:
                m = await asyncio.wait_for(self.console.messages.get(), left)
            except asyncio.TimeoutError:
                return
            self.assertNotEqual(m.get("k"), kind, m)

    async def until(self, host, command: str, want: str, timeout: float = 10.0):
        """Repeats a test command until it answers want."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            got = await host.command(command)
            if got == want:
                return
            await asyncio.sleep(0.05)
        self.fail(f"{command!r} answered {got!r}, never {want!r}")

    async def test_blocking_and_escape(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H}", "--stay")
            await self.console.next("caps")
            self.assertEqual(await host.command("local-key 65 down"), "passed")
            self.console.control.send(json.dumps({"k": "block", "on": True}))
            self.assertEqual(await self.console.next("block"), {"k": "block", "on": True})
            await self.until(host, "hooks", "2")
            self.assertEqual(await host.command("local-key 65 down"), "swallowed")
            self.assertEqual(await host.command("local-click 100 100"), "swallowed")
            # The operator's input still passes.
            self.console.send(k="mm", x=0, y=0)
            await self.until(host, "pointer", "0 0")

            self.assertEqual(await host.command("local-key 27 down"), "swallowed")
            self.assertEqual(await host.command("local-key 27 up"), "swallowed")
            self.assertEqual(await self.console.next("block"), {"k": "block"})
            await self.none_of("block", 2.5)
            self.assertEqual(await host.command("local-key 65 down"), "passed")
            await self.until(host, "hooks", "0")

            # A session that ends while input is blocked leaves nothing installed.
            self.console.control.send(json.dumps({"k": "block", "on": True}))
            self.assertEqual(await self.console.next("block"), {"k": "block", "on": True})
            await self.until(host, "hooks", "2")
            self.console.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            await host.wait_line("RESULT 0")
            await self.until(host, "hooks", "0")
            self.assertEqual(await host.command("local-key 65 down"), "passed")
            host.proc.stdin.close()
            self.assertEqual(await host.exit_code(), 0, host.stderr)


    async def test_input_channel_flood(self):
        """2,000 input channels from a verified console: the session ends once the console has opened more
        channels than any console needs, with its reason, and the host's threads and memory stay bounded
        throughout and are back where they were after the end."""
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--stay", disconnect_ms=20000)
            await self.console.next("monitors")
            await asyncio.sleep(1)
            pid = host.proc.pid
            threads0, rss0 = threads_and_rss(pid)
            channels, figures = [], []
            while len(channels) < 2000 and self.console.pc.connectionState == "connected":
                try:
                    channels += [self.console.pc.createDataChannel("input") for _ in range(100)]
                except Exception:  # the connection closed under the console
                    break
                await asyncio.sleep(0.2)
                figures.append((len(channels), *threads_and_rss(pid)))
            end = await self.wait_for("end", timeout=20)
            await host.wait_line("RESULT 0", timeout=20)
            await asyncio.sleep(1)
            after = threads_and_rss(pid)
            print(f"\nthreads, RSS (KiB): before {threads0}, {rss0}; with n channels asked for {figures}; "
                  f"after the end {after}", file=sys.stderr)
            # The library's threads of the channels that arrived before the end, then none at all: not two
            # for each of 2,000 channels.
            for n, threads, rss in figures + [(-1, *after)]:
                self.assertLessEqual(threads - threads0, 300, f"threads with {n} channels asked for")
                self.assertLess(rss - rss0, 40 * 1024, f"memory with {n} channels asked for")
            self.assertLessEqual(after[0], threads0 + 4)
            self.assertEqual(end["d"], {"reason": "sessie beëindigd"})
            self.assertIn("De sessie is beëindigd (de console opende te veel datakanalen).", host.lines)
            self.assertEqual(host.session_log()[-1]["detail"], "de console opende te veel datakanalen")
            host.proc.stdin.close()
            self.assertEqual(await host.exit_code(), 0, host.stderr)


    async def test_input_message_flood(self):
        """Pointer moves as fast as the console sends them for BM_INPUT_FLOOD_S seconds (10 unless set): the
        host takes no more from the console than its session's handlers keep up with, so its memory stays
        within 32 MiB of what it was, and the session's control channel answers afterwards."""
        seconds = float(os.environ.get("BM_INPUT_FLOOD_S", "10"))
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H}")
            await self.console.next("monitors")
            await asyncio.sleep(1)
            pid = host.proc.pid
            _, rss0 = threads_and_rss(pid)
            loop = asyncio.get_running_loop()
            peak, sent = rss0, 0
            end = loop.time() + seconds
            while loop.time() < end:
                if self.console.input.bufferedAmount > 256 << 10:
                    await asyncio.sleep(0.001)
                    peak = max(peak, threads_and_rss(pid)[1])
                    continue
                self.console.send(k="mm", x=sent % 65536, y=(sent * 7) % 65536)
                sent += 1
                if sent % 200 == 0:
                    peak = max(peak, threads_and_rss(pid)[1])
                    await asyncio.sleep(0)
            t0 = loop.time()
            self.console.control.send(json.dumps({"k": "view", "on": True}))
            await self.console.next("view", timeout=120)
            answered = loop.time() - t0
            peak = max(peak, threads_and_rss(pid)[1])
            print(f"\ninput flood {seconds:g} s: {sent} pointer moves ({sent / seconds:.0f}/s); host RSS {rss0} -> "
                  f"peak {peak} KiB (+{(peak - rss0) / 1024:.1f} MiB); control answered {answered * 1000:.0f} ms after",
                  file=sys.stderr)
            self.assertLess(peak - rss0, 32 * 1024)
            self.assertNotIn("end", [m["t"] for m in self.to_host])


def load_tests(loader, tests, pattern):
    """Only this file's tests, not those of the session tests it builds on."""
    return unittest.TestSuite(InputE2E(n) for n in sorted(vars(InputE2E)) if n.startswith("test_"))


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
