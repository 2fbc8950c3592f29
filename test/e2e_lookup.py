"""End to end: the service reconnects to a server whose name it must look up from a name server that never
answers (the truncated flag over UDP, then silence over a TCP connection held open: test/harness/silent_dns.py).
Each dial gives up on its lookup at its time limit; what the lookups leave behind must not grow: the service's
thread count and virtual memory stay flat from one reconnect to the next, and a stop during a lookup is orderly.

The name server and the service share a network namespace of the test's own; the service's resolver is pointed
at it by a resolv.conf bind-mounted over /etc/resolv.conf inside a private mount namespace (the real /etc is
never touched). BM_LOOKUP_SECONDS sets how long the service reconnects (60 s unless set; the stress run takes
600). Usage: e2e_lookup.py <path of service_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import os
import shutil
import signal
import sys
import tempfile
import unittest
from pathlib import Path

import e2e_service as svc  # noqa: E402  (puts the harness on the path)

HARNESS = Path(__file__).resolve().parent / "harness"
NAME = "server.bm-test"


def status(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/status") as f:
        return dict(l.split(":\t", 1) for l in f.read().splitlines() if ":\t" in l)


def threads_and_vm(pid: int) -> tuple[int, int]:
    """The process's thread count and virtual memory size in kB."""
    s = status(pid)
    return int(s["Threads"]), int(s["VmSize"].split()[0])


class NameServer:
    """The silent name server in a new network namespace (loopback up) and a private mount namespace whose
    /etc/resolv.conf names it; others join both with nsenter."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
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
        script = ('set -e; "$1" link set lo up; "$2" --bind "$3" /etc/resolv.conf; exec "$4" "$5"')
        self.proc = await asyncio.create_subprocess_exec(
            unshare, "--net", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
            ip, mount, str(resolv), sys.executable, str(HARNESS / "silent_dns.py"),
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


if __name__ == "__main__":
    svc.SERVICE_BIN = os.path.abspath(sys.argv.pop(1))  # nsenter starts it from the root folder
    unittest.main()
