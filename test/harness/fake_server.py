"""A scripted stand-in for the maker's server, on 127.0.0.1 only.

A test drives one connection at a time: it waits for the host to connect, reads the envelopes the
host sends and answers with what the scenario needs, including malformed and oversize messages.
Plain ws, or wss with a test CA made on the fly (the host trusts it through its test-only CA file).

Enrolment: `Conn.read_enroll` reads an `enroll` message and checks its signature with the
independent signer (bmsign); `FakeServer.enrol_once` answers one enrolment as the server would (the
first connection that sends one; a connection that begins otherwise is closed).
Files: a GET of a path in `FakeServer.files` on the same port is answered with its bytes.
Help codes: a POST to /code on the same port is answered from `FakeServer.codes` (see `help_code`
and `code_answer`); an unknown code gets 200, as for a code that does not exist.
"""
from __future__ import annotations

import asyncio
import datetime as _dt
import http
import json
import ssl
import tempfile
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

import websockets
from websockets.datastructures import Headers
from websockets.exceptions import AbortHandshake, InvalidMessage
from websockets.legacy.http import read_headers, read_line
from websockets.legacy.server import WebSocketServerProtocol
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from bmsign import CTX_ENROLL, b64u, b64u_dec, device_id, verify_p256_raw


def make_test_ca(directory: Path) -> tuple[Path, Path, Path]:
    """A CA and a server certificate for 127.0.0.1 and localhost: (ca.pem, cert.pem, key.pem)."""
    now = _dt.datetime.now(_dt.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Brindlemark test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - _dt.timedelta(hours=1)).not_valid_after(now + _dt.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    import ipaddress
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - _dt.timedelta(hours=1)).not_valid_after(now + _dt.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = (directory / "ca.pem", directory / "cert.pem", directory / "key.pem")
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths


@dataclass
class Enrolment:
    """One `enroll` message as the server reads it."""
    request: dict         # the signed request, decoded
    request_bytes: bytes  # exactly as signed
    spki: bytes           # the message's device_key
    sig_ok: bool          # the signature holds under the enrolment context, for the request's own key
    device_id: str        # the identifier of spki
    raw: str              # the whole envelope as received


class Conn:
    """One host connection as the scenario sees it."""

    def __init__(self, ws):
        self.ws = ws

    async def recv(self, timeout: float = 10.0) -> dict:
        """The next envelope from the host, decoded: {"t", "sid" (bytes or None), "d"}."""
        raw = await asyncio.wait_for(self.ws.recv(), timeout)
        env = json.loads(raw)
        sid = env.get("sid")
        return {"t": env["t"], "sid": b64u_dec(sid) if sid else None, "d": env.get("d"), "raw": raw}

    async def expect(self, t: str, timeout: float = 10.0) -> dict:
        msg = await self.recv(timeout)
        if msg["t"] != t:
            raise AssertionError(f"expected {t!r}, got {msg['t']!r}: {msg['raw'][:200]}")
        return msg

    async def send(self, t: str, d, sid: bytes | None = None) -> None:
        env = {"t": t}
        if sid:
            env["sid"] = b64u(sid)
        env["d"] = d
        await self.ws.send(json.dumps(env, separators=(",", ":")))

    async def send_raw(self, text: str | bytes) -> None:
        await self.ws.send(text)

    async def closed(self, timeout: float = 10.0) -> tuple[int, str]:
        """Waits until the host closes; returns its close code and reason."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), timeout)
        except websockets.ConnectionClosed as e:
            return (e.rcvd.code, e.rcvd.reason) if e.rcvd else (1006, "")

    async def drop(self) -> None:
        """Ends the TCP connection without a closing handshake."""
        self.ws.transport.abort()

    async def close(self, code: int = 1000, reason: str = "") -> None:
        await self.ws.close(code, reason)

    async def read_enroll(self, timeout: float = 10.0) -> Enrolment:
        """Reads the host's `enroll` message and checks it with the independent signer."""
        return enrolment_of(await self.expect("enroll", timeout))


def enrolment_of(msg: dict) -> Enrolment:
    """An `enroll` message as received, checked with the independent signer."""
    d = msg["d"]
    spki = b64u_dec(d["device_key"])
    req_bytes = b64u_dec(d["request_b64"])
    sig = b64u_dec(d["sig"])
    req = json.loads(req_bytes)
    ok = (verify_p256_raw(spki, CTX_ENROLL, req_bytes, sig) and b64u_dec(req.get("device_key", "")) == spki
          and req.get("type") == "brindlemark.enroll" and req.get("v") == 1)
    return Enrolment(req, req_bytes, spki, ok, device_id(spki), msg["raw"])


class _Protocol(WebSocketServerProtocol):
    """The WebSocket handshake, and plain HTTP requests answered by the fake server: every one but a GET,
    and a GET of one of its files."""
    fake: "FakeServer"

    async def read_http_request(self):
        try:
            line = await read_line(self.reader)
            method, path, _ = line.split(b" ", 2)
            headers = await read_headers(self.reader)
        except Exception as exc:
            raise InvalidMessage("did not receive a valid HTTP request") from exc
        if method != b"GET" or path.decode() in self.fake.files:
            body = await self.reader.readexactly(int(headers.get("Content-Length", "0")))
            status, hdrs, data = await self.fake._http(method.decode(), path.decode(), headers, body)
            raise AbortHandshake(http.HTTPStatus(status), Headers(hdrs), data)
        self.path, self.request_headers = path.decode(), headers
        return self.path, headers


class FakeServer:
    """Accepts host connections on 127.0.0.1 at /agent and queues them for the scenario."""

    def __init__(self, tls: bool = False):
        self.tls = tls
        self._conns: asyncio.Queue[Conn] = asyncio.Queue()
        self._server = None
        self._tmp = tempfile.TemporaryDirectory()
        self.ca_file: Path | None = None
        self.port = 0
        # Help code (8 digits, as posted) -> {"status", "location", "delay", "body"}.
        self.codes: dict[str, dict] = {}
        # Every POST as received: {"method", "path", "content_type", "host", "body"}.
        self.code_requests: list[dict] = []
        # Device identifiers that enrol_once accepted.
        self.enrolled: list[str] = []
        # Path -> body of what a GET on the same port is answered with (update manifests, downloads).
        self.files: dict[str, bytes] = {}
        # WebSocket connections accepted so far, and enroll messages read.
        self.connections = 0
        self.enrolments_read = 0

    async def __aenter__(self) -> "FakeServer":
        ctx = None
        if self.tls:
            self.ca_file, cert, key = make_test_ca(Path(self._tmp.name))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
        proto = type("Protocol", (_Protocol,), {"fake": self})
        self._server = await websockets.serve(self._handle, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                              ping_interval=None, create_protocol=proto)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc) -> None:
        self._server.close()
        await self._server.wait_closed()
        self._tmp.cleanup()

    @property
    def url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://{'localhost' if self.tls else '127.0.0.1'}:{self.port}/agent"

    async def _handle(self, ws, path: str = "/agent") -> None:
        self.connections += 1
        conn = Conn(ws)
        await self._conns.put(conn)
        await ws.wait_closed()

    async def accept(self, timeout: float = 20.0) -> Conn:
        return await asyncio.wait_for(self._conns.get(), timeout)

    # --- help codes ---------------------------------------------------------------------------------

    @property
    def http_base(self) -> str:
        return f"{'https' if self.tls else 'http'}://{'localhost' if self.tls else '127.0.0.1'}:{self.port}"

    def help_code(self, digits: str, install_code: str, style: str = "relative") -> None:
        """The help code leads to the installation link of install_code: a 303 whose Location is
        "relative" (/i/<code>), "absolute" (this server), "other-host", or "slash" (a trailing /)."""
        location = {"relative": f"/i/{install_code}",
                    "absolute": f"{self.http_base}/i/{install_code}",
                    "other-host": f"https://elders.example/i/{install_code}",
                    "slash": f"/i/{install_code}/"}[style]
        self.codes[digits] = {"status": 303, "location": location}

    def code_answer(self, digits: str, status: int, location: str | None = None, delay: float = 0.0,
                    body: str = "") -> None:
        """Any other answer for a help code (200, 301, 302, 429, 500, ...), optionally after a delay."""
        self.codes[digits] = {"status": status, "location": location, "delay": delay, "body": body}

    async def _http(self, method: str, path: str, headers, body: bytes) -> tuple[int, list, bytes]:
        if method == "GET":
            data = self.files[path]
            return 200, [("Content-Type", "application/octet-stream"), ("Content-Length", str(len(data)))], data
        self.code_requests.append({"method": method, "path": path,
                                   "content_type": headers.get("Content-Type", ""),
                                   "host": headers.get("Host", ""), "body": body.decode("utf-8", "replace")})
        if method != "POST" or path != "/code":
            return 404, [("Content-Length", "0")], b""
        digits = urllib.parse.parse_qs(body.decode("ascii", "replace")).get("code", [""])[0]
        a = self.codes.get(digits, {"status": 200, "body": "onbekende code"})
        if a.get("delay"):
            await asyncio.sleep(a["delay"])
        data = a.get("body", "").encode()
        hdrs = [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(data)))]
        if a.get("location"):
            hdrs.append(("Location", a["location"]))
        return a["status"], hdrs, data

    # --- enrolment ----------------------------------------------------------------------------------

    async def _accept_enroll(self, timeout: float) -> tuple[Conn, Enrolment]:
        """The next connection that begins with `enroll`, and its enrolment, within timeout seconds
        and 10 more for the message. Connections are read side by side: one that begins otherwise
        (an installed service's `hello`, which comes first when the service finds the new device key
        before the installer has sent its enrolment) is closed, and the service connects again."""
        async def first(conn: Conn):
            try:
                msg = await conn.recv(timeout + 10)
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                return None
            if msg["t"] == "enroll":
                return conn, msg
            await conn.close(1013, "nog niet aangemeld")
            return None

        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout + 10
        reading: set[asyncio.Task] = set()
        accepting = asyncio.ensure_future(self._conns.get())
        try:
            while True:
                done, _ = await asyncio.wait(reading | {accepting}, timeout=max(0.0, deadline - loop.time()),
                                             return_when=asyncio.FIRST_COMPLETED)
                if not done:
                    raise AssertionError("no enroll message came")
                if accepting in done:
                    reading.add(asyncio.ensure_future(first(accepting.result())))
                    accepting = asyncio.ensure_future(self._conns.get())
                for t in done & reading:
                    reading.discard(t)
                    if t.result():
                        conn, msg = t.result()
                        return conn, enrolment_of(msg)
        finally:
            if accepting.done() and not accepting.cancelled():
                self._conns.put_nowait(accepting.result())
            accepting.cancel()
            for t in reading:
                t.cancel()

    async def enrol_once(self, codes, timeout: float = 20.0) -> Enrolment:
        """Takes the next connection that enrols and answers its `enroll` as the server does: `enrolled`
        with the key's identifier when the signature holds and the code is one of codes, else an
        `error`."""
        conn, e = await self._accept_enroll(timeout)
        if not e.sig_ok:
            await conn.send("error", {"code": "bad_signature", "message": "De handtekening klopt niet."})
        elif e.request.get("code") not in codes:
            await conn.send("error", {"code": "bad_code",
                                      "message": "Deze installatiecode is onbekend of al gebruikt."})
        else:
            self.enrolled.append(e.device_id)
            await conn.send("enrolled", {"device_id": e.device_id})
        await conn.closed()
        return e

    async def enrol_scripted(self, answer: dict, timeout: float = 20.0) -> Enrolment:
        """Takes the next connection that enrols, reads its `enroll` and answers as told: {"codes": [...]}
        as enrol_once, {"t": type, "d": record} ("$device_id" and "$device_id_swapcase" in d's values
        stand for the key's identifier), {"raw": text}, or {"silent": true} (no answer at all)."""
        if "codes" in answer:
            return await self.enrol_once(set(answer["codes"]), timeout)
        conn, e = await self._accept_enroll(timeout)
        self.enrolments_read += 1
        if "raw" in answer:
            await conn.send_raw(answer["raw"])
        elif not answer.get("silent"):
            subst = {"$device_id": e.device_id, "$device_id_swapcase": e.device_id.swapcase()}
            d = answer.get("d", {})
            if isinstance(d, dict):
                d = {k: subst.get(v, v) if isinstance(v, str) else v for k, v in d.items()}
            await conn.send(answer["t"], d)
        await conn.closed(timeout=120)
        return e
