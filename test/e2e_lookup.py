"""End to end: the service reconnects to a server whose name it must look up from a name server that never
answers (the truncated flag over UDP, then silence over a TCP connection held open: test/harness/silent_dns.py).
Each dial gives up on its lookup at its time limit; what the lookups leave behind must not grow: the service's
thread count and virtual memory stay flat from one reconnect to the next, and a stop during a lookup is orderly.
Sessions whose offers name a relay server behind that name server (RelayLookupE2E) leave nothing behind either,
and a relay whose name is found (in the namespace's hosts file) still relays a session.

The name server and the service share a network namespace of the test's own; the service's resolver is pointed
at it by a resolv.conf bind-mounted over /etc/resolv.conf inside a private mount namespace (the real /etc is
never touched). BM_LOOKUP_SECONDS sets how long the service reconnects (60 s unless set; the stress run takes
600); BM_RELAY_SESSIONS how many sessions name the silent relay (24 unless set; ctest runs 8, and 24 on
demand). Usage: e2e_lookup.py <path of service_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import contextlib
import ctypes
import os
import shutil
import signal
import socket
import sys
import tempfile
import unittest
from pathlib import Path

import aioice.ice
from aiortc.sdp import candidate_from_sdp
from cryptography.hazmat.primitives.asymmetric import ed25519

import e2e_service as svc  # noqa: E402  (puts the harness on the path)
import e2e_session as es  # noqa: E402
import e2e_signalling as sig  # noqa: E402
import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402

HARNESS = Path(__file__).resolve().parent / "harness"
NAME = "server.bm-test"
# The relay host that the test build of the service allows offers to name (BM_TURN_HOST).
RELAY = "turn.zephorin.example"
CLONE_NEWNET = 0x40000000


def status(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/status") as f:
        return dict(l.split(":\t", 1) for l in f.read().splitlines() if ":\t" in l)


def threads_and_vm(pid: int) -> tuple[int, int]:
    """The process's thread count and virtual memory size in kB."""
    s = status(pid)
    return int(s["Threads"]), int(s["VmSize"].split()[0])


def footprint(pid: int) -> tuple[int, int, int]:
    """The process's thread count, open descriptors and virtual memory size in kB."""
    threads, vm = threads_and_vm(pid)
    return threads, len(os.listdir(f"/proc/{pid}/fd")), vm


class NameServer:
    """The silent name server in a new network namespace (loopback up) and a private mount namespace whose
    /etc/resolv.conf names it; others join both with nsenter."""

    def __init__(self, tmp: Path, hosts: str | None = None):
        self.tmp = tmp
        self.hosts = hosts  # the namespace's hosts file, when given; the machine's otherwise
        self.proc = None
        self.udp = 0
        self.tcp = 0
        self.events = asyncio.Event()
        self._reader = None

    async def start(self):
        unshare, ip, mount = shutil.which("unshare"), shutil.which("ip"), shutil.which("mount")
        assert unshare and ip and mount, "unshare, ip and mount are needed"
        resolv = self.tmp / "resolv.conf"
        # The resolver's own time-out is longer than a dial's, which gives up on the lookup first.
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
        hosts = self.tmp / "hosts"
        hosts.write_text(self.hosts or "")
        script = ('set -e; "$1" link set lo up; "$2" --bind "$3" /etc/resolv.conf; '
                  'if [ -n "$6" ]; then "$2" --bind "$6" /etc/hosts; fi; exec "$4" "$5"')
        self.proc = await asyncio.create_subprocess_exec(
            unshare, "--net", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
            ip, mount, str(resolv), sys.executable, str(HARNESS / "silent_dns.py"),
            str(hosts) if self.hosts is not None else "",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(self.proc.stdout.readline(), 20)
        assert line == b"ready\n", line
        self._reader = asyncio.create_task(self._read())

    async def _read(self):
        while line := await self.proc.stdout.readline():
            kind, n = line.decode().split()
            if kind == "udp":
                self.udp = int(n)
            else:
                self.tcp += 1
            self.events.set()

    def enter(self) -> tuple[str, ...]:
        """The command that runs a program in the server's namespaces."""
        return (shutil.which("nsenter"), f"--target={self.proc.pid}", "--net", "--mount", "--")

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()
        if self._reader:
            await self._reader


class LookupE2E(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        os.chmod(self.tmp, 0o755)
        self.dns = NameServer(self.tmp)
        self.service = None

    async def asyncTearDown(self):
        if self.service:
            await self.service.stop()
            err = self.service.tmp / "stderr"
            if err.exists() and err.stat().st_size:
                print("service's standard error:\n" + err.read_text(errors="replace")[-3000:], flush=True)
        await self.dns.stop()
        self._tmp.cleanup()

    async def test_reconnects_against_a_silent_name_server(self):
        seconds = float(os.environ.get("BM_LOOKUP_SECONDS", "60"))
        await self.dns.start()
        s = svc.Service(self.tmp / "svc", f"wss://{NAME}/agent")
        self.service = s
        await s.make_key()
        await s.start(*self.dns.enter())
        pid = s.proc.pid
        await s.line(rf"^Farreach: apparaat \S+, sleutel in software, server wss://{NAME}/agent$")
        loop = asyncio.get_running_loop()
        began = loop.time()

        # After each failed dial, while the service waits before the next one, its thread count and virtual
        # memory (the least seen in a second and a half, so that a dial that begins meanwhile does not count).
        samples: list[tuple[float, int, int]] = []
        failed = 0
        while loop.time() - began < seconds or len(samples) < 3:
            m = await s.line(r"^Farreach: geen verbinding met .* \(opnieuw over (\S+)\)$", timeout=120,
                             after=self._failure_index(s, failed))
            failed += 1
            # The dial's limit ends the wait, not the resolver: it keeps the time-out of resolv.conf, longer.
            self.assertIn(": time-out bij het verbinden (", m.group(0))
            seen = [threads_and_vm(pid)]
            until = loop.time() + 1.5
            while loop.time() < until:
                await asyncio.sleep(0.1)
                seen.append(threads_and_vm(pid))
            samples.append((loop.time() - began, min(t for t, _ in seen), min(v for _, v in seen)))
            print(f"after dial {failed} ({m.group(0)}): {samples[-1][1]} threads, VmSize "
                  f"{samples[-1][2]} kB, at {samples[-1][0]:.0f} s", flush=True)
            self.assertEqual(svc.threads_taking_stop_signals(pid), [])

        self.assertGreater(self.dns.tcp, 0, "the lookups never went over to TCP")
        first, last = samples[0], samples[-1]
        print(f"{len(samples)} failed dials in {last[0]:.0f} s; threads {first[1]} -> {last[1]}, "
              f"VmSize {first[2]} -> {last[2]} kB; the name server had {self.dns.udp} UDP queries and "
              f"{self.dns.tcp} TCP connections", flush=True)
        self.assertTrue(all(t <= first[1] for _, t, _ in samples), f"the thread count grew: {samples}")
        # Memory: no more than a thread's stack and a malloc arena for once.
        self.assertLessEqual(last[2] - first[2], 8 * 1024, f"the virtual memory grew: {samples}")

        # A stop while a lookup is in flight: the service waits for a new query at the name server, then
        # takes the stop (with its threads, the lookup's included, blocking the signals it takes) and stops
        # in order.
        self.dns.events.clear()
        await asyncio.wait_for(self.dns.events.wait(), 120)
        await asyncio.sleep(0.5)
        self.assertEqual(svc.threads_taking_stop_signals(pid), [])
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(await asyncio.wait_for(s.proc.wait(), 20), 0)
        self.assertIn("Brindlemark Host gestopt", s.log())

    @staticmethod
    def _failure_index(s: svc.Service, n: int) -> int:
        """The index in host.log just past its n-th failed dial's line (0 for none)."""
        if n == 0:
            return 0
        count = 0
        for i, l in enumerate(s.log()):
            if l.startswith("Farreach: geen verbinding met "):
                count += 1
                if count == n:
                    return i + 1
        return len(s.log())


class InNetNamespace:
    """From here on the test's own sockets (the fake server's, the console's, the relay's) are made in the network
    namespace of another process; leave() goes back. Only the calling thread moves: the test's event loop runs
    on it, and so do the forks of the programs the test starts."""

    def __init__(self, pid: int):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            self._set(target)
        finally:
            os.close(target)

    def _set(self, fd: int):
        if self._libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")

    def leave(self):
        self._set(self._own)
        os.close(self._own)


async def stun_answers(port: int, within: float) -> bool:
    """Whether a STUN server answers a binding request on 127.0.0.1:port within the given seconds (asked from the
    event loop's thread, in its network namespace)."""
    req = bytes([0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42]) + os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        s.sendto(req, ("127.0.0.1", port))
        try:
            resp = await asyncio.wait_for(asyncio.get_running_loop().sock_recv(s, 512), within)
        except (asyncio.TimeoutError, OSError):
            return False
    return len(resp) >= 20 and resp[:2] == b"\x01\x01" and resp[8:20] == req[8:20]


class Relay:
    """A TURN server (coturn) on 127.0.0.1:3478 of the namespace that the test is in, with one user. Its relayed
    addresses take ports above the namespace's ephemeral range (32768-60999), which no other socket there has."""

    PORT = 3478
    RELAYED = (61000, 61099)

    def __init__(self, tmp: Path, user: str, password: str):
        self.tmp, self.user, self.password = tmp, user, password
        self.proc = None

    async def start(self):
        turnserver = shutil.which("turnserver") or "/usr/bin/turnserver"
        self.tmp.mkdir()
        self.proc = await asyncio.create_subprocess_exec(
            turnserver, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", f"--listening-port={self.PORT}",
            f"--min-port={self.RELAYED[0]}", f"--max-port={self.RELAYED[1]}",
            f"--user={self.user}:{self.password}", "--realm=test", "--lt-cred-mech", "--no-tls", "--no-dtls",
            "--no-cli", "--allow-loopback-peers", f"--pidfile={self.tmp / 'pid'}", f"--userdb={self.tmp / 'db'}",
            f"--log-file={self.tmp / 'log'}", "--simple-log",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 20
        while not await stun_answers(self.PORT, 0.2):
            assert self.proc.returncode is None and loop.time() < deadline, "the TURN server did not answer"

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.terminate()
            await self.proc.wait()


@contextlib.contextmanager
def console_hears_only_the_relay():
    """The console's ICE takes no datagram but those from the relay's relayed ports: every path from the host
    but the one through its relay candidate fails."""
    plain = aioice.ice.StunProtocol.datagram_received

    def from_relay(self, data, addr):
        if Relay.RELAYED[0] <= addr[1] <= Relay.RELAYED[1]:
            plain(self, data, addr)
    aioice.ice.StunProtocol.datagram_received = from_relay
    try:
        yield
    finally:
        aioice.ice.StunProtocol.datagram_received = plain


class RelayLookupE2E(es.SessionRig):
    """Sessions of the service whose offers name a relay server: the service looks the relay's name up itself,
    within the session's set-up, and hands the media layer its address."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.world.root = bm.Root("root-1", ed25519.Ed25519PrivateKey.from_private_bytes(svc.ROOT_SEED))
        self._own_tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._own_tmp.name)
        os.chmod(self.tmp, 0o755)
        self.dns: NameServer | None = None
        self.ns: InNetNamespace | None = None
        self.relay: Relay | None = None
        self.service: svc.Service | None = None

    async def asyncTearDown(self):
        complaints = []
        if self.service:
            await self.service.stop()
            # The media library's own warning when a connection that used a relay goes without closing its
            # allocations first: they expire on the relay.
            complaints = [c for c in self.service.complaints() if "alive TURN refreshes" not in c]
        await super().asyncTearDown()
        if self.relay:
            await self.relay.stop()
        if self.ns:
            self.ns.leave()
        if self.dns:
            await self.dns.stop()
        self._own_tmp.cleanup()
        self.assertEqual(complaints, [], "GLib complained in the service's standard error")

    async def start(self, hosts: str | None) -> None:
        """The name server's namespaces (with the hosts file, when given), the test in its network namespace."""
        self.dns = NameServer(self.tmp, hosts)
        await self.dns.start()
        self.ns = InNetNamespace(self.dns.proc.pid)

    async def start_service(self, server: FakeServer, **env: str) -> svc.Service:
        s = svc.Service(self.tmp / "svc", server.url)
        s.env.update(env)
        self.service = s
        await s.make_key()
        await s.start(*self.dns.enter())
        await s.line(r"^helper \d+ gestart in sessie 1$", timeout=60)
        return s

    async def session(self, server: FakeServer, s: svc.Service, turn: dict, relay_only: bool = False) -> list[str]:
        """One session whose offer carries the relay record turn, from the greeting to the end that the server
        asks for once the console has heard from the host's control channel (the certificate check passed and
        the services started). With relay_only the console is given only the host's relay candidates. Gives
        the host's candidates."""
        ended = sum(1 for l in s.log() if l == "Farreach: De sessie is beëindigd (einde via de server).")
        conn = await server.accept(timeout=60)
        console = es.Console()
        candidates: list[str] = []

        async def pump():
            while True:
                m = await conn.recv(timeout=None)
                if m["t"] != "ice":
                    continue
                c = m["d"]["candidate"]
                candidates.append(c["candidate"])
                if relay_only and " typ relay" not in c["candidate"]:
                    continue
                cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                cand.sdpMid = c.get("sdpMid")
                cand.sdpMLineIndex = c.get("sdpMLineIndex")
                await console.pc.addIceCandidate(cand)

        forward = None
        try:
            spki = await self.base.greet(conn)
            sid = os.urandom(16)
            nonce = await self.base.nonce(conn, sid)
            sdp, own_fp = await console.offer()
            key = self.world.anna.passkeys[0]
            desc = bm.descriptor(sid, nonce, own_fp, "anna", key.cred_id, device_id=bm.device_id(spki))
            await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                      "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                                      "sdp": sdp, "turn": turn}, sid)
            while (answer := await conn.recv(timeout=60))["t"] in ("host_health", "inventory"):
                pass
            self.assertEqual(answer["t"], "answer", answer["raw"][:200])
            forward = asyncio.create_task(pump())
            await console.pc.setRemoteDescription(es.RTCSessionDescription(answer["d"]["sdp"], "answer"))
            await console.next("caps", timeout=60)
            await conn.send("end", {"reason": "klaar"}, sid)
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 30
            while sum(1 for l in s.log() if l == "Farreach: De sessie is beëindigd (einde via de server).") <= ended:
                self.assertLess(loop.time(), deadline, f"the session did not end: {s.log()[-20:]}")
                await asyncio.sleep(0.05)
            # The end is recorded before the connection's close, whose threads are still there until it says
            # it is done.
            while sum(1 for l in s.log() if "[afsluiten] verbinding gesloten na " in l) <= ended:
                self.assertLess(loop.time(), deadline, f"the connection was not closed: {s.log()[-20:]}")
                await asyncio.sleep(0.05)
        finally:
            if forward:
                forward.cancel()
            await console.close()
        return candidates

    @staticmethod
    async def quiet_footprint(pid: int) -> tuple[int, int, int]:
        """The service's threads, descriptors and virtual memory (kB), each the least seen in a second and a
        half after a session's end, while the service waits to connect again."""
        seen = [footprint(pid)]
        loop = asyncio.get_running_loop()
        until = loop.time() + 1.5
        while loop.time() < until:
            await asyncio.sleep(0.1)
            seen.append(footprint(pid))
        return tuple(min(x[i] for x in seen) for i in range(3))

    async def test_sessions_naming_a_silent_relay_leave_nothing_behind(self):
        """Every session's offer names the relay by a name that only the silent name server could give: each
        session leaves the relay out after its set-up's wait for the name, says so once, and connects with its
        other candidates; from one session to the next the service keeps its threads, descriptors and memory."""
        n = int(os.environ.get("BM_RELAY_SESSIONS", "24"))
        await self.start(None)
        turn = {"urls": [f"turn:{RELAY}:3478?transport=udp", f"turns:{RELAY}"], "username": "operator",
                "credential": "geheim"}
        async with FakeServer() as server:
            # The C library's allocator keeps to two arenas: otherwise each time more threads than before
            # allocate at once it reserves another 64 MB of address space, which says nothing about what the
            # sessions leave behind.
            s = await self.start_service(server, MALLOC_ARENA_MAX="2")
            pid = s.proc.pid
            before = footprint(pid)
            samples = []
            for i in range(n):
                candidates = await self.session(server, s, turn)
                self.assertFalse([c for c in candidates if " typ relay" in c], candidates)
                samples.append(await self.quiet_footprint(pid))
                print(f"after session {i + 1}: {samples[-1][0]} threads, {samples[-1][1]} descriptors, VmSize "
                      f"{samples[-1][2]} kB", flush=True)
            first, last = samples[0], samples[-1]
            print(f"{n} sessions: threads {before[0]} before, {first[0]} after the first, {last[0]} after the last; "
                  f"descriptors {before[1]}, {first[1]}, {last[1]}; VmSize {before[2]}, {first[2]}, {last[2]} kB; "
                  f"the name server had {self.dns.udp} UDP queries and {self.dns.tcp} TCP connections", flush=True)
            self.assertGreater(self.dns.tcp, 0, "the lookups never went over to TCP")
            left_out = [l for l in s.log() if l.startswith("Farreach: [relay] ")]
            self.assertEqual(len(left_out), n, left_out)
            self.assertTrue(all(RELAY in l for l in left_out), left_out)
            self.assertTrue(all(t <= first[0] for t, _, _ in samples), f"the thread count grew: {samples}")
            self.assertTrue(all(f <= first[1] for _, f, _ in samples), f"the descriptors grew: {samples}")
            # Memory: no more than a thread's stack for once; a session left behind kept about 90 MB.
            self.assertLessEqual(last[2] - first[2], 8 * 1024, f"the virtual memory grew: {samples}")

    async def test_a_relay_whose_name_is_found_relays_the_session(self):
        """The relay's name is in the namespace's hosts file: the host offers a relay candidate through it, and a
        console that hears the host only through the relay connects, and the session stands."""
        await self.start(f"127.0.0.1 localhost\n127.0.0.1 {RELAY}\n")
        self.relay = Relay(self.tmp / "relay", "operator", "geheim wachtwoord/:@!")
        await self.relay.start()
        turn = {"urls": [f"turn:{RELAY}:{Relay.PORT}?transport=udp"], "username": "operator",
                "credential": "geheim wachtwoord/:@!"}
        async with FakeServer() as server:
            s = await self.start_service(server)
            with console_hears_only_the_relay():
                candidates = await self.session(server, s, turn, relay_only=True)
            self.assertTrue([c for c in candidates if " typ relay " in c and " 127.0.0.1 " in c], candidates)
            path = await s.line(r"^Farreach: \[meting\] verbindingspad: hier relay", timeout=10)
            print(path.string, flush=True)
            self.assertEqual([l for l in s.log() if l.startswith("Farreach: [relay] ")], [])


if __name__ == "__main__":
    svc.SERVICE_BIN = os.path.abspath(sys.argv.pop(1))  # nsenter starts it from the root folder
    unittest.main()
