"""End-to-end test of the session bar and the chat: the test host with a virtual desktop and its bar,
the fake server and an aiortc console with a chat channel; the test acts as the person at the PC through
the host's test commands. Usage: e2e_barchat.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import os
import sys
import unittest
from pathlib import Path

import av

import e2e_input as ei  # noqa: E402  (puts the harness on the path)
import e2e_session as es  # noqa: E402
import e2e_signalling as sig  # noqa: E402
from fake_server import FakeServer  # noqa: E402

W, H = 800, 450
ORANGE = (244, 164, 9)  # the strip along the bar's top edge
LABEL = "Anna de Vries van ZEPHORIN Support"
BLOCKED = "ZEPHORIN heeft uw muis en toetsenbord even geblokkeerd. Druk op Esc om ze terug te krijgen."


class ChatConsole(ei.InputConsole):
    """The console whose chat channel (a reliable one) opens when open_chat is called."""

    def open_chat(self):
        self.chat = self.pc.createDataChannel("chat")
        self.chat_open = asyncio.Event()
        self.chat.on("open", self.chat_open.set)
        self.chats: asyncio.Queue = asyncio.Queue()
        self.chat.on("message", lambda m: self.chats.put_nowait(json.loads(m)))


def window(answer: str) -> tuple[int, int, int, int, bool]:
    x, y, w, h, shown = answer.split()
    return int(x), int(y), int(w), int(h), shown == "visible"


def text_rows(pic, x: int, y: int, w: int, h: int) -> list[int]:
    """The rows of the bar's text column (between the icon and the end button) holding dark text."""
    area = pic[y:y + h, x + 61:x + w - 140].astype(int)
    dark = (area[..., 0] < 90) & (area[..., 1] < 90) & (area[..., 2] < 110)
    return [y + r for r in range(h) if dark[r].any()]


def orange_run(row) -> tuple[int, int] | None:
    """The first and last column of the orange strip in a picture row."""
    xs = [x for x in range(len(row)) if ei.near(row[x], ORANGE, 40)]
    return (xs[0], xs[-1]) if xs else None


class BarChatE2E(ei.InputE2E):
    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.console.close()
        self.console = ChatConsole()

    async def test_bar_chat_and_end_button(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", f"{W}x{H}", "--bar", "--stay")
            await self.console.next("caps")

            # The bar: 560 wide (and a one-pixel border), centred at the top of the only screen; 52 high, or
            # taller when its text needs more lines (this label and the clock take two).
            x, y, w, h = await self.until_bar(host, 562)
            def strip(p):
                run = orange_run(p[2])
                return run is not None and abs(run[0] - (x + 1)) <= 2 and abs(run[1] - (x + 560)) <= 2
            pic = await self.picture_where(strip, "the bar's strip, 560 pixels wide")
            self.assertFalse(ei.near(pic[60, W // 2], ORANGE, 40))
            text = await host.command("window-text BrindlemarkAgent 103")
            self.assertRegex(text, f"^{LABEL} kijkt mee  ·  00:00:0\\d$")
            # The clock advances, in the bar and in the picture of its text.
            area = lambda p: p[y + 17:y + h - 14, x + 61:x + 400].tobytes()
            before = area(pic)
            await self.until_changed(host, "window-text BrindlemarkAgent 103", text)
            await self.picture_where(lambda p: area(p) != before, "the clock moving on")

            # A message from the operator opens the chat at the bottom right without taking the focus;
            # the bar makes room for its chat button.
            self.console.open_chat()
            await asyncio.wait_for(self.console.chat_open.wait(), 60)
            self.console.chat.send(json.dumps({"k": "msg", "t": "Goedemiddag!\nZal ik meekijken?"}))
            # The history holds the label, a colon, a line break and the text (the answer writes CR LF as \r\n).
            await self.until(host, "window-text BrindlemarkChat 108", f"{LABEL}:\\r\\nGoedemiddag!\\r\\nZal ik meekijken?")
            x, y, w, h = await self.until_bar(host, 672)
            await self.until(host, "window BrindlemarkChat", f"{W - 16 - 440} {H - 16 - 380} 440 380 visible")
            cx, cy, cw, ch, _ = window(await host.command("window BrindlemarkChat"))
            self.assertNotEqual(await host.command("foreground"), "BrindlemarkChat")
            self.assertEqual(await host.command("window-text BrindlemarkChat 0"), f"Chat met {LABEL}")

            # The user clicks into the input, types a line and presses Enter.
            self.assertEqual(await host.command(f"local-click {cx + 20} {cy + ch - 26}"), "passed")
            self.assertEqual(await host.command("foreground"), "BrindlemarkChat")
            self.assertEqual(await host.command("local-type Ja, graag."), "passed")
            self.assertEqual(await host.command("local-key 13 down"), "passed")
            self.assertEqual(await asyncio.wait_for(self.console.chats.get(), 10), {"k": "msg", "t": "Ja, graag."})
            await self.until_suffix(host, "window-text BrindlemarkChat 108", "\\r\\n\\r\\nU: Ja, graag.")
            self.assertEqual(await host.command("window-text BrindlemarkChat 109"), "")

            # A notice takes the clipboard mark's place for 15 s.
            await host.command("clip-shared on")
            self.console.control.send(json.dumps({"k": "view", "on": True}))
            await self.console.next("view")
            note = "ZEPHORIN kijkt alleen mee (bedienen staat uit)"
            await self.until_suffix(host, "window-text BrindlemarkAgent 103", "  ·  " + note)
            await host.command("tick 10000")
            await self.until_suffix(host, "window-text BrindlemarkAgent 103", "  ·  " + note)
            await host.command("tick 5000")
            await self.until_suffix(host, "window-text BrindlemarkAgent 103", "  ·  klembord gedeeld")

            # Input blocked: the bar grows to hold the whole note, down to how to get mouse and keyboard back,
            # as the person at the PC sees it.
            self.console.control.send(json.dumps({"k": "block", "on": True}))
            self.assertEqual(await self.console.next("block"), {"k": "block", "on": True})
            await self.until_suffix(host, "window-text BrindlemarkAgent 103", "  ·  " + BLOCKED)
            bx, by, bw, bh, _ = window(await host.command("window BrindlemarkAgent"))
            self.assertEqual((bx, by, bw), (x, y, w))
            self.assertGreater(bh, h)
            shot = Path(os.environ.get("BM_SHOTS_DIR") or self.base.tmp) / "bar-input-blocked.png"
            shot.parent.mkdir(parents=True, exist_ok=True)
            self.assertRegex(await host.command(f"view {shot}"), r"^0 0 \d+ \d+$")
            with av.open(str(shot)) as c:
                seen = next(c.decode(video=0)).to_ndarray(format="rgb24")
            rows = text_rows(seen, bx, by, bw, bh)
            self.assertGreaterEqual(rows[-1] - rows[0], 30, "the note is not shown on lines of its own")
            self.assertLessEqual(rows[-1], by + bh - 12, "the note's last line is cut off")
            self.console.control.send(json.dumps({"k": "block", "on": False}))
            self.assertEqual(await self.console.next("block"), {"k": "block"})
            await host.command("tick 15000")
            await self.until(host, "window BrindlemarkAgent", f"{x} {y} {w} {h} visible")

            # The end button ends the session.
            x, y, w, h, _ = window(await host.command("window BrindlemarkAgent"))
            self.assertEqual(await host.command(f"local-click {x + w - 1 - 130 + 60} {y + 1 + 26}"), "passed")
            end = await self.wait_for("end")
            self.assertEqual(end["d"], {"reason": "sessie beëindigd"})
            await host.wait_line("RESULT 0")
            log = host.session_log()
            self.assertEqual([(e["outcome"], e.get("detail")) for e in log][-1],
                             ("beëindigd", "de klant beëindigde de sessie"))
            self.assertFalse(window(await host.command("window BrindlemarkAgent"))[4])
            await self.until_suffix(host, "window BrindlemarkChat", " hidden")
            host.proc.stdin.close()
            self.assertEqual(await host.exit_code(), 0, host.stderr)

    async def until_bar(self, host, width: int, timeout: float = 10.0) -> tuple[int, int, int, int]:
        """The bar once it shows width pixels wide, centred at the top: its place and size."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        got = ""
        while loop.time() < deadline:
            got = await host.command("window BrindlemarkAgent")
            x, y, w, h, shown = window(got)
            if shown and (x, y, w) == ((W - width) // 2, 0, width):
                self.assertGreaterEqual(h, 54)
                return x, y, w, h
            await asyncio.sleep(0.05)
        self.fail(f"the bar: {got!r}, never {width} wide")

    async def until_changed(self, host, command: str, old: str, timeout: float = 10.0):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            if await host.command(command) != old:
                return
            await asyncio.sleep(0.1)
        self.fail(f"{command!r} kept answering {old!r}")

    async def until_suffix(self, host, command: str, suffix: str, timeout: float = 10.0):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        got = ""
        while loop.time() < deadline:
            got = await host.command(command)
            if got.endswith(suffix):
                return
            await asyncio.sleep(0.05)
        self.fail(f"{command!r} answered {got!r}, never ending in {suffix!r}")


def load_tests(loader, tests, pattern):
    return unittest.TestSuite(BarChatE2E(n) for n in sorted(vars(BarChatE2E)) if n.startswith("test_"))


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
