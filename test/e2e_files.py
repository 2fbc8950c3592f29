"""End-to-end tests of the file channel: the agent in the test-only host program serves "file" as the
console user (uid 65534 with a temporary home, named in a file the host reads on every operation) with
a test drive D:, to an aiortc console. Switching identity needs root. Usage: e2e_files.py <path of
agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import e2e_session as es  # noqa: E402  (puts the harness on the path)
from fake_server import FakeServer  # noqa: E402
from rtc_console import SctpWatch  # noqa: E402

NOBODY = 65534
HARNESS = Path(__file__).resolve().parent / "harness"


def entries(path: str) -> int:
    return len(os.listdir(path))


def e2e_threads(pid: int) -> int:
    return es.proc_status(pid)["Threads"]


class FuseMount:
    """A FUSE file system of the test's own, served by a harness script, mounted at mountpoint until closed."""

    def __init__(self, script: str, mountpoint: Path, *args: str):
        self.mountpoint = mountpoint
        mountpoint.mkdir()
        self.proc = subprocess.Popen([sys.executable, str(HARNESS / script), str(mountpoint), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            self.proc.wait()
            raise unittest.SkipTest("no FUSE file system to be had")

    def release(self):
        pass

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class StuckMount(FuseMount):
    """One that never answers an open of its file E:\\traag until told."""

    def __init__(self, mountpoint: Path):
        super().__init__("stuck_fuse.py", mountpoint)

    async def held(self, n: int = 1, timeout: float = 10.0):
        """Waits until it holds n requests."""
        loop = asyncio.get_running_loop()
        line = await asyncio.wait_for(loop.run_in_executor(None, self.proc.stdout.readline), timeout)
        while line.strip() != f"held {n}":
            line = await asyncio.wait_for(loop.run_in_executor(None, self.proc.stdout.readline), timeout)

    def answer(self):
        self.proc.send_signal(signal.SIGUSR1)

    def release(self):
        if self.proc.poll() is None:
            self.answer()


class SlowMount(FuseMount):
    """A slow disk: one that keeps its files in backing and takes writes at most rate bytes a second, and
    with stall (bytes, milliseconds) stalls for that long each time it has taken that many bytes more."""

    def __init__(self, mountpoint: Path, backing: Path, rate: int, stall: tuple[int, int] | None = None):
        backing.mkdir()
        super().__init__("slow_fuse.py", mountpoint, str(backing), str(rate), *map(str, stall or ()))


class SmallFileSystem:
    """An ext4 image (8 MB unless told) in a loop device, mounted in the test's folder, that the test can
    freeze."""

    def __init__(self, image: Path, mountpoint: Path, size: str = "8M"):
        self.mountpoint = mountpoint
        mountpoint.mkdir()
        ok = subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "^has_journal", str(image), size],
                            capture_output=True).returncode == 0 and \
            subprocess.run(["mount", "-o", "loop", str(image), str(mountpoint)], capture_output=True).returncode == 0
        if not ok:
            raise unittest.SkipTest("no small file system to be had")
        self.frozen = False

    def freeze(self, on: bool):
        subprocess.run(["fsfreeze", "-f" if on else "-u", str(self.mountpoint)], check=True)
        self.frozen = on

    def release(self):
        if self.frozen:
            self.freeze(False)

    def close(self):
        self.release()
        subprocess.run(["umount", str(self.mountpoint)], capture_output=True)


def percentile(xs: list[float], q: float) -> float:
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))] if xs else float("nan")


class FileConsole(es.Console):
    """The console with a file channel: text answers and binary chunks kept in order of arrival."""

    def __init__(self):
        super().__init__()
        self.file = self.pc.createDataChannel("file")
        self.answers: asyncio.Queue = asyncio.Queue()
        self.chunks: list[bytes] = []
        self.file.on("message", self._on_file)
        self.watch = SctpWatch(self.pc)
        self.watch.install()

    def _on_file(self, m):
        if isinstance(m, bytes):
            self.chunks.append(m)
        else:
            self.answers.put_nowait(json.loads(m))

    def ask(self, **msg):
        self.file.send(json.dumps(msg))

    async def answer(self, timeout: float = 15.0) -> dict:
        return await asyncio.wait_for(self.answers.get(), timeout)

    async def answer_behind_data(self) -> dict:
        """The next answer, which comes behind data the host has queued: waited for as long as that data
        still reaches the console (a starved console loses what overflows its socket, and the host's
        retransmission timer then doubles with each loss in a row)."""
        return await self.watch.progress(self.answers.get())


@unittest.skipUnless(os.geteuid() == 0, "switching identity needs root")
class FilesE2E(unittest.IsolatedAsyncioTestCase):
    asyncSetUp = es.SessionE2E.asyncSetUp
    _pump = es.SessionE2E._pump
    wait_for = es.SessionE2E.wait_for
    session = es.SessionE2E.session
    offer_on = es.SessionE2E.offer_on
    send_offer = es.SessionE2E.send_offer

    async def asyncSetUp(self):  # noqa: F811
        await es.SessionE2E.asyncSetUp(self)
        await self.console.close()
        self.console = FileConsole()
        self._tmp = tempfile.TemporaryDirectory()
        base = Path(self._tmp.name)
        base.chmod(0o755)
        self.home = base / "home"
        self.home.mkdir(mode=0o700)
        os.chown(self.home, NOBODY, NOBODY)
        self.drive = base / "schijf"
        (self.drive / "map").mkdir(parents=True)
        for i in range(250):
            (self.drive / "map" / f"f{i:03}").write_bytes(b"x")
        self.data = os.urandom(1500)
        (self.drive / "bestand.bin").write_bytes(self.data)
        (self.drive / "geheim").write_text("alleen root")
        (self.drive / "geheim").chmod(0o600)
        with open(self.drive / "groot", "wb") as f:
            f.truncate(64 << 20)
        self.user_file = base / "console-user"
        self.logon()
        self.mounts = []  # answering before the host goes, unmounted after

    async def asyncTearDown(self):
        # A host waiting on a frozen file system cannot even die: the file systems answer first.
        for m in self.mounts:
            await asyncio.to_thread(m.release)
        await es.SessionE2E.asyncTearDown(self)
        for m in self.mounts:
            await asyncio.to_thread(m.close)
        self._tmp.cleanup()

    def logon(self):
        self.user_file.write_text(f"{NOBODY} {NOBODY} {self.home}\n")

    async def files_session(self, server, *extra: str):
        host, conn, sid, _ = await self.session(server, "--files-user", str(self.user_file),
                                                "--drive", f"D={self.drive}", *extra)
        await self.channel_open()
        return host, conn

    async def channel_open(self):
        # A loaded machine takes long to connect the console and open its channels.
        await self.console.next("monitors", timeout=60)
        # Both the file channel and the control channel, on which the tests say bye.
        for _ in range(1200):
            if self.console.file.readyState == "open" and self.console.control.readyState == "open":
                break
            await asyncio.sleep(0.05)

    async def next_session(self, server):
        """The same host's next session, with a new console (the host runs the agent again)."""
        await self.console.close()
        self.console = FileConsole()
        conn = await server.accept()
        await self.offer_on(conn)
        await self.channel_open()

    async def bye_ends_within(self, seconds: float):
        """The end that must not wait for what hangs (which would hold it for good) comes within seconds: a
        bound against a hang, ten times what a quiet machine needs or more."""
        self.console.control.send(json.dumps({"k": "bye"}))
        t0 = asyncio.get_running_loop().time()
        end = await self.wait_for("end", timeout=seconds + 10)
        self.assertLess(end["at"] - t0, seconds)

    async def put(self, id: int, name: str, size: int, folder: str = "") -> dict:
        self.console.ask(k="put", id=id, path=folder or self.home_path(), name=name, size=size)
        return await self.console.answer()

    def home_path(self) -> str:
        return "C:" + str(self.home).replace("/", "\\")

    async def test_browse_download_upload_and_rights(self):
        c = self.console
        async with FakeServer() as server:
            host, _ = await self.files_session(server)
            c.ask(k="ls", id=1)
            roots = await c.answer()
            self.assertEqual(roots["k"], "dir")
            self.assertEqual(roots["entries"], [
                {"n": "Gebruikersmap", "p": self.home_path(), "d": True},
                {"n": "Station C:", "p": "C:\\", "d": True},
                {"n": "Station D:", "p": "D:\\", "d": True}])

            c.ask(k="ls", id=2, path="D:\\map")
            pages = [await c.answer() for _ in range(3)]
            self.assertEqual([len(p["entries"]) for p in pages], [100, 100, 50])
            self.assertEqual([p.get("more", False) for p in pages], [True, True, False])
            self.assertEqual(pages[0]["parent"], "D:\\")
            self.assertEqual(pages[2]["entries"][-1], {"n": "f249", "s": 1, "m": pages[2]["entries"][-1]["m"]})

            c.ask(k="get", id=3, path="D:\\bestand.bin")
            self.assertEqual(await c.answer(), {"k": "meta", "id": 3, "name": "bestand.bin", "size": 1500})
            self.assertEqual(await c.answer(), {"k": "end", "id": 3})
            self.assertEqual(hashlib.sha256(b"".join(c.chunks)).digest(), hashlib.sha256(self.data).digest())
            await host.wait_line("[melding] Bestand opgehaald: bestand.bin (1,5 kB)")
            await host.wait_line("[bestanden] Bestand opgehaald: bestand.bin (1,5 kB)")

            for id, want in ((4, "verslag.pdf"), (6, "verslag (1).pdf")):
                ready = await self.put(id, "verslag.pdf", 20000)
                self.assertEqual(ready, {"k": "ready", "id": id, "name": want})
                c.file.send(b"a" * 16384)
                c.file.send(b"b" * 3616)
                c.ask(k="end", id=id)
                self.assertEqual(await c.answer(), {"k": "ok", "id": id, "name": want, "size": 20000})
            stored = self.home / "verslag (1).pdf"
            self.assertEqual(stored.stat().st_uid, NOBODY)
            self.assertEqual(stored.read_bytes(), b"a" * 16384 + b"b" * 3616)
            self.assertEqual(sorted(p.name for p in self.home.iterdir()), ["verslag (1).pdf", "verslag.pdf"])

            c.ask(k="get", id=7, path="D:\\geheim")
            self.assertEqual(await c.answer(), {"k": "err", "id": 7, "code": "denied"})

            c.chunks.clear()
            c.ask(k="get", id=8, path="D:\\groot")
            self.assertEqual((await c.answer())["k"], "meta")
            c.ask(k="cancel", id=8)
            # The answer comes behind what the host had queued already (up to a megabyte).
            self.assertEqual(await c.answer_behind_data(), {"k": "err", "id": 8, "code": "canceled"})
            self.assertLess(sum(map(len, c.chunks)), 64 << 20)

            # Nobody logged on: no roots, and everything else is denied.
            self.user_file.write_text("")
            c.ask(k="ls", id=9)
            self.assertEqual(await c.answer(), {"k": "dir", "id": 9})
            c.ask(k="ls", id=10, path="D:\\map")
            c.ask(k="get", id=11, path="D:\\bestand.bin")
            self.assertEqual([await c.answer(), await c.answer()],
                             [{"k": "err", "id": 10, "code": "denied"}, {"k": "err", "id": 11, "code": "denied"}])
            self.assertEqual(await self.put(12, "x.txt", 1), {"k": "err", "id": 12, "code": "denied"})

    async def test_a_download_from_a_mount_that_never_answers_holds_nobody(self):
        """The worker of a download waits in open on a mount that does not answer; the session ends at once,
        the host's next session is served while it still waits, and what it holds comes back once the mount
        answers."""
        mount = await asyncio.to_thread(StuckMount, Path(self._tmp.name) / "traag")
        self.mounts.append(mount)
        c = self.console
        async with FakeServer() as server:
            host, _ = await self.files_session(server, "--drive", f"E={mount.proc.args[2]}", "--runs", "2")
            c.ask(k="get", id=1, path="E:\\traag")
            await mount.held(1)
            await self.bye_ends_within(15)

            await self.next_session(server)
            c = self.console
            c.ask(k="ls", id=2)
            self.assertEqual((await c.answer(timeout=5))["k"], "dir")
            threads = e2e_threads(host.proc.pid)
            fds = entries(f"/proc/{host.proc.pid}/fd")
            mount.answer()
            # The worker and the thread that opened the file as the user end.
            for _ in range(400):
                if e2e_threads(host.proc.pid) <= threads - 2:
                    break
                await asyncio.sleep(0.05)
            self.assertLessEqual(e2e_threads(host.proc.pid), threads - 2)
            self.assertLessEqual(entries(f"/proc/{host.proc.pid}/fd"), fds)
            c.ask(k="ls", id=3)
            self.assertEqual((await c.answer(timeout=5))["k"], "dir")
            await self.bye_ends_within(15)

    async def test_an_upload_into_a_frozen_file_system_holds_only_itself(self):
        """Writes into a frozen file system wait; the session's listings, its control channel and its end do
        not. After the thaw nothing of the upload is left."""
        small = await asyncio.to_thread(SmallFileSystem, Path(self._tmp.name) / "klein.img",
                                        Path(self._tmp.name) / "klein")
        self.mounts.append(small)
        folder = small.mountpoint / "home"
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        c = self.console
        async with FakeServer() as server:
            host, _ = await self.files_session(server, "--drive", f"K={small.mountpoint}", "--runs", "2")
            self.assertEqual(await self.put(1, "groot.bin", 4 << 20, folder="K:\\home"),
                             {"k": "ready", "id": 1, "name": "groot.bin"})
            await asyncio.to_thread(small.freeze, True)
            for _ in range(16):
                c.file.send(b"f" * 16384)
            loop = asyncio.get_running_loop()
            t0 = loop.time()
            c.ask(k="ls", id=2, path="K:\\")
            # Neither waits for the frozen writes, which would hold them for good.
            self.assertEqual((await c.answer(timeout=20))["k"], "dir")
            c.control.send(json.dumps({"k": "view", "on": True}))
            await self.console.next("view", timeout=20)
            self.assertLess(loop.time() - t0, 20)
            await self.bye_ends_within(15)
            await asyncio.to_thread(small.freeze, False)
            for _ in range(200):
                if not list(folder.iterdir()):
                    break
                await asyncio.sleep(0.05)
            self.assertEqual(list(folder.iterdir()), [])

    async def send_upload(self, data: bytes, stop=lambda: False):
        """Sends data in chunks as fast as the channel takes them (no more than 1 MiB waits in it)."""
        c = self.console
        for at in range(0, len(data), 16384):
            while c.file.bufferedAmount > 1 << 20:
                if stop():
                    return
                await asyncio.sleep(0.002)
            c.file.send(data[at:at + 16384])

    async def probes(self, host, out: dict, period: float = 0.5, folder: str | None = None):
        """Until cancelled: the host's memory, and the answer times of an ls on the file channel (of folder,
        or of the drives) and of a view request on the control channel, each asked again once answered."""
        loop = asyncio.get_running_loop()
        c = self.console

        async def rss():
            while True:
                out["rss"].append(es.proc_status(host.proc.pid)["VmRSS"])
                await asyncio.sleep(0.1)

        async def ls():
            id = 1000
            while True:
                id += 1
                t0 = loop.time()
                c.ask(k="ls", id=id, **({"path": folder} if folder else {}))
                while True:
                    m = await c.answers.get()
                    if m.get("id") == id:
                        break
                    out["other"].append(m)
                out["ls"].append(loop.time() - t0)
                await asyncio.sleep(period)

        async def view():
            on = False
            while True:
                on = not on
                t0 = loop.time()
                c.control.send(json.dumps({"k": "view", "on": on}))
                await self.console.next("view", timeout=120)
                out["control"].append(loop.time() - t0)
                await asyncio.sleep(period)

        await asyncio.gather(rss(), ls(), view())

    async def test_an_upload_faster_than_its_folder_is_paced_and_stored_whole(self):
        """A folder that stops taking data for a while in every 10 s (a frozen file system), 6 s the first
        time (longer than what the console sends fills 8 MiB in) and 3 s after that: the console sends as
        fast as the connection lets it, the host holds it back while the folder does not write, and the
        upload ends "ok" with every byte, while the host's memory stays within 32 MiB of what it was and the
        session's control channel and listings answer. BM_PAUSED_UPLOAD_MIB sets the size (48 unless set)."""
        mib = int(os.environ.get("BM_PAUSED_UPLOAD_MIB", "48"))
        small = await asyncio.to_thread(SmallFileSystem, Path(self._tmp.name) / "pauzeert.img",
                                        Path(self._tmp.name) / "pauzeert", f"{mib + 24}M")
        self.mounts.append(small)
        folder = small.mountpoint / "home"
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        data = os.urandom(mib << 20)
        c = self.console
        loop = asyncio.get_running_loop()
        async with FakeServer() as server:
            host, _ = await self.files_session(server, "--drive", f"K={small.mountpoint}")
            await asyncio.sleep(1)
            idle = es.proc_status(host.proc.pid)["VmRSS"]
            self.assertEqual(await self.put(1, "groot.bin", len(data), folder="K:\\home"),
                             {"k": "ready", "id": 1, "name": "groot.bin"})
            stalls = 0

            async def pauses():
                nonlocal stalls
                while True:
                    await asyncio.sleep(0.5)
                    await asyncio.to_thread(small.freeze, True)
                    stalls += 1
                    await asyncio.sleep(6 if stalls == 1 else 3)
                    await asyncio.to_thread(small.freeze, False)
                    await asyncio.sleep(3.5 if stalls == 1 else 6.5)

            figures: dict = {"rss": [], "ls": [], "control": [], "other": []}
            t0 = loop.time()
            tasks = [asyncio.ensure_future(pauses()), asyncio.ensure_future(self.probes(host, figures))]
            try:
                await self.send_upload(data, stop=lambda: any(m.get("k") == "err" for m in figures["other"]))
                c.ask(k="end", id=1)
                deadline = loop.time() + 600
                while not any(m.get("id") == 1 and m.get("k") in ("ok", "err") for m in figures["other"]):
                    self.assertLess(loop.time(), deadline, "no answer to the upload")
                    await asyncio.sleep(0.05)
                took = loop.time() - t0
            finally:
                for t in tasks:
                    t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
                await asyncio.to_thread(small.release)
            answer = next(m for m in figures["other"] if m.get("id") == 1)
            peak = max(figures["rss"])
            print(f"\npaused upload of {mib} MiB: {took:.1f} s ({mib * 1.048576 / took:.1f} MB/s) with {stalls} "
                  f"stall(s) of 6, 3, 3... s; host RSS idle {idle} kB, peak {peak} kB (+{(peak - idle) / 1024:.1f} MiB); "
                  f"ls p50 {percentile(figures['ls'], 0.5) * 1000:.0f} ms p95 {percentile(figures['ls'], 0.95) * 1000:.0f} "
                  f"ms ({len(figures['ls'])}); control p50 {percentile(figures['control'], 0.5) * 1000:.0f} ms p95 "
                  f"{percentile(figures['control'], 0.95) * 1000:.0f} ms ({len(figures['control'])})", file=sys.stderr)
            self.assertEqual(answer, {"k": "ok", "id": 1, "name": "groot.bin", "size": len(data)})
            self.assertGreaterEqual(stalls, 1)
            stored = await asyncio.to_thread((folder / "groot.bin").read_bytes)
            self.assertEqual(hashlib.sha256(stored).hexdigest(), hashlib.sha256(data).hexdigest())
            self.assertLess(peak - idle, 32 * 1024, figures["rss"])
            await self.bye_ends_within(2)

    async def test_an_upload_into_a_slow_folder_goes_at_its_pace(self):
        """A folder on a slow disk (a FUSE file system of the test's own that takes writes at 1 MB/s), slower
        than the console sends: the host's own writer stores the upload there, and it ends "ok" with every
        byte at the folder's pace, owned by the console user, while the host's memory stays within 32 MiB of
        what it was and the session's listings and control channel answer throughout.
        BM_RATED_UPLOAD="MiB,bytes/s" sets size and rate (24 MiB at 1 MB/s unless set)."""
        mib, rate = (int(x) for x in os.environ.get("BM_RATED_UPLOAD", "24,1000000").split(","))
        base = Path(self._tmp.name)
        slow = await asyncio.to_thread(SlowMount, base / "traag", base / "traag-schijf", rate)
        self.mounts.append(slow)
        folder = slow.mountpoint / "home"
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        data = os.urandom(mib << 20)
        c = self.console
        loop = asyncio.get_running_loop()
        async with FakeServer() as server:
            host, _ = await self.files_session(server, "--drive", f"K={slow.mountpoint}")
            await asyncio.sleep(1)
            idle = es.proc_status(host.proc.pid)["VmRSS"]
            self.assertEqual(await self.put(1, "traag.bin", len(data), folder="K:\\home"),
                             {"k": "ready", "id": 1, "name": "traag.bin"})
            figures: dict = {"rss": [], "ls": [], "control": [], "other": []}
            t0 = loop.time()
            # The listing of the slow folder itself: its file system answers at once while a write waits.
            probes = asyncio.ensure_future(self.probes(host, figures, folder="K:\\home"))
            try:
                await self.send_upload(data, stop=lambda: any(m.get("k") == "err" for m in figures["other"]))
                sent = loop.time() - t0
                c.ask(k="end", id=1)
                deadline = loop.time() + 3600
                while not any(m.get("id") == 1 and m.get("k") in ("ok", "err") for m in figures["other"]):
                    self.assertLess(loop.time(), deadline, "no answer to the upload")
                    await asyncio.sleep(0.05)
                took = loop.time() - t0
            finally:
                probes.cancel()
                await asyncio.gather(probes, return_exceptions=True)
            answer = next(m for m in figures["other"] if m.get("id") == 1)
            peak = max(figures["rss"])
            print(f"\nupload of {mib} MiB into a FUSE folder of {rate / 1e6:g} MB/s: {took:.1f} s ({len(data) / took / 1e6:.2f} "
                  f"MB/s; the console's last chunk left after {sent:.1f} s); host RSS idle {idle} kB, peak {peak} kB "
                  f"(+{(peak - idle) / 1024:.1f} MiB); ls p50 {percentile(figures['ls'], 0.5) * 1000:.0f} ms p95 "
                  f"{percentile(figures['ls'], 0.95) * 1000:.0f} ms ({len(figures['ls'])}); control p50 "
                  f"{percentile(figures['control'], 0.5) * 1000:.0f} ms p95 "
                  f"{percentile(figures['control'], 0.95) * 1000:.0f} ms ({len(figures['control'])})", file=sys.stderr)
            self.assertEqual(answer, {"k": "ok", "id": 1, "name": "traag.bin", "size": len(data)})
            self.assertGreater(took, len(data) / rate - 1)  # it went through the slow disk
            self.assertEqual(sorted(p.name for p in folder.iterdir()), ["traag.bin"])
            self.assertEqual((folder / "traag.bin").stat().st_uid, NOBODY)
            stored = await asyncio.to_thread((folder / "traag.bin").read_bytes)
            self.assertEqual(hashlib.sha256(stored).hexdigest(), hashlib.sha256(data).hexdigest())
            self.assertLess(peak - idle, 32 * 1024, figures["rss"])
            await self.bye_ends_within(2)

    async def test_uploads_into_a_folder_that_stalls_leave_the_session_answering(self):
        """Upload after upload into a folder that takes writes at a rate below what the console sends and
        stalls 20 ms each time it has taken another 2 MiB (a FUSE folder of the test's own), so that the host
        holds the connection's intake back and lets it go again and again: each upload ends "ok" with every
        byte at the folder's pace, and after each the control channel answers a request, so no hold outlived
        its upload (one left behind holds every channel of the session for good).
        BM_STALLING_UPLOADS="uploads,MiB,hogs,bytes/s" sets how many uploads of what size, beside how many CPU
        hogs, at what rate (3 of 4 MiB, no hogs, 2 MB/s unless set)."""
        count, mib, hogs, rate = (int(x) for x in os.environ.get("BM_STALLING_UPLOADS", "3,4,0,2000000").split(","))
        base = Path(self._tmp.name)
        slow = await asyncio.to_thread(SlowMount, base / "hapert", base / "hapert-schijf", rate, (2 << 20, 20))
        self.mounts.append(slow)
        folder = slow.mountpoint / "home"
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        data = os.urandom(mib << 20)
        digest = hashlib.sha256(data).hexdigest()
        c = self.console
        loop = asyncio.get_running_loop()
        took, sending, control = [], [], []
        hog = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(hogs)]
        try:
            async with FakeServer() as server:
                host, _ = await self.files_session(server, "--drive", f"K={slow.mountpoint}")
                for i in range(count):
                    id, name = i + 1, f"hapert{i}.bin"
                    self.assertEqual(await self.put(id, name, len(data), folder="K:\\home"),
                                     {"k": "ready", "id": id, "name": name})
                    t0 = loop.time()
                    # Bounds against a hang only: the session's intake held for good never lets the rest in.
                    await asyncio.wait_for(self.send_upload(data), 600)
                    sending.append(loop.time() - t0)
                    c.ask(k="end", id=id)
                    self.assertEqual(await c.answer(timeout=300), {"k": "ok", "id": id, "name": name, "size": len(data)},
                                     f"upload {i + 1}")
                    took.append(loop.time() - t0)
                    t1 = loop.time()
                    c.control.send(json.dumps({"k": "view", "on": i % 2 == 0}))
                    await self.console.next("view", timeout=60)
                    control.append(loop.time() - t1)
                    stored = folder / name
                    self.assertEqual(hashlib.sha256(await asyncio.to_thread(stored.read_bytes)).hexdigest(), digest)
                    stored.unlink()
                print(f"\n{count} uploads of {mib} MiB into a folder of {rate / 1e6:g} MB/s that stalls 20 ms every "
                      f"2 MiB, beside {hogs} CPU hog(s): each {percentile(took, 0.5):.2f} s (p50; "
                      f"{len(data) / percentile(took, 0.5) / 1e6:.2f} MB/s), {max(took):.2f} s at most, the "
                      f"console's last chunk leaving after {percentile(sending, 0.5):.2f} s (p50); the control "
                      f"request after each answered in {percentile(control, 0.5) * 1000:.0f} ms (p50), "
                      f"{percentile(control, 0.95) * 1000:.0f} ms (p95), {max(control) * 1000:.0f} ms at most",
                      file=sys.stderr)
                await self.bye_ends_within(15)
        finally:
            for p in hog:
                p.kill()
                p.wait()

    async def test_an_upload_into_a_folder_that_takes_nothing_ends_within_the_stall_limit(self):
        """A folder that takes nothing at all (frozen) while the console goes on sending: the upload ends
        "io" once the folder has taken nothing for 10 s, and then the session lists and ends at once."""
        small = await asyncio.to_thread(SmallFileSystem, Path(self._tmp.name) / "bevroren.img",
                                        Path(self._tmp.name) / "bevroren", "48M")
        self.mounts.append(small)
        folder = small.mountpoint / "home"
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        c = self.console
        loop = asyncio.get_running_loop()
        async with FakeServer() as server:
            host, _ = await self.files_session(server, "--drive", f"K={small.mountpoint}")
            self.assertEqual(await self.put(1, "groot.bin", 32 << 20, folder="K:\\home"),
                             {"k": "ready", "id": 1, "name": "groot.bin"})
            await asyncio.to_thread(small.freeze, True)
            t0 = loop.time()
            # The "io" comes behind the picture, which a starved console reads late: waited for as long as the
            # host still reaches the console.
            answered = asyncio.ensure_future(c.answer_behind_data())
            await self.send_upload(os.urandom(32 << 20), stop=answered.done)
            self.assertEqual(await answered, {"k": "err", "id": 1, "code": "io"})
            took = loop.time() - t0
            print(f"\nfrozen folder: io after {took:.1f} s", file=sys.stderr)
            self.assertGreater(took, 9)
            # The session is no longer held: the host takes in the rest of what the console had on its way (up to
            # 1 MiB of the upload's chunks, which a starved console sends late) and answers the listing behind it,
            # where a session still held by the folder would acknowledge nothing more. The host answers a listing
            # at once; what a loaded machine adds is the console's own: its backlog ahead of the question and the
            # picture waiting unread in its socket ahead of the answer.
            t1 = loop.time()
            c.ask(k="ls", id=2, path="K:\\")
            self.assertEqual((await c.watch.acknowledged(c.answers.get()))["k"], "dir")
            print(f"frozen folder: ls answered {loop.time() - t1:.2f} s after the io", file=sys.stderr)
            await self.bye_ends_within(2)

    async def test_an_upload_never_removes_or_replaces_what_the_user_wrote(self):
        """The user's program writes under the reserved name after "ready": a cancel, the upload's end and the
        session's end leave the user's file as the user wrote it, and so does a killed host after its restart."""
        c = self.console
        journal = Path(self._tmp.name) / "uploads"
        journal.mkdir(mode=0o700)
        mine = b"van de gebruiker"

        async def begin(id: int, name: str) -> Path:
            self.assertEqual(await self.put(id, name, 32768), {"k": "ready", "id": id, "name": name})
            c.file.send(b"u" * 16384)
            (self.home / name).write_bytes(mine)  # in place: the same file
            return self.home / name

        async with FakeServer() as server:
            host, _ = await self.files_session(server, "--uploads", str(journal))
            kept = [await begin(1, "geannuleerd.txt")]
            c.ask(k="cancel", id=1)
            self.assertEqual(await c.answer(), {"k": "err", "id": 1, "code": "canceled"})
            kept.append(await begin(2, "beeindigd.txt"))
            c.file.send(b"u" * 16384)
            c.ask(k="end", id=2)
            self.assertEqual(await c.answer(), {"k": "err", "id": 2, "code": "exists"})
            kept.append(await begin(3, "sessie.txt"))
            await self.bye_ends_within(15)
            self.assertEqual(await host.exit_code(), 0)
            self.assertEqual(sorted(self.home.iterdir()), sorted(kept))
            for p in kept:
                self.assertEqual(p.read_bytes(), mine, p.name)

            # Killed while the user's file stands under the name; and once while nothing does.
            for name, written in (("gedood.txt", True), ("leeg.txt", False)):
                await self.console.close()
                self.console = c = FileConsole()
                host, _ = await self.files_session(server, "--uploads", str(journal))
                if written:
                    kept.append(await begin(4, name))
                else:
                    self.assertEqual((await self.put(4, name, 32768))["k"], "ready")
                    c.file.send(b"u" * 16384)
                c.ask(k="ls", id=5)  # answered after the chunk has been taken
                await c.answer()
                host.proc.send_signal(signal.SIGKILL)
                await host.proc.wait()
                self.assertEqual(len(list(journal.iterdir())), 1)

                # The next start takes the journal up before it connects.
                await self.console.close()
                self.console = c = FileConsole()
                host, _ = await self.files_session(server, "--uploads", str(journal))
                self.assertEqual(list(journal.iterdir()), [])
                self.assertEqual(sorted(self.home.iterdir()), sorted(kept), name)
                for p in kept:
                    self.assertEqual(p.read_bytes(), mine, p.name)
                await self.bye_ends_within(15)
                self.assertEqual(await host.exit_code(), 0)

    async def test_session_end_during_upload_leaves_nothing(self):
        c = self.console
        async with FakeServer() as server:
            host, _ = await self.files_session(server)
            self.assertEqual((await self.put(1, "verslag.pdf", 100000))["k"], "ready")
            c.file.send(b"a" * 16384)
            c.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            self.assertEqual(await host.exit_code(), 0)
            self.assertEqual(list(self.home.iterdir()), [])


if __name__ == "__main__":
    es.sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
