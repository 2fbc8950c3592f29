"""The one-click installer end to end, on the virtual display that xvfb-run gives this test.

A test build of the program (installer_host) is opened as a file manager opens it: no arguments, no
terminal. Its windows are driven through the test-only driver socket (find a button by id or label,
press it, type, press keys); the person at the PC is this script. The service manager is the
stand-in on a private bus, the install, data and unit folders are scratch folders, the maker's server
is the harness's fake server, and the elevator is a stand-in script (never the system's).

BM_SHOTS_DIR set: screenshots of the windows are saved there.
"""
import asyncio
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "harness"))
from fake_server import FakeServer  # noqa: E402
from host_env import host_env  # noqa: E402
from service_bus import ServiceManager  # noqa: E402

BIN = sys.argv[1]
SHOTS = os.environ.get("BM_SHOTS_DIR", "")
WINDOW = "Brindlemark Host · ZEPHORIN"
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def check_in(name, part, whole):
    if part not in whole:
        failures.append(f"{name}: {part!r} not in {whole!r}")


def screenshot(name):
    if SHOTS:
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], check=False)


def format_id(i):
    return " ".join(i[k:k + 4] for k in range(0, len(i), 4))


class Loop(threading.Thread):
    """An asyncio loop of its own for the fake server."""

    def __init__(self):
        super().__init__(daemon=True)
        self.loop = asyncio.new_event_loop()

    def run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def call(self, coro, timeout=60):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def start_task(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)


class Instance:
    """One process of the program, as its driver connection."""

    def __init__(self, conn, hello):
        self.conn = conn
        _, pid, uid, first = hello.split(" ", 3)
        self.pid, self.uid, self.first = int(pid), int(uid), first
        self.file = conn.makefile("rb")

    def cmd(self, text):
        """The driver's answer; "geëindigd" when the process ended before it could answer (a command
        that closes the last window may end it)."""
        try:
            self.conn.sendall(text.encode() + b"\n")
            line = self.file.readline()
        except OSError:
            return "geëindigd"
        if not line:
            return "geëindigd"
        return self.file.read(int(line)).decode()

    def last(self, text):
        """A command that closes the process's last window: answered, or the process ended first."""
        got = self.cmd(text)
        if got not in ("ok", "geëindigd"):
            failures.append(f"{text}: got {got!r}")

    def wait_shown(self, want, timeout=60):
        deadline = time.monotonic() + timeout
        shown = ""
        while time.monotonic() < deadline:
            shown = self.cmd("show")
            if want in shown:
                return shown
            time.sleep(0.05)
        failures.append(f"never shown: {want!r}; last: {shown!r}")
        return shown


class Driver(threading.Thread):
    """The socket that every started process connects to."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.listen(8)
        self.cond = threading.Condition()
        self.instances = []

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            hello = conn.makefile("rb").readline().decode().strip()
            with self.cond:
                self.instances.append(Instance(conn, hello))
                self.cond.notify_all()

    def next(self, seen, timeout=60):
        """The first process that connected after seen others had."""
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.instances) > seen, timeout):
                raise SystemExit("FAIL: the program did not connect to the driver")
            return self.instances[seen]


def main():
    if os.geteuid() != 0:
        print("skipped: installing needs root")
        return
    if not os.environ.get("DISPLAY"):
        print("FAIL: no display (run under xvfb-run)")
        sys.exit(1)
    tmp = tempfile.mkdtemp(prefix="bm-installer-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        run_in(tmp, procs)
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("FAIL")
        for f in failures:
            print("  " + f)
        sys.exit(1)
    print("ok")


def run_in(tmp, procs):
    opt, data, units, dl, home = (os.path.join(tmp, d) for d in ("opt", "lib", "units", "download", "home"))
    for d in (opt, data, units, dl, home):
        os.mkdir(d, 0o755)
    nobody = pwd.getpwnam("nobody")
    os.chown(home, nobody.pw_uid, nobody.pw_gid)

    with ServiceManager(tmp, units) as manager:
        run_with(tmp, procs, manager, opt, data, units, dl, home, nobody)


def run_with(tmp, procs, manager, opt, data, units, dl, home, nobody):
    address = manager.address
    loop = Loop()
    loop.start()
    server = FakeServer()
    loop.call(server.__aenter__())

    driver_path = os.path.join(tmp, "driver.sock")
    driver = Driver(driver_path)
    driver.start()

    # The stand-in elevator: notes how it was called, then refuses (126, the dialog dismissed) or
    # runs the command as it is (no more rights than before).
    elevator = os.path.join(tmp, "elevator")
    elevator_log = os.path.join(tmp, "elevator.log")
    with open(elevator, "w") as f:
        f.write('#!/bin/sh\necho "$(pwd)|$*" >> "$ELEVATOR_LOG"\n'
                'if [ "$ELEVATOR_MODE" = refuse ]; then exit 126; fi\n'
                'if [ "$ELEVATOR_MODE" = deny ]; then exit 127; fi\nexec "$@"\n')
    os.chmod(elevator, 0o755)
    open(elevator_log, "w").close()
    os.chmod(elevator_log, 0o666)

    env = dict(host_env(BIN), BRINDLEMARK_PROGRAMFILES=opt, BRINDLEMARK_PROGRAMDATA=data, BRINDLEMARK_UNIT_DIR=units,
               BRINDLEMARK_SERVICE_BUS=address, BM_TEST_INSTALLER_SERVER=server.url, BM_TEST_DRIVER=driver_path,
               BRINDLEMARK_ELEVATOR=elevator, ELEVATOR_LOG=elevator_log, GTK_IM_MODULE="gtk-im-context-simple",
               NO_AT_BRIDGE="1")
    installed = os.path.join(opt, "Brindlemark", "brindlemark-host")
    host_json = os.path.join(data, "Brindlemark", "host.json")
    unit = "brindlemark-host.service"

    def program(name):
        path = os.path.join(dl, name)
        shutil.copy(BIN, path)
        os.chmod(path, 0o755)
        return path

    def start(path, *args, user=None, mode="run"):
        """Opened as a file manager opens it: no terminal on either side."""
        e = dict(env, ELEVATOR_MODE=mode)
        if user is not None:
            e["HOME"] = home
        return subprocess.Popen([path, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=e, cwd="/", user=user, text=True)

    def finish(p, name):
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            failures.append(f"{name}: still running")
        return p.returncode, out, err

    sd_state = manager.state

    def elevations():
        with open(elevator_log) as f:
            return f.read().splitlines()

    seen = 0
    code = "abcdefghijklmnop"

    # Consent cancelled with Esc: exit 0, nothing installed.
    path = program("BrindlemarkHost-" + code + ".exe")
    p = start(path)
    inst = driver.next(seen)
    seen += 1
    shown = inst.wait_shown("button:1001:aan:Installeren")
    check("consent window", inst.cmd("windows"), WINDOW)
    check_in("consent footer", "label:Deze pc: ", shown)
    check_in("consent footer version", "  ·  Brindlemark Host 0.2.90\n", shown)
    screenshot("e2e-consent")
    inst.last("key Escape")
    check("cancelled consent", finish(p, "cancelled consent"), (0, "", ""))
    check("nothing installed", (os.path.exists(installed), sd_state()["units"].get(unit)), (False, None))
    check("no elevation as root", elevations(), [])

    # No display: the installer window cannot appear; the message goes to standard error.
    e = dict(env)
    e.pop("DISPLAY")
    e.pop("BM_TEST_DRIVER")
    p = subprocess.run([path], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=e, timeout=60)
    check("no display", (p.returncode, p.stdout, p.stderr),
          (1, "", "Het installatievenster kon niet verschijnen: geen taakdialoog (comctl32 versie 6 ontbreekt)\n"))

    # Enrolment refused by the server: the service is installed and running with the default
    # server in host.json; the result page says so; exit 1.
    enrol = loop.start_task(server.enrol_once(set()))
    path = program("BrindlemarkHost-" + code.upper() + " (12).exe")
    p = start(path)
    inst = driver.next(seen)
    seen += 1
    inst.wait_shown("button:1001:aan:Installeren")
    check("install", inst.cmd("click Installeren"), "ok")
    shown = inst.wait_shown("label:Geïnstalleerd, maar niet aangemeld\n")
    check_in("failure icon", "icon:icon-error\n", shown)
    check_in("failure text", "label:Brindlemark Host staat op deze pc, maar het aanmelden bij ZEPHORIN lukte niet:\n\n"
             "Deze installatiecode is onbekend of al gebruikt.\n\n"
             "Vraag ZEPHORIN om een nieuwe installatielink en open die op deze pc.\n", shown)
    check_in("log footer", f"label:Log: {data}/Brindlemark/host.log\n", shown)
    check("no copy button", "1002" in shown, False)
    screenshot("e2e-not-enrolled")
    e = enrol.result(30)
    check("code sent from the file name", e.request.get("code"), code)
    inst.last("click Sluiten")
    check("enrolment refused", finish(p, "enrolment refused")[0], 1)
    check("service after refused enrolment",
          {k: sd_state()["units"].get(unit, {}).get(k) for k in ("loaded", "enabled", "active")},
          {"loaded": True, "enabled": True, "active": "active"})
    with open(host_json) as f:
        check("host.json", json.load(f).get("server"), server.url)

    # Installed and enrolled (over the installation before): the identifier in groups of four on the
    # page, without blanks on the clipboard after the copy button; exit 0; no second process.
    enrol = loop.start_task(server.enrol_once({code}))
    path = program("BrindlemarkHost-" + code + "(3).exe")
    p = start(path)
    inst = driver.next(seen)
    seen += 1
    inst.wait_shown("button:1001:aan:Installeren")
    check("install", inst.cmd("click 1001"), "ok")
    shown = inst.wait_shown("label:Geïnstalleerd en aangemeld\n")
    e = enrol.result(30)
    check("signature", e.sig_ok, True)
    check_in("identifier", f"label:Apparaat-ID:   {format_id(e.device_id)}\n\nZEPHORIN vergelijkt dit ID met de "
             "console en keurt deze pc dan goed. Daarna staat Farreach klaar, ook na een herstart van Windows.\n", shown)
    check_in("key footer", "  ·  sleutel in software\n", shown)
    check_in("success icon", "icon:icon-program\n", shown)
    screenshot("e2e-enrolled")
    check("copy", inst.cmd("click Apparaat-ID kopiëren"), "ok")
    inst.wait_shown("label:Apparaat-ID gekopieerd.\n")
    check("clipboard", read_clipboard(env), e.device_id)
    inst.last("key Escape")
    check("enrolled", finish(p, "enrolled"), (0, "", ""))
    check("one process", len(driver.instances), seen)
    check("no elevation as root", elevations(), [])
    check("service after enrolment", sd_state()["units"].get(unit)["active"], "active")

    # A help code that the server answers with 429: "Even geduld", and the prompt comes back holding
    # the text as typed.
    server.code_answer("12345678", 429)
    path = program("brindlemark-host")
    p = start(path)
    inst = driver.next(seen)
    seen += 1
    shown = inst.wait_shown("entry:2001:")
    check("prompt", inst.cmd("windows"), "Brindlemark Host installeren")
    check("type", inst.cmd("type 1234-5678"), "ok")
    inst.wait_shown("entry:2001:1234-5678\n")
    screenshot("e2e-prompt")
    check("enter", inst.cmd("key Return"), "ok")
    shown = inst.wait_shown("label:Even geduld\n")
    check_in("429 text", "label:Er zijn te veel codes geprobeerd. Wacht tien minuten en probeer het dan opnieuw.\n",
             shown)
    screenshot("e2e-even-geduld")
    check("close message", inst.cmd("click Sluiten"), "ok")
    inst.wait_shown("entry:2001:1234-5678\n")
    check("lookup", [(r["method"], r["path"], r["body"]) for r in server.code_requests],
          [("POST", "/code", "code=12345678")])
    inst.last("key Escape")
    check("prompt cancelled", finish(p, "prompt cancelled"), (0, "", ""))

    # Not elevated: the elevator is asked to start the program as "installeer-venster" from its own
    # folder. Refused: "Niet geïnstalleerd", exit 1.
    path = program("BrindlemarkHost-" + code + ".exe")
    p = start(path, user="nobody", mode="refuse")
    inst = driver.next(seen)
    seen += 1
    check("not root", inst.uid, nobody.pw_uid)
    shown = inst.wait_shown("label:Niet geïnstalleerd\n")
    check_in("refused text", "label:Windows gaf geen toestemming. Open het bestand opnieuw en kies Ja als Windows "
             "vraagt of Brindlemark Host wijzigingen mag aanbrengen.\n", shown)
    screenshot("e2e-niet-geinstalleerd")
    inst.last("click Sluiten")
    check("elevation refused", finish(p, "elevation refused"), (1, "", ""))
    check("elevator called", elevations(), [f"{dl}|{path} installeer-venster"])

    # The elevator refuses the rights itself (not authorised, or no way to ask): the program was not
    # started, and the user is told so.
    p = start(path, user="nobody", mode="deny")
    inst = driver.next(seen)
    seen += 1
    shown = inst.wait_shown("label:Installeren is niet gelukt\n")
    check_in("denied text", "label:Windows kon Brindlemark Host niet met beheerdersrechten starten: "
             f"{elevator} gaf geen toestemming (code 127)\n", shown)
    inst.last("click Sluiten")
    check("elevation denied", finish(p, "elevation denied"), (1, "", ""))

    # Elevated, but without the rights: the second process says so and ends with 1; the first one,
    # having waited for it, with 0.
    p = start(path, user="nobody", mode="run")
    a, b = driver.next(seen), driver.next(seen + 1)
    seen += 2
    first, second = (a, b) if a.first == "-" else (b, a)
    check("first and second", (first.first, second.first), ("-", "installeer-venster"))
    shown = second.wait_shown("label:Installeren is niet gelukt\n")
    check_in("no rights", "label:Brindlemark Host kreeg geen beheerdersrechten.\n", shown)
    check_in("no rights icon", "icon:icon-error\n", shown)
    second.last("click Sluiten")
    check("first instance", finish(p, "first instance"), (0, "", ""))


def read_clipboard(env):
    """The clipboard as another program on the display reads it."""
    script = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk, Gdk\n"
              "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')\n")
    p = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, env=env, timeout=30)
    return p.stdout


if __name__ == "__main__":
    main()
