"""A scripted stand-in for the maker's server, on 127.0.0.1 only.

A test drives one connection at a time: it waits for the host to connect, reads the envelopes the
host sends and answers with what the scenario needs, including malformed and oversize messages.
Plain ws, or wss with a test CA made on the fly (the host trusts it through its test-only CA file).
"""
from __future__ import annotations

import asyncio
import datetime as _dt
import json
import ssl
import tempfile
from pathlib import Path

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from bmsign import b64u, b64u_dec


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


class FakeServer:
    """Accepts host connections on 127.0.0.1 at /agent and queues them for the scenario."""

    def __init__(self, tls: bool = False):
        self.tls = tls
        self._conns: asyncio.Queue[Conn] = asyncio.Queue()
        self._server = None
        self._tmp = tempfile.TemporaryDirectory()
        self.ca_file: Path | None = None
        self.port = 0

    async def __aenter__(self) -> "FakeServer":
        ctx = None
        if self.tls:
            self.ca_file, cert, key = make_test_ca(Path(self._tmp.name))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
        self._server = await websockets.serve(self._handle, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                              ping_interval=None)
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
        conn = Conn(ws)
        await self._conns.put(conn)
        await ws.wait_closed()

    async def accept(self, timeout: float = 20.0) -> Conn:
        return await asyncio.wait_for(self._conns.get(), timeout)
