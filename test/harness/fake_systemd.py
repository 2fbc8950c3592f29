"""A stand-in for the service manager's D-Bus interface, on a private bus that the test starts.

Serves the manager calls the installer makes (Reload, EnableUnitFiles, DisableUnitFiles, StartUnit,
StopUnit, LoadUnit), the unit's ActiveState and the service's Result, for units found in one unit
folder, and behaves as the service manager of Debian 12 (systemd 252) does where the host relies on it:

- a start or stop is a job: the call answers with the job's path, and the signal JobRemoved (id, job,
  unit, result) reports its end: "done", or "failed" for a start that was refused;
- the start limit: StartLimitIntervalSec= and StartLimitBurst= ([Unit], defaults 10 s and 5) allow at
  most burst starts in a window that opens with the first start after the previous window ended;
  every start counts, automatic and manual alike, and while the limit is hit every start is refused
  (the unit is then "failed" with the result "start-limit-hit"). An interval or burst of 0 turns the
  limit off. The counts are kept across a reload;
- with --run the units' programs are run: ExecStart= (the program, quoted) with the manager's own
  environment and Environment=, in a session of its own; a stop sends SIGTERM to that session (SIGKILL
  after 10 s); Restart= ("no", "on-failure", "always") starts the program again RestartSec= (default
  100 ms) after it ended, the unit "activating" meanwhile. An exit is clean with status 0 or by SIGHUP,
  SIGINT, SIGTERM or SIGPIPE. Without --run nothing is ever run and a started unit simply is "active";
- with --run, Type=notify: the program gets NOTIFY_SOCKET (a datagram socket beside the state file) and
  the unit stays "activating", its start job waiting, until the program's main process says READY=1
  (the job "done"); an end before that fails the job. STOPPING=1 makes it "deactivating". WatchdogSec=
  gives the program WATCHDOG_USEC, and a running program from which no WATCHDOG=1 came for that long is
  sent SIGABRT (the result "watchdog"; the restart settings then apply). Only the main process's
  notifications count. The watchdog's time is real time, never scaled.

Times are the manager's: with --time-scale N every delay and interval passes N times faster.

Every change is written to a JSON state file: {"units": {name: {"loaded", "enabled", "active",
"result", "starts", "refused", "exits"}}, "calls": [...]}; "exits" lists the exit statuses of the runs
(negative: the signal that ended it).

    fake_systemd.py BUS_ADDRESS UNIT_DIR STATE_FILE [--run] [--time-scale N] [--output FILE]
"""
import argparse
import json
import os
import re
import resource
import shlex
import signal
import socket
import struct
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
SERVICE = "org.freedesktop.systemd1.Service"

CLEAN_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}
UNITS = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1, "second": 1, "seconds": 1,
         "m": 60, "min": 60, "minute": 60, "minutes": 60, "h": 3600, "hr": 3600, "hour": 3600, "hours": 3600,
         "d": 86400, "day": 86400, "days": 86400, "w": 604800, "week": 604800, "weeks": 604800}


def unit_path(name):
    out = []
    for ch in name:
        out.append(ch if ch.isalnum() else "_%02x" % ord(ch))
    return PATH + "/unit/" + "".join(out)


def timespan(text):
    """A time span in seconds as systemd.time(7) writes it: "5", "100ms", "1min 30s", "infinity"."""
    text = text.strip()
    if text == "infinity":
        return float("inf")
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)\s*([a-z]*)", text):
        total += float(number) * UNITS[unit or "s"]
    return total


def read_unit(unit_dir, name):
    """The settings of the unit file and its drop-ins (in name order), as {(section, key): value};
    Environment= gathers its assignments, and an empty one clears them."""
    files = [os.path.join(unit_dir, name)]
    drop = os.path.join(unit_dir, name + ".d")
    if os.path.isdir(drop):
        files += [os.path.join(drop, f) for f in sorted(os.listdir(drop)) if f.endswith(".conf")]
    settings = {}
    env = []
    for path in files:
        section = ""
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line or line[0] in "#;":
                    continue
                if line.startswith("["):
                    section = line.strip("[]")
                    continue
                key, _, value = line.partition("=")
                key, value = key.strip(), value.strip()
                if key == "Environment":
                    env = env + shlex.split(value) if value else []
                else:
                    settings[(section, key)] = value
    settings[("Service", "Environment")] = env
    return settings


def exec_start(value):
    """The program of ExecStart=: its first word, unquoted, with %% standing for %."""
    word = shlex.split(value)[0]
    return word.replace("%%", "%")


class Unit(dbus.service.Object):
    def __init__(self, conn, name, manager):
        super().__init__(conn, unit_path(name))
        self.name = name
        self.manager = manager

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        u = self.manager.units[self.name]
        if iface == UNIT and prop == "ActiveState":
            return dbus.String(u["active"], variant_level=1)
        if iface == SERVICE and prop == "Result":
            return dbus.String(u["result"], variant_level=1)
        raise dbus.DBusException("unknown property", name="org.freedesktop.DBus.Error.UnknownProperty")


class Manager(dbus.service.Object):
    def __init__(self, conn, unit_dir, state_file, run, scale, output):
        super().__init__(conn, PATH)
        self.conn = conn
        self.unit_dir = unit_dir
        self.state_file = state_file
        self.run = run
        self.scale = scale
        self.output = output
        self.units = {}
        self.objects = {}
        self.calls = []
        self.settings = {}
        self.limits = {}  # name -> [window begin, starts in it]
        self.procs = {}  # name -> {"pid", "stopping", "kill"}
        self.restarts = {}  # name -> GLib source of a pending restart
        self.waiting = {}  # name -> start jobs that wait for a pending restart
        self.stopping = {}  # name -> stop jobs that wait for the program to end
        self.ready = {}  # name -> start jobs that wait for READY=1
        self.next_job = 1
        self.notify_path = None
        if run:
            self.notify_path = os.path.join(os.path.dirname(os.path.abspath(state_file)), "notify")
            if os.path.exists(self.notify_path):
                os.unlink(self.notify_path)
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_NONBLOCK)
            self.notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            self.notify.bind(self.notify_path)
            GLib.io_add_watch(self.notify.fileno(), GLib.IO_IN, self.notified)
        self.save()

    # --- state -------------------------------------------------------------------------------

    def save(self):
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"units": self.units, "calls": self.calls}, f)
        os.replace(tmp, self.state_file)

    def unit(self, name):
        u = self.units.get(name)
        if u is None or not u["loaded"]:
            raise NoSuchUnit(f"Unit {name} not found.")
        return u

    def call(self, *what):
        self.calls.append(list(what))

    def now(self):
        return time.monotonic() * self.scale

    def setting(self, name, section, key, default):
        return self.settings.get(name, {}).get((section, key), default)

    # --- jobs --------------------------------------------------------------------------------

    def new_job(self):
        n = self.next_job
        self.next_job += 1
        return n, PATH + "/job/%d" % n

    def finish(self, job, name, result):
        """Reports a job's end, after the call that made it has been answered."""
        n, path = job

        def emit():
            self.JobRemoved(dbus.UInt32(n), dbus.ObjectPath(path), name, result)
            return False
        GLib.idle_add(emit)

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, id, job, unit, result):
        pass

    # --- starting and stopping ---------------------------------------------------------------

    def start_allowed(self, name):
        """The start limit, counting this start."""
        interval = timespan(self.setting(name, "Unit", "StartLimitIntervalSec", "10s"))
        burst = int(self.setting(name, "Unit", "StartLimitBurst", "5"))
        if interval <= 0 or burst <= 0:
            return True
        now = self.now()
        window = self.limits.get(name)
        if window is None or now - window[0] > interval:
            self.limits[name] = [now, 1]
            return True
        window[1] += 1
        return window[1] <= burst

    def notifying(self, name):
        return self.run and self.setting(name, "Service", "Type", "simple") == "notify"

    def start(self, name, jobs):
        """One start of the unit, whose end jobs wait for: "done", or "failed" when the start limit refuses
        it; with Type=notify once the program is ready."""
        u = self.units[name]
        if not self.start_allowed(name):
            u["refused"] += 1
            u["active"], u["result"] = "failed", "start-limit-hit"
            for job in jobs:
                self.finish(job, name, "failed")
            return
        u["starts"] += 1
        u["active"], u["result"] = "active", "success"
        if self.run:
            self.spawn(name)
        if self.notifying(name):
            u["active"] = "activating"
            self.ready.setdefault(name, []).extend(jobs)
            return
        for job in jobs:
            self.finish(job, name, "done")

    def spawn(self, name):
        program = exec_start(self.setting(name, "Service", "ExecStart", ""))
        env = dict(os.environ)
        for assignment in self.setting(name, "Service", "Environment", []):
            key, _, value = assignment.partition("=")
            env[key] = value
        for key in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
            env.pop(key, None)
        watchdog = None
        if self.notifying(name):
            env["NOTIFY_SOCKET"] = self.notify_path
            sec = timespan(self.setting(name, "Service", "WatchdogSec", "0"))
            if 0 < sec < float("inf"):
                watchdog = sec
                env["WATCHDOG_USEC"] = str(int(sec * 1e6))
        out = os.open(self.output, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            pid = os.posix_spawn(program, [program], env, setsid=True, file_actions=[
                (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, out, 2)])
        finally:
            os.close(out)
        self.procs[name] = {"pid": pid, "stopping": False, "kill": None, "watchdog": watchdog, "timer": None,
                            "barked": False}
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid, self.ended, name)

    def notified(self, fd, cond):
        """The programs' notifications: READY=1, STOPPING=1 and WATCHDOG=1 of a main process."""
        while True:
            try:
                data, anc, _, _ = self.notify.recvmsg(4096, socket.CMSG_SPACE(12))
            except BlockingIOError:
                return True
            pids = [struct.unpack("iII", d[:12])[0] for lvl, typ, d in anc
                    if lvl == socket.SOL_SOCKET and typ == socket.SCM_CREDENTIALS]
            name = next((n for n, p in self.procs.items() if pids and p["pid"] == pids[0]), None)
            if name is None:
                continue
            proc, u = self.procs[name], self.units[name]
            for line in data.decode(errors="replace").split("\n"):
                if line == "READY=1" and u["active"] == "activating":
                    u["active"] = "active"
                    for job in self.ready.pop(name, []):
                        self.finish(job, name, "done")
                    self.watch(name)
                elif line == "STOPPING=1":
                    u["active"] = "deactivating"
                    self.unwatch(proc)
                elif line == "WATCHDOG=1" and proc["timer"] is not None:
                    self.watch(name)
            self.save()

    def watch(self, name):
        """(Re)arms the watchdog of a running program."""
        proc = self.procs[name]
        self.unwatch(proc)
        if proc["watchdog"] is not None:
            proc["timer"] = GLib.timeout_add(max(1, int(proc["watchdog"] * 1000)), self.bark, name)

    def unwatch(self, proc):
        if proc["timer"] is not None:
            GLib.source_remove(proc["timer"])
            proc["timer"] = None

    def bark(self, name):
        proc = self.procs.get(name)
        if proc is not None:
            proc["timer"], proc["barked"] = None, True
            try:
                os.kill(proc["pid"], signal.SIGABRT)
            except ProcessLookupError:
                pass
        return False

    def ended(self, pid, status, name):
        proc = self.procs.pop(name)
        if proc["kill"] is not None:
            GLib.source_remove(proc["kill"])
        self.unwatch(proc)
        for job in self.ready.pop(name, []):
            self.finish(job, name, "failed")
        try:
            os.killpg(pid, signal.SIGKILL)  # whatever the program left behind in its session
        except ProcessLookupError:
            pass
        code = os.waitstatus_to_exitcode(status)
        u = self.units[name]
        u["exits"].append(code)
        clean = code == 0 or (code < 0 and -code in CLEAN_SIGNALS)
        if proc["stopping"]:
            u["active"], u["result"] = "inactive", "success"
            for job in self.stopping.pop(name, []):
                self.finish(job, name, "done")
        else:
            restart = self.setting(name, "Service", "Restart", "no")
            again = restart == "always" or (restart == "on-failure" and not clean)
            u["result"] = "success" if clean else ("exit-code" if code > 0 else "signal")
            if proc["barked"]:
                u["result"] = "watchdog"
            if again:
                u["active"] = "activating"
                delay = timespan(self.setting(name, "Service", "RestartSec", "100ms")) / self.scale
                self.restarts[name] = GLib.timeout_add(max(1, int(delay * 1000)), self.auto_restart, name)
            else:
                u["active"] = "inactive" if clean else "failed"
        self.save()

    def auto_restart(self, name):
        del self.restarts[name]
        self.start(name, self.waiting.pop(name, []))
        self.save()
        return False

    def stop(self, name, job):
        u = self.units[name]
        if name in self.restarts:
            GLib.source_remove(self.restarts.pop(name))
            u["active"] = "inactive"
            for waiting in self.waiting.pop(name, []):
                self.finish(waiting, name, "canceled")
        for waiting in self.ready.pop(name, []):
            self.finish(waiting, name, "canceled")
        proc = self.procs.get(name)
        if proc is None:
            if u["active"] != "failed":
                u["active"] = "inactive"
            self.finish(job, name, "done")
            return
        u["active"] = "deactivating"
        self.stopping.setdefault(name, []).append(job)
        if not proc["stopping"]:
            proc["stopping"] = True
            os.killpg(proc["pid"], signal.SIGTERM)
            proc["kill"] = GLib.timeout_add(10000, self.kill, name)

    def kill(self, name):
        proc = self.procs.get(name)
        if proc is not None:
            proc["kill"] = None
            os.killpg(proc["pid"], signal.SIGKILL)
        return False

    def shutdown(self):
        for name, proc in list(self.procs.items()):
            try:
                os.killpg(proc["pid"], signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        for proc in list(self.procs.values()):
            while time.monotonic() < deadline:
                try:
                    if os.waitpid(proc["pid"], os.WNOHANG)[0] != 0:
                        break
                except ChildProcessError:
                    break
                time.sleep(0.05)
            else:
                os.killpg(proc["pid"], signal.SIGKILL)

    # --- the manager's methods ---------------------------------------------------------------

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        self.call("Reload")
        for name in list(self.units):
            self.units[name]["loaded"] = os.path.isfile(os.path.join(self.unit_dir, name))
        for name in os.listdir(self.unit_dir):
            if name.endswith(".service") and os.path.isfile(os.path.join(self.unit_dir, name)):
                self.units.setdefault(name, {"loaded": True, "enabled": False, "active": "inactive",
                                             "result": "success", "starts": 0, "refused": 0, "exits": []})
                if name not in self.objects:
                    self.objects[name] = Unit(self.conn, name, self)
        for name, u in self.units.items():
            if u["loaded"]:
                self.settings[name] = read_unit(self.unit_dir, name)
        self.save()

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)")
    def EnableUnitFiles(self, files, runtime, force):
        self.call("EnableUnitFiles", list(map(str, files)), bool(runtime), bool(force))
        for f in files:
            self.unit(str(f))["enabled"] = True
        self.save()
        return True, dbus.Array([], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, files, runtime):
        self.call("DisableUnitFiles", list(map(str, files)), bool(runtime))
        for f in files:
            if str(f) in self.units:
                self.units[str(f)]["enabled"] = False
        self.save()
        return dbus.Array([], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        name = str(name)
        self.call("StartUnit", name, str(mode))
        u = self.unit(name)
        job = self.new_job()
        if u["active"] in ("active", "reloading"):
            self.finish(job, name, "done")
        elif name in self.restarts:
            # A start during the wait before a restart waits for that restart.
            self.waiting.setdefault(name, []).append(job)
        elif u["active"] == "activating" and name in self.procs:
            # A start while the program gets ready waits for it.
            self.ready.setdefault(name, []).append(job)
        elif u["active"] == "deactivating":
            self.finish(job, name, "failed")
        else:
            self.start(name, [job])
        self.save()
        return dbus.ObjectPath(job[1])

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        name = str(name)
        self.call("StopUnit", name, str(mode))
        self.unit(name)
        job = self.new_job()
        self.stop(name, job)
        self.save()
        return dbus.ObjectPath(job[1])

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        self.unit(str(name))
        return dbus.ObjectPath(unit_path(str(name)))


class NoSuchUnit(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("unit_dir")
    p.add_argument("state_file")
    p.add_argument("--run", action="store_true")
    p.add_argument("--time-scale", type=float, default=1.0)
    p.add_argument("--output", default=os.devnull)
    a = p.parse_args()
    if a.run:
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a program that crashes leaves no core
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(a.address)
    name = dbus.service.BusName(BUS_NAME, conn)
    manager = Manager(conn, a.unit_dir, a.state_file, a.run, a.time_scale, a.output)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    manager.shutdown()
    del name


if __name__ == "__main__":
    main()
