"""End-to-end tests of the signalling client: the agent in the test-only host program against the
scripted fake server. Usage: e2e_signalling.py <path of agent_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import json
import os
import sys
import tempfile
import time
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


# Lines of a host's output that say what became of its sessions: kept whole in every account of a failure.
TELLING = ("De sessie is beëindigd (", "Taak niet te starten", "De verbinding kon niet worden opgezet",
           "[afsluiten]", "verbinding niet te sluiten", "bmrefuse:", "CRITICAL", "WARNING", "ERROR: ",
           "runtime error:")
# What a session's end in the session log says when something went wrong in the host, whatever the test.
FAILED_ENDS = ("opzetten mislukt", "taak niet te starten", "interne fout", "verbinding weggevallen",
               "verbinding verbroken")

# Every host started since the running test began, also those a test stopped and let go: a failed test
# gives their accounts (see keep_host_accounts below).
_started: list["Host"] = []


class Host:
    """One agent_host process; its output lines are collected as they come, its standard error too."""

    def __init__(self, proc, tmp: Path, args: list[str] | None = None):
        self.proc = proc
        self.tmp = tmp
        self.args = args or []
        self.began = time.monotonic()
        self.ended: float | None = None
        self.lines: list[str] = []
        # Everything the host wrote on standard error so far; self.stderr is all of it once the host has
        # ended (a test may clear self.stderr to leave a known complaint out of its own checks).
        self.err = bytearray()
        self.stderr = b""
        self._stderr_read = False
        # Where this host's entries in the session log (which the hosts of a test share) begin, and what
        # the log held once the host had ended (the test's folder goes at its end).
        self._log_at_end: list[dict] | None = None
        self._log_from = 0
        self._log_from = len(self.own_log())  # the whole log so far, read as own_log reads it
        # What the harness itself saw go wrong with this host (a set-up that ended before its answer).
        self.trouble: list[str] = []
        self._reader = asyncio.create_task(self._read())
        self._err_reader = asyncio.create_task(self._read_err())
        _started.append(self)

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    async def _read_err(self):
        while chunk := await self.proc.stderr.read(65536):
            self.err += chunk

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
        await self._err_reader
        if not self._stderr_read:
            self._stderr_read = True
            self.stderr = bytes(self.err)
            self._log_at_end = self.own_log()
            self.ended = time.monotonic()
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

    def own_log(self) -> list[dict]:
        """The session log's entries written since this host started (what it held when the host ended,
        once it has)."""
        if self._log_at_end is not None:
            return self._log_at_end
        try:
            return self.session_log()[self._log_from:]
        except (OSError, ValueError):  # the test's folder gone, or a line being written
            return []

    def ends(self) -> list[str]:
        """The reasons of the session ends in the host's session log, in order."""
        return [e.get("detail", "") for e in self.own_log() if e.get("outcome") == "beëindigd"]

    def telling(self) -> list[str]:
        """The host's lines, on standard output and error, that say what became of its sessions."""
        err = self.err.decode("utf-8", "replace").splitlines()
        return [l for l in self.lines + err if any(t in l for t in TELLING)]

    def reason(self) -> str:
        """In one line, what the host said of its sessions' ends: the session log's reasons, and its own
        lines about them."""
        said = [l for l in self.telling() if l.startswith(("De sessie is beëindigd", "Taak niet te starten",
                                                             "De verbinding kon niet worden opgezet"))]
        return f"session log: {self.ends() or 'no end'}; the host said: {said or 'nothing about it'}"

    def troubled(self) -> bool:
        """Whether something in the host's own record says it went wrong: it did not end by itself with
        status 0, complained, ended a session for a reason of its own failing, or the harness saw it fail."""
        return bool(self.trouble) or self.proc.returncode != 0 or bool(glib_complaints(bytes(self.err))) \
            or any(r.split(" (")[0] in FAILED_ENDS for r in self.ends()) \
            or any(l.startswith(("Taak niet te starten", "De verbinding kon niet worden opgezet")) or "hangt bij" in l
                   for l in self.telling())

    def account(self, tail: int = 25) -> str:
        """The host's own words about its run, for a failure's report: how it ended, its session log, the
        lines that tell what became of its sessions, and the tails of its standard output and error."""
        code = self.proc.returncode
        how = "still running" if code is None else f"killed by signal {-code}" if code < 0 else f"exit {code}"
        err = self.err.decode("utf-8", "replace").splitlines()
        ran = (self.ended or time.monotonic()) - self.began
        args = [a for i, a in enumerate(self.args) if i > 0 and "--root" not in self.args[i - 1:i + 1]]
        out = [f"--- host {self.proc.pid} ({how}, after {ran:.1f} s): {' '.join(args)}"]
        out += [f"  the harness saw: {t}" for t in self.trouble]
        for e in self.own_log():
            out.append("  session log: " + ", ".join(f"{k}={e[k]}" for k in ("outcome", "detail", "check", "reason")
                                                        if e.get(k)))
        telling = self.telling()
        if telling:
            out.append("  what it said of its sessions:")
            out += [f"    {l}" for l in telling[-40:]]
        out.append(f"  standard output, last {min(tail, len(self.lines))} of {len(self.lines)} lines:")
        out += [f"    {l}" for l in self.lines[-tail:]]
        out.append(f"  standard error, last {min(tail, len(err))} of {len(err)} lines:")
        out += [f"    {l}" for l in err[-tail:]]
        return "\n".join(out)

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
        h = Host(proc, self.tmp, args)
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


# A failed test shows the host's own words: the accounts of the hosts it started (also those it stopped and
# let go, and a host started again after another ended) are added to its failure's report. With many hosts
# (a loop of sessions), those whose own record says something went wrong are given whole, the rest counted.
WHOLE_ACCOUNTS = 4
MOST_TROUBLED = 8


def accounts(hosts: list[Host]) -> str:
    if len(hosts) <= WHOLE_ACCOUNTS:
        return "\n".join(h.account() for h in hosts)
    troubled = [h for h in hosts if h.troubled()]
    rest = [h for h in hosts if h not in troubled]
    text = [h.account() for h in troubled[-MOST_TROUBLED:]]
    if len(troubled) > MOST_TROUBLED:
        text.append(f"--- {len(troubled) - MOST_TROUBLED} earlier host(s) with trouble of their own: "
                    + ", ".join(f"{h.proc.pid} ({h.reason()})" for h in troubled[:-MOST_TROUBLED]))
    if rest:
        text.append(f"--- {len(rest)} other host(s) of this test, whose own record says nothing went wrong: "
                    + ", ".join(f"{h.proc.pid} ({'; '.join(h.ends()) or 'no end'})" for h in rest[-20:]))
    return "\n".join(text)


def keep_host_accounts():
    result = unittest.TestResult
    if getattr(result, "_bm_keeps_accounts", False):
        return
    result._bm_keeps_accounts = True
    start, stop = result.startTest, result.stopTest

    def start_test(self, test):
        self._bm_hosts_from = len(_started)
        self._bm_failed_from = (len(self.failures), len(self.errors))
        start(self, test)

    def stop_test(self, test):
        first = getattr(self, "_bm_hosts_from", 0)
        hosts = _started[first:]
        del _started[first:]
        failures, errors = getattr(self, "_bm_failed_from", (0, 0))
        new = [(lst, i) for lst, at in ((self.failures, failures), (self.errors, errors)) for i in range(at, len(lst))]
        if new and hosts:
            lst, i = new[-1]
            case, text = lst[i]
            lst[i] = (case, f"{text}\nWhat the hosts of this test said:\n{accounts(hosts)}\n")
        stop(self, test)

    result.startTest, result.stopTest = start_test, stop_test


keep_host_accounts()


if __name__ == "__main__":
    HOST_BIN = sys.argv.pop(1)
    unittest.main()
