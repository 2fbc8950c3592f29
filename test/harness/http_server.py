"""A scripted HTTP and HTTPS server on 127.0.0.1 for the host's HTTP client and its self-update.

Started with a scratch folder; it makes a test CA there (the host trusts it through its test-only CA
file) and a release key, then prints one JSON line:
    {"https": port, "http": port, "ca": path, "release_key": unpadded base64url, "other_key": ...}
and takes commands on standard input, one JSON object per line, each answered by one JSON line:
    {"route": "/p", "status": 200, "body": "text" | "body_b64": "...", "size": n (n bytes of "x"),
     "headers": {...}, "delay": seconds}                 -> {"ok": true}
    {"manifest": {...fields...}, "route": "/m", "key_id": "r1", "signer": "release" | "other",
     "extra": {...members added to the envelope...}}    -> {"ok": true, "bytes": n}
    {"hits": "/p"}                                       -> {"hits": n}
    {"echo": "/p"}   the route answers with the request: method, path, headers and body as JSON
Manifests are signed here with the release key, independently of the host's code.

The harness's WebSocket fake server (fake_server.py) runs here too, for tests in C++:
    {"ws": {"tls": false}}                               -> {"url": "ws://.../agent", "ca": path or ""}
    {"enroll": answer}  the next connection's enrolment, answered as FakeServer.enrol_scripted says
    {"enrolment": true}  waits for it -> {"sig_ok", "request" (the signed text), "device_id"} or {"error"}
    {"help_code": "12345678", "install_code": "...", "style": "relative"}, {"code_answer": "12345678",
     "status": 429, "location": ..., "delay": s}, {"code_requests": true},
    {"connections": true} -> {"connections": n, "enrolments_read": m}
"""
from __future__ import annotations

import asyncio
import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bmsign import CTX_UPDATE, Root, b64u, compact  # noqa: E402
from fake_server import FakeServer, make_test_ca  # noqa: E402

routes: dict[str, dict] = {}
hits: dict[str, int] = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:
        pass

    def _serve(self) -> None:
        path = self.path.split("?", 1)[0]
        body = b""
        if "Content-Length" in self.headers:
            body = self.rfile.read(int(self.headers["Content-Length"]))
        with lock:
            hits[path] = hits.get(path, 0) + 1
            r = routes.get(path)
        if r is None:
            r = {"status": 404, "body": "not found"}
        if r.get("delay"):
            time.sleep(r["delay"])
        if r.get("echo"):
            data = compact({"method": self.command, "path": self.path,
                            "content_type": self.headers.get("Content-Type", ""),
                            "host": self.headers.get("Host", ""), "body": body.decode("utf-8", "replace")})
        elif "body_b64" in r:
            data = base64.b64decode(r["body_b64"])
        elif "size" in r:
            data = b"x" * r["size"]
        else:
            data = r.get("body", "").encode("utf-8")
        self.send_response(r.get("status", 200))
        for k, v in r.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = _serve
    do_POST = _serve


class WsSide:
    """The fake WebSocket server on an event loop of its own."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.server: FakeServer | None = None
        self.pending = None

    def run(self, coro, timeout: float | None = 60):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def command(self, cmd: dict) -> dict:
        if "ws" in cmd:
            if self.server is not None:
                self.run(self.server.__aexit__(None, None, None))
            self.server = FakeServer(tls=bool(cmd["ws"].get("tls")))
            self.run(self.server.__aenter__())
            return {"url": self.server.url, "ca": str(self.server.ca_file or "")}
        s = self.server
        if "enroll" in cmd:
            self.pending = asyncio.run_coroutine_threadsafe(s.enrol_scripted(cmd["enroll"]), self.loop)
            return {"ok": True}
        if "enrolment" in cmd:
            try:
                e = self.pending.result(150)
            except Exception as exc:  # noqa: BLE001 - reported to the test
                return {"error": f"{type(exc).__name__}: {exc}"}
            return {"sig_ok": e.sig_ok, "request": e.request_bytes.decode("utf-8", "replace"),
                    "device_id": e.device_id}
        if "help_code" in cmd:
            s.help_code(cmd["help_code"], cmd["install_code"], cmd.get("style", "relative"))
        elif "code_answer" in cmd:
            s.code_answer(cmd["code_answer"], cmd["status"], cmd.get("location"), cmd.get("delay", 0.0),
                          cmd.get("body", ""))
        elif "code_requests" in cmd:
            return {"requests": s.code_requests}
        elif "connections" in cmd:
            return {"connections": s.connections, "enrolments_read": s.enrolments_read}
        return {"ok": True}


WS_COMMANDS = ("ws", "enroll", "enrolment", "help_code", "code_answer", "code_requests", "connections")


def main() -> None:
    work = Path(sys.argv[1])
    work.mkdir(parents=True, exist_ok=True)
    ca, cert, key = make_test_ca(work)
    keys = {"release": Root("r1"), "other": Root("r1")}

    https = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    for s in (https, plain):
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()

    print(json.dumps({"https": https.server_address[1], "http": plain.server_address[1], "ca": str(ca),
                      "release_key": keys["release"].public_b64u, "other_key": keys["other"].public_b64u}),
          flush=True)
    ws_side = None
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        answer: dict = {"ok": True}
        if any(k in cmd for k in WS_COMMANDS):
            if ws_side is None:
                ws_side = WsSide()
            answer = ws_side.command(cmd)
        elif "hits" in cmd:
            with lock:
                answer = {"hits": hits.get(cmd["hits"], 0)}
        elif "manifest" in cmd:
            data = compact(cmd["manifest"])
            k = keys[cmd.get("signer", "release")]
            env = {"key_id": cmd.get("key_id", "r1"), "manifest_b64": b64u(data),
                   "sig": b64u(k.sign(CTX_UPDATE, data))}
            env.update(cmd.get("extra", {}))
            with lock:
                routes[cmd["route"]] = {"status": 200, "body": json.dumps(env)}
            answer["bytes"] = len(data)
        elif "echo" in cmd:
            with lock:
                routes[cmd["echo"]] = {"status": cmd.get("status", 200), "echo": True}
        else:
            with lock:
                routes[cmd["route"]] = cmd
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
