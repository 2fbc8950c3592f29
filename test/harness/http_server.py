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
"""
from __future__ import annotations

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
from fake_server import make_test_ca  # noqa: E402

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
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        answer: dict = {"ok": True}
        if "hits" in cmd:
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
