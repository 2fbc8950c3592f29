"""End-to-end tests of the WebRTC session: the agent in the test-only host program with the real session,
the scripted fake server, and an aiortc console that signs its descriptor over its own DTLS fingerprint.
ICE runs on 127.0.0.1 only. Usage: e2e_session.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import os
import re
import sys
import unittest

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

import e2e_signalling as sig  # noqa: E402  (puts the harness on the path)
import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402

# Gather on loopback only (the library skips it by default).
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

TRANSPORT = ("a=ice-ufrag:", "a=ice-pwd:", "a=candidate:", "a=end-of-candidates")


def bundled(sdp: str) -> str:
    """The offer as the bundle will run: every section on the first section's transport, and only the
    sha-256 fingerprint, the one the descriptor names."""
    head, sections = [], []
    for line in sdp.splitlines():
        if line.startswith("a=fingerprint:") and not line.startswith("a=fingerprint:sha-256 "):
            continue
        if line.startswith("m="):
            sections.append([line])
        elif sections:
            sections[-1].append(line)
        else:
            head.append(line)
    first = sections[0]
    transport = [l for l in first if l.startswith(TRANSPORT)]
    port = first[0].split()[1]
    out = head + first
    for sec in sections[1:]:
        parts = sec[0].split()
        parts[1] = port
        out.append(" ".join(parts))
        out += [l for l in sec[1:] if not l.startswith(TRANSPORT)]
        out += transport
    return "\r\n".join(out) + "\r\n"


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
        await self.pc.close()


class SessionE2E(unittest.IsolatedAsyncioTestCase):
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
        """Everything the host sends: candidates go to the console, the rest is kept in order."""
        try:
            while True:
                m = await conn.recv(timeout=120)
                if m["t"] == "ice":
                    c = m["d"]["candidate"]
                    cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                    cand.sdpMid = c.get("sdpMid")
                    cand.sdpMLineIndex = c.get("sdpMLineIndex")
                    await self.console.pc.addIceCandidate(cand)
                else:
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

    async def session(self, server, *, console_fp: bytes | None = None):
        """Greets the host, offers a session signed for console_fp (the console's own by default) and
        applies the host's answer. Gives (host, conn, sid, answer record)."""
        host = await self.base.start(server, "--webrtc-disconnect-ms", "1500")
        conn = await server.accept()
        spki = await self.base.greet(conn)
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
        answer = await conn.expect("answer", timeout=20)
        self.pump = asyncio.create_task(self._pump(conn))
        d = answer["d"]
        record_bytes = bm.b64u_dec(d["answer_b64"])
        self.assertTrue(bm.verify_p256_raw(spki, bm.CTX_ANSWER, record_bytes, bm.b64u_dec(d["answer_sig"])))
        record = json.loads(record_bytes)
        await self.console.pc.setRemoteDescription(RTCSessionDescription(d["sdp"], "answer"))
        return host, conn, sid, record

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
            t0 = asyncio.get_running_loop().time()
            await self.console.next("stats")
            self.assertAlmostEqual(asyncio.get_running_loop().time() - t0, 1.0, delta=0.5)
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


if __name__ == "__main__":
    sig.HOST_BIN = sys.argv.pop(1)
    unittest.main()
