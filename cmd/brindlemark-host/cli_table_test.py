"""The built program's command line: exact first-word matching, outputs and exit codes."""
import os
import pty
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


with tempfile.TemporaryDirectory() as tmp:
    # No display and an elevator that does nothing: the one-click installer shows nothing.
    env = dict(os.environ, BRINDLEMARK_PROGRAMDATA=tmp, BRINDLEMARK_ELEVATOR="/bin/false")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    log_line = f"Log: {tmp}/Brindlemark/host.log\n"

    def run(args):
        p = subprocess.run([BIN, *args], capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                           timeout=60)
        return p.returncode, p.stdout, p.stderr

    # (arguments, exit code, standard output: "usage" for the usage text, standard error)
    table = [
        (["version"], 0, "0.2.90\n", ""),
        (["-version"], 0, "0.2.90\n", ""),
        (["--version"], 0, "0.2.90\n", ""),
        (["version", "extra"], 0, "0.2.90\n", ""),
        (["Installeer"], 2, "usage", ""),
        (["VERSION"], 2, "usage", ""),
        (["version "], 2, "usage", ""),
        ([" version"], 2, "usage", ""),
        (["onbekend"], 2, "usage", ""),
        ([""], 2, "usage", ""),
        # No terminal: the one-click installer, whose code prompt cannot be shown without a display
        # (or, without root, whose elevated second start ends at once).
        ([], 0, "", ""),
        (["beweeg"], 1, "", "fout: beweeg bestaat alleen in de ontwikkelbuild\n"),
        (["aanmelden"], 1, "", "fout: -code is verplicht\n"),
        (["helper", "0", "12"], 1, "", "fout: ongeldige handle voor opdrachten\n"),
        (["helper", "5"], 1, "", "fout: gebruik: helper <opdrachten-handle> <status-handle> (alleen voor de service)\n"),
    ]
    usage = None
    for args, rc, out, err in table:
        got = run(args)
        name = repr(args)
        check(name + " exit", got[0], rc)
        check(name + " stderr", got[2], err)
        if out == "usage":
            lines = got[1].splitlines(keepends=True)
            check(name + " lines", len(lines), 18)
            check(name + " first", lines[0] if lines else "", "Brindlemark Host 0.2.90\n")
            check(name + " last", lines[-1] if lines else "", log_line)
            usage = usage or got[1]
            check(name + " same usage", got[1], usage)
        else:
            check(name + " stdout", got[1], out)

    # The indented lines start with exactly 2 or 30 blanks.
    for line in (usage or "").splitlines():
        if line.startswith(" "):
            lead = len(line) - len(line.lstrip(" "))
            if lead not in (2, 30):
                failures.append(f"usage line with {lead} blanks: {line!r}")

    # From a terminal: the usage text too, its last line naming the data folder.
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(BIN, [BIN], env)
    chunks = []
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    _, status = os.waitpid(pid, 0)
    text = b"".join(chunks).decode().replace("\r\n", "\n")
    check("terminal exit", os.waitstatus_to_exitcode(status), 2)
    check("terminal text", text, usage)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
