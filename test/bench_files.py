"""Benchmark: how fast a file moves each way over the file channel, beside a plain data channel between
the same two peers.

Headless Chromium is the console (harness/transfer_page.js: chunks of 16,384 bytes, at most 1 MiB
waiting in its channel, as the operator's console sends). The file channel is served by the test host
(agent_host: the agent with its file service, as the console user uid 65534, on a test drive D:); the
plain channel by transfer_peer, a program on the host's own WebRTC layer that sends and takes the bytes
on a channel and does nothing else with them (it too keeps at most 1 MiB waiting, and goes on when the
channel reports that it has drained). One page holds both connections, and the transfers alternate
between them, so that both see the same machine. Each figure is the median of a few transfers of SIZE
bytes, download (host to console) and upload (console to host). Beside them, the same file through
the operator's console itself (demo/console/panels.js on harness/panels_page.html), timed in the page
from the click to the link of the download and from the choice of the file to its acknowledgement.
Only a report: it fails on errors (an upload not stored byte for byte among them), never on the
figures. Runs in a network namespace of its own with only loopback; needs root.

BM_BENCH_WRITE_RATE=BYTES makes the host's folders take uploads no faster than that many bytes a second
(a slow disk), so that the uploads show the console held back to the folder's pace; during each upload
over the file channel the page then also asks for a listing on that channel and a view switch on the
session's control channel, each again half a second after its answer, and their answer times are printed
(p50 and p95; good is under 1 s at 5 MB/s), with the test host's memory (RSS) before and during them.

Usage: bench_files.py <agent_host> <transfer_peer> [MiB] [transfers]"""
from __future__ import annotations

import asyncio
import atexit
import collections
import json
import os
import statistics
import sys
import tempfile
from pathlib import Path

import websockets

import e2e_chromium as ec  # noqa: E402  (puts the harness on the path)
import e2e_session as es  # noqa: E402
import e2e_signalling as sig  # noqa: E402
import panels_chromium as pcm  # noqa: E402
import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402

HARNESS = Path(__file__).resolve().parent / "harness"
# The console's bare page, with this script in the place of its own.
PAGE_FILES = {"/console.html": (HARNESS / "console.html", "text/html; charset=utf-8"),
              "/console.js": (HARNESS / "transfer_page.js", "text/javascript; charset=utf-8")}
NOBODY = 65534
PEER_BIN = ""


def page_upload(size: int) -> bytes:
    """What transfer_page.js sends for a file of size bytes: one chunk's pattern, again and again."""
    chunk = bytes(i * 31 % 251 for i in range(16384))
    return (chunk * (size // len(chunk) + 1))[:size]


def panel_upload(size: int) -> bytes:
    """The file that the panel page uploads: zeros, with i % 251 at every 4096th byte i."""
    data = bytearray(size)
    for i in range(0, size, 4096):
        data[i] = i % 251
    return bytes(data)


class Bench:
    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.world = sig.World()
        self.base = sig.SignallingTest("test_wake_on_lan")
        self.base.world = self.world
        self.base.tmp = tmp
        self.base.hosts = []
        self.page = ec.Page(lambda: "", dict(PAGE_FILES))
        self.to_page: dict[str, collections.deque] = {}
        self.tasks: list[asyncio.Task] = []

    def forward(self, coro) -> None:
        async def guarded():
            try:
                await coro
            except (websockets.ConnectionClosed, asyncio.CancelledError):
                pass
        self.tasks.append(asyncio.create_task(guarded()))

    async def candidates(self, name: str, send) -> None:
        """The page's candidates for one connection, as they come."""
        queue = self.page._queues[f"ice-{name}"]
        while True:
            await send((await queue.get())["candidate"])

    async def route(self) -> None:
        """Sorts the page's candidates by connection."""
        while True:
            m = await self.page.next("ice", "", timeout=3600)
            self.page._queues[f"ice-{m['name']}"].put_nowait(m)

    async def offer_to_host(self, conn, spki: bytes, sid: bytes, nonce: bytes, sdp: str) -> None:
        """Sends the host a page's offer, signed for the operator over the page's fingerprint."""
        key = self.world.anna.passkeys[0]
        desc = bm.descriptor(sid, nonce, ec.sdp_fingerprint(sdp), "anna", key.cred_id, device_id=bm.device_id(spki))
        await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                  "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                                  "sdp": sdp}, sid)

    def answers_to_page(self, conn, page, **name) -> None:
        """The host's answer and candidates go to the page as they come (to the named connection)."""
        async def relay():
            while True:
                m = await conn.recv(timeout=3600)
                if m["t"] == "answer":
                    await page.send(t="answer", sdp=m["d"]["sdp"], **name)
                elif m["t"] == "ice":
                    await page.send(t="ice", candidate=m["d"]["candidate"], **name)
        self.forward(relay())

    async def offer(self, name: str, labels: list[str]) -> str:
        await self.page.send(t="connect", name=name, labels=labels)
        m = await self.page.next("offer", f"the page's offer to {name}", 30)
        return m["sdp"]

    async def opened(self, count: int) -> None:
        for _ in range(count):
            await self.page.next("open", "a channel's opening", 60)

    async def file_host(self, server, size: int, at: Path):
        """The test host serving files as the console user: a home folder for uploads and a drive D:
        with the file groot.bin of the given size."""
        home = at / "home"
        home.mkdir(parents=True, mode=0o700)
        os.chown(home, NOBODY, NOBODY)
        drive = at / "schijf"
        drive.mkdir()
        with open(drive / "groot.bin", "wb") as f:
            f.write(os.urandom(size))
        user = at / "console-user"
        user.write_text(f"{NOBODY} {NOBODY} {home}\n")
        self.home = home
        rate = os.environ.get("BM_BENCH_WRITE_RATE")
        return await self.base.start(server, "--webrtc-disconnect-ms", "5000", "--files-user", str(user),
                                     "--drive", f"D={drive}", *(["--write-rate", rate] if rate else []))

    def stored(self, name: str, data: bytes) -> None:
        """The upload is stored whole: the same bytes as the page sent."""
        got = (self.home / name).read_bytes()
        if got != data:
            raise RuntimeError(f"the upload {name} stored {len(got)} bytes that differ from the {len(data)} sent")

    async def connect_files(self, server, size: int) -> str:
        """The test host with its file service online and the page's file channel open; gives the folder
        that uploads go to."""
        host = await self.file_host(server, size, self.tmp / "files")
        conn = await server.accept()
        spki = await self.base.greet(conn)
        sid = os.urandom(16)
        nonce = await self.base.nonce(conn, sid)
        sdp = await self.offer("files", ["control", "file"])
        await self.offer_to_host(conn, spki, sid, nonce, sdp)
        self.answers_to_page(conn, self.page, name="files")
        self.forward(self.candidates("files", lambda c: conn.send("ice", {"candidate": c}, sid)))
        await self.opened(2)
        # The file channel is served once the console's certificate has been checked.
        await host.wait_line("Verbonden met", 30)
        return "C:" + str(self.home).replace("/", "\\")

    async def connect_plain(self) -> None:
        peer = await asyncio.create_subprocess_exec(PEER_BIN, stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.PIPE)
        self.peer = peer

        def to_peer(m):
            peer.stdin.write((json.dumps(m) + "\n").encode())

        sdp = await self.offer("plain", ["plain"])
        to_peer({"t": "offer", "sdp": sdp})

        async def from_peer():
            while line := await peer.stdout.readline():
                await self.page.send(name="plain", **json.loads(line))

        async def send_candidate(c):
            to_peer({"t": "ice", "candidate": c})

        self.forward(from_peer())
        self.forward(self.candidates("plain", send_candidate))
        await self.opened(1)

    async def transfer(self, name: str, label: str, t: str, **m) -> float:
        """One transfer; gives its speed in MB/s."""
        await self.page.send(t=t, name=name, label=label, **m)
        done = await self.page.next("done", f"the end of a {t} on {name}", 600)
        return done["bytes"] / done["ms"] / 1000

    async def run(self, size: int, count: int) -> dict[str, list[float]]:
        probe = bool(os.environ.get("BM_BENCH_WRITE_RATE"))
        await self.page.serve()
        browser = ec.Chromium(self.tmp)
        self.peer = None
        try:
            async with FakeServer() as server:
                await browser.start(self.page.url)
                await self.page.connected()
                self.forward(self.route())
                await self.connect_plain()
                folder = await self.connect_files(server, size)
                out = collections.defaultdict(list)
                for i in range(count):
                    out["plain down"].append(await self.transfer("plain", "plain", "get",
                                                                 request={"k": "get", "size": size}))
                    out["file down"].append(await self.transfer("files", "file", "get",
                                                                request={"k": "get", "id": 2 * i + 1, "path": "D:\\groot.bin"}))
                    out["plain up"].append(await self.transfer("plain", "plain", "put",
                                                               request={"k": "put", "size": size}, size=size))
                    if probe:
                        await self.page.send(t="probe", name="files")
                        pid = self.base.hosts[0].proc.pid
                        out["idle"].append(es.proc_status(pid)["VmRSS"])

                        async def rss():
                            while True:
                                out["rss"].append(es.proc_status(pid)["VmRSS"])
                                await asyncio.sleep(0.1)
                        sampler = asyncio.ensure_future(rss())
                    out["file up"].append(await self.transfer("files", "file", "put", size=size,
                                                              request={"k": "put", "id": 2 * i + 2, "path": folder,
                                                                       "name": f"op{i}.bin", "size": size}))
                    if probe:
                        sampler.cancel()
                        await self.page.send(t="unprobe", name="files")
                        probed = await self.page.next("probed", "the probes' answer times", 120)
                        out["ls"] += probed["ls"]
                        out["control"] += probed["control"]
                    self.stored(f"op{i}.bin", page_upload(size))
                if self.page.errors:
                    raise RuntimeError(f"page errors: {self.page.errors}")
                return out
        finally:
            for t in self.tasks:
                t.cancel()
            await self.page.close()
            await browser.stop()
            if self.peer:
                self.peer.kill()
                await self.peer.wait()
            for h in self.base.hosts:
                await h.stop()


async def through_the_console(tmp: Path, size: int, count: int) -> dict[str, list[float]]:
    """The operator's console's own file panel against the test host: its download and upload speeds."""
    b = Bench(tmp)
    page = pcm.PanelsPage(lambda: "")
    await page.serve()
    browser = ec.Chromium(tmp / "panels")
    tasks = []
    try:
        async with FakeServer() as server:
            host = await b.file_host(server, size, tmp / "panels")
            conn = await server.accept()
            spki = await b.base.greet(conn)
            sid = os.urandom(16)
            nonce = await b.base.nonce(conn, sid)
            await browser.start(page.url)
            await page.connected()
            sdp = (await page.next("offer", "the panels' offer", 30))["sdp"]
            await b.offer_to_host(conn, spki, sid, nonce, sdp)
            b.answers_to_page(conn, page)

            async def from_page():
                while True:
                    m = await page.next("ice", "", timeout=3600)
                    await conn.send("ice", {"candidate": m["candidate"]}, sid)

            b.forward(from_page())
            await page.control("monitors", timeout=60)
            folder = "C:" + str(b.home).replace("/", "\\")
            out = collections.defaultdict(list)
            for i in range(count):
                await page.type_into("files-path", "D:\\", enter=True)
                await page.until("return !!document.querySelector('#files-list [data-name=\"groot.bin\"]');",
                                 "drive D:")
                ms = await page.js("""
                    const done = document.getElementById('files-done');
                    const links = done.querySelectorAll('a').length;
                    const t0 = performance.now();
                    document.querySelector('#files-list [data-name="groot.bin"]').click();
                    await new Promise((ok) => {
                      const o = new MutationObserver(() => {
                        if (done.querySelectorAll('a').length > links) { o.disconnect(); ok(); }
                      });
                      o.observe(done, {childList: true, subtree: true});
                    });
                    return performance.now() - t0;""", timeout=600)
                out["console down"].append(size / ms / 1000)
                await page.type_into("files-path", folder, enter=True)
                await page.until("return /items?/.test(document.getElementById('files-status').textContent);",
                                 "the home folder listed")
                ms = await page.js(f"""
                    const bytes = new Uint8Array({size});
                    for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i % 251;
                    const dt = new DataTransfer(); dt.items.add(new File([bytes], 'paneel{i}.bin'));
                    const status = document.getElementById('files-status');
                    const u = document.getElementById('files-upload'); u.files = dt.files;
                    const t0 = performance.now();
                    u.dispatchEvent(new Event('change'));
                    const text = await new Promise((ok) => {{
                      const o = new MutationObserver(() => {{
                        const t = status.textContent;
                        if (t.startsWith('Verstuurd: paneel{i}.bin naar ') || t.startsWith('paneel{i}.bin niet verstuurd')) {{
                          o.disconnect();
                          ok(t);
                        }}
                      }});
                      o.observe(status, {{childList: true, characterData: true, subtree: true}});
                    }});
                    return [performance.now() - t0, text];""", timeout=600)
                ms, text = ms
                if not text.startswith("Verstuurd"):
                    raise RuntimeError(f"the console's upload failed: {text}")
                out["console up"].append(size / ms / 1000)
                b.stored(f"paneel{i}.bin", panel_upload(size))
            if page.errors:
                raise RuntimeError(f"page errors: {page.errors}")
            return out
    finally:
        for t in b.tasks:
            t.cancel()
        await page.close()
        await browser.stop()
        for h in b.base.hosts:
            await h.stop()


async def main() -> int:
    size = int(sys.argv[3]) << 20 if len(sys.argv) > 3 else 32 << 20
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    with tempfile.TemporaryDirectory(prefix="bm-transfer-") as tmp:
        Path(tmp).chmod(0o755)
        r = await Bench(Path(tmp)).run(size, count)
    with tempfile.TemporaryDirectory(prefix="bm-transfer-") as tmp:
        Path(tmp).chmod(0o755)
        r.update(await through_the_console(Path(tmp), size, count))
    print(f"{size >> 20} MiB each way, median of {count} transfer(s) each, alternating; Chromium as the console; "
          f"machine load {os.getloadavg()[0]:.1f}")
    for way in ("down", "up"):
        plain, files = statistics.median(r[f"plain {way}"]), statistics.median(r[f"file {way}"])
        name = "download" if way == "down" else "upload  "
        print(f"  {name}: plain channel {plain:6.1f} MB/s, file channel {files:6.1f} MB/s ({100 * files / plain:.0f} %)"
              f"   [plain {' '.join(f'{v:.1f}' for v in r[f'plain {way}'])}; file {' '.join(f'{v:.1f}' for v in r[f'file {way}'])}]")
    if r["ls"]:
        def ms(xs, q):
            xs = sorted(xs)
            return xs[min(len(xs) - 1, int(q * len(xs)))]
        print(f"  answers during the file channel's uploads into a folder of "
              f"{int(os.environ['BM_BENCH_WRITE_RATE']) / 1e6:g} MB/s (good: p95 under 1 s):")
        for what in ("ls", "control"):
            print(f"    {what:8}: p50 {ms(r[what], 0.5):5.0f} ms, p95 {ms(r[what], 0.95):5.0f} ms, "
                  f"max {max(r[what]):5.0f} ms ({len(r[what])} answers)")
        print(f"    host RSS: {r['idle'][0]} kB before the first, at most {max(r['rss'])} kB during them "
              f"(+{(max(r['rss']) - r['idle'][0]) / 1024:.1f} MiB; good: under 32 MiB)")
    for way in ("down", "up"):
        name = "download" if way == "down" else "upload  "
        print(f"  {name} through the operator's console: {statistics.median(r[f'console {way}']):6.1f} MB/s"
              f"   [{' '.join(f'{v:.1f}' for v in r[f'console {way}'])}]")
    return 0


if __name__ == "__main__":
    ec.enter_own_network_namespace(__file__)
    # The operator's console page takes its terminal emulator from /xterm.js, as the demonstration server
    # serves it.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "demo"))
    import server as demo_server  # noqa: E402
    pcm.XTERM_BUNDLE.write_bytes(demo_server.xterm_bundle())
    atexit.register(pcm.XTERM_BUNDLE.unlink, missing_ok=True)
    sig.HOST_BIN = os.path.abspath(sys.argv[1])
    PEER_BIN = os.path.abspath(sys.argv[2])
    sys.exit(asyncio.run(main()))
