"""Self-update end to end with the program itself: test builds of brindlemark-host that differ from the
program only in their build settings (the harness's trust root, their version) and in a faster clock for the
update task. The first is installed with `installeer -code` as root, under the service manager's stand-in
(harness/fake_systemd.py), which runs the service from the unit as written, restarts it after every failure
by the unit's restart settings and applies the start limit as systemd does, all 100 times faster, like the
update task's clock. The fake server (wss; its test CA is trusted through OpenSSL's SSL_CERT_FILE) takes the
enrolment, then greets every connection with a bundle that names the harness's release key, and serves the
signed manifest and the downloads on the same port.

1. 0.2.90 is installed, enrolled and restarted; it finds 0.2.91, swaps and ends; 0.2.91 starts on trial and
   is confirmed.
2. 0.2.91 finds 0.2.92, whose built-in root key is broken so that it ends at every start: the fourth start
   puts 0.2.91 back, which then refuses 0.2.92 as rolled back.
3. `installeer` from the installed program restarts the service once more.

Usage: e2e_update.py <0.2.90 build> <0.2.91 build> <0.2.92 build>
"""
from __future__ import annotations

import asyncio
import hashlib
import json
import os
import sys
import tempfile
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ed25519

import e2e_signalling as sig  # noqa: E402  (puts the harness on the path)
import bmsign as bm  # noqa: E402
from e2e_service import ROOT_SEED  # noqa: E402
from fake_server import FakeServer  # noqa: E402
from host_env import glib_complaints, host_env  # noqa: E402
from service_bus import ServiceManager  # noqa: E402

PROGRAM = "brindlemark-host"
UNIT = "brindlemark-host.service"
CODE = "abcdefghjkmnpqrs"
# The service manager's time runs as fast as the update task's (BM_UPDATE_TIME_SCALE).
TIME_SCALE = 100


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


async def command(env: dict, *args: str) -> tuple[int, str, str]:
    p = await asyncio.create_subprocess_exec(*args, env=env, stdin=asyncio.subprocess.DEVNULL,
                                             stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(p.communicate(), 120)
    return p.returncode, out.decode(), err.decode()


async def run(exe_a: str, exe_b: str, exe_c: str, root: Path) -> None:
    data = root / "pd" / "Brindlemark"
    inst = root / "pf" / "Brindlemark"
    units = root / "units"
    for d in (root / "pd", root / "pf", units):
        d.mkdir()
    target = inst / PROGRAM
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
        env = dict(host_env(exe_a),
                   BRINDLEMARK_PROGRAMDATA=str(root / "pd"),
                   BRINDLEMARK_PROGRAMFILES=str(root / "pf"),
                   BRINDLEMARK_UNIT_DIR=str(units),
                   BM_DEVKEY_ROOT=str(root / "keys"),
                   BRINDLEMARK_CONSOLE_SESSION=str(root / "console"),
                   BRINDLEMARK_EVENTLOG_FILE=str(root / "events"),
                   BRINDLEMARK_REGISTRY=str(root / "reg"),
                   SSL_CERT_FILE=str(server.ca_file))
        env.pop("NOTIFY_SOCKET", None)
        manager = ServiceManager(str(root), str(units), run=True, time_scale=TIME_SCALE, output=str(root / "stderr"),
                                 env=env)
        upd = None
        try:
            env["BRINDLEMARK_SERVICE_BUS"] = manager.address
            unit = lambda: manager.state()["units"][UNIT]  # noqa: E731

            # Installed and enrolled; the service is restarted after the enrolment.
            enrolment = asyncio.create_task(server.enrol_once({CODE}))
            rc, out, err = await command(env, exe_a, "installeer", "-code", CODE, "-server", server.url)
            assert rc == 0, (rc, out, err)
            assert (await enrolment).device_id in out, out
            assert unit()["starts"] == 2, unit()

            upd = Updates(server)
            upd.offer("0.2.91", exe_b)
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

            # A restart by hand, as many starts later: the service starts.
            started = t.count("Brindlemark Host 0.2.91 gestart")
            rc, out, err = await command(env, str(target), "installeer")
            assert rc == 0 and "en gestart" in out, (rc, out, err)
            await wait_for("0.2.91 started again", lambda: text().count("Brindlemark Host 0.2.91 gestart") > started)
            u = unit()
        finally:
            await asyncio.to_thread(manager.close)
            if upd:
                upd.close()
        print("runs:", u["exits"], "starts:", u["starts"], "builds:", upd.builds)
        # Install and enrolment's restart (the first run stopped), two swaps, three starts of 0.2.92 that
        # fail (the abort on its broken root key), the rollback, 0.2.91 until the restart by hand, and
        # 0.2.91 again: every start allowed.
        exits = u["exits"]
        assert exits[1:3] == [3, 3] and all(c not in (0, 3) for c in exits[3:6]) and exits[6] == 3, exits
        assert (u["starts"], u["refused"]) == (9, 0), u
        assert "Brindlemark Host gestopt" in text()
        complaints = glib_complaints((root / "stderr").read_bytes())
        assert complaints == [], complaints


def main() -> int:
    if os.geteuid() != 0:
        print("skipped: installing needs root")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        asyncio.run(run(*sys.argv[1:4], Path(tmp)))
    print("e2e_update: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
