"""End-to-end session with headless Chromium as the operator's console.

The agent runs in the test-only host program with the real WebRTC session and a virtual desktop, against
the scripted fake server. Chromium loads the console page (harness/console.html) from a small HTTP and
WebSocket server of this test on 127.0.0.1; the page makes the offer, this test signs the descriptor over
the page's DTLS fingerprint, carries offer, answer and candidates through the fake server, and tells the
page what to send on the control channel.

The test re-executes itself in a network namespace of its own with only loopback, so neither Chromium
nor the host can reach anything beyond this machine. It must run as root (for the namespace).
Usage: e2e_chromium.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import collections
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from http import HTTPStatus
from pathlib import Path

import websockets

import e2e_signalling as sig  # noqa: E402  (puts the harness on the path)
import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402

HARNESS = Path(__file__).resolve().parent / "harness"
SCREEN = (640, 360)
PAGE_FILES = {"/": ("console.html", "text/html; charset=utf-8"),
              "/console.html": ("console.html", "text/html; charset=utf-8"),
              "/console.js": ("console.js", "text/javascript; charset=utf-8")}
ISOLATED = "BM_E2E_CHROMIUM_NETNS"

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-dev-shm-usage",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
    # The namespace has only loopback: Chromium's mDNS responder cannot start there, and WebRTC skips
    # loopback unless told otherwise (with nothing else to use, it would gather no candidate at all).
    "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
    # The page asks for the camera so that Chromium shows it its host candidates; the camera is fake
    # and the prompt answered.
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
]


def enter_own_network_namespace(script: str = __file__) -> None:
    """Re-executes the script (this one unless told) under `unshare --net` (once), then brings loopback
    up and checks that it is the only interface."""
    if os.environ.get(ISOLATED) != "1":
        unshare = shutil.which("unshare")
        if not unshare:
            sys.exit("e2e_chromium: unshare (util-linux) is missing")
        env = dict(os.environ, **{ISOLATED: "1"})
        os.execve(unshare, [unshare, "--net", "--", sys.executable, os.path.abspath(script), *sys.argv[1:]], env)
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    links = subprocess.run([ip, "-o", "link", "show"], check=True, capture_output=True, text=True).stdout
    names = [line.split(":")[1].strip() for line in links.splitlines()]
    if names != ["lo"]:
        sys.exit(f"e2e_chromium: not in a network namespace of its own (interfaces {names})")


def sdp_fingerprint(sdp: str) -> bytes:
    """The offer's sha-256 DTLS fingerprint; every section carries the same one."""
    found = set(re.findall(r"^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\r?$", sdp, re.M))
    if len(found) != 1:
        raise AssertionError(f"the page's offer has {len(found)} different sha-256 fingerprints")
    return bytes.fromhex(found.pop().replace(":", ""))


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def _prctl(option: int, value: int) -> None:
    if ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), f"prctl({option})")


def _die_with_parent() -> None:
    # Chromium goes when this test goes, even when the test itself is killed.
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Chromium:
    """Headless Chromium with a fresh profile in the test's temporary folder; always killed with its
    whole process group."""

    def __init__(self, tmp: Path):
        self.home = tmp / "chromium"
        self.log_path = tmp / "chromium.log"
        self.proc = None

    async def start(self, url: str, *extra: str) -> None:
        exe = shutil.which("chromium")
        if not exe:
            raise AssertionError("chromium is not installed: this test needs Debian's chromium (scripts/deps)")
        profile = self.home / "profile"
        profile.mkdir(parents=True)
        env = dict(os.environ, HOME=str(self.home))
        # Chromium's helpers that lose their parent become this process's children, to be reaped here.
        _prctl(PR_SET_CHILD_SUBREAPER, 1)
        with open(self.log_path, "wb") as log:
            self.proc = await asyncio.create_subprocess_exec(
                exe, *CHROMIUM_FLAGS, *extra, f"--user-data-dir={profile}", url, stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, env=env, start_new_session=True, preexec_fn=_die_with_parent)

    async def stop(self) -> None:
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        await self.proc.wait()
        # A helper that left the process group still names our profile on its command line.
        marker = str(self.home).encode()
        strays = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if marker in (entry / "cmdline").read_bytes():
                        os.kill(int(entry.name), signal.SIGKILL)
                        strays.append(int(entry.name))
                except OSError:
                    pass
        await asyncio.to_thread(self._reap, self.proc.pid, strays)

    @staticmethod
    def _reap(group: int, strays: list[int]) -> None:
        """Waits for the killed helpers, which came to this process when the browser died."""
        while True:
            try:
                os.waitpid(-group, 0)
            except ChildProcessError:
                break
        for pid in strays:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass

    def log_tail(self, lines: int = 15) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return "(no chromium log)"
        return "\n".join(text[-lines:])


class Page:
    """The console page as the test sees it: served on 127.0.0.1 with its bridge at /bridge. files maps
    the served paths to (file, content type); the first one is the page."""

    def __init__(self, diagnose, files: dict[str, tuple[Path, str]] | None = None):
        self._files_map = files or {path: (HARNESS / name, ctype) for path, (name, ctype) in PAGE_FILES.items()}
        self._queues: dict[str, asyncio.Queue] = collections.defaultdict(asyncio.Queue)
        self._ws = None
        self._server = None
        self._connected = asyncio.Event()
        self.errors: list[str] = []
        self.states: list[str] = []
        self._diagnose = diagnose

    async def serve(self) -> None:
        self._server = await websockets.serve(self._bridge, "127.0.0.1", 0, process_request=self._files,
                                              ping_interval=None, max_size=None)

    async def close(self) -> None:
        self._server.close()
        await self._server.wait_closed()

    @property
    def url(self) -> str:
        page = "/console.html" if "/console.html" in self._files_map else next(iter(self._files_map))
        return f"http://127.0.0.1:{self._server.sockets[0].getsockname()[1]}{page}"

    async def _files(self, path: str, _headers):
        if path == "/bridge":
            return None
        if path not in self._files_map:
            return HTTPStatus.NOT_FOUND, [], b""
        file, ctype = self._files_map[path]
        return HTTPStatus.OK, [("Content-Type", ctype), ("Cache-Control", "no-store")], file.read_bytes()

    async def _bridge(self, ws, _path: str = "/bridge") -> None:
        if self._ws is not None:
            await ws.close(1008, "one page only")
            return
        self._ws = ws
        self._connected.set()
        async for raw in ws:
            m = json.loads(raw)
            if m["t"] == "error":
                self.errors.append(m["text"])
            elif m["t"] == "state":
                self.states.append(m["state"])
            self._queues[m["t"]].put_nowait(m)

    def _failure(self, what: str, timeout: float) -> AssertionError:
        return AssertionError(f"{what}: nothing within {timeout:g} s\n  page errors: {self.errors}\n"
                              f"  connection states: {self.states}\n{self._diagnose()}")

    async def connected(self, timeout: float = 30.0) -> None:
        try:
            await asyncio.wait_for(self._connected.wait(), timeout)
        except asyncio.TimeoutError:
            raise self._failure("the console page did not connect back", timeout) from None

    async def next(self, t: str, what: str, timeout: float = 15.0) -> dict:
        try:
            return await asyncio.wait_for(self._queues[t].get(), timeout)
        except asyncio.TimeoutError:
            raise self._failure(what, timeout) from None

    async def send(self, **m) -> None:
        await self._ws.send(json.dumps(m))

    async def control(self, kind: str, timeout: float = 10.0) -> dict:
        """The next control message of this kind that the page received; others are skipped."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                raise self._failure(f"no control message {kind!r} on the page", timeout)
            m = json.loads((await self.next("control", f"control message {kind!r}", left))["text"])
            if m.get("k") == kind:
                return m

    async def stats(self) -> dict:
        await self.send(t="stats")
        return (await self.next("stats", "the page's statistics"))["stats"]


class ChromiumConsoleE2E(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.world = sig.World()
        self.base = sig.SignallingTest("test_wake_on_lan")
        await self.base.asyncSetUp()
        self.base.world = self.world
        self.addAsyncCleanup(self.base.asyncTearDown)
        tmp = tempfile.TemporaryDirectory(prefix="bm-chromium-")
        self.addCleanup(tmp.cleanup)
        self.browser = Chromium(Path(tmp.name))
        self.addAsyncCleanup(self.browser.stop)
        self.page = Page(self._diagnose)
        await self.page.serve()
        self.addAsyncCleanup(self.page.close)
        self.to_host: list[dict] = []
        self.host = None
        self.page_candidates: list[str] = []
        self.relay_errors: list[str] = []

    def _diagnose(self) -> str:
        host_lines = "\n".join(self.host.lines[-15:]) if self.host else ""
        return (f"  from the host: {[m['t'] for m in self.to_host]}\n"
                f"  relay errors: {self.relay_errors}\n"
                f"  page candidates: {self.page_candidates}\n"
                f"  host output:\n{host_lines}\n  chromium log:\n{self.browser.log_tail()}")

    async def _from_host(self, conn) -> None:
        """The host's answer and candidates go to the page in order; everything is kept."""
        while True:
            m = await conn.recv(timeout=None)  # as long as the session lasts
            self.to_host.append(m)
            if m["t"] == "answer":
                await self.page.send(t="answer", sdp=m["d"]["sdp"])
            elif m["t"] == "ice":
                await self.page.send(t="ice", candidate=m["d"]["candidate"])

    async def _from_page(self, conn, sid: bytes) -> None:
        while True:
            m = await self.page.next("ice", "", timeout=300)
            self.page_candidates.append(m["candidate"]["candidate"])
            await conn.send("ice", {"candidate": m["candidate"]}, sid)

    def _relay(self, conn, sid: bytes) -> None:
        async def guarded(job):
            try:
                await job
            except websockets.ConnectionClosed:
                pass  # the host is gone: the session is over
            except Exception as e:  # noqa: BLE001  (shown with the failure it causes)
                self.relay_errors.append(repr(e))

        for job in (self._from_host(conn), self._from_page(conn, sid)):
            task = asyncio.create_task(guarded(job))
            self.addCleanup(task.cancel)

    async def wait_for(self, t: str, timeout: float = 15.0) -> dict:
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            for m in self.to_host:
                if m["t"] == t:
                    return m
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"no {t!r} from the host: {[m['t'] for m in self.to_host]}\n"
                                     f"  connection states: {self.page.states}")
            await asyncio.sleep(0.05)

    async def decoded(self, at_least: int, timeout: float = 90.0) -> dict:
        """The page's statistics once it has decoded at least this many frames. The wait only bounds
        a hang: on a loaded machine the browser's decoder can fall far behind for a while."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            stats = await self.page.stats()
            if stats.get("framesDecoded", 0) >= at_least:
                return stats
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"the page decoded {stats.get('framesDecoded', 0)} frames, not {at_least}, "
                                     f"within {timeout:g} s: {stats}\n{self._diagnose()}")
            await asyncio.sleep(0.2)

    async def test_session_with_chromium_as_the_console(self):
        async with FakeServer() as server:
            host = self.host = await self.base.start(server, "--webrtc-disconnect-ms", "5000",
                                                     "--vdesk", "{}x{}".format(*SCREEN), "--vdesk-scroll")
            conn = await server.accept()
            spki = await self.base.greet(conn)
            sid = os.urandom(16)
            nonce = await self.base.nonce(conn, sid)

            await self.browser.start(self.page.url)
            await self.page.connected()
            sdp = (await self.page.next("offer", "the page's offer", 20))["sdp"]
            key = self.world.anna.passkeys[0]
            desc = bm.descriptor(sid, nonce, sdp_fingerprint(sdp), "anna", key.cred_id,
                                 device_id=bm.device_id(spki))
            await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                      "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                                      "sdp": sdp}, sid)
            self._relay(conn, sid)

            answer = (await self.wait_for("answer", 20))["d"]
            record_bytes = bm.b64u_dec(answer["answer_b64"])
            self.assertTrue(bm.verify_p256_raw(spki, bm.CTX_ANSWER, record_bytes, bm.b64u_dec(answer["answer_sig"])))
            record = json.loads(record_bytes)
            self.assertEqual(record["session_id"], bm.b64u(sid))

            # After the certificate check: the screen list, then the capabilities, then statistics.
            first = json.loads((await self.page.next("control", "the screen list", 20))["text"])
            self.assertEqual(first, {"k": "monitors", "list": [{"i": 0, "w": SCREEN[0], "h": SCREEN[1], "primary": True}]})
            second = json.loads((await self.page.next("control", "the capabilities"))["text"])
            # The virtual desktop can block local input and show the privacy screen.
            self.assertEqual(second, {"k": "caps", "modes": ["normaal", "veilig"], "block": True, "privacy": True})
            await self.page.control("stats", timeout=5)
            # Candidates went both ways: the host's to the page, and the page's own loopback one to the host.
            self.assertIn("ice", [m["t"] for m in self.to_host])
            self.assertTrue(any(re.search(r" udp \d+ 127\.0\.0\.1 \d+ typ host", c, re.I) for c in self.page_candidates),
                            self.page_candidates)

            # The certificate the browser saw is the one the host signed.
            seen = (await self.page.stats())["remoteCertificate"]
            self.assertEqual(seen["alg"], "sha-256")
            self.assertEqual(bytes.fromhex(seen["fingerprint"].replace(":", "")),
                             bm.b64u_dec(record["agent_fp"]["value"]))

            # The page decodes the screen: VP8 pictures of the desktop's size, one after the other.
            before = await self.decoded(at_least=10)
            after = await self.decoded(at_least=before["framesDecoded"] + 30)
            self.assertEqual(after["codec"], "video/VP8")
            self.assertEqual((after["frameWidth"], after["frameHeight"]), SCREEN)
            self.assertEqual((after["videoWidth"], after["videoHeight"]), SCREEN)

            # A browser that receives the screen keeps the connection alive by itself: the host never
            # sees it fall silent (it would say so after five seconds without a packet).
            await asyncio.sleep(6)
            self.assertNotIn("[verbinding] disconnected", host.lines)

            # Control round trips: commands from the page, answered by the host.
            for request, reply in [({"k": "view", "on": True}, {"k": "view", "on": True}),
                                   ({"k": "restart", "mode": "bogus"},
                                    {"k": "restart_failed", "reason": "deze pc kan dat niet"}),
                                   ({"k": "view"}, {"k": "view"})]:
                with self.subTest(request=request):
                    await self.page.send(t="send", text=json.dumps(request))
                    self.assertEqual(await self.page.control(reply["k"]), reply)

            await self.page.send(t="send", text=json.dumps({"k": "bye"}))
            end = await self.wait_for("end")
            self.assertEqual((end["sid"], end["d"]), (sid, {"reason": "sessie beëindigd"}))
            self.assertEqual(await host.exit_code(), 0)
            log = host.session_log()
            self.assertEqual([e["outcome"] for e in log], ["geaccepteerd", "beëindigd"])
            self.assertEqual(log[-1]["detail"], "de operator beëindigde de sessie")


if __name__ == "__main__":
    enter_own_network_namespace()
    sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
