"""End-to-end tests of the WebRTC session: the agent in the test-only host program with the real session,
the scripted fake server, and an aiortc console that signs its descriptor over its own DTLS fingerprint.
ICE runs on 127.0.0.1 only. Usage: e2e_session.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import gzip
import json
import os
import pwd
import re
import socket
import struct
import sys
import unittest

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.rtp import RtpPacket
from aiortc.sdp import candidate_from_sdp

import e2e_signalling as sig  # noqa: E402  (puts the harness on the path)
import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402
from rtc_console import bundled, vp8_frame_start  # noqa: E402

# Gather on loopback only (the library skips it by default).
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
# The console answers its consent checks on the test's own event loop, which a flood from that loop or a
# loaded machine holds up for seconds: the console would then give up the connection after six late
# answers. What the tests look at is the host's side, so the console never gives up on its own.
aioice.ice.CONSENT_FAILURES = 1_000_000


def proc_status(pid: int) -> dict[str, int]:
    """The process's thread count and its address space and resident memory in kB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmSize", "VmRSS"):
                out[key] = int(value.split()[0])
    return out


SO_MEMINFO = 55  # Linux: the socket's memory counts, the first of them what waits to be read


def sdp_fingerprint(sdp: str) -> bytes:
    m = re.search(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", sdp)
    return bytes.fromhex(m.group(1).replace(":", ""))


class Console:
    """The operator's console: a recvonly VP8 transceiver, the control channel and a chat channel that
    is not fully reliable."""

    def __init__(self):
        self.pc = RTCPeerConnection()
        self.pc.addTransceiver("video", direction="recvonly")
        self.control = self.pc.createDataChannel("control")
        self.chat = self.pc.createDataChannel("chat", maxRetransmits=0)
        self.messages: asyncio.Queue = asyncio.Queue()
        self.chat_closed = asyncio.Event()
        self.control.on("message", lambda m: self.messages.put_nowait(json.loads(m)))
        self.chat.on("close", self.chat_closed.set)
        # Decoded pictures as (arrival, width, height), and the video's RTP packets as they arrive,
        # decrypted, as (arrival, size in bytes, packet).
        self.frames: list[tuple[float, int, int]] = []
        self.rtp: list[tuple[float, int, RtpPacket]] = []
        self._readers: list[asyncio.Task] = []
        self.pc.on("track", self._on_track)

    def _on_track(self, track):
        async def read():
            loop = asyncio.get_running_loop()
            try:
                while True:
                    f = await track.recv()
                    self.frames.append((loop.time(), f.width, f.height))
            except MediaStreamError:
                return
        if track.kind == "video":
            self._readers.append(asyncio.ensure_future(read()))

    @property
    def _receiver(self):
        return self.pc.getTransceivers()[0].receiver

    def watch_rtp(self):
        """Records every RTP packet after SRTP has been taken off (call once the answer is applied)."""
        dtls = self._receiver.transport
        handle = dtls._handle_rtp_data

        async def hook(data: bytes, arrival_time_ms: int):
            self.rtp.append((asyncio.get_running_loop().time(), len(data), RtpPacket.parse(data)))
            await handle(data, arrival_time_ms)
        dtls._handle_rtp_data = hook

    def key_frames(self, pt: int, since: float = 0.0) -> list[float]:
        """Arrival times of the key frames of payload type pt."""
        return [t for t, _, p in self.rtp if t >= since and p.payload_type == pt and vp8_frame_start(p.payload) is True]

    async def request_key_frame(self, ssrc: int):
        """Sends a picture loss indication for the video source."""
        await self._receiver._send_rtcp_pli(ssrc)

    def vanish(self):
        """The console goes silent without a word: from now on its ICE sockets neither send nor
        receive, so there is no DTLS close and no SCTP abort."""
        ice = self._receiver.transport.transport._connection
        for protocol in ice._protocols:
            protocol.datagram_received = lambda data, addr: None
            protocol.transport.sendto = lambda *args, **kwargs: None

    def unread(self) -> int:
        """Bytes that wait unread in the console's ICE sockets (the kernel's count, SO_MEMINFO)."""
        total = 0
        for protocol in self._receiver.transport.transport._connection._protocols:
            sock = protocol.transport.get_extra_info("socket")
            if sock is not None:
                total += struct.unpack("9I", sock.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))[0]
        return total

    def hush(self, on: bool):
        """The console stops sending anything at all, ICE checks included, or sends again; what
        arrives is still read, so it stays in the session throughout."""
        ice = self._receiver.transport.transport._connection
        for protocol in ice._protocols:
            if on:
                protocol.transport.sendto = lambda *args, **kwargs: None
            else:
                vars(protocol.transport).pop("sendto", None)

    def stop_reading(self):
        """The console's application stops taking what arrives (a busy page): what the host sends
        stays unread, so the console's receive window fills and closes."""
        sctp = self.pc.sctp
        held: list = []
        # A small receive buffer, so that the window closes after a few kB left unread.
        self._shrunk = sctp._advertised_rwnd - 16384
        sctp._advertised_rwnd -= self._shrunk

        async def hold(stream_id, pp_id, data):
            held.append((stream_id, pp_id, data))
            sctp._advertised_rwnd -= len(data)
        self._unread = held
        sctp._receive = hold

    async def read_again(self):
        """The console takes what it left unread, and whatever comes next."""
        sctp = self.pc.sctp
        del sctp._receive
        sctp._advertised_rwnd += self._shrunk
        held, self._unread = self._unread, []
        for stream_id, pp_id, data in held:
            sctp._advertised_rwnd += len(data)
            await sctp._receive(stream_id, pp_id, data)

    async def offer(self) -> tuple[str, bytes]:
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp = bundled(self.pc.localDescription.sdp)
        return sdp, sdp_fingerprint(sdp)

    async def next(self, kind: str | None = None, timeout: float = 10.0) -> dict:
        while True:
            m = await asyncio.wait_for(self.messages.get(), timeout)
            if kind is None or m.get("k") == kind:
                return m

    async def close(self):
        for r in self._readers:
            r.cancel()
        await self.pc.close()


class Term:
    """The console's side of a "term" channel, opened once the connection is up."""

    def __init__(self, pc):
        self.ch = pc.createDataChannel("term")
        self.texts: asyncio.Queue = asyncio.Queue()
        self.output = bytearray()
        self.opened = asyncio.Event()
        self.ch.on("open", self.opened.set)
        self.ch.on("message", self._message)

    def _message(self, m):
        if isinstance(m, str):
            self.texts.put_nowait(json.loads(m))
        else:
            self.output += m

    def send(self, **msg):
        self.ch.send(json.dumps(msg))

    def type(self, text: str):
        self.ch.send(text.encode())

    async def next(self, timeout: float = 10.0) -> dict:
        return await asyncio.wait_for(self.texts.get(), timeout)

    async def wait_output(self, needle: bytes, timeout: float = 10.0, since: int = 0) -> int:
        """Where needle appears in the output after position since."""
        deadline = asyncio.get_running_loop().time() + timeout
        while (i := self.output.find(needle, since)) < 0:
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"no {needle!r} in the output: {bytes(self.output[-400:])!r}")
            await asyncio.sleep(0.02)
        return i


def process_gone(pid: int) -> bool:
    """No such process, or only its exit status left."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return True


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "inventory")


# The host's disconnection time for a test that does not look at it. It is also the time a console has to
# connect after the answer, which a starved console beside a loaded machine took more than 1.5 s for (the
# session then ended "verbinding weggevallen" before any test step): a test that wants a lost connection to
# end its session soon passes its own.
DISCONNECT_MS = 30000


class SessionRig(unittest.IsolatedAsyncioTestCase):
    """A host, the fake server and a console for one test: set-up, the offer and what the host sends."""

    async def asyncSetUp(self):
        self.world = sig.World()
        self.base = sig.SignallingTest("test_wake_on_lan")
        await self.base.asyncSetUp()
        self.base.world = self.world
        self.console = Console()
        self.to_host: list[dict] = []
        self.pump = None

    async def asyncTearDown(self):
        if self.pump:
            self.pump.cancel()
        await self.console.close()
        await self.base.asyncTearDown()

    async def _pump(self, conn):
        """Everything the host sends: candidates go to the console, the rest is kept in order. It waits as
        long as the session lasts: a session may send the server nothing for minutes (a long upload on a
        loaded machine), and what it sends after must still be seen."""
        try:
            while True:
                m = await conn.recv(timeout=None)
                if m["t"] == "ice":
                    c = m["d"]["candidate"]
                    cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                    cand.sdpMid = c.get("sdpMid")
                    cand.sdpMLineIndex = c.get("sdpMLineIndex")
                    await self.console.pc.addIceCandidate(cand)
                else:
                    m["at"] = asyncio.get_running_loop().time()
                    self.to_host.append(m)
        except Exception:
            return

    async def wait_for(self, t: str, timeout: float = 15.0) -> dict:
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            for m in self.to_host:
                if m["t"] == t:
                    return m
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"no {t!r} from the host: {[m['t'] for m in self.to_host]}")
            await asyncio.sleep(0.05)

    async def session(self, server, *extra: str, console_fp: bytes | None = None,
                      disconnect_ms: int = DISCONNECT_MS):
        """Greets the host (started with the extra arguments), offers a session signed for console_fp
        (the console's own by default) and applies the host's answer. Gives (host, conn, sid, answer record)."""
        host = await self.base.start(server, "--webrtc-disconnect-ms", str(disconnect_ms), *extra)
        conn = await server.accept()
        sid, record = await self.offer_on(conn, console_fp)
        return host, conn, sid, record

    async def offer_on(self, conn, console_fp: bytes | None = None):
        """Greets the host on conn, offers it a session with self.console and applies the answer; gives (sid,
        answer record). A host that runs the agent more than once connects again for the next session."""
        if self.pump:
            self.pump.cancel()
        self.to_host = []
        spki = self.spki = await self.base.greet(conn)
        sid = await self.send_offer(conn, spki, console_fp)
        # What the host sends on its own clock (its health, the inventory) may come first on a loaded machine.
        while (answer := await conn.recv(timeout=60))["t"] in ("host_health", "inventory"):
            answer["at"] = asyncio.get_running_loop().time()
            self.to_host.append(answer)
        if answer["t"] != "answer" and self.base.hosts:
            await self.no_answer(self.base.hosts[-1], answer)
        self.assertEqual(answer["t"], "answer", answer["raw"][:200])
        self.pump = asyncio.create_task(self._pump(conn))
        d = answer["d"]
        record_bytes = bm.b64u_dec(d["answer_b64"])
        self.assertTrue(bm.verify_p256_raw(spki, bm.CTX_ANSWER, record_bytes, bm.b64u_dec(d["answer_sig"])))
        record = json.loads(record_bytes)
        await self.console.pc.setRemoteDescription(RTCSessionDescription(d["sdp"], "answer"))
        self.console.watch_rtp()
        return sid, record

    async def no_answer(self, host, got: dict):
        """The host sent something else where its answer was due (its end, when the set-up failed): the
        failure says why in the host's own words, once it has recorded the end (it tells the server first)
        or has ended."""
        host.trouble.append(f"{got['t']} {got['raw'][:200]} where the answer was due")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 20
        while not host.ends() and host.proc.returncode is None and loop.time() < deadline:
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.2)  # the lines that follow the record
        self.fail(f"the host sent {got['t']} {got['raw'][:200]} where its answer was due; {host.reason()}")

    async def send_offer(self, conn, spki: bytes, console_fp: bytes | None = None) -> bytes:
        """Offers the host that was greeted on conn (its key spki) a session with self.console, signed for
        console_fp (the console's own by default); gives the session id."""
        sid = os.urandom(16)
        nonce = await self.base.nonce(conn, sid)
        sdp, own_fp = await self.console.offer()
        if console_fp:
            # The console claims a certificate in its offer that is not the one it will show.
            sdp = sdp.replace(bm.fingerprint_line(own_fp), bm.fingerprint_line(console_fp))
        key = self.world.anna.passkeys[0]
        desc = bm.descriptor(sid, nonce, console_fp or own_fp, "anna", key.cred_id, device_id=bm.device_id(spki))
        await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                  "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                                  "sdp": sdp}, sid)
        return sid

    async def end_logged(self, host, timeout: float = 20.0) -> str:
        """The reason of the session's end in the host's session log, once it is there: the host logs the
        end after telling the server."""
        deadline = asyncio.get_running_loop().time() + timeout
        while not (log := host.session_log()) or log[-1]["outcome"] != "beëindigd":
            if asyncio.get_running_loop().time() > deadline:
                self.fail(f"no end in the session log: {log}")
            await asyncio.sleep(0.02)
        return log[-1]["detail"]

    async def host_line(self, host, line: str, timeout: float, nth: int = 1) -> float:
        """When the host printed the line for the nth time (polled every 5 ms)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while host.lines.count(line) < nth:
            if host.proc.returncode is not None:
                self.fail(f"the host ended before {line!r}: {host.lines}")
            if loop.time() > deadline:
                self.fail(f"no {line!r} from the host within {timeout:g} s: {host.lines}")
            await asyncio.sleep(0.005)
        return loop.time()


class SessionE2E(SessionRig):
    async def test_control_channel_and_bye(self):
        async with FakeServer() as server:
            host, conn, sid, record = await self.session(server)
            # The connection came up, so the answer's fingerprint is the certificate the console saw.
            mon = await self.console.next()
            self.assertEqual(mon["k"], "monitors")
            self.assertEqual(bm.b64u_dec(record["agent_fp"]["value"]), sdp_fingerprint(
                self.console.pc.remoteDescription.sdp))
            self.assertEqual(record["session_id"], bm.b64u(sid))
            caps = await self.console.next()
            self.assertEqual(caps, {"k": "caps", "modes": ["normaal", "veilig"]})
            first = await self.console.next("stats")
            # One a second, never a flood: three more take about 3 s. A loaded machine only makes them later,
            # and a first one that came late shortens the span by as much, so only a lower bound is checked.
            t0 = asyncio.get_running_loop().time()
            for _ in range(3):
                await self.console.next("stats")
            self.assertGreater(asyncio.get_running_loop().time() - t0, 1.0)
            self.assertIn("cpu", first | {"cpu": 0})
            await asyncio.wait_for(self.console.chat_closed.wait(), 10)

            self.console.control.send(json.dumps({"k": "restart", "mode": "bogus"}))
            self.assertEqual(await self.console.next("restart_failed"),
                             {"k": "restart_failed", "reason": "deze pc kan dat niet"})

            self.console.control.send(json.dumps({"k": "bye"}))
            end = await self.wait_for("end")
            self.assertEqual(end["sid"], sid)
            self.assertEqual(end["d"], {"reason": "sessie beëindigd"})
            self.assertEqual(await host.exit_code(), 0)
            log = host.session_log()
            self.assertEqual([e["outcome"] for e in log], ["geaccepteerd", "beëindigd"])
            self.assertEqual(log[-1]["detail"], "de operator beëindigde de sessie")

    async def test_a_refused_thread_ends_its_session_not_the_host(self):
        """The host's own thread starts refused one at a time, as at the system's task limit, once the run
        is up: the offer's task (the offer is refused busy), the event queue and the teardown watch that the
        first session makes, the session's timer, the connection's bus and silence watch (a failed set-up),
        the session's candidate task once the answer is out and, once the console's certificate is checked,
        the media loop, the statistics and the inventory (the session ends with "taak niet te starten"): the
        server hears the end of each such session, and the host lives on to serve the next session in full."""
        # (the host's thread starts let through after the welcome, the task refused then); the first
        # session that gets its event queue makes it, and then the teardown watch, before its timer.
        cases = [(0, "aanbod"), (1, "gebeurtenissen"), (2, "afsluitwacht"), (2, "timers"), (2, "bus"), (3, "stiltewacht"),
                 (4, "kandidaten"), (5, "beeld"), (6, "statistiek"), (7, "pc-gegevens")]
        async with FakeServer() as server:
            host = await self.base.start(server, "--webrtc-disconnect-ms", str(DISCONNECT_MS), "--runs", str(len(cases) + 1))
            for i, (k, task) in enumerate(cases):
                with self.subTest(task=task):
                    conn = await server.accept()
                    await self.console.close()
                    self.console = Console()
                    if self.pump:
                        self.pump.cancel()
                        self.pump = None
                    self.to_host = []
                    spki = await self.base.greet(conn)
                    # The run's own tasks have started once it has taken the welcome: from here on the
                    # offer's task is the first thread the host makes.
                    await self.host_line(host, "Verbonden met ZEPHORIN; Farreach staat klaar.", 20, nth=i + 1)
                    self.assertEqual(await host.command(f"refuse-thread {k}"), str(i))
                    seen = len(host.lines)
                    sid = await self.send_offer(conn, spki)
                    while (m := await conn.recv(timeout=60))["t"] in ("host_health", "inventory"):
                        pass
                    if task == "aanbod":
                        self.assertEqual((m["t"], m["d"]), ("reject", {"reason": "busy"}))
                        await conn.close()
                    elif task in ("gebeurtenissen", "afsluitwacht", "timers", "bus", "stiltewacht"):
                        self.assertEqual((m["t"], m["sid"], m["d"]), ("end", sid, {"reason": "sessie beëindigd"}))
                        self.assertEqual(await self.end_logged(host), "opzetten mislukt")
                    else:
                        self.assertEqual(m["t"], "answer")
                        self.pump = asyncio.create_task(self._pump(conn))
                        await self.console.pc.setRemoteDescription(RTCSessionDescription(m["d"]["sdp"], "answer"))
                        end = await self.wait_for("end", timeout=20)
                        self.assertEqual((end["sid"], end["d"]), (sid, {"reason": "sessie beëindigd"}))
                        self.assertEqual(await self.end_logged(host), "taak niet te starten")
                    line = await host.wait_line(f"aak niet te starten ({task}): ", timeout=20)
                    self.assertGreaterEqual(host.lines.index(line), seen)
                    self.assertIsNone(host.proc.returncode)
            self.assertEqual(await host.command("threads-refused"), str(len(cases)))
            # Threads can be made again: the next session is served in full.
            await self.console.close()
            self.console = Console()
            conn = await server.accept()
            sid, _ = await self.offer_on(conn)
            await self.console.next("monitors", timeout=20)
            await self.console.next("stats", timeout=20)
            self.console.control.send(json.dumps({"k": "bye"}))
            end = await self.wait_for("end")
            self.assertEqual(end["sid"], sid)
            self.assertEqual(await host.exit_code(), 0)
            # Every run whose offer was taken on ended normally; the refused offer's run lost its connection.
            self.assertEqual(host.lines.count("RESULT 0"), len(cases))

    async def test_real_video(self):
        """A virtual desktop captured and encoded in the agent: the console decodes every picture at the
        screen's size, a picture loss indication brings a key frame, and no RTP packet is over 1200 bytes."""
        loop = asyncio.get_running_loop()
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--vdesk", "640x360")
            mon = await self.console.next("monitors")
            self.assertEqual(mon["list"], [{"i": 0, "w": 640, "h": 360, "primary": True}])
            deadline = loop.time() + 10
            while not self.console.frames and loop.time() < deadline:
                await asyncio.sleep(0.05)
            self.assertTrue(self.console.frames, "no picture decoded")

            # The screen changes ten times a second: pictures keep coming (how many a second is the
            # session benchmark's figure, not this test's).
            t0 = loop.time()
            while len([f for f in self.console.frames if f[0] >= t0]) < 5 and loop.time() < t0 + 20:
                await asyncio.sleep(0.05)
            self.assertGreaterEqual(len([f for f in self.console.frames if f[0] >= t0]), 5)
            self.assertEqual({(w, h) for _, w, h in self.console.frames}, {(640, 360)})

            pt = int(re.search(r"a=rtpmap:(\d+) VP8/90000", self.console.pc.remoteDescription.sdp).group(1))
            ssrc = next(p.ssrc for _, _, p in self.console.rtp if p.payload_type == pt)
            self.assertTrue(self.console.key_frames(pt), "the stream did not start with a key frame")
            # Key frames come only when asked for, so the one after the request answers it.
            self.assertEqual(self.console.key_frames(pt, since=t0), [])
            asked = loop.time()
            await self.console.request_key_frame(ssrc)
            while not self.console.key_frames(pt, since=asked) and loop.time() < asked + 3:
                await asyncio.sleep(0.02)
            self.assertTrue(self.console.key_frames(pt, since=asked), "no key frame after the request")

            sizes = [n for _, n, _ in self.console.rtp]
            self.assertLessEqual(max(sizes), 1200)
            # Key frames of this size are cut into several packets, so the limit was put to the test.
            self.assertGreater(max(sizes), 1100)
            self.assertNotIn("end", [m["t"] for m in self.to_host])

    async def test_console_that_vanishes(self):
        """A console that goes silent is reported disconnected a few seconds later, and the session ends
        once the connection has been lost for the disconnection time, and not before."""
        loop = asyncio.get_running_loop()
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, disconnect_ms=3000)
            await self.console.next("monitors")
            self.console.vanish()
            vanished_at = loop.time()
            lost_at = await self.host_line(host, "[verbinding] disconnected", timeout=10)
            # Five seconds without a packet, counted from the last one that arrived.
            self.assertGreater(lost_at - vanished_at, 3.5)
            self.assertLess(lost_at - vanished_at, 5.0 + 2.0)
            end = await self.wait_for("end", timeout=10)
            self.assertEqual(end["sid"], sid)
            self.assertEqual(end["d"], {"reason": "sessie beëindigd"})
            # The line is seen when this process's loop gets to it, on a loaded machine a few tenths of a second
            # late (2.83 s seen beside 16 other tests on 8 cores); a session that ended at once would be at 0.
            self.assertGreaterEqual(end["at"] - lost_at, 3.0 - 0.5)
            self.assertLess(end["at"] - lost_at, 3.0 + 2.0)
            self.assertEqual(await host.exit_code(), 0, host.stderr)
            self.assertIn("De sessie is beëindigd (verbinding weggevallen).", host.lines)
            log = host.session_log()
            self.assertEqual([(e["outcome"], e.get("detail")) for e in log],
                             [("geaccepteerd", None), ("beëindigd", "verbinding weggevallen")])

    async def test_console_that_pauses(self):
        """With only the fake platform's tiny pictures going out, the console's replies keep the
        connection up; a silence shorter than the disconnection time is reported and then forgotten,
        and the session goes on."""
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, disconnect_ms=8000)
            await self.console.next("monitors")
            await asyncio.sleep(6.5)
            self.assertNotIn("[verbinding] disconnected", host.lines)

            self.console.hush(True)
            await self.host_line(host, "[verbinding] disconnected", timeout=10)
            self.console.hush(False)
            await self.host_line(host, "[verbinding] connected", timeout=5, nth=2)
            # Statistics still come, from a session that still answers.
            while not self.console.messages.empty():
                self.console.messages.get_nowait()
            await self.console.next("stats", timeout=10)
            self.console.control.send(json.dumps({"k": "view", "on": True}))
            self.assertEqual(await self.console.next("view", timeout=10), {"k": "view", "on": True})
            self.assertNotIn("end", [m["t"] for m in self.to_host])

            self.console.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            self.assertEqual(await host.exit_code(), 0)
            self.assertEqual(host.session_log()[-1]["detail"], "de operator beëindigde de sessie")

    async def flood(self, host, duration: float | None, count: int | None, message,
                    at_least: int = 0) -> list[dict[str, int]]:
        """Sends message(i) on the control channel as fast as the console can (until count messages or
        duration seconds, and at least at_least messages however long that takes), keeping at most
        16 kB in the console's own send buffer, then waits until all of it has left. Gives the host's
        figures sampled every 0.25 s from the start.

        The console's SCTP sends its whole buffer in one task of its event loop: at 100 kB of messages of
        some 20 bytes that task took over a second late in a long flood, the console answered the host's
        connectivity checks late and the host rightly gave the connection up as failed.
        The console also sends only while it keeps up with reading: it sends each message in a packet of
        its own, and the host acknowledges every second one, so on a loaded machine its one Python thread
        fell behind with what the host sent, its sockets stayed full and the kernel dropped some 500 of
        the host's packets a second, the host's connectivity checks and the answers to the console's own
        among them; after 25 s of checks without an answer the host rightly gave the connection up."""
        loop = asyncio.get_running_loop()
        samples = [proc_status(host.proc.pid)]

        async def sample():
            while True:
                await asyncio.sleep(0.25)
                samples.append(proc_status(host.proc.pid))
        sampler = asyncio.create_task(sample())
        try:
            end = loop.time() + duration if duration else None
            i = 0
            while (count is None or i < count) and (end is None or loop.time() < end or i < at_least):
                if self.console.control.bufferedAmount > 16_000 or self.console.unread() > 32_000:
                    await asyncio.sleep(0.001)
                    continue
                self.console.control.send(message(i))
                i += 1
                if i % 50 == 0:
                    await asyncio.sleep(0)
            drained = loop.time() + 120
            while self.console.control.bufferedAmount > 0:
                if host.proc.returncode is not None or any(m["t"] == "end" for m in self.to_host):
                    self.fail(f"the session ended during the flood: {host.lines[-20:]}")
                if self.console.control.readyState != "open" or loop.time() > drained:
                    self.fail(f"the console's channel did not drain ({self.console.control.readyState}): {host.lines[-20:]}")
                await asyncio.sleep(0.01)
            self.sent = i
        finally:
            sampler.cancel()
        samples.append(proc_status(host.proc.pid))
        return samples

    async def still_answers(self) -> list[dict]:
        """The control channel still answers: a block request (this platform cannot block input) is
        answered with block off once the console has read what came before, asked again every 5 s.
        Gives the messages that came before the answer."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 120
        before = []
        while loop.time() < deadline:
            self.console.control.send(json.dumps({"k": "block", "on": True}))
            asked = loop.time()
            while loop.time() < asked + 5:
                try:
                    m = await asyncio.wait_for(self.console.messages.get(), 0.5)
                except asyncio.TimeoutError:
                    continue
                if m == {"k": "block"}:
                    return before
                before.append(m)
        self.fail("the control channel no longer answers")

    async def test_restart_flood(self):
        """10,000 restart requests from a verified console, as fast as it sends them: one restart task
        at a time, so the host's threads and address space stay flat, and the session goes on."""
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server)
            await self.console.next("stats")
            samples = await self.flood(host, None, 10_000, lambda i: '{"k":"restart","mode":"bogus"}')
            await self.still_answers()
            base, peak = samples[0], {k: max(s[k] for s in samples) for k in samples[0]}
            self.assertLessEqual(peak["Threads"], base["Threads"] + 3, samples)
            self.assertLess(peak["VmSize"] - base["VmSize"], 256 * 1024, samples)
            self.assertLess(peak["VmRSS"] - base["VmRSS"], 32 * 1024, samples)
            self.assertNotIn("end", [m["t"] for m in self.to_host])
            self.console.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            self.assertEqual(await host.exit_code(), 0)

    async def test_view_flood(self):
        """View on and off for 10 s (BM_VIEW_FLOOD_S) as fast as the console sends them, while the
        console reads none of the answers: the host stops answering once 64 KiB of answers wait for the
        console, wherever below the channel they wait, so its threads and memory stay as they were; once
        the console reads again the session answers."""
        seconds = float(os.environ.get("BM_VIEW_FLOOD_S", "10"))
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server)
            await self.console.next("stats")
            self.console.stop_reading()
            views = ['{"k":"view","on":true}', '{"k":"view","on":false}']
            # At least so many that far more answers are due than the host may hold back.
            samples = await self.flood(host, seconds, None, lambda i: views[i % 2], at_least=10_000)
            first, last = samples[0], samples[-1]
            peak = {k: max(s[k] for s in samples) for k in first}
            quarters = [samples[len(samples) * q // 4]["VmRSS"] for q in range(1, 4)]
            print(f"\nview flood {seconds:g} s: {self.sent} sent; host RSS {first['VmRSS']} -> {last['VmRSS']} kB "
                  f"(at each quarter {quarters}, peak {peak['VmRSS']}), address space {first['VmSize']} -> "
                  f"{last['VmSize']} kB, threads {first['Threads']} -> {last['Threads']} (peak {peak['Threads']})",
                  file=sys.stderr)
            self.assertLessEqual(peak["Threads"], first["Threads"] + 3, samples)
            self.assertLess(peak["VmRSS"] - first["VmRSS"], 8 * 1024, samples)
            # What the console took in without reading it has left the host; what comes after it is what
            # the host held back: 64 KiB of answers of 22 or 23 bytes not yet sent (2,980), what was on
            # its way within the console's window, and the odd stats.
            held = len(self.console._unread)
            await self.console.read_again()
            after = len(await self.still_answers()) - held
            print(f"messages the console took in unread: {held}, held back by the host: {after}", file=sys.stderr)
            self.assertLess(after, 4500)
            self.assertNotIn("end", [m["t"] for m in self.to_host])
            self.console.control.send(json.dumps({"k": "bye"}))
            await self.wait_for("end")
            self.assertEqual(await host.exit_code(), 0)

    async def test_foreign_console_certificate(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, console_fp=os.urandom(32))
            end = await self.wait_for("end", timeout=20)
            self.assertEqual(end["sid"], sid)
            self.assertEqual(await host.exit_code(), 0)
            self.assertNotIn("reject", [m["t"] for m in self.to_host])
            log = host.session_log()
            self.assertEqual([(e["outcome"], e.get("check"), e.get("detail")) for e in log], [
                ("geaccepteerd", None, None),
                ("geweigerd", "C13", "certificaat van de console hoort niet bij console_fp"),
                ("beëindigd", None, "fingerprint_mismatch")])
            self.assertTrue(self.console.messages.empty())

    async def test_end_from_the_server_is_not_answered(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server)
            await self.console.next("monitors")
            await conn.send("end", {"reason": "operator weg"}, sid)
            self.assertEqual(await host.exit_code(), 0)
            self.assertNotIn("end", [m["t"] for m in self.to_host])
            self.assertEqual(host.session_log()[-1]["detail"], "einde via de server")
            bye = await self.console.next("bye")
            self.assertEqual(bye["reason"], "sessie beëindigd")

    async def test_renegotiation_keeps_the_session(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server)
            await self.console.next("monitors")
            await self.console.pc.setLocalDescription(await self.console.pc.createOffer())
            await conn.send("reoffer", {"sdp": bundled(self.console.pc.localDescription.sdp)}, sid)
            reanswer = await self.wait_for("reanswer")
            await self.console.pc.setRemoteDescription(RTCSessionDescription(reanswer["d"]["sdp"], "answer"))
            await host.wait_line("Verbinding wordt hersteld...")
            self.console.control.send(json.dumps({"k": "view", "on": True}))
            self.assertEqual(await self.console.next("view"), {"k": "view", "on": True})
            self.assertNotIn("end", [m["t"] for m in self.to_host])

    async def open_term(self) -> Term:
        await self.console.next("monitors")
        term = Term(self.console.pc)
        await asyncio.wait_for(term.opened.wait(), 10)
        return term

    async def test_terminal(self):
        me = pwd.getpwuid(os.geteuid()).pw_name
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server)
            term = await self.open_term()
            term.send(k="open", cols=80, rows=24)
            self.assertEqual(await term.next(), {"k": "ready", "shell": "bash", "user": me})
            await host.wait_line("[melding] Opdrachtregel geopend door ZEPHORIN")
            term.type("echo $((6*7))\r")
            await term.wait_output(b"42\r\n")
            term.send(k="resize", cols=100, rows=30)
            term.type("stty size\r")
            await term.wait_output(b"30 100\r\n")
            term.type("exit 3\r")
            self.assertEqual(await term.next(), {"k": "exit", "code": 3})
            await host.wait_line("[melding] Opdrachtregel gesloten")

            term.send(k="open", cols=80, rows=24)
            self.assertEqual((await term.next())["k"], "ready")
            term.type("exit\r")
            self.assertEqual(await term.next(), {"k": "exit"})

            # Closed from the console: the shell and what it started are gone.
            term.send(k="open", cols=80, rows=24)
            self.assertEqual((await term.next())["k"], "ready")
            mark = len(term.output)
            term.type("sleep 1000 & echo \"pids $$ $!.\"\r")
            for _ in range(200):
                if m := re.search(rb"pids (\d+) (\d+)\.", term.output[mark:]):
                    break
                await asyncio.sleep(0.05)
            self.assertTrue(m, bytes(term.output[mark:]))
            shell, child = int(m.group(1)), int(m.group(2))
            term.send(k="close")
            self.assertEqual(await term.next(), {"k": "exit", "code": -1})
            # The close does not wait for them; they go at once after it.
            for _ in range(100):
                if process_gone(shell) and process_gone(child):
                    break
                await asyncio.sleep(0.05)
            self.assertTrue(process_gone(shell))
            self.assertTrue(process_gone(child))

    async def test_terminal_output_waits_for_a_slow_console(self):
        """yes into a console that takes 16 KiB per 20 ms: the host holds about 1 MiB back and its memory
        stays flat."""
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server)
            term = await self.open_term()
            sctp = self.console.pc.sctp
            receive = sctp._receive

            async def slow(stream_id, pp_id, data):
                if stream_id == term.ch.id and pp_id in (53, 57):  # binary messages
                    await asyncio.sleep(0.02)
                await receive(stream_id, pp_id, data)
            sctp._receive = slow
            term.send(k="open", cols=80, rows=24)
            self.assertEqual((await term.next())["k"], "ready")
            term.type("yes 0123456789012345678901234567890123456789\r")
            await asyncio.sleep(3)
            rss0 = rss_kib(host.proc.pid)
            at0 = len(term.output)
            await asyncio.sleep(7)
            rss1 = rss_kib(host.proc.pid)
            rate = (len(term.output) - at0) / 7
            # Everything that arrives between the close and its exit was held by the host (or in flight).
            closing = len(term.output)
            term.send(k="close")
            # What the host held drains at this console's own pace before the exit: the wait is for progress.
            while True:
                before = len(term.output)
                try:
                    done = await term.next(timeout=30)
                    break
                except asyncio.TimeoutError:
                    self.assertGreater(len(term.output), before, "neither the exit nor output for 30 s after the close")
            self.assertEqual(done, {"k": "exit", "code": -1})
            held = len(term.output) - closing
            print(f"\nslow console: {rate / 1024:.0f} KiB/s, held at the close {held / 1024:.0f} KiB, "
                  f"host RSS {rss0} KiB -> {rss1} KiB", file=sys.stderr)
            self.assertGreater(held, 512 * 1024)
            self.assertLess(held, 3 * 1024 * 1024)
            self.assertLess(rss1 - rss0, 16 * 1024)
            self.assertLess(rate, 1024 * 1024)

    async def test_inventory_and_health(self):
        async with FakeServer() as server:
            host, conn, sid, _ = await self.session(server, "--inventory-root", FIXTURE, "--health-first-ms", "8000")
            chunks = {}
            deadline = asyncio.get_running_loop().time() + 20
            while True:
                parts = [m for m in self.to_host if m["t"] == "inventory"]
                if parts and len(parts) == parts[0]["d"]["parts"]:
                    break
                self.assertLess(asyncio.get_running_loop().time(), deadline, ([m["t"] for m in self.to_host], host.lines))
                await asyncio.sleep(0.05)
            for m in parts:
                self.assertEqual(m["sid"], sid)
                self.assertEqual(m["d"]["id"], 1)
                chunks[m["d"]["part"]] = bm.b64u_dec(m["d"]["data"])
            inv = json.loads(gzip.decompress(b"".join(chunks[i] for i in range(len(chunks)))))
            self.assertRegex(inv["machine_id"], r"^[A-Za-z0-9_-]{43}$")
            self.assertEqual(inv["os"]["name"], "Debian GNU/Linux 12 (bookworm)")
            self.assertEqual(inv["os"]["last_boot"], "2026-01-01T00:00:00Z")
            c = inv["computer"]
            self.assertEqual((c["name"], c["manufacturer"], c["model"], c["cores"], c["threads"]),
                             ("werkplek-07", "Dell Inc.", "OptiPlex 7090", 2, 4))
            self.assertEqual(c["gpus"], ["Intel Corporation CometLake-S GT2 [UHD Graphics 630]"])
            self.assertEqual([(d["model"], d["media"]) for d in inv["disks"]],
                             [("WDC WD40EFRX", "HDD"), ("Samsung SSD 870", "SSD")])
            self.assertEqual([v["mount"] for v in inv["volumes"]], ["/", "/home"])
            self.assertEqual([(u["name"], u["admin"], u["disabled"]) for u in inv["users"]],
                             [("anna", True, False), ("piet", False, True)])
            self.assertEqual(inv["logged_on"], ["tester"])
            self.assertEqual([a["name"] for a in inv["software"]], ["bash", "libc6"])
            self.assertEqual(inv["health"]["battery"], 87)
            self.assertEqual(inv["errors"], [])
            await host.wait_line("[pc-gegevens] verstuurd: 2 programma's, 2 gebruikers,")

            health = await self.wait_for("host_health", timeout=30)
            self.assertIsNone(health["sid"])
            d = health["d"]
            self.assertEqual(sorted(d), ["av", "nets", "vols"])
            self.assertEqual([v["mount"] for v in d["vols"]], ["/", "/home"])
            for v in d["vols"]:
                self.assertLessEqual(v["free"], v["size"])
            for n in d["nets"]:
                self.assertRegex(n["mac"], r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
                self.assertNotIn(n["mac"], ("00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"))
            self.assertEqual(d["av"], [])


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
