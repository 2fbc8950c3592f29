"""End-to-end tests of the windows over the virtual desktop: the operator's strokes and pointer ring on the
overlay (seen in the console's decoded pictures), and the privacy screen (seen by the people at the PC
through the host's local view, while the console still sees the desktop).
Usage: e2e_draw.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import sys
import unittest

import av

import e2e_input as ei  # noqa: E402  (puts the harness on the path)
import e2e_signalling as sig  # noqa: E402
from fake_server import FakeServer  # noqa: E402

W, H = 640, 360
RED, YELLOW, GREEN, BLUE = (230, 30, 40), (250, 200, 0), (20, 170, 60), (30, 110, 230)
TITLE = (0x20, 0x60, 0xC0)  # RGB of the first screen's title band


def mapped(v: int, side: int) -> int:
    """A 0..65535 coordinate on a screen side, as the overlay maps it."""
    return v * (side - 1) // 65535


def read_png(path: str):
    """A PNG file as RGB rows."""
    with av.open(path) as c:
        return next(c.decode(video=0)).to_ndarray(format="rgb24")


class DrawConsole(ei.InputConsole):
    """The console with the input channel and a drawing channel."""

    def __init__(self):
        super().__init__()
        self.draw = self.pc.createDataChannel("draw")
        self.draw_open = asyncio.Event()
        self.draw.on("open", self.draw_open.set)

    def mark(self, **m):
        self.draw.send(json.dumps(m))


class DrawE2E(ei.InputE2E):
    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.console.close()
        self.console = DrawConsole()

    async def view(self, host):
        path = str(self.base.tmp / "view.png")
        self.assertRegex(await host.command(f"view {path}"), r"^0 0 \d+ \d+$")
        return read_png(path)

    async def reports(self) -> dict:
        """The next block and privacy reports on the control channel, by kind."""
        got = {}
        while len(got) < 2:
            m = await self.console.next()
            if m["k"] in ("block", "privacy"):
                self.assertNotIn(m["k"], got, m)
                got[m["k"]] = m
        return got

    async def test_strokes_and_ring(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H}", "--stay")
            await asyncio.wait_for(self.console.draw_open.wait(), 60)
            await self.picture_where(lambda p: True, "anything")

            # A horizontal green stroke across the middle, and a yellow ring.
            y = mapped(30000, H)
            self.console.mark(k="line", c=2, pts=[6000, 30000, 60000, 30000])
            await self.picture_where(lambda p: all(ei.near(p[y, x], GREEN, 50) for x in (mapped(6000, W) + 3, W // 2, mapped(60000, W) - 3)),
                                     "the green stroke at its mapped place")
            cx, cy = mapped(16000, W), mapped(50000, H)
            self.console.mark(k="pt", x=16000, y=50000, c=1)
            loop = asyncio.get_running_loop()
            shown = loop.time()
            # The ring's outline (4 pixels wide, radius 16) on both sides; hollow inside.
            def ring(p, side):
                return any(ei.near(p[cy, cx + side * d], YELLOW, 60) for d in range(14, 19))
            await self.picture_where(lambda p: ring(p, 1) and ring(p, -1) and not ei.near(p[cy, cx], YELLOW, 60),
                                     "the yellow ring around its point")
            # The ring goes after 1.5 s of the system tick; the stroke stays.
            await self.picture_where(lambda p: not ring(p, 1) and not ring(p, -1), "the ring gone", timeout=10)
            self.assertGreaterEqual(loop.time() - shown, 1.3)
            self.assertTrue(ei.near(self.console.picture[y, W // 2], GREEN, 50))
            # The stroke at about 8 s: still there 5.5 s after it was drawn, gone by 9.5 s.
            self.assertEqual(await host.command("tick 4000"), "ok")
            await asyncio.sleep(0.5)
            await self.picture_where(lambda p: ei.near(p[y, W // 2], GREEN, 50), "the stroke still there")
            self.assertEqual(await host.command("tick 4000"), "ok")
            await self.picture_where(lambda p: not ei.near(p[y, W // 2], GREEN, 50), "the stroke gone")

            # What the session leaves on the screen is removed when it ends, without a clear.
            self.console.mark(k="line", c=3, pts=[0, 10000, 65535, 10000])
            y2 = mapped(10000, H)
            await self.picture_where(lambda p: ei.near(p[y2, W // 2], BLUE, 50), "the blue stroke")
            self.assertTrue(ei.near((await self.view(host))[y2, W // 2], BLUE, 30))
            self.console.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            await host.wait_line("RESULT 0")
            for _ in range(100):
                if not ei.near((await self.view(host))[y2, W // 2], BLUE, 30):
                    break
                await asyncio.sleep(0.05)
            else:
                self.fail("the stroke stayed after the session")
            host.proc.stdin.close()
            self.assertEqual(await host.exit_code(), 0, host.stderr)

    async def test_privacy_screen_and_escape(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H},{W}x{H}", "--stay")
            caps = await self.console.next("caps")
            self.assertTrue(caps.get("block") and caps.get("privacy"), caps)
            await self.picture_where(lambda p: ei.near(p[5, 5], TITLE, 40), "the desktop")

            self.console.control.send(json.dumps({"k": "privacy", "on": True}))
            self.assertEqual(await self.reports(), {"block": {"k": "block", "on": True}, "privacy": {"k": "privacy", "on": True}})
            # The people at the PC see black with the notice on each screen (once the screen is painted); the
            # console still sees the desktop.
            for _ in range(200):
                view = await self.view(host)
                if all(tuple(view[5, left + 5]) == (0, 0, 0) and (view[:, left:left + W, 0] > 128).sum() > 100
                       for left in (0, W)):
                    break
                await asyncio.sleep(0.1)
            await self.picture_where(lambda p: ei.near(p[5, 5], TITLE, 40), "the desktop while private")
            self.assertEqual(view.shape[:2], (H, 2 * W))
            for left in (0, W):
                screen = view[:, left:left + W]
                white = (screen[:, :, 0] > 128).nonzero()
                self.assertGreater(len(white[0]), 100, "no notice")
                top, bottom, lo, hi = white[0].min(), white[0].max(), white[1].min(), white[1].max()
                self.assertLessEqual(abs((lo + hi) / 2 - W / 2), 8, (lo, hi))
                self.assertLessEqual(abs((top + bottom) / 2 - H / 2), 8, (top, bottom))
                self.assertEqual(tuple(screen[5, 5]), (0, 0, 0))

            # The local Esc release lifts both.
            self.assertEqual(await host.command("local-key 27 down"), "swallowed")
            self.assertEqual(await host.command("local-key 27 up"), "swallowed")
            self.assertEqual(await self.reports(), {"block": {"k": "block"}, "privacy": {"k": "privacy"}})
            for _ in range(100):
                if ei.near((await self.view(host))[5, 5], TITLE, 40):
                    break
                await asyncio.sleep(0.05)
            else:
                self.fail("the local view stayed private")
            details = [e.get("detail") for e in host.session_log()]
            self.assertIn("aan", details)
            self.assertIn("uit: de klant drukte op Esc", details)
            self.console.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            host.proc.stdin.close()
            self.assertEqual(await host.exit_code(), 0, host.stderr)


def load_tests(loader, tests, pattern):
    """Only this file's tests."""
    return unittest.TestSuite(DrawE2E(n) for n in sorted(vars(DrawE2E)) if n.startswith("test_"))


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
