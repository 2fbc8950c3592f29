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
import sys
import tempfile
import unittest
from pathlib import Path

import e2e_session as es  # noqa: E402  (puts the harness on the path)
from fake_server import FakeServer  # noqa: E402

NOBODY = 65534


class FileConsole(es.Console):
    """The console with a file channel: text answers and binary chunks kept in order of arrival."""

    def __init__(self):
        super().__init__()
        self.file = self.pc.createDataChannel("file")
        self.answers: asyncio.Queue = asyncio.Queue()
        self.chunks: list[bytes] = []
        self.file.on("message", self._on_file)

    def _on_file(self, m):
        if isinstance(m, bytes):
            self.chunks.append(m)
        else:
            self.answers.put_nowait(json.loads(m))

    def ask(self, **msg):
        self.file.send(json.dumps(msg))

    async def answer(self, timeout: float = 15.0) -> dict:
        return await asyncio.wait_for(self.answers.get(), timeout)


@unittest.skipUnless(os.geteuid() == 0, "switching identity needs root")
class FilesE2E(unittest.IsolatedAsyncioTestCase):
    asyncSetUp = es.SessionE2E.asyncSetUp
    _pump = es.SessionE2E._pump
    wait_for = es.SessionE2E.wait_for
    session = es.SessionE2E.session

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

    async def asyncTearDown(self):
        await es.SessionE2E.asyncTearDown(self)
        self._tmp.cleanup()

    def logon(self):
        self.user_file.write_text(f"{NOBODY} {NOBODY} {self.home}\n")

    async def files_session(self, server):
        host, conn, sid, _ = await self.session(server, "--files-user", str(self.user_file),
                                                "--drive", f"D={self.drive}")
        # A loaded machine takes long to connect the console and open its channels.
        await self.console.next("monitors", timeout=60)
        for _ in range(1200):
            if self.console.file.readyState == "open":
                break
            await asyncio.sleep(0.05)
        return host, conn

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
            # The answer comes behind what the host had queued already (up to a megabyte), which a console on a
            # loaded machine can take a while to read.
            self.assertEqual(await c.answer(timeout=60), {"k": "err", "id": 8, "code": "canceled"})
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

    async def test_killed_host_leaves_only_the_empty_reservation(self):
        c = self.console
        async with FakeServer() as server:
            host, _ = await self.files_session(server)
            self.assertEqual((await self.put(1, "verslag.pdf", 100000))["k"], "ready")
            for _ in range(3):
                c.file.send(b"a" * 16384)
            c.ask(k="ls", id=2)  # answered after the chunks: they have been written
            await c.answer()
            host.proc.send_signal(signal.SIGKILL)
            await host.proc.wait()
            self.assertEqual([(p.name, p.stat().st_size) for p in self.home.iterdir()], [("verslag.pdf", 0)])


if __name__ == "__main__":
    es.sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
