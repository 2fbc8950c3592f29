"""End-to-end tests of the service: the test build of the program (with this harness's trust root built in)
runs as the service in scratch folders, launches its helper as a real process on a virtual desktop and goes
online to the fake server; an aiortc console takes a session. Signals stand in for the service control
manager. Usage: e2e_service.py <path of service_host> [unittest arguments]."""
from __future__ import annotations

import asyncio
import ctypes
import errno
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import unittest
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ed25519

import e2e_input as ei  # noqa: E402  (puts the harness on the path)
import e2e_barchat as eb  # noqa: E402
import e2e_draw as ed  # noqa: E402
import e2e_files as ef  # noqa: E402
import e2e_session as es  # noqa: E402
import e2e_signalling as sig  # noqa: E402
import bmsign as bm  # noqa: E402
from fake_server import FakeServer  # noqa: E402
from host_env import glib_complaints, host_env  # noqa: E402

SERVICE_BIN = ""
W, H = 1920, 1080
# The trust root whose public half the test build has built in (see test/CMakeLists.txt).
ROOT_SEED = hashlib.sha256(b"brindlemark host: end-to-end test root for the service").digest()
BOOT_ENTRY = "{6f1c2a3b-1111-4222-8333-944455556666}"
# The service manager's watchdog as the tests set it. The service gives a sign of life a quarter of it apart and
# stops them once one of its loops has been busy on one piece for half of it; the longest wait that the service
# itself bounds on such a loop is 10 s (a send on the signalling connection, from the read loop or the event
# queue; DEVELOPERS.md, "Limits and their order"), and half of this is above that. A gap longer than this is one
# that the manager would have answered with a restart and that no bounded wait of the service's explains.
WATCHDOG = 24.0
# Linux's option for a datagram's arrival time as a struct timespec (Python names it from 3.12 on).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def sigqueue(pid: int, signo: int, value: int):
    """Sends signo with a queued value, as `kill -q` does."""
    libc = ctypes.CDLL(None, use_errno=True)

    class sigval(ctypes.Union):
        _fields_ = [("sival_int", ctypes.c_int), ("sival_ptr", ctypes.c_void_p)]
    if libc.sigqueue(pid, signo, sigval(sival_int=value)) != 0:
        raise OSError(ctypes.get_errno(), "sigqueue")


class Service:
    """One service process in its scratch folders, with its host.log and its notifications."""

    def __init__(self, tmp: Path, server_url: str):
        self.tmp = tmp
        self.data = tmp / "pd" / "Brindlemark"
        (tmp / "pf" / "Brindlemark").mkdir(parents=True)
        self.data.mkdir(parents=True, mode=0o700)
        (self.data / "host.json").write_text(json.dumps({"server": server_url}))
        os.chmod(self.data / "host.json", 0o600)
        self.console_file = tmp / "console"
        self.console_file.write_text("1\n")
        tools = tmp / "sys32"
        tools.mkdir()
        # The boot configuration tool records its arguments and answers /copy with a new entry.
        (tools / "bcdedit.exe").write_text(
            "#!/bin/sh\n"
            f"echo \"$*\" >> {tmp / 'bcdedit-calls'}\n"
            f"[ \"$1\" = /copy ] && echo 'De vermelding is gekopieerd naar {BOOT_ENTRY}.'\n"
            "exit 0\n")
        os.chmod(tools / "bcdedit.exe", 0o755)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(tmp / "notify"))
        self.notify.setblocking(False)
        # Each notification with the time it arrived, as the kernel took it: a test that reads late (a busy
        # machine) sees the service's own spacing.
        self.notify.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.notes: list[str] = []
        self.signs: list[float] = []  # the arrival times of WATCHDOG=1
        self.stood_still = False  # a test held one of its loops on purpose: its signs stop
        self.env = dict(host_env(SERVICE_BIN),
                        BRINDLEMARK_SERVICE="1",
                        BRINDLEMARK_PROGRAMDATA=str(tmp / "pd"),
                        BRINDLEMARK_PROGRAMFILES=str(tmp / "pf"),
                        BM_DEVKEY_ROOT=str(tmp / "keys"),
                        BRINDLEMARK_CONSOLE_SESSION=str(self.console_file),
                        BRINDLEMARK_EVENTLOG_FILE=str(tmp / "events"),
                        BRINDLEMARK_SYSTEM32=str(tools),
                        BRINDLEMARK_SHUTDOWN_FILE=str(tmp / "shutdown"),
                        BRINDLEMARK_REGISTRY=str(tmp / "reg"),
                        BRINDLEMARK_VDESK_MONITORS=f"{W}x{H}@0,0:primary",
                        NOTIFY_SOCKET=str(tmp / "notify"),
                        WATCHDOG_USEC=str(int(WATCHDOG * 1e6)))
        self.proc = None

    async def make_key(self):
        env = {k: v for k, v in self.env.items() if k != "BRINDLEMARK_SERVICE"}
        p = await asyncio.create_subprocess_exec(SERVICE_BIN, "sleutel", env=env,
                                                 stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await p.communicate()
        assert p.returncode == 0, err

    async def start(self, *wrap: str):
        """Starts the service, under the command wrap when one is given (it must exec the service)."""
        # The manager's socket is read as the notifications come, so that its queue (ten messages) never
        # fills.
        asyncio.get_running_loop().add_reader(self.notify.fileno(), self.notifications)
        # The standard error of every run, and of its helpers, which inherit it.
        with open(self.tmp / "stderr", "ab") as err:
            self.proc = await asyncio.create_subprocess_exec(*wrap, SERVICE_BIN, env=self.env,
                                                             stdin=asyncio.subprocess.DEVNULL,
                                                             stdout=asyncio.subprocess.DEVNULL, stderr=err)

    def watchdog_lines(self) -> list[str]:
        """What the service said about its signs of life: which loop stood still, and when they came again."""
        p = self.tmp / "stderr"
        return [l for l in p.read_text(errors="replace").splitlines() if l.startswith("waakhond:")] if p.exists() else []

    def complaints(self) -> list[str]:
        """The GLib CRITICAL and WARNING lines that the service and its helpers wrote."""
        p = self.tmp / "stderr"
        return glib_complaints(p.read_bytes()) if p.exists() else []

    async def said(self, text: str, timeout: float = 20.0):
        """Waits for a line of the service's standard error that begins with text."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not any(l.startswith(text) for l in (self.tmp / "stderr").read_text(errors="replace").splitlines()):
            if loop.time() > deadline:
                raise AssertionError(f"the service never said {text!r}")
            await asyncio.sleep(0.05)

    def log(self) -> list[str]:
        p = self.data / "host.log"
        return [l[20:] for l in p.read_text(errors="replace").splitlines()] if p.exists() else []

    async def line(self, pattern: str, timeout: float = 20.0, after: int = 0) -> re.Match:
        """The first host.log line from index after on that matches pattern."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        rx = re.compile(pattern)
        while True:
            for l in self.log()[after:]:
                if m := rx.search(l):
                    return m
            if loop.time() > deadline:
                raise AssertionError(f"no line matching {pattern!r} in host.log: {self.log()[-30:]}")
            await asyncio.sleep(0.05)

    def notifications(self) -> list[str]:
        while True:
            try:
                data, anc, _, _ = self.notify.recvmsg(4096, socket.CMSG_SPACE(16))
            except BlockingIOError:
                return self.notes
            text = data.decode()
            self.notes.append(text)
            if text == "WATCHDOG=1":
                sec, nsec = next(struct.unpack("qq", d[:16]) for lvl, typ, d in anc
                                 if lvl == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS)
                self.signs.append(sec + nsec / 1e9)

    def sign_gaps(self) -> list[float]:
        """The spacing of the signs of life so far."""
        self.notifications()
        return [b - a for a, b in zip(self.signs, self.signs[1:])]

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()
        if self.proc:
            asyncio.get_running_loop().remove_reader(self.notify.fileno())
        self.notify.close()


class HelperControl:
    """The test commands of the helper's desktop (those of the test host): every helper the service starts
    connects to this socket, and commands go to the latest."""

    def __init__(self, path: Path):
        self.path = path
        self.conns: list = []
        self.joined = asyncio.Event()

    async def start(self):
        async def joined(r, w):
            self.conns.append((r, w))
            self.joined.set()
        self.server = await asyncio.start_unix_server(joined, path=str(self.path))

    async def command(self, line: str, timeout: float = 20.0) -> str:
        await asyncio.wait_for(self.joined.wait(), timeout)
        r, w = self.conns[-1]
        w.write(line.encode() + b"\n")
        await w.drain()
        answer = (await asyncio.wait_for(r.readline(), timeout)).decode().rstrip("\n")
        prefix = f"CTL {line.split()[0]} "
        assert answer.startswith(prefix), answer
        return answer[len(prefix):]

    async def view(self):
        """What the person at the PC sees, as RGB rows."""
        path = str(self.path) + ".png"
        answer = await self.command(f"view {path}")
        assert answer == f"0 0 {W} {H}", answer
        return ed.read_png(path)

    async def view_where(self, check, what: str, timeout: float = 10.0):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not check(view := await self.view()):
            assert loop.time() < deadline, f"the PC never showed {what}"
            await asyncio.sleep(0.05)
        return view

    def close(self):
        for _, w in self.conns:
            w.close()
        self.server.close()


def bar_shown(view) -> bool:
    """The session bar's orange strip along the top of the screen."""
    return eb.orange_run(view[2]) is not None


def helper_pids(service_pid: int) -> list[int]:
    """The live processes whose parent is the service."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(stat[1]) == service_pid and stat[0] not in ("Z", "X"):
            out.append(int(d))
    return out


def threads_taking_stop_signals(pid: int) -> list[str]:
    """The service's threads, other than its signal thread ("signalen", which takes them while it waits), that
    do not block the signals the service takes (SIGTERM, SIGINT, SIGUSR1, SIGUSR2): a signal that one of them
    took would end the process at once."""
    wanted = sum(1 << (s - 1) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2))
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(l.split(":\t", 1) for l in f.read().splitlines() if ":\t" in l)
        except OSError:
            continue  # ended meanwhile
        if int(fields["SigBlk"], 16) & wanted != wanted and fields["Name"].strip() != "signalen":
            found.append(f"{tid} {fields['Name'].strip()}")
    return found


def pointer_shown(p) -> bool:
    import numpy
    return bool(numpy.any(numpy.all(numpy.abs(p.astype(int) - ei.POINTER) <= 60, axis=2)))


class ServiceE2E(es.SessionRig):
    picture_where = ei.InputE2E.picture_where
    until = ei.InputE2E.until

    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.console.close()
        self.console = ei.InputConsole()
        self.world.root = bm.Root("root-1", ed25519.Ed25519PrivateKey.from_private_bytes(ROOT_SEED))
        self._svc_tmp = tempfile.TemporaryDirectory()
        self.svc_tmp = Path(self._svc_tmp.name)
        os.chmod(self.svc_tmp, 0o755)
        self.services: list[Service] = []

    async def asyncTearDown(self):
        complaints, missed, close = [], [], []
        for s in self.services:
            gaps = s.sign_gaps()
            # A service still running has had no sign since its last one: a loop that stood still at the end
            # of a test shows there.
            since = [time.time() - s.signs[-1]] if s.signs and s.proc and s.proc.returncode is None else []
            await s.stop()
            complaints += s.complaints()
            # Every run of the service gives its signs of life throughout: none missed, on a loaded machine
            # too. Told for each run, so that a run beside other load shows its margin.
            if gaps:
                print(f"\n{self.id()}: {len(s.signs)} signs of life, {min(gaps):.2f}-{max(gaps):.2f} s apart "
                      f"(watchdog {WATCHDOG:g} s)", file=sys.stderr)
            # A round waits a quarter of the interval after the last one: never closer together than that; how
            # much later a loaded machine lets one come is the manager's interval's to bound.
            close += [f"{g:.2f} s" for g in gaps if g <= WATCHDOG / 8]
            if not s.stood_still:
                late = [f"{g:.2f} s" for g in gaps + since if g > WATCHDOG]
                if late:
                    # The service names the loop that stood still; without such a line its watchdog's own thread
                    # came late.
                    said = s.watchdog_lines() or ["(the service named no loop that stood still)"]
                    missed.append(f"gaps of {', '.join(late)}; the service said: " + " | ".join(said))
        await super().asyncTearDown()
        self._svc_tmp.cleanup()
        self.assertEqual(complaints, [], "GLib complained in the service's standard error")
        self.assertEqual(missed, [], "the service missed a sign of life")
        self.assertEqual(close, [], "signs of life closer together than the watchdog's rounds")

    async def service(self, server, control: HelperControl | None = None) -> Service:
        s = Service(self.svc_tmp / str(len(self.services)), server.url)
        if control:
            s.env["BM_HELPER_CONTROL"] = str(control.path)
        self.services.append(s)
        await s.make_key()
        await s.start()
        return s

    async def offer(self, server, conn):
        """The greeting and a session offer on conn; applies the host's answer."""
        spki = await self.base.greet(conn)
        sid = os.urandom(16)
        nonce = await self.base.nonce(conn, sid)
        sdp, own_fp = await self.console.offer()
        key = self.world.anna.passkeys[0]
        desc = bm.descriptor(sid, nonce, own_fp, "anna", key.cred_id, device_id=bm.device_id(spki))
        await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                  "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                                  "sdp": sdp}, sid)
        answer = await conn.expect("answer", timeout=30)
        self.pump = asyncio.create_task(self._pump(conn))
        await self.console.pc.setRemoteDescription(es.RTCSessionDescription(answer["d"]["sdp"], "answer"))
        self.console.watch_rtp()

    async def test_service_helper_and_session(self):
        async with FakeServer() as server:
            svc = await self.service(server)
            first = int((await svc.line(r"^helper (\d+) gestart in sessie 1$")).group(1))
            await svc.line(r"^Brindlemark Host 0\.2\.90 gestart")
            self.assertIn("READY=1\nSTATUS=actief", svc.notifications())
            # Signs of life for the manager's watchdog from the start on (the first round is at once), a quarter of
            # its interval apart (the checks at the end).
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 20
            while not svc.signs:
                self.assertLess(loop.time(), deadline, f"no signs of life: {svc.notifications()}")
                await asyncio.sleep(0.1)

            conn = await server.accept()
            await self.offer(server, conn)
            await self.picture_where(lambda p: p.shape[:2] == (H, W), "the whole screen at 1080p", timeout=30)
            # With a session under way (the media framework's threads among them) every thread of the
            # service blocks the signals that only its signal thread takes.
            self.assertEqual(threads_taking_stop_signals(svc.proc.pid), [])

            # User control 200: the helper's test movement shows the pointer.
            svc.proc.send_signal(signal.SIGUSR1)
            await svc.line(rf"^opdracht \"beweeg\" naar helper {first}$")
            await svc.line(r"beweeg uitgevoerd op Default \(40 stappen\)")
            await self.picture_where(pointer_shown, "the pointer square")
            # What the helper injected reaches the session's input line, with the screen it maps onto.
            await svc.line(rf"^Farreach: \[invoer\] ontvangen 0, begrensd 0, naar het systeem 40, geweigerd 0 \(fout 0\), "
                           rf"scherm {W}x{H}, alleen meekijken false$", timeout=20)

            # A killed helper is replaced at once, given the running video again, and starts with a key frame.
            mark = len(svc.log())
            killed_at = asyncio.get_running_loop().time()
            os.kill(first, signal.SIGKILL)
            await svc.line(rf"^helper {first} in sessie 1 gestopt \(code 137\)$", after=mark)
            second = int((await svc.line(r"^helper (\d+) gestart in sessie 1$", after=mark)).group(1))
            self.assertNotEqual(second, first)
            pt = self.console.rtp[-1][2].payload_type
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 20
            while not self.console.key_frames(pt, since=killed_at):
                self.assertLess(loop.time(), deadline, "no key frame from the new helper")
                await asyncio.sleep(0.05)

            # A new console session: the helper moves with it.
            mark = len(svc.log())
            svc.console_file.write_text("2\n")
            sigqueue(svc.proc.pid, signal.SIGUSR2, 2)
            await svc.line(r"^sessiewijziging: console losgekoppeld$", after=mark)
            await svc.line(r"^actieve sessie is nu 2; helper in sessie 1 stopt$", after=mark)
            third = int((await svc.line(r"^helper (\d+) gestart in sessie 2$", after=mark)).group(1))

            # A restart into safe mode from the console: the boot tool's calls and the shutdown request.
            self.console.control.send(json.dumps({"k": "restart", "mode": "safe"}))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 20
            while not (svc.tmp / "shutdown").exists():
                self.assertLess(loop.time(), deadline, f"no shutdown request: {svc.log()[-20:]}")
                await asyncio.sleep(0.05)
            calls = (svc.tmp / "bcdedit-calls").read_text().splitlines()
            self.assertTrue(calls[0].startswith("/copy {current}"), calls)
            self.assertIn(f"/set {BOOT_ENTRY} safeboot network", calls)
            shutdown = json.loads((svc.tmp / "shutdown").read_text().splitlines()[0])
            self.assertTrue(shutdown["restart"])

            # Stop: the helper is stopped with the service, which ends with 0.
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(await asyncio.wait_for(svc.proc.wait(), 20), 0)
            self.assertIn("Brindlemark Host gestopt", svc.log())
            self.assertTrue(es.process_gone(third))
            self.assertTrue(any("STOPPING=1" in n for n in svc.notifications()))

    async def test_the_person_at_the_pc(self):
        """The helper's own desktop during a session: the bar, a chat line to the console, the privacy
        screen that only the person at the PC sees, and the bar's end button."""
        await self.console.close()
        self.console = eb.ChatConsole()
        ctl = HelperControl(self.svc_tmp / "ctl")
        await ctl.start()
        self.addCleanup(ctl.close)
        async with FakeServer() as server:
            svc = await self.service(server, ctl)
            await svc.line(r"^helper (\d+) gestart in sessie 1$")
            self.assertFalse(bar_shown(await ctl.view()))

            conn = await server.accept()
            await self.offer(server, conn)
            caps = await self.console.next("caps", timeout=30)
            self.assertTrue(caps.get("privacy"), caps)
            await ctl.view_where(bar_shown, "the session bar", timeout=20)
            # At the top of the screen, 52 high and a border, or taller when the operator's label and the clock
            # take more than one line.
            x, y, w, h, shown = eb.window(await ctl.command("window BrindlemarkAgent"))
            self.assertEqual((y, shown), (0, True))
            self.assertGreaterEqual(h, 54)

            # The operator's message opens the chat; the person types an answer and presses Enter.
            self.console.open_chat()
            await asyncio.wait_for(self.console.chat_open.wait(), 60)
            self.console.chat.send(json.dumps({"k": "msg", "t": "Goedemiddag!"}))
            await self.until(ctl, "window BrindlemarkChat", f"{W - 16 - 440} {H - 16 - 380} 440 380 visible")
            cx, cy, cw, ch, _ = eb.window(await ctl.command("window BrindlemarkChat"))
            self.assertEqual(await ctl.command(f"local-click {cx + 20} {cy + ch - 26}"), "passed")
            self.assertEqual(await ctl.command("local-type Ja, graag."), "passed")
            self.assertEqual(await ctl.command("local-key 13 down"), "passed")
            self.assertEqual(await asyncio.wait_for(self.console.chats.get(), 10), {"k": "msg", "t": "Ja, graag."})

            # The privacy screen: black with its notice at the PC, the desktop still in the console's picture.
            pic = await self.picture_where(lambda p: p.shape[:2] == (H, W) and int(p[5, 5].astype(int).sum()) > 60,
                                           "the desktop", timeout=30)
            desk = tuple(int(v) for v in pic[5, 5])
            # The blocking comes late (a slow hook thread): the console hears "on" only once it holds, so a key
            # that the person presses right after goes nowhere.
            self.assertEqual(await ctl.command("block-stall 1500"), "ok")
            self.console.control.send(json.dumps({"k": "privacy", "on": True}))
            self.assertEqual(await self.console.next("privacy"), {"k": "privacy", "on": True})
            self.assertEqual(await ctl.command("block-stall 0"), "ok")
            self.assertEqual(await ctl.command("local-key 65 down"), "swallowed")
            self.assertEqual(await ctl.command("local-key 65 up"), "swallowed")
            await ctl.view_where(lambda v: tuple(v[5, 5]) == (0, 0, 0) and int((v[:, :, 0] > 128).sum()) > 100,
                                 "the privacy screen with its notice")
            await asyncio.sleep(0.5)
            await self.picture_where(lambda p: ei.near(p[5, 5], desk, 40), "the desktop while private")
            # Esc at the PC lifts it (and the blocking that came with it).
            self.assertEqual(await ctl.command("local-key 27 down"), "swallowed")
            self.assertEqual(await ctl.command("local-key 27 up"), "swallowed")
            self.assertEqual(await self.console.next("privacy"), {"k": "privacy"})
            await ctl.view_where(lambda v: tuple(v[5, 5]) != (0, 0, 0), "the desktop again")

            # The bar's end button ends the session, and the bar goes.
            x, y, w, h, _ = eb.window(await ctl.command("window BrindlemarkAgent"))
            self.assertEqual(await ctl.command(f"local-click {x + w - 1 - 130 + 60} {y + 1 + 26}"), "passed")
            end = await self.wait_for("end")
            self.assertEqual(end["d"], {"reason": "sessie beëindigd"})
            await ctl.view_where(lambda v: not bar_shown(v), "the desktop without the bar")
            self.assertTrue((await ctl.command("window BrindlemarkAgent")).endswith(" hidden"))

    async def test_a_named_pipe_at_host_json(self):
        """host.json is read as a small file that someone else may control: a named pipe in its place does not
        hold the network task (whose open would wait for a writer); the log says why the built-in server is
        used, and the service stops at once, in order. The service runs in a network namespace of its own, where
        its attempts to reach the built-in server end at once, on this machine."""
        unshare = shutil.which("unshare")
        self.assertIsNotNone(unshare, "unshare (util-linux) is missing")
        s = Service(self.svc_tmp / "fifo", "ws://127.0.0.1:1/agent")
        self.services.append(s)
        (s.data / "host.json").unlink()
        os.mkfifo(s.data / "host.json", 0o600)
        await s.make_key()
        await s.start(unshare, "--net", "--")
        await s.line(r"^host\.json niet gebruikt: geen gewoon bestand; de ingebouwde server wordt gebruikt$",
                     timeout=10)
        await s.line(r"^Farreach: apparaat \S+, sleutel in software, server wss://")
        # Nobody waits to read the pipe: an open that waited for a writer would count as its reader, and a
        # writer's open that does not wait would find it (and set it free).
        with self.assertRaises(OSError) as no_reader:
            os.close(os.open(s.data / "host.json", os.O_WRONLY | os.O_NONBLOCK))
        self.assertEqual(no_reader.exception.errno, errno.ENXIO, "the network task waits on the pipe")
        loop = asyncio.get_running_loop()
        asked = loop.time()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(await asyncio.wait_for(s.proc.wait(), 60), 0)
        # The service gives a network task that does not end 5 s; the stop of one that ends takes its own time,
        # which a loaded machine stretches, so only a stop as long as that wait and another 3 s counts as one
        # that waited for it.
        self.assertLess(loop.time() - asked, 8.0, "the stop waited for the network task")
        # The network task is stopped after this line, so its own last lines (such as the update check's, on a
        # loaded machine) may follow it.
        self.assertIn("Brindlemark Host gestopt", s.log())

    @unittest.skipUnless(os.environ.get("BM_GST_HOLD") and int(os.environ.get("BM_GST_HOLD_STATS_MS", "0")) > 5000,
                         "needs the test tracer holding the statistics longer than the stop's 5 s (BM_GST_HOLD, "
                         "BM_GST_HOLD_STATS_MS)")
    async def test_a_stop_while_webrtcbin_holds_the_statistics(self):
        """The service is stopped while webrtcbin holds the statistics request that the session makes once
        the console's certificate is checked, longer than the stop waits for the network task: the session's
        end is in the session log and in host.log all the same, and the service ends in order (0)."""
        async with FakeServer() as server:
            svc = await self.service(server)
            await svc.line(r"^Brindlemark Host 0\.2\.90 gestart")
            conn = await server.accept()
            await self.offer(server, conn)
            # Written right before the request, which the tracer holds until the RTP session stops.
            await svc.line(r"^Farreach: Verbonden met .* U kunt de sessie beëindigen", timeout=30)
            loop = asyncio.get_running_loop()
            asked = loop.time()
            svc.proc.send_signal(signal.SIGTERM)
            code = await asyncio.wait_for(svc.proc.wait(), 60)
            took = loop.time() - asked
            print(f"\nthe stop took {took:.1f} s", file=sys.stderr)
            self.assertEqual(code, 0)
            self.assertIn("Farreach: De sessie is beëindigd (agent gestopt).", svc.log())
            log = [json.loads(l) for l in (svc.data / "sessies.log").read_text().splitlines()]
            self.assertEqual([(e["outcome"], e.get("detail", "")) for e in log],
                             [("geaccepteerd", ""), ("beëindigd", "agent gestopt")])
            held = [l for l in (svc.tmp / "stderr").read_text(errors="replace").splitlines()
                    if l.startswith("bmhold: get-stats held")]
            self.assertEqual(held, [], "the statistics were answered before the stop")

    async def test_a_loop_that_stands_still_silences_the_service(self):
        """A loop that does not come back (the supervisor, whose look at the console session opens a file on a
        share that never answers) ends the signs of life once it has been busy for half the watchdog's
        interval, and they stay away for as long as it stands still, a whole interval here: the service manager
        would restart the service. Let go, the loop brings them back."""
        share = tempfile.TemporaryDirectory()
        self.addCleanup(share.cleanup)
        mount = await asyncio.to_thread(ef.StuckMount, Path(share.name) / "share")
        self.addCleanup(mount.close)
        self.addCleanup(mount.release)
        async with FakeServer() as server:
            s = Service(self.svc_tmp / "held", server.url)
            self.services.append(s)
            s.stood_still = True
            real, link = s.tmp / "sessie", s.tmp / "sessie-hier"
            real.mkdir()
            (real / "traag").write_text("1\n")
            link.symlink_to(real)
            s.env["BRINDLEMARK_CONSOLE_SESSION"] = str(link / "traag")
            await s.make_key()
            await s.start()
            await s.line(r"^helper (\d+) gestart in sessie 1$")
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 20
            while not s.signs:
                self.assertLess(loop.time(), deadline, f"no signs of life: {s.notifications()}")
                await asyncio.sleep(0.1)

            def point(target: Path):
                tmp = s.tmp / "sessie-nieuw"
                tmp.symlink_to(target)
                os.replace(tmp, link)
            point(mount.mountpoint)
            await mount.held()
            # Busy for half the interval as the rounds see it, a round apart from when it began.
            await s.said("waakhond: supervisor is al ", timeout=2 * WATCHDOG)
            stopped = len(s.signs)
            # Held for another interval: not one sign meanwhile.
            await asyncio.sleep(WATCHDOG)
            s.notifications()
            self.assertEqual(len(s.signs), stopped)

            point(real)
            mount.answer()
            await s.said("waakhond: de lussen lopen weer (supervisor liep vast); de service meldt zich weer levend")
            deadline = loop.time() + 20
            while len(s.signs) <= stopped:
                self.assertLess(loop.time(), deadline, "the signs of life did not come back")
                await asyncio.sleep(0.1)
            gap = s.signs[stopped] - s.signs[stopped - 1]
            print(f"\n{self.id()}: no sign of life for {gap:.2f} s around the hold", file=sys.stderr)
            self.assertGreater(gap, WATCHDOG)

    async def test_a_killed_service_leaves_no_helper(self):
        async with FakeServer() as server:
            svc = await self.service(server)
            pid = int((await svc.line(r"^helper (\d+) gestart in sessie 1$")).group(1))
            svc.proc.kill()
            await svc.proc.wait()
            loop = asyncio.get_running_loop()
            killed = loop.time()
            while not es.process_gone(pid):
                # Its death signal ends it at once; without one it would outlive the service for good.
                self.assertLess(loop.time() - killed, 10.0, "the helper outlived the service by ten seconds")
                await asyncio.sleep(0.01)


def load_tests(loader, tests, pattern):
    return loader.loadTestsFromTestCase(ServiceE2E)


if __name__ == "__main__":
    SERVICE_BIN = sys.argv.pop(1)
    unittest.main()
