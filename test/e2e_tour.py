"""The main job end to end: scripts/run with the demonstration program of this build (no second build).

In a network namespace of its own (as root): scripts/run prints the console's address and where its logs go,
and serves the page; Ctrl+C (SIGINT to its process group, as a terminal sends it) stops everything it started,
removes its throw-away folders and keeps the logs; a second run right after comes up again, and a console page
left open from the first, with a failed connection, reconnects to it with "Geen sessie"; a run whose port is
taken fails at once and names BM_DEMO_PORT, and so does one whose BM_DEMO_PORT is no port at all; one whose
BM_DEMO_PROGRAM names no program (none there, a folder, not executable, or an executable file that is no ELF
executable for this machine or does not answer "version" with a version, answers without end, ignores
SIGTERM and never ends, or leaves a process behind that keeps its answer open) fails with exit status 2 within
15 s, before anything starts, names it and leaves nothing behind; then
`scripts/run --tour` drives its sessions through the console page in headless Chromium and prints its figures.
BM_TOUR_KEEP=DIR copies the test's folder (screenshots, the runs' logs) there at its end; BM_TOUR_INTERRUPTS=N
adds N runs, each stopped by one Ctrl+C, one after the other.
Usage: e2e_tour.py <path of brindlemark-host-demo> [unittest arguments]."""
from __future__ import annotations

import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_chromium as ec  # noqa: E402  (the network namespace of its own)
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "demo"))
import tour as demo_tour  # noqa: E402  (its DevTools page)
from host_env import glib_complaints  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ""


def processes_with(marker: str) -> list[int]:
    """Live processes whose environment or command line names marker."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                continue
            if marker.encode() in (entry / "environ").read_bytes() + (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def kill_all(marker: str) -> None:
    for pid in processes_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class MainJobE2E(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="bm-e2e-tour-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = Path(self._tmp.name)
        # What a run that went on after its Ctrl+C left: its server and service are in sessions of their own.
        self.addCleanup(kill_all, str(self.tmp))
        if keep := os.environ.get("BM_TOUR_KEEP"):
            # Runs before the folder goes: its screenshots and the runs' logs, to look at after a failure.
            def special(folder, names):
                return [n for n in names if not (os.path.isdir(os.path.join(folder, n))
                                                 or os.path.isfile(os.path.join(folder, n)))]
            self.addCleanup(shutil.copytree, self.tmp, keep, symlinks=True, dirs_exist_ok=True, ignore=special)
        self.env = dict(os.environ, BM_DEMO_PROGRAM=PROGRAM, TMPDIR=str(self.tmp),
                        BM_TOUR_SCREENSHOT=str(self.tmp / "shots" / "tour.png"))

    def run_until_console(self) -> tuple[subprocess.Popen, str]:
        """scripts/run in a process group of its own, up to its console line."""
        # Ctrl+C reaches it as in a terminal, even where this test was started with SIGINT ignored (as a
        # background job of a script is).
        p = subprocess.Popen(["bash", str(ROOT / "scripts" / "run")], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(lambda: p.poll() is not None or os.killpg(p.pid, signal.SIGKILL))
        lines = []
        console = None
        for line in p.stdout:
            lines.append(line)
            if m := re.match(r"Console: (http://127\.0\.0\.1:\d+/) ", line):
                console = m.group(1)
            if console and (m := re.match(r"Logs: +(\S+) ", line)):
                self.logs = Path(m.group(1))
                return p, console
        p.wait()
        self.fail(f"scripts/run ended with {p.returncode} before its console line:\n{''.join(lines)}")

    def interrupt(self, p: subprocess.Popen) -> None:
        os.killpg(p.pid, signal.SIGINT)
        self.assertEqual(p.wait(timeout=30), 130, p.stdout.read())
        deadline = time.monotonic() + 5
        while (left := processes_with(str(self.tmp))) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(left, [], "processes left behind")
        # Only the logs stay, the host's own among them.
        self.assertEqual([f for f in self.tmp.iterdir()], [self.logs], "folders left behind")
        self.assertTrue({"server.out", "service.out", "host.log", "sessies.log"} <= {f.name for f in self.logs.iterdir()},
                        sorted(f.name for f in self.logs.iterdir()))
        self.assertIn(" verbonden", (self.logs / "server.out").read_text())
        self.assertEqual(glib_complaints((self.logs / "service.out").read_bytes()), [])
        shutil.rmtree(self.logs)

    @unittest.skipUnless(os.environ.get("BM_TOUR_INTERRUPTS"), "on demand: BM_TOUR_INTERRUPTS=N")
    def test_each_of_many_runs_stops_at_one_ctrl_c(self):
        """N runs one after the other, each interrupted once just after its page was fetched, with nothing in
        between: a Ctrl+C that bash loses comes at a moment that only some runs meet (a few in a hundred)."""
        for attempt in range(1, 1 + int(os.environ["BM_TOUR_INTERRUPTS"])):
            p, console = self.run_until_console()
            urllib.request.urlopen(console, timeout=10).read()
            os.killpg(p.pid, signal.SIGINT)
            try:
                self.assertEqual(p.wait(timeout=30), 130)
            except subprocess.TimeoutExpired:
                self.fail(f"run {attempt}: scripts/run went on after its Ctrl+C")
            shutil.rmtree(self.logs)
        self.assertEqual(list(self.tmp.iterdir()), [])

    def test_run_interrupt_run_again_and_tour(self):
        # A console page open from the first run to the second: after a failed connection in the first, it
        # reconnects to the second (the same port) and drops what it said of the first run's sessions.
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        home = tempfile.TemporaryDirectory(prefix="bm-e2e-tour-browser-")
        self.addCleanup(home.cleanup)
        browser = ec.Chromium(Path(home.name))
        self.addCleanup(lambda: loop.run_until_complete(browser.stop()))
        header = ("[document.getElementById('state').textContent, document.getElementById('outcome').hidden ? '' : "
                  "document.getElementById('outcome-reason').textContent]")

        async def failed_page(console: str):
            await browser.start(console, "--remote-debugging-port=0")
            page = await demo_tour.Devtools.open(browser.home / "profile")
            self.addCleanup(lambda: loop.run_until_complete(page.close()))
            await page.until("typeof BMConsole !== 'undefined' && "
                             "document.getElementById('state').textContent === 'Geen sessie'", "the console page")
            await page.eval("BMConsole.connect('geen-pc').then(() => true)")
            await page.until(f"{header}[0] === 'Verbinding mislukt'", "a connection to no PC failed")
            return page

        page = None
        for attempt in (1, 2):
            with self.subTest(run=attempt):
                started = time.monotonic()
                p, console = self.run_until_console()
                text = urllib.request.urlopen(console, timeout=10).read().decode()
                self.assertIn("<script src=\"app.js\">", text)
                up = time.monotonic()
                if attempt == 1:
                    page = loop.run_until_complete(failed_page(console))
                else:
                    # The page tries again 1, 2, 4, 8 and 16 s after it lost the first run's server.
                    said = loop.run_until_complete(page.until(
                        f"(() => {{ const h = {header}; return h[0] !== 'Verbinding mislukt' && h; }})()",
                        "the page's header once it reconnected to the second run", 60))
                    self.assertEqual(said, ["Geen sessie", ""])
                self.interrupt(p)
                print(f"run {attempt}: up in {up - started:.1f} s, stopped in {time.monotonic() - up:.1f} s",
                      file=sys.stderr)

        # A port that is taken, or no port at all: said at once, before anything is built or started.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            for port, code, said in ((str(taken.getsockname()[1]), 1, "is in use"), ("abc", 2, "is not a port"),
                                     ("65536", 2, "is not a port")):
                with self.subTest(port=port):
                    run = subprocess.run(["bash", str(ROOT / "scripts" / "run")], capture_output=True, text=True,
                                         timeout=20, env=dict(self.env, BM_DEMO_PORT=port))
                    self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                    self.assertIn(f"port {port} on 127.0.0.1 is in use" if code == 1 else f"BM_DEMO_PORT={port} {said}",
                                  run.stderr)
                    self.assertIn("BM_DEMO_PORT", run.stderr)
        self.assertEqual(list(self.tmp.iterdir()), [])

        # A program that is not there, or no program: said at once, with exit status 2, before anything starts.
        # Executable files that are no program of this kind: empty, a script, a cut-off copy of the program,
        # a program that does not answer "version" with a version.
        others = tempfile.TemporaryDirectory(prefix="bm-e2e-tour-programs-")
        self.addCleanup(others.cleanup)
        made = Path(others.name)
        (made / "empty").write_bytes(b"")
        (made / "script").write_text("#!/bin/sh\necho 0.2.90\n")
        (made / "cut").write_bytes(Path(PROGRAM).read_bytes()[:4096])
        shutil.copy("/bin/true", made / "true")
        # Programs that misbehave when asked for their version: one that answers without end (yes), and, as
        # env running the command "version" that PATH finds first, one that ignores SIGTERM and never ends,
        # and one that answers with a version but leaves a process behind that keeps its output open.
        for kind, text in (("deaf", "trap '' TERM HUP INT\nwhile :; do sleep 1; done\n"),
                           ("leaves", "(trap '' TERM HUP INT; sleep 300) &\necho 0.2.90\n")):
            (made / kind).mkdir()
            (made / kind / "version").write_text(f"#!/bin/sh\n{text}")
            (made / kind / "version").chmod(0o755)
        for f in made.iterdir():
            f.chmod(0o755)
        path = os.environ.get("PATH", "/usr/bin:/bin")
        refused = "an ELF executable that does not run here or is not this program"
        wrong = [("build/demo/no-such-program", {}, "no such file"), (str(self.tmp), {}, "a folder, not a program"),
                 (str(ROOT / "README.md"), {}, "not executable"),
                 (str(made / "empty"), {}, "an empty file, not a program"),
                 (str(made / "script"), {}, "not a program: no ELF executable"),
                 (str(made / "cut"), {}, refused),
                 (str(made / "true"), {}, 'not this program: it answered "" to "version"'),
                 ("/usr/bin/yes", {}, f'{refused}: "version" gave "version version version'),
                 ("/usr/bin/env", {"PATH": f"{made / 'deaf'}:{path}"}, f'{refused}: "version" gave nothing'),
                 ("/usr/bin/env", {"PATH": f"{made / 'leaves'}:{path}"}, f'{refused}: "version" gave "0.2.90"')]
        for program, env, said in wrong:
            with self.subTest(program=program, env=env):
                started = time.monotonic()
                try:
                    run = subprocess.run(["bash", str(ROOT / "scripts" / "run")], capture_output=True, text=True,
                                         timeout=30, env=dict(self.env, BM_DEMO_PROGRAM=program, **env))
                except subprocess.TimeoutExpired as e:
                    self.fail(f"no answer within 30 s; said so far: {e.stdout!r} {e.stderr!r}")
                took = time.monotonic() - started
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn(f"scripts/run: BM_DEMO_PROGRAM={program}: {said}", run.stderr)
                self.assertIn("nothing was started", run.stderr)
                self.assertIn("build/demo/brindlemark-host-demo", run.stderr)
                self.assertLess(took, 15, run.stderr)
                # Nothing of the check stays: no process (what it started has TMPDIR in its environment),
                # no file.
                self.assertEqual(processes_with(str(self.tmp)), [])
                self.assertEqual(list(self.tmp.iterdir()), [])
                print(f"a wrong BM_DEMO_PROGRAM ({said}): refused in {took:.2f} s", file=sys.stderr)

        tour = subprocess.run(["bash", str(ROOT / "scripts" / "run"), "--tour"], env=self.env, capture_output=True,
                              text=True, timeout=480)
        print(tour.stdout, end="", file=sys.stderr)
        self.assertEqual(tour.returncode, 0, tour.stdout + tour.stderr)
        for figure in ("a connection without a network path failed after ", "click to the first picture at 1280x720: ",
                       "pictures per second over 10 s: ", "key press to the picture that shows it: ", "host CPU ",
                       "files of ", "full screen: ", "quality: ", "Ctrl+Alt+Del without the policy: ",
                       "restart in safe mode: ", "nobody logged on: ", "the end at the PC: ", "the PC's details: ",
                       "the PC's statistics on the page: ", "a terminal at the PC's full bound of waiting work: ",
                       "a file chosen after a listing refused at that bound: ", "a second console during the session: ",
                       "then a file chosen while a folder is read: ", "a set-up stopped by the operator: ",
                       "a set-up stopped while the PC's answer is applied: ", "folders whose reading fails: ",
                       "a console tab in the background: "):
            self.assertIn(f"tour: {figure}", tour.stdout)
        for logs in self.tmp.glob("brindlemark-demo-logs.*"):
            self.assertEqual(glib_complaints((logs / "service.out").read_bytes()), [], logs)
        shots = self.tmp / "shots"
        self.assertEqual(sorted(f.name for f in shots.iterdir()),
                         sorted(f"tour-{name}.png" for name in (
                             "failed-connection", "full-screen", "input-blocked", "terminal", "badges-actual-size",
                             "pen-actual-size", "frozen", "sas-refused", "restart", "no-user", "no-user-logged-on",
                             "no-user-stopped", "pc-details", "operator-end", "quality", "stats-narrow",
                             "terminal-refused", "files-refused", "stopped-setup", "hidden-tab", "files-while-read",
                             "files-unreadable", "no-user-chat")) +
                         ["tour.png"])
        for shot in shots.iterdir():
            self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(processes_with(str(self.tmp)), [])
        self.assertEqual(sorted(f.name for f in self.tmp.iterdir() if not f.name.startswith("brindlemark-demo-logs.")),
                         ["shots"])


if __name__ == "__main__":
    ec.enter_own_network_namespace(__file__)
    PROGRAM = sys.argv.pop(1)
    unittest.main()
