"""Self-update end to end with the program itself: test builds of brindlemark-host that differ from the
program only in their build settings (the harness's trust root, their version) and in a faster clock for the
update task, run as the service from a scratch install folder under a supervisor that starts it again after
every failure, as the unit's Restart=on-failure does. The fake server (wss; its test CA is trusted through
OpenSSL's SSL_CERT_FILE) greets every connection with a bundle that names the harness's release key, and serves
the signed manifest and the downloads on the same port.

1. 0.2.90 finds 0.2.91, swaps and ends; 0.2.91 starts on trial and is confirmed.
2. 0.2.91 finds 0.2.92, whose built-in root key is broken so that it ends at every start: the fourth start
   puts 0.2.91 back, which then refuses 0.2.92 as rolled back.

Usage: e2e_update.py <0.2.90 build> <0.2.91 build> <0.2.92 build>
"""
from __future__ import annotations

import asyncio
import hashlib
import json
import os
import resource
import shutil
import signal
import sys
import tempfile
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ed25519

import e2e_signalling as sig  # noqa: E402  (puts the harness on the path)
import bmsign as bm  # noqa: E402
from e2e_service import ROOT_SEED  # noqa: E402
from fake_server import FakeServer  # noqa: E402

PROGRAM = "brindlemark-host"


class Updates:
    """The server's side: every connection greeted with the bundle, the manifest and the downloads."""

    def __init__(self, server: FakeServer):
        self.server = server
        self.root = bm.Root("root-1", ed25519.Ed25519PrivateKey.from_private_bytes(ROOT_SEED))
        self.release = bm.Root("r1")
        operator = bm.Operator("anna", passkeys=[bm.Passkey(label="Laptop")])
        self.bundle = bm.bundle([operator], rp_id=sig.RP_ID, origins=[sig.ORIGIN], release_keys=[self.release])
        self.builds: list[str] = []
        self.conns = []
        self.greeter = asyncio.create_task(self._greet())

    async def _greet(self):
        while True:
            conn = await self.server.accept(timeout=3600)
            self.conns.append(conn)
            asyncio.create_task(self._welcome(conn))

    async def _welcome(self, conn):
        try:
            hello = await conn.expect("hello", timeout=30)
            self.builds.append(hello["d"].get("build", ""))
            await conn.send("welcome", {"queue_ttl": 60, "bundle": bm.bundle_envelope(self.root, self.bundle)})
        except Exception:  # noqa: BLE001 - a program that ends at start leaves its connection half done
            pass

    def offer(self, version: str, exe: str) -> None:
        data = Path(exe).read_bytes()
        path = f"/files/{version}"
        self.server.files[path] = data
        manifest = bm.compact({
            "type": "brindlemark.update", "v": 1, "product": PROGRAM, "version": version,
            "url": self.server.http_base + path, "sha256": bm.b64u(hashlib.sha256(data).digest()),
            "size": len(data), "created": "2026-12-01T10:00:00Z"})
        self.server.files["/update/manifest.json"] = json.dumps({
            "key_id": "r1", "manifest_b64": bm.b64u(manifest),
            "sig": bm.b64u(self.release.sign(bm.CTX_UPDATE, manifest))}).encode()

    def close(self):
        self.greeter.cancel()


class Supervisor:
    """Starts the installed program and starts it again whenever it ends with anything but 0."""

    def __init__(self, target: Path, env: dict, stderr: Path):
        self.target, self.env, self.stderr = target, env, stderr
        self.codes: list[int] = []
        self.proc = None
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        with open(self.stderr, "ab") as err:
            while len(self.codes) < 20:
                self.proc = await asyncio.create_subprocess_exec(
                    str(self.target), env=self.env, stdin=asyncio.subprocess.DEVNULL,
                    stdout=asyncio.subprocess.DEVNULL, stderr=err,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
                self.codes.append(await self.proc.wait())
                if self.codes[-1] == 0:
                    return

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.send_signal(signal.SIGTERM)
        await asyncio.wait_for(self.task, 30)


async def run(exe_a: str, exe_b: str, exe_c: str, root: Path) -> None:
    data = root / "pd" / "Brindlemark"
    inst = root / "pf" / "Brindlemark"
    data.mkdir(parents=True, mode=0o700)
    inst.mkdir(parents=True)
    target = inst / PROGRAM
    shutil.copyfile(exe_a, target)
    target.chmod(0o755)
    (root / "console").write_text("0\n")  # nobody at the console: no helper
    log = data / "host.log"

    def text() -> str:
        return log.read_text(errors="replace") if log.exists() else ""

    # A program whose first look for an update comes before the server's welcome has no trust bundle
    # yet and looks again only after the check interval (216 s at this build's time scale). On a
    # loaded machine that can happen, so every wait allows one such interval.
    async def wait_for(what: str, pred, timeout: float = 240.0) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not pred():
            if loop.time() > deadline:
                raise AssertionError(f"timed out waiting for {what}:\n{text()[-3000:]}\n"
                                     f"{(root / 'stderr').read_text(errors='replace')[-2000:]}")
            await asyncio.sleep(0.1)

    async with FakeServer(tls=True) as server:
        (data / "host.json").write_text(json.dumps({"server": server.url}))
        os.chmod(data / "host.json", 0o600)
        env = dict(os.environ,
                   BRINDLEMARK_PROGRAMDATA=str(root / "pd"),
                   BRINDLEMARK_PROGRAMFILES=str(root / "pf"),
                   BM_DEVKEY_ROOT=str(root / "keys"),
                   BRINDLEMARK_CONSOLE_SESSION=str(root / "console"),
                   BRINDLEMARK_EVENTLOG_FILE=str(root / "events"),
                   BRINDLEMARK_REGISTRY=str(root / "reg"),
                   SSL_CERT_FILE=str(server.ca_file))
        env.pop("NOTIFY_SOCKET", None)
        key = await asyncio.create_subprocess_exec(str(target), "apparaat", env=env, stdout=asyncio.subprocess.PIPE,
                                                   stderr=asyncio.subprocess.PIPE)
        out, err = await key.communicate()
        assert key.returncode == 0, err
        env["BRINDLEMARK_SERVICE"] = "1"

        upd = Updates(server)
        upd.offer("0.2.91", exe_b)
        sup = Supervisor(target, env, root / "stderr")
        try:
            await wait_for("0.2.91 to start", lambda: "Brindlemark Host 0.2.91 gestart" in text())
            # Offered now, taken only once 0.2.91 has passed its trial.
            upd.offer("0.2.92", exe_c)
            await wait_for("0.2.91 confirmed", lambda: "update naar 0.2.91 bevestigd" in text())
            t = text()
            assert "update 0.2.91 geïnstalleerd (was 0.2.90); de service herstart, proeftijd 10m0s" in t, t
            assert "nieuwe versie 0.2.91 (was 0.2.90), start 1 van 3" in t, t

            await wait_for("0.2.92 refused after its rollback",
                           lambda: "update overgeslagen: versie overgeslagen: 0.2.92" in text())
            t = text()
            assert t.index("update naar 0.2.91 bevestigd") < t.index("update 0.2.92 geïnstalleerd (was 0.2.91)"), t
            for n in (1, 2, 3):
                assert f"nieuwe versie 0.2.92 (was 0.2.91), start {n} van 3" in t, t
            assert "versie 0.2.92 haalde de proeftijd niet in 3 starts; teruggezet naar 0.2.91" in t, t
            assert "versie 0.2.91 draait weer na het terugdraaien van 0.2.92" in t, t
            assert target.read_bytes() == Path(exe_b).read_bytes(), "0.2.91 is back in place"
            assert (inst / f"{PROGRAM}.mislukt").read_bytes() == Path(exe_c).read_bytes()
            assert not (inst / f"{PROGRAM}.oud").exists()
            assert (data / "update-overslaan").read_text() == "0.2.92"
            assert not (data / "update-bezig.json").exists()
        finally:
            await sup.stop()
            upd.close()
        print("codes:", sup.codes, "builds:", upd.builds)
        # Two swaps, three starts of 0.2.92 that fail (the abort on its broken root key), the
        # rollback, and 0.2.91 stopped at the end.
        codes = sup.codes
        assert codes[:2] == [3, 3] and all(c not in (0, 3) for c in codes[2:5]) and codes[5:] == [3, 0], codes
        assert "Brindlemark Host gestopt" in text()


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        asyncio.run(run(*sys.argv[1:4], Path(tmp)))
    print("e2e_update: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
