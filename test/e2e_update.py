"""Self-update end to end: the test program runs from a scratch install folder under a supervisor that
restarts it on exit code 3, as the service manager does; the harness's HTTPS server offers newer builds.

1. 0.2.90 finds 0.2.91, swaps and ends; 0.2.91 starts on trial and is confirmed.
2. 0.2.91 finds 0.2.92, which ends at every start: the fourth start puts 0.2.91 back, which then
   refuses 0.2.92 as rolled back.
Times run fast (the test program divides every wait by SCALE).
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "harness"))
from bmsign import b64u  # noqa: E402

SCALE = 200


class Server:
    def __init__(self, work: Path):
        self.p = subprocess.Popen([sys.executable, str(HERE / "harness" / "http_server.py"), str(work)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.p.stdout.readline())

    def cmd(self, obj: dict) -> dict:
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def url(self, path: str) -> str:
        return f"https://localhost:{self.ready['https']}{path}"

    def offer(self, version: str, exe: str) -> None:
        data = Path(exe).read_bytes()
        self.cmd({"route": f"/files/{version}", "body_b64": base64.b64encode(data).decode()})
        self.cmd({"route": "/update/manifest.json", "manifest": {
            "type": "brindlemark.update", "v": 1, "product": "brindlemark-host", "version": version,
            "url": self.url(f"/files/{version}"), "sha256": b64u(hashlib.sha256(data).digest()),
            "size": len(data), "created": "2026-12-01T10:00:00Z"}})

    def close(self) -> None:
        self.p.kill()
        self.p.wait()


class Supervisor(threading.Thread):
    """Starts the installed program again whenever it ends with exit code 3."""

    def __init__(self, target: Path, args: list[str], env: dict):
        super().__init__(daemon=True)
        self.target, self.args, self.env = target, args, env
        self.codes: list[int] = []
        self.current: subprocess.Popen | None = None
        self.lock = threading.Lock()

    def run(self) -> None:
        while len(self.codes) < 20:
            with self.lock:
                self.current = subprocess.Popen([str(self.target), *self.args], env=self.env)
            rc = self.current.wait()
            self.codes.append(rc)
            if rc != 3:
                return

    def stop(self) -> None:
        with self.lock:
            if self.current and self.current.poll() is None:
                self.current.send_signal(signal.SIGTERM)
        self.join(30)


def wait_for(what: str, pred, timeout: float = 90.0) -> None:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def main() -> int:
    exe_a, exe_b, exe_c = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        data = root / "programdata" / "Brindlemark"
        inst = root / "programfiles" / "Brindlemark"
        data.mkdir(parents=True)
        inst.mkdir(parents=True)
        target = inst / "brindlemark-host"
        shutil.copyfile(exe_a, target)
        target.chmod(0o755)
        log = data / "host.log"

        def text() -> str:
            return log.read_text(errors="replace") if log.exists() else ""

        srv = Server(root / "tls")
        sup = None
        try:
            srv.offer("0.2.91", exe_b)
            env = dict(os.environ, BRINDLEMARK_PROGRAMDATA=str(root / "programdata"),
                       BRINDLEMARK_PROGRAMFILES=str(root / "programfiles"))
            server_url = f"wss://localhost:{srv.ready['https']}/agent"
            sup = Supervisor(target, [server_url, srv.ready["ca"], srv.ready["release_key"], str(SCALE)], env)
            sup.start()

            wait_for("0.2.91 to start", lambda: "start 0.2.91" in text())
            # Offered now, taken only once 0.2.91 has passed its trial.
            srv.offer("0.2.92", exe_c)
            wait_for("0.2.91 confirmed", lambda: "bevestigd 0.2.91 true" in text())
            t = text()
            assert "update 0.2.91 geïnstalleerd (was 0.2.90); de service herstart, proeftijd 10m0s" in t, t

            wait_for("0.2.92 refused after its rollback",
                     lambda: "update overgeslagen: versie overgeslagen: 0.2.92" in text())
            t = text()
            assert "update 0.2.92 geïnstalleerd (was 0.2.91)" in t, t
            assert t.index("bevestigd 0.2.91 true") < t.index("update 0.2.92 geïnstalleerd"), t
            assert t.count("start 0.2.92") == 4, t
            assert "proef 2" in t and "proef 3" in t, t
            assert target.read_bytes() == Path(exe_b).read_bytes(), "0.2.91 is back in place"
            assert (inst / "brindlemark-host.mislukt").read_bytes() == Path(exe_c).read_bytes()
            assert (data / "update-overslaan").read_text() == "0.2.92"
            assert not (data / "update-bezig.json").exists()
        finally:
            if sup:
                sup.stop()
            srv.close()
        print("codes:", sup.codes if sup else None)
        assert sup.codes == [3, 3, 3, 3, 3, 3, 0], sup.codes
        print("e2e_update: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
