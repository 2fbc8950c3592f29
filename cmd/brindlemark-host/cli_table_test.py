"""The built program's command line: exact first-word matching, outputs and exit codes."""
import os
import pty
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
DEFAULT_SERVER = sys.argv[2]
failures = []
PAD = " " * 30


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


with tempfile.TemporaryDirectory() as tmp:
    # No display and an elevator that does nothing: the one-click installer shows nothing.
    env = dict(os.environ, BRINDLEMARK_PROGRAMDATA=tmp, BRINDLEMARK_ELEVATOR="/bin/false")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    usage = (
        "Brindlemark Host 0.2.90\n"
        "\n"
        "Installeren met één klik: open de installatielink uit de console (Farreach)\n"
        "op de pc, download BrindlemarkHost-<code>.exe en open dat bestand.\n"
        "\n"
        "Gebruik, in een opdrachtprompt als Administrator:\n"
        "  brindlemark-host installeer [-code XXXX-XXXX-XXXX-XXXX]\n"
        f"{PAD}kopieer naar Program Files (beveiligde map), registreer de service\n"
        f"{PAD}(start vanzelf met Windows) of werk hem bij, start hem, en meld het\n"
        f"{PAD}apparaat meteen aan als er een code is\n"
        "  brindlemark-host verwijder    stop en verwijder de service\n"
        f"  brindlemark-host aanmelden -code XXXX-XXXX-XXXX-XXXX [-server {DEFAULT_SERVER}] [-gebruiker]\n"
        f"{PAD}apparaatsleutel maken (TPM waar mogelijk) en het apparaat aanmelden;\n"
        f"{PAD}daarna keurt Dravik het goed in de console (stap 3.3)\n"
        "  brindlemark-host apparaat [-gebruiker]\n"
        f"{PAD}toon device_id en waar de sleutel staat\n"
        "\n"
        f"Log: {tmp}/Brindlemark/host.log\n")
    # The one-click installer without a display: as root (or run as administrator from a file
    # manager) the code prompt cannot be shown, which is a failure; without root the elevated second
    # start has no rights, and the first start ends once it has.
    no_prompt = "Het venster voor de code kon niet verschijnen: venster niet te maken\n"
    as_root = os.geteuid() == 0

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
        # No terminal: the one-click installer.
        ([], 1, "", no_prompt) if as_root else ([], 0, "", ""),
        (["installeer-venster"], 1, "",
         no_prompt if as_root else "Brindlemark Host kreeg geen beheerdersrechten.\n"),
        (["beweeg"], 1, "", "fout: beweeg bestaat alleen in de ontwikkelbuild\n"),
        (["aanmelden"], 1, "", "fout: -code is verplicht\n"),
        (["helper", "0", "12"], 1, "", "fout: ongeldige handle voor opdrachten\n"),
        (["helper", "5"], 1, "", "fout: gebruik: helper <opdrachten-handle> <status-handle> (alleen voor de service)\n"),
    ]
    seen = ""
    for args, rc, out, err in table:
        got = run(args)
        name = repr(args)
        check(name + " exit", got[0], rc)
        check(name + " stderr", got[2], err)
        if out == "usage":
            # Line by line, so that a difference names its line.
            got_lines, want_lines = got[1].splitlines(keepends=True), usage.splitlines(keepends=True)
            check(name + " lines", len(got_lines), 18)
            seen = got[1]
            for n, (g, w) in enumerate(zip(got_lines, want_lines), 1):
                check(f"{name} line {n}", g, w)
        else:
            check(name + " stdout", got[1], out)

    # The indented lines start with exactly 2 or 30 blanks.
    for line in seen.splitlines():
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
