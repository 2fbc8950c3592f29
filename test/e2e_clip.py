"""End-to-end test of the clipboard channel: the test host with a virtual desktop and its clipboard, the
fake server and an aiortc console with a "clip" channel; the test copies and looks as another program on
the PC through the host's test commands. Usage: e2e_clip.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import e2e_session as es  # noqa: E402  (puts the harness on the path)
from fake_server import FakeServer  # noqa: E402


def png_file(w: int, h: int, rgba: bytes) -> bytes:
    """A PNG of 8-bit RGBA rows, unfiltered."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_pixels(data: bytes) -> tuple[int, int, bytes]:
    """Width, height and RGBA rows of an 8-bit RGBA PNG that is not interlaced."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride, out, prev = zlib.decompress(idat), w * 4, bytearray(), bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += line
        prev = line
    return w, h, bytes(out)


def dib_v5(w: int, h: int, rgba: bytes) -> bytes:
    """A CF_DIBV5 bitmap of the pixels: a 124-byte header with colour masks, rows top row first."""
    header = struct.pack("<IiiHHIIiiII", 124, w, -h, 1, 32, 3, w * h * 4, 0, 0, 0, 0)
    header += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    header += b"\0" * (124 - len(header))
    px = b"".join(bytes((rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3])) for i in range(0, len(rgba), 4))
    return header + px


def dib_plain(w: int, h: int, rgba: bytes) -> bytes:
    """The CF_DIB the host writes: a 40-byte header, rows bottom row first, blue-green-red-alpha."""
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, w * h * 4, 0, 0, 0, 0)
    rows = [rgba[y * w * 4:(y + 1) * w * 4] for y in range(h)]
    return header + b"".join(bytes((r[i + 2], r[i + 1], r[i], r[i + 3])) for r in reversed(rows)
                             for i in range(0, len(r), 4))


def pattern(w: int, h: int) -> bytes:
    return bytes((x * 40 + y * 7) & 0xFF if c < 3 else 255 - x for y in range(h) for x in range(w) for c in range(4))


class ClipConsole(es.Console):
    """The console with a clipboard channel: control messages in a queue, bytes gathered per item."""

    def __init__(self):
        super().__init__()
        self.clip = self.pc.createDataChannel("clip")
        self.clip_open = asyncio.Event()
        self.clip.on("open", self.clip_open.set)
        self.clip_msgs: asyncio.Queue = asyncio.Queue()
        self.bytes = bytearray()
        self.clip.on("message", self._on_clip)

    def _on_clip(self, m):
        if isinstance(m, bytes):
            self.bytes += m
            return
        msg = json.loads(m)
        if msg["k"] == "begin":
            self.bytes = bytearray()
        elif msg["k"] == "end":
            msg["data"] = bytes(self.bytes)
        self.clip_msgs.put_nowait(msg)

    async def clip_next(self, timeout: float = 15.0) -> dict:
        return await asyncio.wait_for(self.clip_msgs.get(), timeout)

    async def item(self) -> tuple[dict, bytes]:
        """The next whole item: its begin and its bytes."""
        begin = await self.clip_next()
        self.assert_kind(begin, "begin")
        end = await self.clip_next()
        self.assert_kind(end, "end")
        assert end["id"] == begin["id"] and len(end["data"]) == begin["size"], (begin, end)
        return begin, end["data"]

    @staticmethod
    def assert_kind(m: dict, k: str):
        assert m["k"] == k, m

    def send_item(self, id: int, mime: str, data: bytes):
        self.clip.send(json.dumps({"k": "begin", "id": id, "mime": mime, "size": len(data)}))
        for i in range(0, len(data), 16384):
            self.clip.send(data[i:i + 16384])
        self.clip.send(json.dumps({"k": "end", "id": id}))


def units(text: str) -> str:
    """The hex of a clipboard text: UTF-16 little-endian with a zero unit."""
    return (text.encode("utf-16-le") + b"\0\0").hex()


class ClipE2E(es.SessionRig):
    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.console.close()
        self.console = ClipConsole()
        self.tmp = Path(tempfile.mkdtemp())
        # Something is on the clipboard before the session starts.
        start = self.base.start

        async def start_with_clipboard(server, *args):
            host = await start(server, *args)
            self.assertNotIn("error", await host.command("clip-put text al\\sgekopieerd"))
            return host
        self.base.start = start_with_clipboard

    async def test_clipboard_both_ways(self):
        c = self.console
        async with FakeServer() as server:
            host, _, _, _ = await self.session(server, "--vdesk", "640x360", "--bar")
            await asyncio.wait_for(c.clip_open.wait(), 60)
            await c.next("monitors")
            # The bar marks the clipboard as shared while the channel is served.
            for _ in range(200):
                if (await host.command("window-text BrindlemarkAgent 103")).endswith("  ·  klembord gedeeld"):
                    break
                await asyncio.sleep(0.05)
            else:
                self.fail("the bar shows no clipboard mark: " + await host.command("window-text BrindlemarkAgent 103"))

            # Copied during the session: sent with LF for CR LF, the UTF-8 exact; the earlier copy
            # never went (this is the first item).
            text = "regel één\r\ntwee 😀\r\n" + "x" * 40000
            await host.command("clip-put text " + text.replace("\r", "\\r").replace("\n", "\\n").replace(" ", "\\s"))
            begin, data = await c.item()
            want = text.replace("\r\n", "\n").encode()
            self.assertEqual(begin, {"k": "begin", "id": 1, "mime": "text/plain", "size": len(want)})
            self.assertEqual(data, want)
            await host.wait_line(f"[klembord] naar de operator: tekst, {len(want)} bytes")

            # The earlier text copied again is sent now.
            await host.command("clip-put text al\\sgekopieerd")
            begin, data = await c.item()
            self.assertEqual((begin["id"], data), (2, b"al gekopieerd"))

            # A picture put as CF_DIBV5 arrives as a PNG of the same pixels.
            w, h = 7, 5
            px = pattern(w, h)
            (self.tmp / "plaatje.dib").write_bytes(dib_v5(w, h, px))
            await host.command(f"clip-put dib {self.tmp / 'plaatje.dib'}")
            begin, data = await c.item()
            self.assertEqual(begin["mime"], "image/png")
            self.assertEqual(png_pixels(data), (w, h, px))

            # Text from the console lands as CF_UNICODETEXT with CR LF, is acknowledged, not sent back.
            sent = "van de operator\nregel\r\ntwee".encode()
            c.send_item(7, "text/plain", sent)
            self.assertEqual(await c.clip_next(), {"k": "ack", "id": 7})
            self.assertEqual(await host.command("clip-get"), "CF_UNICODETEXT:" + units("van de operator\r\nregel\r\ntwee"))
            await host.wait_line(f"[klembord] van de operator: tekst, {len(sent)} bytes")

            # A PNG from the console lands as "PNG" and CF_DIB.
            w, h = 4, 3
            px = pattern(w, h)
            c.send_item(8, "image/png", png_file(w, h, px))
            self.assertEqual(await c.clip_next(), {"k": "ack", "id": 8})
            got = dict(f.split(":") for f in (await host.command("clip-get")).split())
            self.assertEqual(list(got), ["PNG", "CF_DIB"])
            self.assertEqual(png_pixels(bytes.fromhex(got["PNG"])), (w, h, px))
            self.assertEqual(bytes.fromhex(got["CF_DIB"]), dib_plain(w, h, px))

            # 3 MB of text stays on the PC: the console hears only that it was too big.
            await host.command("clip-put text 0123456789 300000")
            self.assertEqual(await c.clip_next(), {"k": "too_big", "mime": "text/plain"})
            await host.wait_line("[klembord] naar de operator: tekst te groot, niet verstuurd")

            # Nothing else came: neither of the operator's items was echoed.
            await host.command("clip-put text laatste")
            begin, data = await c.item()
            self.assertEqual((begin["id"], data), (4, b"laatste"))
            self.assertTrue(c.clip_msgs.empty())


if __name__ == "__main__":
    es.sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
