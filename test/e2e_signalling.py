"""End-to-end tests of the signalling client: the agent in the test-only host program against the
scripted fake server. Usage: e2e_signalling.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "harness"))

import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402
from host_env import glib_complaints, host_env  # noqa: E402

HOST_BIN = ""
RP_ID = "console.example"
ORIGIN = "https://console.example"


class World:
    """A trust root with one operator whose passkey may start unattended sessions."""

    def __init__(self):
        self.root = bm.Root("root-1")
        self.anna = bm.Operator("anna", passkeys=[bm.Passkey(label="Laptop")])
        self.bundle = bm.bundle([self.anna], rp_id=RP_ID, origins=[ORIGIN])
        self.console_fp = os.urandom(32)

    def envelope(self) -> dict:
        return bm.bundle_envelope(self.root, self.bundle)

    def sdp(self) -> str:
        return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + bm.fingerprint_line(self.console_fp) +
                "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n")

    def offer(self, spki: bytes, nonce: bytes, sid: bytes, *, desc_sid: bytes | None = None,
              wrong_key: bool = False, resume: bytes | None = None) -> dict:
        key = self.anna.passkeys[0]
        desc = bm.descriptor(desc_sid or sid, nonce, self.console_fp, "anna", key.cred_id,
                             device_id=bm.device_id(spki))
        signer = bm.Passkey(cred_id=key.cred_id) if wrong_key else key
        d = {"descriptor_b64": bm.b64u(desc),
             "proof": signer.assert_(bm.session_challenge(desc), RP_ID, ORIGIN),
             "sdp": self.sdp()}
        if resume is not None:
            d["resume"] = bm.b64u(resume)
        return d


class Host:
    """One agent_host process; its output lines are collected as they come."""

    def __init__(self, proc, tmp: Path):
        self.proc = proc
        self.tmp = tmp
        self.lines: list[str] = []
        self.stderr = b""
        self._stderr_read = False
        self._reader = asyncio.create_task(self._read())

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    async def wait_line(self, needle: str, timeout: float = 10.0) -> str:
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            for l in self.lines:
                if needle in l:
                    return l
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"no line with {needle!r} in {self.lines}")
            await asyncio.sleep(0.05)

    async def exit_code(self, timeout: float = 15.0) -> int:
        code = await asyncio.wait_for(self.proc.wait(), timeout)
        await self._reader
        if not self._stderr_read:
            self._stderr_read = True
            self.stderr = await self.proc.stderr.read()
        return code

    async def command(self, line: str, timeout: float = 30.0) -> str:
        """Runs one test command on the host's standard input and gives its answer (after "CTL <command> ")."""
        name = line.split()[0]
        seen = len(self.lines)
        self.proc.stdin.write(line.encode() + b"\n")
        await self.proc.stdin.drain()
        deadline = asyncio.get_running_loop().time() + timeout
        prefix = f"CTL {name} "
        while True:
            for l in self.lines[seen:]:
                if l.startswith(prefix):
                    return l[len(prefix):]
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"no answer to {line!r} in {self.lines[seen:]}")
            await asyncio.sleep(0.01)

    def session_log(self) -> list[dict]:
        p = self.tmp / "sessies.log"
        return [json.loads(l) for l in p.read_text().splitlines()] if p.exists() else []

    async def stop(self):
        """Ends the host if it still runs, and reads what is left of its standard error."""
        if self.proc.returncode is None:
            self.proc.terminate()
            try:
                await asyncio.wait_for(self.proc.wait(), 10)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        await self.exit_code()

    def complaints(self) -> list[str]:
        """The GLib CRITICAL and WARNING lines of the host's standard error (read once it has ended)."""
        return glib_complaints(self.stderr)


class SignallingTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.world = World()
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.hosts: list[Host] = []

    async def asyncTearDown(self):
        complaints = []
        for h in self.hosts:
            await h.stop()
            complaints += h.complaints()
        self._tmp.cleanup()
        self.assertEqual(complaints, [], "GLib complained in a host's standard error")

    async def start(self, server: FakeServer, *extra: str) -> Host:
        args = [HOST_BIN, "--url", server.url, "--keys", str(self.tmp / "keys"),
                "--root", f"{self.world.root.key_id}={self.world.root.public_b64u}",
                "--session-log", str(self.tmp / "sessies.log"), *extra]
        if server.ca_file:
            args += ["--ca", str(server.ca_file)]
        proc = await asyncio.create_subprocess_exec(*args, stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                                                    env=host_env(HOST_BIN))
        h = Host(proc, self.tmp)
        self.hosts.append(h)
        return h

    async def greet(self, conn, *, challenge: bool = True) -> bytes:
        """hello, the device-key proof and a welcome with the bundle; gives the host's key."""
        hello = await conn.expect("hello")
        spki = bm.b64u_dec(hello["d"]["agent_key"])
        if challenge:
            ch = os.urandom(32)
            await conn.send("host_challenge", {"challenge": bm.b64u(ch)})
            proof = await conn.expect("host_proof")
            self.assertTrue(bm.verify_p256_raw(spki, bm.CTX_HOST_HELLO, ch, bm.b64u_dec(proof["d"]["sig"])))
        await conn.send("welcome", {"queue_ttl": 60, "bundle": self.world.envelope()})
        return spki

    async def nonce(self, conn, sid: bytes) -> bytes:
        await conn.send("nonce_req", {}, sid)
        m = await conn.expect("nonce")
        self.assertEqual(m["sid"], sid)
        n = bm.b64u_dec(m["d"]["nonce"])
        self.assertEqual(len(n), 32)
        return n

    async def test_hello_and_host_proof_over_wss(self):
        async with FakeServer(tls=True) as server:
            host = await self.start(server)
            conn = await server.accept()
            hello = await conn.expect("hello")
            d = hello["d"]
            self.assertIsNone(hello["sid"])
            self.assertEqual(d["kind"], "host")
            self.assertEqual(d["bundle_serial"], 0)
            self.assertEqual(d["roots"], ["root-1"])
            self.assertNotIn("link", d)
            spki = bm.b64u_dec(d["agent_key"])
            ch = os.urandom(32)
            await conn.send("host_challenge", {"challenge": bm.b64u(ch)})
            proof = await conn.expect("host_proof")
            sig = bm.b64u_dec(proof["d"]["sig"])
            self.assertTrue(bm.verify_p256_raw(spki, bm.CTX_HOST_HELLO, ch, sig))
            self.assertFalse(bm.verify_p256_raw(spki, bm.CTX_ANSWER, ch, sig))
            await conn.send("welcome", {"queue_ttl": 60, "bundle": self.world.envelope()})
            await host.wait_line("Verbonden met ZEPHORIN; Farreach staat klaar.")

    async def test_protocol_violations_close_with_1008(self):
        sid = os.urandom(16)

        async def before_welcome(conn):
            await conn.expect("hello")
            await conn.send("nonce_req", {}, sid)

        async def check_code_in_host_mode(conn):
            await conn.expect("hello")
            await conn.send("welcome", {"queue_ttl": 60, "check_code": "123456", "bundle": self.world.envelope()})

        async def request_flood(conn):
            await self.greet(conn)
            for _ in range(20):
                await self.nonce(conn, sid)
            await conn.send("nonce_req", {}, sid)

        async def unreadable(conn):
            await self.greet(conn)
            await conn.send_raw("{not json")

        async def binary_nonce_req(conn):
            await self.greet(conn)
            await conn.send_raw(json.dumps({"t": "nonce_req", "sid": bm.b64u(sid), "d": {}}).encode())

        async def upper_case_mac(conn):
            await self.greet(conn)
            await conn.send("wol", {"macs": ["00:1A:2B:3C:4D:5E"]})

        cases = [(before_welcome, "protocolfout"), (check_code_in_host_mode, "protocolfout"),
                 (request_flood, "protocolfout"), (unreadable, "ongeldig bericht"),
                 (binary_nonce_req, "ongeldig bericht"), (upper_case_mac, "protocolfout")]
        for script, reason in cases:
            with self.subTest(script.__name__):
                async with FakeServer() as server:
                    host = await self.start(server)
                    conn = await server.accept()
                    await script(conn)
                    self.assertEqual(await conn.closed(), (1008, reason))
                    self.assertEqual(await host.exit_code(), 1)
                    self.assertIn(b"protocolfout van de server", host.stderr)

    async def test_offer_refusals_and_busy(self):
        async with FakeServer() as server:
            host = await self.start(server)
            conn = await server.accept()
            spki = await self.greet(conn)

            # A wrong passkey signature: only the reason code leaves the host; the check stays in the log.
            sid = os.urandom(16)
            await conn.send("offer", self.world.offer(spki, await self.nonce(conn, sid), sid, wrong_key=True), sid)
            m = await conn.expect("reject")
            self.assertEqual((m["sid"], m["d"]), (sid, {"reason": "bad_signature"}))
            entry = host.session_log()[-1]
            self.assertEqual((entry["outcome"], entry["check"], entry["reason"]), ("geweigerd", "C5e", "bad_signature"))

            # The descriptor names another session than the message: refused, the socket stays open.
            sid = os.urandom(16)
            offer = self.world.offer(spki, await self.nonce(conn, sid), sid, desc_sid=os.urandom(16))
            await conn.send("offer", offer, sid)
            m = await conn.expect("reject")
            self.assertEqual(m["d"], {"reason": "bad_descriptor"})

            # A valid offer starts a session: a signed answer for its descriptor.
            sid = os.urandom(16)
            offer = self.world.offer(spki, await self.nonce(conn, sid), sid)
            await conn.send("offer", offer, sid)
            m = await conn.expect("answer")
            self.assertEqual(m["sid"], sid)
            ans = bm.b64u_dec(m["d"]["answer_b64"])
            self.assertTrue(bm.verify_p256_raw(spki, bm.CTX_ANSWER, ans, bm.b64u_dec(m["d"]["answer_sig"])))
            self.assertEqual(json.loads(ans)["descriptor_hash"],
                             bm.b64u(bm.sha256(bm.b64u_dec(offer["descriptor_b64"]))))

            # A second offer during the session is busy; the session goes on and ends by the server.
            sid2 = os.urandom(16)
            await conn.send("offer", self.world.offer(spki, await self.nonce(conn, sid2), sid2), sid2)
            m = await conn.expect("reject")
            self.assertEqual((m["sid"], m["d"]), (sid2, {"reason": "busy"}))
            await host.wait_line("Een tweede verzoek is geweigerd omdat er al een sessie loopt.")
            await conn.send("end", {"reason": "klaar"}, sid)
            self.assertEqual(await host.exit_code(), 0)
            outcomes = [(e["outcome"], e.get("detail", "")) for e in host.session_log()]
            self.assertEqual(outcomes[-2:], [("geweigerd", "er loopt al een sessie of de verbinding wordt vernieuwd"),
                                             ("beëindigd", "einde via de server")])

    async def test_two_simultaneous_offers_start_one_session(self):
        async with FakeServer() as server:
            host = await self.start(server)
            conn = await server.accept()
            spki = await self.greet(conn)
            sids = [os.urandom(16), os.urandom(16)]
            offers = [self.world.offer(spki, await self.nonce(conn, s), s) for s in sids]
            for s, o in zip(sids, offers):
                await conn.send("offer", o, s)
            got = {}
            for _ in range(2):
                m = await conn.recv()
                got[m["t"]] = m
            self.assertEqual(sorted(got), ["answer", "reject"])
            self.assertEqual(got["reject"]["d"], {"reason": "busy"})
            self.assertEqual({got["answer"]["sid"], got["reject"]["sid"]}, set(sids))
            await conn.send("end", {"reason": "klaar"}, got["answer"]["sid"])
            self.assertEqual(await host.exit_code(), 0)

    async def test_resume_after_a_dropped_connection(self):
        async with FakeServer() as server:
            host = await self.start(server)
            conn = await server.accept()
            spki = await self.greet(conn)
            sid, token = os.urandom(16), os.urandom(32)
            await conn.send("offer", self.world.offer(spki, await self.nonce(conn, sid), sid, resume=token), sid)
            await conn.expect("answer")
            await conn.drop()

            # The first message on the new connection is resume; an answer for another session is refused.
            conn = await server.accept()
            m = await conn.recv()
            self.assertEqual(m["t"], "resume")
            self.assertEqual((bm.b64u_dec(m["d"]["sid"]), bm.b64u_dec(m["d"]["token"])), (sid, token))
            await conn.send("resumed", {}, os.urandom(16))
            self.assertEqual((await conn.closed())[0], 1006)

            conn = await server.accept()
            m = await conn.expect("resume")
            await conn.send("resumed", {}, sid)
            await host.wait_line("Verbinding met de server hersteld.")
            await conn.send("end", {"reason": "klaar"}, sid)
            self.assertEqual(await host.exit_code(), 0)

    async def test_bundle_refresh_closes_normally(self):
        async with FakeServer() as server:
            host = await self.start(server, "--refresh-ms", "300")
            conn = await server.accept()
            await self.greet(conn)
            self.assertEqual(await conn.closed(), (1000, "bundel vernieuwen"))
            self.assertEqual(await host.exit_code(), 0)
            self.assertEqual(host.stderr, b"")

    async def test_wake_on_lan(self):
        async with FakeServer() as server:
            host = await self.start(server, "--wol-ifaces", "10.1.0.5/16,192.168.7.20/24")
            conn = await server.accept()
            await self.greet(conn)
            await conn.send("wol", {"macs": ["00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5f"]})
            await host.wait_line("Wake-on-LAN: magic packet voor 2 MAC-adres(sen), 6 keer verstuurd")
            sent = [l for l in host.lines if l.startswith("[wol-test]")]
            self.assertEqual(sorted(sent), sorted(
                [f"[wol-test] {t}:9 102" for t in ["255.255.255.255", "10.1.255.255", "192.168.7.255"]] * 2))
            # Within the interval a second request sends nothing.
            await conn.send("wol", {"macs": ["00:1a:2b:3c:4d:5e"]})
            await self.nonce(conn, os.urandom(16))
            await asyncio.sleep(0.3)
            self.assertEqual(len([l for l in host.lines if l.startswith("[wol-test]")]), 6)

    async def test_message_over_the_read_limit(self):
        async with FakeServer() as server:
            host = await self.start(server)
            conn = await server.accept()
            await self.greet(conn)
            big = json.dumps({"t": "ice", "d": {"candidate": {"candidate": "x" * 65536}}})
            await conn.send_raw(big)
            code, _ = await conn.closed()
            self.assertEqual(code, 1009)
            self.assertEqual(await host.exit_code(), 1)
            self.assertEqual(host.stderr, b"")


if __name__ == "__main__":
    HOST_BIN = sys.argv.pop(1)
    unittest.main()
