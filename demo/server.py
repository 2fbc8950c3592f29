"""The demonstration server: the maker's side of the service on one machine, on 127.0.0.1 only.

One port serves everything:
  /agent            the hosts' WebSocket: hello, the device-key challenge, welcome with a trust bundle signed
                    by the demonstration root (demo/root-key.pem), nonces, offers, answers, candidates and ends;
                    or, as its first message, the enrolment exchange (enroll, enrolled or error);
  POST /code        the help-code lookup: 303 to /i/<installation code>, 200 for an unknown code, 429 after
                    too many wrong ones;
  /update/...       the update manifest: 404 (there are no releases to offer);
  /                 the operator's console page (demo/console) and its WebSocket at /console.

The operator's passkey is held here as a software authenticator: when the console page asks to connect,
the server approves the device, takes a nonce from the host, builds the session descriptor over the
page's DTLS fingerprint and signs it with the passkey, as the operator's browser would. A person's browser
needs no authenticator for it.

Started with --port (0: any free port) it prints one JSON line on standard output:
    {"console": "http://127.0.0.1:P/", "agent": "ws://127.0.0.1:P/agent", "install_code": "...",
     "help_code": "12345678"}
and then one line per event ("apparaat ... aangemeld", "apparaat ... verbonden", "apparaat ... offline: sloot zijn
verbinding na de sessie", "sessie ... aangeboden aan ...", "sessie ... loopt", "sessie ... beëindigd: ...",
"console geweigerd: ..." for a console that asked for a PC and got no session, also while the PC ends its
connection after a session and until its next one is up, ...). A session that the PC ended with a restart is named with the restart's mode, which
the PC's own log gives (below), after the line of that restart.

The console page hears "hello" first, with this run of the server (a new one each time it starts), then of
each stage of a connection that the server sees: "offered" once the PC gave a
nonce and has the offer, "answer" with the PC's answer, "rejected" with the PC's refusal reason, "end" with
the reason the session ended and who ended it, "error" when the server could not start it. The page says
"ending" when the operator asks the PC to end the session, so that the end that follows is known as the
operator's. It hears "inventory" with the logged-on users once the PC's inventory of a session is in.

The PC list ("devices") gives each PC as online, busy, ending (it is closing the connection that carried its
last session: it takes one session per connection) or returning (that connection closed; the next one comes
about 2 s later): a PC that is ending or returning is not offered a session.

The server keeps each PC's last inventory (sent in compressed parts at the start of every session) and its
last health report (sent a minute after the PC connects, then every hour); the page asks for them with
"details" and gets them back in "details".

With --pc-data (the host's data folder; scripts/run gives it) the server also reads the PC's own logs
(pclogs.py), which only a server on the PC itself can: the page then hears "sas" with the helper's word on
a Ctrl+Alt+Del, "restart" once the PC set a restart going (--restart-record names where the demonstration's
stand-in of the shutdown call records it, --boot-record where its stand-in of the boot configuration tool
records the calls of a restart in safe mode), and the real reason in "end" when the PC ended a session. The
PC list names that PC's own log ("log"), where the page points for what only that log explains.
Usage: server.py [--port P] [--root-key demo/root-key.pem] [--pc-data DIR] [--restart-record FILE]
                 [--boot-record FILE]."""
from __future__ import annotations

import argparse
import asyncio
import http
import json
import os
import re
import secrets
import sys
import time
import urllib.parse
import zlib
from dataclasses import dataclass, field
from pathlib import Path

import websockets
from websockets.datastructures import Headers
from websockets.legacy import http as ws_http
from websockets.legacy.server import WebSocketServerProtocol

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "harness"))

import bmsign as bm  # noqa: E402
from pclogs import PcLogs  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from fake_server import Conn  # noqa: E402

CONSOLE_DIR = HERE / "console"
# The terminal emulator of the console's terminal panel, from Debian's packages (node-xterm, libjs-xterm):
# its modules are served as one script (xterm.js) that defines window.Terminal and window.TerminalFit.
XTERM_LIB = Path("/usr/share/nodejs/xterm/lib")
XTERM_FIT = Path("/usr/share/javascript/xterm/addons/fit/fit.js")
PAGE_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
              ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml"}
RP_ID = "localhost"
MAX_MESSAGE = 65536
MAX_FORM = 1024
# Wrong help codes tolerated in one minute before the lookup answers 429.
HELP_CODE_TRIES = 10
# The PC's inventory: at most 16 parts of at most 40,960 compressed bytes, at most 1 MiB of JSON.
INVENTORY_PARTS = 16
INVENTORY_PART_BYTES = 40960
INVENTORY_JSON = 1 << 20
# How long the server looks for the session log's line on a session that the PC ended.
END_DETAIL_WAIT = 1.5
# The PC's reasons for an end (its session log) as the operator reads them.
END_REASONS = {
    "de operator beëindigde de sessie": "u heeft de sessie beëindigd",
    "de klant beëindigde de sessie": "de gebruiker van de pc beëindigde de sessie",
    "de pc herstart": "de pc herstart",
}
RESTART_MODES = {"normal": "herstart", "safe": "herstart in veilige modus met netwerk"}
# The PC ends its connection after every session it took and makes a new one about 2 s later. Until that
# connection is up the PC is listed as ending the last one (or as coming back, once it closed), not as free:
# an offer on the old connection would meet its end. A connection that stays open this long after the
# session counts as the PC's again; a PC that is not back this long after it closed is plainly offline.
ENDING_WAIT = 30.0
RETURN_WAIT = 15.0


def log(text: str) -> None:
    print(text, flush=True)


def load_root(path: Path) -> bm.Root:
    key = serialization.load_pem_private_key(path.read_bytes(), password=None)
    root = bm.Root("root-1", key)
    pub = path.with_suffix(".pub")
    if pub.exists() and pub.read_text().strip() != root.public_b64u:
        raise SystemExit(f"{pub} does not belong to {path}")
    return root


def sdp_fingerprint(sdp: str) -> bytes | None:
    """The offer's one sha-256 DTLS fingerprint, or None when it has none or several."""
    found = set(re.findall(r"^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\r?$", sdp, re.M))
    if len(found) != 1:
        return None
    return bytes.fromhex(found.pop().replace(":", ""))


def xterm_bundle() -> bytes:
    """The terminal emulator's CommonJS modules wrapped into one script for the page, with a small require."""
    modules = {str(f.relative_to(XTERM_LIB).with_suffix("")): f for f in sorted(XTERM_LIB.rglob("*.js"))
               if not f.name.endswith(".test.js")}
    modules["addons/fit/fit"] = XTERM_FIT
    out = ["(function () {", "'use strict';", "const sources = {};"]
    for name, f in modules.items():
        code = re.sub(r"^//# sourceMappingURL=.*$", "", f.read_text(encoding="utf-8"), flags=re.M)
        out.append(f"sources[{json.dumps(name)}] = function (require, module, exports) {{\n{code}\n}};")
    out.append("""const cache = {};
function load(id) {
  if (cache[id]) return cache[id].exports;
  if (!sources[id]) throw new Error(`xterm: no module ${id}`);
  const module = {exports: {}};
  cache[id] = module;
  const dir = id.split('/').slice(0, -1);
  const require = (name) => {
    const parts = name.startsWith('.') ? [...dir] : [];
    for (const p of name.split('/')) {
      if (p === '..') parts.pop();
      else if (p !== '.') parts.push(p);
    }
    return load(parts.join('/').replace(/\\.js$/, ''));
  };
  sources[id].call(module.exports, require, module, module.exports);
  return module.exports;
}
window.Terminal = load('public/Terminal').Terminal;
window.TerminalFit = load('addons/fit/fit');
})();""")
    return "\n".join(out).encode()


def one_line(text, limit: int = 300) -> str:
    """A text from a page for the log: one line of printable characters, at most limit of them."""
    if not isinstance(text, str):
        return ""
    text = "".join(c if c.isprintable() else " " for c in text).strip()
    return text if len(text) <= limit else text[:limit - 1] + "…"


def now_text() -> str:
    return time.strftime("%d-%m-%Y %H:%M:%S")


def inventory_json(parts: list[bytes]) -> dict | None:
    """The inventory from its compressed parts; None when it does not unpack into a JSON object of at
    most INVENTORY_JSON bytes."""
    try:
        unpack = zlib.decompressobj(wbits=31)  # one gzip stream
        raw = unpack.decompress(b"".join(parts), INVENTORY_JSON + 1)
        if len(raw) > INVENTORY_JSON or not unpack.eof:
            return None
        inv = json.loads(raw)
    except (ValueError, zlib.error):
        return None
    return inv if isinstance(inv, dict) else None


def new_install_code() -> str:
    alphabet = "abcdefghijklmnopqrstuvwxyz234567"
    return "".join(secrets.choice(alphabet) for _ in range(16))


def normalize_install_code(text: str) -> str:
    return text.replace(" ", "").replace("-", "").lower()


@dataclass
class Device:
    id: str
    spki: bytes
    host: str
    os: str
    build: str
    approved: bool = False
    conn: Conn | None = None
    health: dict | None = None
    health_at: str = ""
    inventory: dict | None = None
    inventory_at: str = ""
    inventory_parts: dict = field(default_factory=dict)  # the transfer under way: {"id", "parts", "got"}
    last_page: "Page | None" = None  # the page of the latest session
    restart_mode: str = ""  # the restart that the PC's log says it set going in its latest session
    spent: Conn | None = None  # the connection of a session that ended, which the PC is about to close
    spent_sid: bytes = b""     # that session
    back_by: float = 0.0       # once that connection closed: until when the PC is listed as coming back

    def ending(self) -> bool:
        return self.conn is not None and self.spent is self.conn

    def returning(self) -> bool:
        return self.conn is None and time.monotonic() < self.back_by

    def view(self, busy: bool) -> dict:
        return {"id": self.id, "host": self.host, "os": self.os, "build": self.build,
                "online": self.conn is not None, "approved": self.approved, "busy": busy,
                "ending": self.ending(), "returning": self.returning(),
                "inventory_at": self.inventory_at, "health_at": self.health_at}

    def details(self) -> dict:
        return {"device": self.id, "host": self.host, "inventory": self.inventory,
                "inventory_at": self.inventory_at, "health": self.health, "health_at": self.health_at}

    def inventory_part(self, d: dict) -> dict | None:
        """Takes one part of an inventory; gives the inventory once all its parts are in."""
        try:
            tid, part, parts, data = d["id"], d["part"], d["parts"], bm.b64u_dec(d["data"])
        except (KeyError, TypeError, ValueError):
            return None
        if not (all(type(v) is int for v in (tid, part, parts)) and 1 <= parts <= INVENTORY_PARTS
                and 0 <= part < parts and len(data) <= INVENTORY_PART_BYTES):
            return None
        t = self.inventory_parts
        if t.get("id") != tid or t.get("parts") != parts or part == 0:
            t = self.inventory_parts = {"id": tid, "parts": parts, "got": {}}
        t["got"][part] = data
        if len(t["got"]) < parts:
            return None
        self.inventory_parts = {}
        return inventory_json([t["got"][i] for i in range(parts)])


@dataclass
class Session:
    sid: bytes
    device: Device
    page: "Page"
    nonce: asyncio.Future = field(default_factory=lambda: asyncio.get_running_loop().create_future())
    offered: bool = False
    conn: Conn | None = None  # the PC's connection that carried the offer
    pending_ice: list = field(default_factory=list)
    ended: bool = False
    by_operator: bool = False  # the operator asked the PC to end it


class Replay(Conn):
    """A host connection whose first message, already read, is read once more."""

    def __init__(self, ws, first: dict):
        super().__init__(ws)
        self._first = first

    async def recv(self, timeout: float = 10.0) -> dict:
        if self._first is not None:
            m, self._first = self._first, None
            return m
        return await super().recv(timeout)


class Page:
    """One console page's WebSocket."""

    def __init__(self, ws):
        self.ws = ws
        self.session: Session | None = None

    async def send(self, **m) -> None:
        try:
            await self.ws.send(json.dumps(m))
        except websockets.ConnectionClosed:
            pass


class Protocol(WebSocketServerProtocol):
    """The WebSocket server's connection, which also reads plain HTTP requests other than GET (the help-code
    lookup is a form POST), keeping their method and body for process_request."""

    method = "GET"
    body = b""

    async def read_http_request(self):
        try:
            line = await ws_http.read_line(self.reader)
            method, raw_path, version = line.split(b" ", 2)
            if version != b"HTTP/1.1":
                raise ValueError("not HTTP/1.1")
            headers = await ws_http.read_headers(self.reader)
            self.method = method.decode("ascii", "replace")
            if self.method != "GET":
                size = int(headers.get("Content-Length", "0"))
                if size < 0 or size > MAX_FORM:
                    raise ValueError("body too large")
                self.body = await self.reader.readexactly(size)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            raise websockets.exceptions.InvalidMessage("did not receive a valid HTTP request") from exc
        self.path = raw_path.decode("ascii", "surrogateescape")
        self.request_headers = headers
        return self.path, headers

    async def process_request(self, path: str, headers: Headers):
        return self.ws_server.demo.http(self, path, headers)


class DemoServer:
    def __init__(self, root: bm.Root, pc_data: Path | None = None, restart_record: Path | None = None,
                 boot_record: Path | None = None):
        self.root = root
        # The PC whose logs these are: the one enrolled with the installation code made at the start.
        self.pc_logs = PcLogs(pc_data) if pc_data else None
        self.pc_log = pc_data / "host.log" if pc_data else None
        self.pc_logs_device = ""
        self.restart_record = restart_record
        self.boot_record = boot_record
        self._own_code = ""
        self._follow = None
        self.operator = bm.Operator("anna", passkeys=[bm.Passkey(label="Demonstratieserver")])
        self.devices: dict[str, Device] = {}
        self.install_codes: set[str] = set()
        self.help_codes: dict[str, str] = {}
        self.help_misses: list[float] = []
        self.sessions: dict[bytes, Session] = {}
        self.pages: set[Page] = set()
        self.port = 0
        self.origin = ""
        self.bundle = b""
        self._server = None
        self._xterm = None
        # This run of the server: a page that hears another after a reconnect knows that what it said of the
        # last run's sessions is old news.
        self.run = secrets.token_hex(8)

    # --- start --------------------------------------------------------------------------------------

    async def start(self, port: int) -> None:
        self._server = await websockets.serve(self._ws, "127.0.0.1", port, create_protocol=Protocol,
                                              max_size=MAX_MESSAGE, ping_interval=None)
        self._server.demo = self
        self.port = self._server.sockets[0].getsockname()[1]
        # The console's origin as the operator's passkey signs it; the bundle names it.
        self.origin = f"https://{RP_ID}:{self.port}"
        self.bundle = bm.bundle([self.operator], rp_id=RP_ID, origins=[self.origin])
        code = new_install_code()
        self.install_codes.add(code)
        help_code = f"{secrets.randbelow(10 ** 8):08d}"
        self.help_codes[help_code] = code
        print(json.dumps({"console": f"http://127.0.0.1:{self.port}/", "agent": f"ws://127.0.0.1:{self.port}/agent",
                          "install_code": code, "help_code": help_code}), flush=True)
        self._own_code = code
        if self.pc_logs:
            self._follow = asyncio.create_task(self._follow_pc_logs())

    async def close(self) -> None:
        if self._follow:
            self._follow.cancel()
        self._server.close()
        await self._server.wait_closed()

    # --- the PC's own logs ----------------------------------------------------------------------------

    async def _follow_pc_logs(self) -> None:
        while True:
            await asyncio.sleep(0.1)
            for ev in self.pc_logs.events():
                await self._pc_event(ev)

    async def _pc_event(self, ev) -> None:
        dev = self.devices.get(self.pc_logs_device)
        if dev is None:
            return
        if ev.kind == "sas":
            log(f"apparaat {dev.id}: Ctrl+Alt+Del " + ("verstuurd" if ev.ok else f"niet verstuurd: {ev.text}"))
            s = self._session_of(dev)
            if s is not None:
                await s.page.send(t="sas", ok=ev.ok, text=ev.text)
        elif ev.kind == "restart":
            dev.restart_mode = ev.mode
            label = RESTART_MODES.get(ev.mode, ev.mode)
            record = str(self.restart_record) if self.restart_record else ""
            boot = str(self.boot_record) if self.boot_record and ev.mode == "safe" else ""
            log(f"apparaat {dev.id}: {label} gevraagd door de console" +
                (f"; vastgelegd in {record}" if record else "") +
                (f", de opstartinstellingen in {boot}" if boot else "") +
                ("; deze machine herstart niet" if record else ""))
            if dev.last_page is not None:
                await dev.last_page.send(t="restart", mode=ev.mode, record=record, boot_record=boot)

    def _session_of(self, dev: Device) -> Session | None:
        return next((s for s in self.sessions.values() if s.device is dev), None)

    async def _pc_end_reason(self, s: Session) -> str:
        """Why the PC ended the session, as its session log says, in the operator's words."""
        if s.by_operator:
            return "u heeft de sessie beëindigd"
        detail = None
        if self.pc_logs and s.device.id == self.pc_logs_device:
            deadline = time.monotonic() + END_DETAIL_WAIT
            while (detail := self.pc_logs.end_detail(bm.b64u(s.sid))) is None and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
        if detail is None:
            return "de pc beëindigde de sessie"
        if detail == "de pc herstart":
            # The session log does not say which restart; the PC's text log does, in the line of the restart
            # it set going, written before the end: waited for, so that the events name it in order.
            deadline = time.monotonic() + END_DETAIL_WAIT
            while not s.device.restart_mode and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            mode, s.device.restart_mode = s.device.restart_mode, ""
            if mode in RESTART_MODES:
                return f"de pc {RESTART_MODES[mode]}"
        return END_REASONS.get(detail, f"de pc beëindigde de sessie ({detail})")

    # --- plain HTTP -----------------------------------------------------------------------------------

    def http(self, proto: Protocol, path: str, headers: Headers):
        url = urllib.parse.urlsplit(path)
        if proto.method == "POST" and url.path == "/code":
            return self._help_code(proto.body)
        if proto.method != "GET":
            return http.HTTPStatus.METHOD_NOT_ALLOWED, [], b""
        if url.path in ("/agent", "/console"):
            return None  # the WebSocket handshake goes on
        if url.path.startswith("/update/"):
            return http.HTTPStatus.NOT_FOUND, [], b""
        name = "index.html" if url.path == "/" else url.path.lstrip("/")
        if name in ("xterm.js", "xterm.css"):
            return self._terminal_file(name)
        # Only the console's own files, by plain name: nothing outside its folder.
        if not re.fullmatch(r"[a-z0-9_-]+\.[a-z]+", name) or not (CONSOLE_DIR / name).is_file():
            return http.HTTPStatus.NOT_FOUND, [], b""
        ctype = PAGE_TYPES.get(Path(name).suffix, "application/octet-stream")
        return (http.HTTPStatus.OK, [("Content-Type", ctype), ("Cache-Control", "no-store")],
                (CONSOLE_DIR / name).read_bytes())

    def _terminal_file(self, name: str):
        try:
            if name == "xterm.css":
                body = (XTERM_LIB / "xterm.css").read_bytes()
            else:
                if self._xterm is None:
                    self._xterm = xterm_bundle()
                body = self._xterm
        except OSError:
            return http.HTTPStatus.NOT_FOUND, [], b""
        return (http.HTTPStatus.OK, [("Content-Type", PAGE_TYPES[Path(name).suffix]), ("Cache-Control", "no-store")],
                body)

    def _help_code(self, body: bytes):
        now = time.monotonic()
        self.help_misses = [t for t in self.help_misses if now - t < 60]
        if len(self.help_misses) >= HELP_CODE_TRIES:
            return http.HTTPStatus.TOO_MANY_REQUESTS, [], b""
        form = urllib.parse.parse_qs(body.decode("ascii", "replace"))
        digits = (form.get("code") or [""])[0]
        code = self.help_codes.get(digits) if re.fullmatch(r"[0-9]{8}", digits) else None
        if code is None or code not in self.install_codes:
            self.help_misses.append(now)
            return http.HTTPStatus.OK, [("Content-Type", "text/plain; charset=utf-8")], b""
        return http.HTTPStatus.SEE_OTHER, [("Location", f"/i/{code}")], b""

    # --- WebSocket connections ----------------------------------------------------------------------

    async def _ws(self, ws, path: str = "") -> None:
        path = urllib.parse.urlsplit(ws.path).path
        if path == "/agent":
            await self._agent(Conn(ws))
        elif path == "/console":
            await self._page(Page(ws))

    async def _agent(self, conn: Conn) -> None:
        try:
            first = await conn.recv(timeout=30)
        except (asyncio.TimeoutError, websockets.ConnectionClosed, ValueError, KeyError):
            return
        try:
            if first["t"] == "enroll":
                await self._enroll(conn, first)
            elif first["t"] == "hello":
                await self._host(conn, first)
            else:
                await conn.close(1008, "onverwacht bericht")
        except websockets.ConnectionClosed:
            pass

    async def _enroll(self, conn: Conn, msg: dict) -> None:
        async def refuse(text: str) -> None:
            log(f"aanmelding geweigerd: {text}")
            await conn.send("error", {"code": "enroll_refused", "message": text})
            await conn.close()

        try:
            e = await Replay(conn.ws, msg).read_enroll()
        except (KeyError, TypeError, ValueError, AssertionError):
            return await refuse("Het aanmeldverzoek is onleesbaar.")
        if not e.sig_ok:
            return await refuse("De handtekening van het aanmeldverzoek klopt niet.")
        req, spki = e.request, e.spki
        code = normalize_install_code(str(req.get("code", "")))
        if code not in self.install_codes:
            return await refuse("Deze installatiecode is onbekend of al gebruikt.")
        self.install_codes.discard(code)
        device_id = e.device_id
        if code == self._own_code:
            self.pc_logs_device = device_id
        self.devices[device_id] = Device(device_id, spki, str(req.get("host", "")), str(req.get("os", "")),
                                         str(req.get("build", "")))
        log(f"apparaat {device_id} ({req.get('host')}) aangemeld")
        await conn.send("enrolled", {"device_id": device_id})
        await conn.close()
        await self._devices_changed()

    async def _host(self, conn: Conn, hello: dict) -> None:
        d = hello["d"] or {}
        try:
            spki = bm.b64u_dec(d["agent_key"])
        except (KeyError, TypeError, ValueError):
            return await conn.close(1008, "hello onleesbaar")
        dev = self.devices.get(bm.device_id(spki))
        if d.get("kind") != "host" or dev is None or dev.spki != spki:
            await conn.send("error", {"code": "device_unknown", "message": "onbekend apparaat"})
            return await conn.close()
        challenge = os.urandom(32)
        await conn.send("host_challenge", {"challenge": bm.b64u(challenge)})
        try:
            proof = await conn.expect("host_proof", timeout=20)
            ok = bm.verify_p256_raw(spki, bm.CTX_HOST_HELLO, challenge, bm.b64u_dec(proof["d"]["sig"]))
        except (AssertionError, asyncio.TimeoutError, websockets.ConnectionClosed, KeyError, TypeError, ValueError):
            ok = False
        if not ok:
            log(f"apparaat {dev.id}: bewijs van de apparaatsleutel klopt niet")
            return await conn.close(1008, "host_proof ongeldig")
        await conn.send("welcome", {"queue_ttl": 60, "bundle": bm.bundle_envelope(self.root, self.bundle)})
        if dev.conn is not None:
            await dev.conn.close(1000, "vervangen")
        dev.conn = conn
        dev.spent, dev.back_by = None, 0.0
        dev.host, dev.os, dev.build = str(d.get("host", "")), str(d.get("os", "")), str(d.get("build", ""))
        log(f"apparaat {dev.id} ({dev.host}) verbonden")
        await self._devices_changed()
        try:
            while True:
                await self._from_host(dev, await conn.recv(timeout=None))
        except (asyncio.TimeoutError, websockets.ConnectionClosed, ValueError, KeyError):
            pass
        finally:
            if dev.conn is conn:
                dev.conn = None
                if dev.spent is conn:
                    # The end of the connection after a session: the PC is back in about 2 s.
                    dev.spent, dev.back_by = None, time.monotonic() + RETURN_WAIT
                    asyncio.get_running_loop().call_later(RETURN_WAIT + 0.1, self._devices_later)
                    log(f"apparaat {dev.id} ({dev.host}) offline: sloot zijn verbinding na de sessie")
                else:
                    log(f"apparaat {dev.id} ({dev.host}) offline")
                for s in [s for s in self.sessions.values() if s.device is dev]:
                    await self._ended(s, "de verbinding van de pc met de server viel weg")
                await self._devices_changed()

    async def _from_host(self, dev: Device, m: dict) -> None:
        t, sid, d = m["t"], m["sid"], m["d"] or {}
        s = self.sessions.get(sid) if sid else None
        if s is not None and s.device is not dev:
            s = None
        if t == "nonce" and s is not None and not s.nonce.done():
            s.nonce.set_result(bm.b64u_dec(d["nonce"]))
        elif t in ("answer", "reject") and s is None and sid and sid == dev.spent_sid and dev.ending():
            if t == "answer":
                # A session that the console gave up while the PC still checked its offer: the PC took it
                # after all, and hears again that it is over.
                await dev.conn.send("end", {"reason": "sessie beëindigd"}, sid)
            else:
                # The PC refused it after all: it keeps this connection.
                dev.spent = None
                log(f"apparaat {dev.id} ({dev.host}): weigerde de opgegeven sessie en blijft verbonden")
                await self._devices_changed()
        elif t == "answer" and s is not None:
            if not self._answer_ok(dev, s, d):
                await dev.conn.send("end", {"reason": "sessie beëindigd"}, sid)
                return await self._ended(s, "het antwoord van de pc klopt niet")
            log(f"sessie {bm.b64u(sid)} loopt: de pc ({dev.host}) nam het aanbod aan")
            await s.page.send(t="answer", sdp=d["sdp"])
        elif t == "ice" and s is not None:
            await s.page.send(t="ice", candidate=d["candidate"])
        elif t == "reject" and s is not None:
            await s.page.send(t="rejected", reason=str(d.get("reason", "")))
            await self._ended(s, None, f"de pc weigerde ({d.get('reason')})", spent=False)
        elif t == "end" and s is not None and self._forget(s):
            # The PC is free at once; the reason, which its session log gives a moment later, follows.
            asyncio.create_task(self._ended_by_pc(s))
        elif t == "host_health" and isinstance(d, dict):
            dev.health, dev.health_at = d, now_text()
            log(f"apparaat {dev.id}: gezondheidsrapport ontvangen")
            await self._devices_changed()
        elif t == "inventory" and isinstance(d, dict):
            inv = dev.inventory_part(d)
            if inv is None:
                return
            dev.inventory, dev.inventory_at = inv, now_text()
            software = inv.get("software")
            log(f"apparaat {dev.id}: pc-gegevens ontvangen"
                f" ({len(software) if isinstance(software, list) else 0} programma's)")
            if s is not None:
                users = inv.get("logged_on")
                await s.page.send(t="inventory", logged_on=[u for u in users if isinstance(u, str)]
                                  if isinstance(users, list) else [])
            await self._devices_changed()
        # Everything else is not kept.

    def _answer_ok(self, dev: Device, s: Session, d: dict) -> bool:
        """The host's signed answer: its own key signed it, for this session, over the certificate its SDP names."""
        try:
            raw = bm.b64u_dec(d["answer_b64"])
            if not bm.verify_p256_raw(dev.spki, bm.CTX_ANSWER, raw, bm.b64u_dec(d["answer_sig"])):
                return False
            rec = json.loads(raw)
            fp = sdp_fingerprint(d["sdp"])
            return (rec.get("session_id") == bm.b64u(s.sid) and fp is not None
                    and rec.get("agent_fp", {}).get("value") == bm.b64u(fp))
        except (KeyError, TypeError, ValueError, AttributeError):
            return False

    # --- the console page ---------------------------------------------------------------------------

    def _device_list(self) -> list[dict]:
        busy = {s.device.id for s in self.sessions.values()}
        # The PC whose own log this server reads: the page names that log where only it says why.
        return [dict(dev.view(dev.id in busy), **({"log": str(self.pc_log)} if self.pc_log and dev.id == self.pc_logs_device
                                                  else {}))
                for dev in self.devices.values()]

    async def _devices_changed(self) -> None:
        for p in list(self.pages):
            await p.send(t="devices", list=self._device_list())

    async def _page(self, page: Page) -> None:
        self.pages.add(page)
        try:
            await page.send(t="hello", run=self.run)
            await page.send(t="devices", list=self._device_list())
            async for raw in page.ws:
                try:
                    m = json.loads(raw)
                    t = m["t"]
                except (ValueError, KeyError, TypeError):
                    continue
                if t == "connect":
                    await self._connect(page, str(m.get("device", "")), str(m.get("sdp", "")))
                elif t == "ice" and page.session:
                    await self._page_ice(page.session, m.get("candidate"))
                elif t == "leave" and page.session:
                    await self._leave(page.session, one_line(m.get("why")) or "de console stopte")
                elif t == "ending" and page.session:
                    page.session.by_operator = True
                elif t == "devices?":
                    await page.send(t="devices", list=self._device_list())
                elif t == "details":
                    dev = self.devices.get(str(m.get("device", "")))
                    if dev is not None:
                        await page.send(t="details", **dev.details())
        except websockets.ConnectionClosed:
            pass
        finally:
            self.pages.discard(page)
            if page.session:
                await self._leave(page.session, "de pagina werd herladen of gesloten")

    async def _connect(self, page: Page, device_id: str, sdp: str) -> None:
        dev = self.devices.get(device_id)
        fp = sdp_fingerprint(sdp)
        # Each refusal is one line of the events too: a console that got no session is news there.
        if dev is not None and (dev.ending() or dev.returning()):
            log(f"console geweigerd: {dev.id} ({dev.host}) " + ("sluit zijn verbinding na de vorige sessie" if dev.ending()
                                                               else "is na de vorige sessie nog niet opnieuw verbonden"))
            return await page.send(t="error", text="De pc sluit na elke sessie zijn verbinding met de server en maakt "
                                                   "binnen enkele seconden een nieuwe: verbind opnieuw zodra hij weer "
                                                   "online is.")
        if dev is None or dev.conn is None:
            log(f"console geweigerd: de pc {one_line(device_id, 40) or '?'} is niet verbonden")
            return await page.send(t="error", text="Deze pc is niet verbonden.")
        if page.session is not None or any(s.device is dev for s in self.sessions.values()):
            log(f"console geweigerd: er loopt al een sessie met {dev.id} ({dev.host})" +
                ("; deze console heeft er zelf al een" if page.session is not None else
                 ", vanuit een andere console (een ander tabblad of venster)"))
            return await page.send(t="error", text="Er loopt al een sessie met deze pc, misschien in een ander "
                                                   "tabblad of venster van deze console: beëindig die sessie daar, "
                                                   "of sluit dat tabblad (de sessie eindigt dan).")
        if fp is None:
            log(f"console geweigerd: het aanbod voor {dev.id} ({dev.host}) noemt geen DTLS-vingerafdruk")
            return await page.send(t="error", text="Deze browser gaf zijn verbinding geen beveiligingscertificaat "
                                                   "(het aanbod noemt geen DTLS-vingerafdruk); probeer een andere browser.")
        if not dev.approved:
            dev.approved = True
            log(f"apparaat {dev.id} goedgekeurd")
        s = Session(os.urandom(16), dev, page)
        self.sessions[s.sid] = s
        dev.restart_mode = ""
        page.session = s
        dev.last_page = page
        # The page's candidates that come meanwhile wait for the offer.
        asyncio.create_task(self._offer(s, sdp, fp))
        await self._devices_changed()

    async def _offer(self, s: Session, sdp: str, fp: bytes) -> None:
        dev, page, conn = s.device, s.page, s.device.conn
        try:
            await conn.send("nonce_req", {}, s.sid)
            nonce = await asyncio.wait_for(s.nonce, 10)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            await page.send(t="error", text="De pc antwoordde niet binnen 10 s op de vraag om een sessie; "
                                            "probeer het opnieuw (de pc ging misschien net offline).")
            return await self._ended(s, None, "de pc gaf geen nonce")
        if s.ended:  # the console let it go meanwhile: no offer
            return
        key = self.operator.passkeys[0]
        desc = bm.descriptor(s.sid, nonce, fp, self.operator.id, key.cred_id, device_id=dev.id)
        try:
            await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                      "proof": key.assert_(bm.session_challenge(desc), RP_ID, self.origin),
                                      "sdp": sdp}, s.sid)
        except websockets.ConnectionClosed:
            return await self._ended(s, "de verbinding van de pc met de server viel weg")
        log(f"sessie {bm.b64u(s.sid)} aangeboden aan {dev.id} ({dev.host})")
        s.offered, s.conn = True, conn
        await page.send(t="offered")
        for c in s.pending_ice:
            await self._page_ice(s, c)
        s.pending_ice.clear()

    async def _page_ice(self, s: Session, candidate) -> None:
        if not s.offered:
            s.pending_ice.append(candidate)
        elif s.device.conn is not None and not s.ended:
            try:
                await s.device.conn.send("ice", {"candidate": candidate}, s.sid)
            except websockets.ConnectionClosed:
                pass

    async def _leave(self, s: Session, why: str) -> None:
        """The page went away or asked to stop (why: the page's own words, or that it went): the host hears of
        it as the server's end."""
        conn = s.device.conn
        if conn is not None and not s.ended:
            try:
                await conn.send("end", {"reason": "sessie beëindigd"}, s.sid)
            except websockets.ConnectionClosed:
                pass
        await self._ended(s, None, f"door de console: {why}")

    async def _ended(self, s: Session, reason: str | None, why: str = "", by: str = "", spent: bool = True) -> None:
        """reason goes to the page (None: it knows already), with who ended the session ("operator",
        "pc" or "" for neither); why, or the reason, to the log. spent: False for a session that the PC
        refused, whose connection it keeps."""
        if not self._forget(s, spent):
            return
        log(f"sessie {bm.b64u(s.sid)} beëindigd: {why or reason}")
        if reason is not None:
            await s.page.send(t="end", reason=reason, by=by)
        await self._devices_changed()

    def _devices_later(self) -> None:
        asyncio.get_running_loop().create_task(self._devices_changed())

    def _still_open(self, dev: Device, conn: Conn) -> None:
        """The connection of an ended session is still open after ENDING_WAIT: the PC keeps it after all."""
        if dev.spent is conn and dev.conn is conn:
            dev.spent = None
            log(f"apparaat {dev.id} ({dev.host}): hield zijn verbinding na de sessie {ENDING_WAIT:.0f} s open; "
                "weer beschikbaar")
            self._devices_later()

    async def _ended_by_pc(self, s: Session) -> None:
        await self._devices_changed()
        reason = await self._pc_end_reason(s)
        by = "operator" if s.by_operator else "pc"
        log(f"sessie {bm.b64u(s.sid)} beëindigd: " + ("door de operator" if s.by_operator else f"door de pc: {reason}"))
        if s.page.session is None:  # not when the page has begun its next session meanwhile
            await s.page.send(t="end", reason=reason, by=by)

    def _forget(self, s: Session, spent: bool = True) -> bool:
        """Takes the session off the books; False when it was already. A session that the PC was offered
        and did not refuse ends its connection: the PC is listed as ending it until a new one is up."""
        if s.ended:
            return False
        s.ended = True
        dev = s.device
        if spent and s.offered and s.conn is not None and s.conn is dev.conn:
            dev.spent, dev.spent_sid = s.conn, s.sid
            asyncio.get_running_loop().call_later(ENDING_WAIT, self._still_open, dev, s.conn)
        self.sessions.pop(s.sid, None)
        if s.page.session is s:
            s.page.session = None
        if not s.nonce.done():
            s.nonce.cancel()
        return True


async def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--root-key", type=Path, default=HERE / "root-key.pem")
    ap.add_argument("--pc-data", type=Path, help="the host's data folder, whose logs the server reads")
    ap.add_argument("--restart-record", type=Path, help="where the PC's stand-in of the shutdown call records")
    ap.add_argument("--boot-record", type=Path, help="where the PC's stand-in of the boot configuration tool records")
    args = ap.parse_args()
    server = DemoServer(load_root(args.root_key), args.pc_data, args.restart_record, args.boot_record)
    try:
        await server.start(args.port)
    except OSError as exc:
        print(f"server.py: poort {args.port} op 127.0.0.1 is niet te gebruiken (in gebruik?): {exc.strerror}",
              file=sys.stderr)
        raise SystemExit(1)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    import signal
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await server.close()


if __name__ == "__main__":
    asyncio.run(main())
