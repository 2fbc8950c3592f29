"""The PC's own logs as the demonstration server reads them.

The demonstration server runs on the PC it serves, so it can read what only the PC knows and the maker's
server never hears: the helper's word on each Ctrl+Alt+Del (sent, or refused and why), a restart that the
service set going, and the real reason a session ended, which the host keeps in its session log and tells
nobody else. The server passes these on to the operator's console.

Both logs are the host's, in its data folder: the text log (host.log, renamed to host.log.1 when it grows
large, after which a new host.log starts) and the session log (sessies.log, one JSON object per line).
Each is read from where the last read stopped, without blocking and without following a link, as a
regular file only, at most READ_MAX bytes at a time."""
from __future__ import annotations

import json
import os
import re
import stat
from dataclasses import dataclass
from pathlib import Path

READ_MAX = 256 * 1024
# A line longer than this is dropped (the host's lines are far shorter).
LINE_MAX = 16 * 1024

# The helper's status note on a Ctrl+Alt+Del, at the end of the service's status line.
SAS_NOTE = re.compile(r"; Ctrl\+Alt\+Del (niet )?verstuurd(?:: (.*))?$")
# The service's line once the platform took a restart request.
RESTART = re.compile(r"herstart gestart vanuit de console \((\w+)\)$")


@dataclass
class Event:
    kind: str           # "sas" or "restart"
    ok: bool = True     # sas: sent
    text: str = ""      # sas: why it was not sent
    mode: str = ""      # restart: "normal" or "safe"


class Tail:
    """New whole lines of a file that grows, and that may be replaced by a new one."""

    def __init__(self, path: Path, from_end: bool = True):
        self.path = path
        self.pos = 0
        self.ino = None
        self.partial = b""
        if from_end:
            try:
                st = os.stat(path, follow_symlinks=False)
                if stat.S_ISREG(st.st_mode):
                    self.pos, self.ino = st.st_size, st.st_ino
            except OSError:
                pass

    def lines(self) -> list[str]:
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return []
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                return []
            if st.st_ino != self.ino or st.st_size < self.pos:
                # A new file in its place: read it from its start.
                self.ino, self.pos, self.partial = st.st_ino, 0, b""
            if st.st_size == self.pos:
                return []
            data = os.pread(fd, min(READ_MAX, st.st_size - self.pos), self.pos)
        except OSError:
            return []
        finally:
            os.close(fd)
        self.pos += len(data)
        *whole, rest = (self.partial + data).split(b"\n")
        self.partial = rest if len(rest) <= LINE_MAX else b""
        return [line.decode("utf-8", "replace") for line in whole if len(line) <= LINE_MAX]


class PcLogs:
    def __init__(self, data_dir: Path):
        self.host_log = Tail(data_dir / "host.log")
        self.session_log = Tail(data_dir / "sessies.log")
        self.ended: dict[str, str] = {}  # session id (base64url) -> the end's detail

    def events(self) -> list[Event]:
        """What the text log says that was not read before."""
        out = []
        for line in self.host_log.lines():
            if m := SAS_NOTE.search(line):
                out.append(Event("sas", ok=m.group(1) is None, text=m.group(2) or ""))
            elif m := RESTART.search(line):
                out.append(Event("restart", mode=m.group(1)))
        return out

    def end_detail(self, session_id: str) -> str | None:
        """The reason the session log gives for the end of the session, once it is there."""
        for line in self.session_log.lines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if isinstance(entry, dict) and entry.get("outcome") == "beëindigd" and isinstance(entry.get("detail"), str):
                self.ended[str(entry.get("session_id", ""))] = entry["detail"]
        while len(self.ended) > 100:
            self.ended.pop(next(iter(self.ended)))
        return self.ended.get(session_id)
