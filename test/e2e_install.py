"""`brindlemark-host installeer`, `aanmelden` and `verwijder` end to end, as root, in a throw-away root.

The install, data and unit folders are scratch folders; the service manager is a stand-in on a
private bus (harness/fake_systemd.py), the server the harness's fake server on loopback. Nothing here
touches the machine's own service manager.
"""
import asyncio
import filecmp
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

BIN = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "harness"))
from fake_server import FakeServer  # noqa: E402
from host_env import host_env  # noqa: E402
from service_bus import ServiceManager  # noqa: E402

failures = []


class Server:
    """The fake server on an event loop of its own, beside the program's runs."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.fake = FakeServer()
        self.submit(self.fake.__aenter__()).result(30)

    def submit(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def close(self):
        self.submit(self.fake.__aexit__(None, None, None)).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def main():
    if os.geteuid() != 0:
        print("skipped: installing needs root")
        return
    tmp = tempfile.mkdtemp(prefix="bm-install-")
    os.chmod(tmp, 0o755)
    try:
        run_in(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_in(tmp):
    # The program folder's name needs quoting in the unit; the unit check finds the program only
    # when the quoting is right.
    opt, data, units = (os.path.join(tmp, d) for d in ("programma 100% $x", "lib", "units"))
    for d in (opt, data, units):
        os.mkdir(d, 0o755)
    with ServiceManager(tmp, units) as manager:
        run_with(tmp, opt, data, units, manager)


def run_with(tmp, opt, data, units, manager):
    address = manager.address
    env = dict(host_env(BIN), BRINDLEMARK_PROGRAMFILES=opt, BRINDLEMARK_PROGRAMDATA=data,
               BRINDLEMARK_UNIT_DIR=units, BRINDLEMARK_SERVICE_BUS=address)
    installed = os.path.join(opt, "Brindlemark", "brindlemark-host")
    datadir = os.path.join(data, "Brindlemark")
    unit = os.path.join(units, "brindlemark-host.service")

    def run(prog, *args):
        p = subprocess.run([prog, *args], capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr

    state = manager.state

    done = (f"Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).\n"
            f"Geïnstalleerd in {installed} en gestart; start voortaan vanzelf met Windows. "
            f"Log: {datadir}/host.log\n")

    # Nothing installed yet: nothing to remove.
    rc, out, err = run(BIN, "verwijder")
    check("verwijder zonder service", (rc, out, err),
          (1, "", f"fout: service niet gevonden: {unit}: No such file or directory\n"))

    # A new installation.
    rc, out, err = run(BIN, "installeer")
    check("installeer", (rc, out, err), (0, done, ""))
    check("copied program", filecmp.cmp(BIN, installed, shallow=False), True)
    for path, mode in ((os.path.join(opt, "Brindlemark"), 0o755), (installed, 0o755), (datadir, 0o700),
                       (unit, 0o644)):
        st = os.lstat(path)
        check(path + " owner", st.st_uid, 0)
        check(path + " mode", stat.S_IMODE(st.st_mode), mode)
    with open(unit) as f:
        text = f.read()
    quoted = installed.replace("%", "%%")
    for line in (f'ExecStart="{quoted}"', "Environment=BRINDLEMARK_SERVICE=1", "WantedBy=multi-user.target",
                 "After=network-online.target", "Type=notify", "WatchdogSec=60"):
        check("unit has " + line, line in text.splitlines(), True)
    s = state()
    check("service after install",
          {k: s["units"].get("brindlemark-host.service", {}).get(k) for k in ("loaded", "enabled", "active")},
          {"loaded": True, "enabled": True, "active": "active"})
    check("calls", [c[0] for c in s["calls"]], ["Reload", "EnableUnitFiles", "Reload", "StartUnit"])
    verify(unit, units, tmp)

    # An update over the running service: stopped first, then replaced and started again.
    rc, out, err = run(BIN, "installeer")
    check("update", (rc, out, err), (0, "Bestaande installatie gevonden; die wordt bijgewerkt.\n"
                                     "Ctrl+Alt+Del op afstand: was al toegestaan.\n" + done.split("\n", 1)[1], ""))
    calls = [c[0] for c in state()["calls"]][4:]
    check("update calls", calls, ["StopUnit", "Reload", "EnableUnitFiles", "Reload", "StartUnit"])

    # From the installed program itself: no copy is made.
    rc, out, err = run(installed, "installeer")
    check("from the installed program", rc, 0)
    check("no temporary copy", os.listdir(os.path.dirname(installed)), [os.path.basename(installed)])

    # Two installations at once: each either succeeds or says that another one is running, and what they
    # leave is whole: the program, the data folder with what it carried over, a running service and no
    # temporary files.
    with open(os.path.join(datadir, "host.json"), "w") as f:
        f.write('{"server":"wss://elders.example/agent"}')
    busy = "fout: er loopt al een andere installatie van Brindlemark Host; probeer het opnieuw als die klaar is\n"
    for round in range(3):
        procs = [subprocess.Popen([BIN, "installeer"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=env, stdin=subprocess.DEVNULL) for _ in range(2)]
        results = [(p.wait(120), *p.communicate()) for p in procs]
        codes = sorted(r[0] for r in results)
        check(f"two at once {round}: exit codes", codes in ([0, 0], [0, 1]), True)
        for rc, out, err in results:
            if rc != 0:
                check(f"two at once {round}: the other one", (out, err), ("", busy))
        check(f"two at once {round}: program", filecmp.cmp(BIN, installed, shallow=False), True)
        check(f"two at once {round}: leftovers", sorted(os.listdir(os.path.dirname(installed))),
              [os.path.basename(installed)])
        check(f"two at once {round}: data folders set aside", [d for d in os.listdir(data) if ".oud-" in d], [])
        with open(os.path.join(datadir, "host.json")) as f:
            check(f"two at once {round}: host.json", f.read(), '{"server":"wss://elders.example/agent"}')
        check(f"two at once {round}: running", state()["units"]["brindlemark-host.service"]["active"], "active")

    # Options after installeer are enrolment's: without a code the service is installed and started,
    # and then the enrolment fails.
    rc, out, err = run(BIN, "installeer", "-server", "wss://elders.example/agent")
    check("installeer zonder code", (rc, out.endswith(done.split("\n", 1)[1]), err),
          (1, True, "fout: -code is verplicht\n"))

    # A start that the service manager refuses is reported as such. With a start limit of one start a
    # day (a drop-in of the test's beside the installation's), the second start is refused; without
    # it the service starts again.
    limit = os.path.join(units, "brindlemark-host.service.d", "zz-test.conf")
    with open(limit, "w") as f:
        f.write("[Unit]\nStartLimitIntervalSec=1d\nStartLimitBurst=1\n")
    check("first start within the limit", run(BIN, "installeer")[0], 0)
    rc, out, err = run(BIN, "installeer")
    check("refused start", (rc, err),
          (1, "fout: geïnstalleerd, maar niet gestart: de start is mislukt (failed, start-limit-hit)\n"))
    check("refused start's state", state()["units"]["brindlemark-host.service"]["active"], "failed")
    os.remove(limit)
    rc, out, err = run(BIN, "installeer")
    check("started again", (rc, out.endswith(done.split("\n", 1)[1]), err), (0, True, ""))
    check("running again", state()["units"]["brindlemark-host.service"]["active"], "active")

    # Enrolment against the server: `installeer -code` enrols after installing and restarts the
    # service; `aanmelden` with a code the server does not know shows the key and then the refusal.
    server = Server()
    try:
        url = server.fake.url
        enrolment = server.submit(server.fake.enrol_once({"abcdefghjkmnpqrs"}))
        rc, out, err = run(BIN, "installeer", "-code", "ABCD-EFGH-JKMN-PQRS", "-server", url)
        e = enrolment.result(60)
        check("installeer -code", (rc, err), (0, ""))
        check("enrol signature", e.sig_ok, True)
        check("enrol code", e.request["code"], "abcdefghjkmnpqrs")
        device = e.device_id
        grouped = " ".join(device[i:i + 4] for i in range(0, len(device), 4))
        check("enrolled output", out.split("\n")[-3:], [
            f"Apparaatsleutel: {device} (software)",
            f"Aangemeld als {device}. Keur het apparaat nu goed in de console; vergelijk daar het apparaat-ID "
            f"({grouped}) en de hostnaam {e.request['host']}.", ""])
        check("restarted after enrolment", [c[0] for c in state()["calls"]][-2:], ["StopUnit", "StartUnit"])

        refusal = server.submit(server.fake.enrol_once(set()))
        rc, out, err = run(BIN, "aanmelden", "-code", "zzzz-zzzz-zzzz-zzzz", "-server", url)
        refusal.result(60)
        check("aanmelden refused", (rc, out, err), (1, f"Apparaatsleutel: {device} (software)\n",
                                                     "fout: Deze installatiecode is onbekend of al gebruikt.\n"))
        with open(os.path.join(datadir, "host.json")) as f:
            check("host.json", f.read(), json.dumps({"server": url}, separators=(",", ":")))
        check("connections", server.fake.connections, 2)
    finally:
        server.close()

    # Removal keeps the data folder and the leftovers of an update with their folder.
    leftover = os.path.join(opt, "Brindlemark", "brindlemark-host.oud")
    shutil.copy(BIN, leftover)
    rc, out, err = run(BIN, "verwijder")
    check("verwijder", (rc, out, err), (0, "Instelling voor Ctrl+Alt+Del teruggezet.\n"
                                        f"Verwijderd. Het log blijft staan in {datadir}\n", ""))
    check("unit removed", os.path.exists(unit), False)
    check("program removed", os.path.exists(installed), False)
    check("leftover kept", os.path.exists(leftover), True)
    check("data kept", os.path.isdir(datadir), True)
    check("service after removal", state()["units"]["brindlemark-host.service"]["enabled"], False)


def verify(unit, units, tmp):
    """The unit as written, with its restart settings, passes the service manager's own check."""
    tool = shutil.which("systemd-analyze")
    if tool is None:
        failures.append("systemd-analyze is missing (scripts/deps)")
        return
    dropin = os.path.join(units, "brindlemark-host.service.d", "herstel.conf")
    check("restart settings", os.path.exists(dropin), True)
    merged = os.path.join(tmp, "check", "brindlemark-host.service")
    os.makedirs(os.path.dirname(merged))
    with open(merged, "w") as f:
        f.write(open(unit).read() + "\n" + open(dropin).read())
    p = subprocess.run([tool, "verify", "--man=no", merged], capture_output=True, text=True, timeout=120)
    problems = [l for l in (p.stdout + p.stderr).splitlines() if "brindlemark-host.service" in l]
    check("systemd-analyze verify", (p.returncode, problems), (0, []))


main()
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
