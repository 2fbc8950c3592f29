"""Benchmark: how soon the operator sees the PC's screen after clicking to connect, in the first session
after the service starts and in the one after it.

The test build of the program runs as the service with its helper on a virtual desktop (as e2e_service.py
runs it) against the fake server; headless Chromium is the console (harness/console.js, loaded as
console.html?click), which makes the offer when told (the click) and reports, from the click on, when it
had the answer, the connection, the screen list, the first video packet and the first picture shown.
Per session it prints:
  click to picture     the click to the first picture shown;
  offer to answer      the offer sent to the host to its answer back, at the server;
  answer to candidate  the host's answer to its first trickled candidate, at the server (a candidate
                       that waits for the acknowledgement of the answer shows here);
  video to packet      the screen list to the first video packet, at the console: the host asks its
                       helper for video (video_start) just before it sends the screen list, so this is
                       video_start to the first packet, as the console sees it.
Each round starts a new service and times two sessions in it; the figures are medians over the rounds,
at 1280x720 and at 1920x1080. Only a report: it fails on errors, never on the figures. Runs in a network
namespace of its own with only loopback (as e2e_chromium does); needs root.

Usage: bench_first_picture.py <path of service_host> [rounds]"""
from __future__ import annotations

import asyncio
import os
import statistics
import sys
import tempfile
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ed25519

import e2e_chromium as ec  # noqa: E402  (puts the harness on the path)
import e2e_service as esv  # noqa: E402
import e2e_signalling as sig  # noqa: E402
import bmsign as bm  # noqa: E402
import websockets
from fake_server import FakeServer  # noqa: E402

HARNESS = Path(__file__).resolve().parent / "harness"
PAGE_FILES = {"/console.html?click": (HARNESS / "console.html", "text/html; charset=utf-8"),
              "/console.js": (HARNESS / "console.js", "text/javascript; charset=utf-8")}

SIZES = [(1280, 720), (1920, 1080)]
FIGURES = [("click to picture", "picture"), ("offer to answer", "answer_ms"), ("answer to candidate", "candidate_ms"),
           ("video to packet", "video_ms")]


class Round:
    """One service start and its sessions, all from one page in one browser."""

    def __init__(self, tmp: Path, size: tuple[int, int]):
        self.tmp = tmp
        self.size = size
        self.world = sig.World()
        self.world.root = bm.Root("root-1", ed25519.Ed25519PrivateKey.from_private_bytes(esv.ROOT_SEED))
        self.base = sig.SignallingTest("test_wake_on_lan")
        self.base.world = self.world
        self.relays: list[asyncio.Task] = []

    async def run(self, sessions: int = 2) -> list[dict]:
        browser = ec.Chromium(self.tmp)
        svc = None
        page = ec.Page(lambda: f"  host.log: {svc.log()[-20:] if svc else []}", dict(PAGE_FILES))
        await page.serve()
        try:
            async with FakeServer() as server:
                svc = esv.Service(self.tmp / "svc", server.url)
                svc.env["BRINDLEMARK_VDESK_MONITORS"] = "{}x{}@0,0:primary".format(*self.size)
                await svc.make_key()
                await svc.start()
                await svc.line(r"^helper (\d+) gestart in sessie 1$", timeout=30)
                await browser.start(page.url)
                await page.connected()
                await page.next("ready", "the page's warm-up", 30)
                out = []
                for _ in range(sessions):
                    try:
                        out.append(await self.session(server, page))
                    finally:
                        for t in self.relays:
                            t.cancel()
                        self.relays.clear()
                return out
        finally:
            await page.close()
            await browser.stop()
            if svc:
                await svc.stop()

    async def session(self, server, page) -> dict:
        conn = await server.accept(timeout=30)
        spki = await self.base.greet(conn)
        sid = os.urandom(16)
        nonce = await self.base.nonce(conn, sid)
        page._queues["ice"] = asyncio.Queue()  # nothing of the last session's
        await page.send(t="connect")
        sdp = (await page.next("offer", "the page's offer", 20))["sdp"]
        key = self.world.anna.passkeys[0]
        desc = bm.descriptor(sid, nonce, ec.sdp_fingerprint(sdp), "anna", key.cred_id, device_id=bm.device_id(spki))
        offer = {"descriptor_b64": bm.b64u(desc), "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                 "sdp": sdp}
        loop = asyncio.get_running_loop()
        got: dict = {}
        ended = asyncio.Event()
        sent = loop.time()
        await conn.send("offer", offer, sid)

        async def from_host():
            while True:
                try:
                    m = await conn.recv(timeout=300)
                except websockets.ConnectionClosed:
                    return  # the host ended the run with the session
                if m["t"] == "answer":
                    got["answer_ms"] = 1000 * (loop.time() - sent)
                    await page.send(t="answer", sdp=m["d"]["sdp"])
                elif m["t"] == "ice":
                    got.setdefault("ice_ms", 1000 * (loop.time() - sent))
                    await page.send(t="ice", candidate=m["d"]["candidate"])
                elif m["t"] == "end":
                    ended.set()

        async def from_page():
            while True:
                m = await page.next("ice", "", timeout=300)
                await conn.send("ice", {"candidate": m["candidate"]}, sid)

        self.relays += [asyncio.create_task(from_host()), asyncio.create_task(from_page())]
        times = (await page.next("times", "the session's times", 60))["times"]
        await page.send(t="send", text='{"k":"bye"}')
        await asyncio.wait_for(ended.wait(), 20)
        return {**times, "answer_ms": got["answer_ms"], "candidate_ms": got["ice_ms"] - got["answer_ms"],
                "video_ms": times["packet"] - times["monitors"]}


def median(rows: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in rows)


async def main(rounds: int) -> int:
    print(f"first picture after a service start, Chromium as the console; medians of {rounds} round(s)")
    for size in SIZES:
        firsts, seconds = [], []
        for r in range(rounds):
            with tempfile.TemporaryDirectory(prefix="bm-latency-") as tmp:
                Path(tmp).chmod(0o755)
                first, second = await Round(Path(tmp), size).run()
            firsts.append(first)
            seconds.append(second)
            print(f"  {size[0]}x{size[1]} round {r + 1}: " + "; ".join(
                f"{name} {first[key]:.0f} / {second[key]:.0f} ms" for name, key in FIGURES))
        print(f"{size[0]}x{size[1]}:")
        for name, key in FIGURES:
            print(f"  {name:19} first session {median(firsts, key):6.0f} ms, second session {median(seconds, key):6.0f} ms")
        for name in ("offer", "answer", "connected", "monitors", "packet"):
            print(f"  (page: {name:9} at {median(firsts, name):6.0f} / {median(seconds, name):6.0f} ms after the click)")
    return 0


if __name__ == "__main__":
    ec.enter_own_network_namespace(__file__)
    esv.SERVICE_BIN = os.path.abspath(sys.argv[1])
    sys.exit(asyncio.run(main(int(sys.argv[2]) if len(sys.argv) > 2 else 3)))
