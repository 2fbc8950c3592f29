#!/usr/bin/env python3
"""The virtual desktop stands in for the operating system's screens, input, windows and clipboard.
Only the desktop platform's native *_posix files and the tests may include its headers, so that a
real desktop takes its place by replacing that module and those files alone.

Usage: check_layout.py SOURCE_ROOT   (exit status 1 and one line per file that breaks the rule)
"""
import os
import re
import sys

VDESK = "internal/agent/vdesk/"
NATIVE = "internal/agent/winplat/native/"
INCLUDE = re.compile(r'^\s*#\s*include\s*"(internal/agent/vdesk/[^"]+)"', re.M)
SOURCES = (".cpp", ".h", ".cc", ".hpp", ".c")


def allowed(path):
    name = os.path.basename(path)
    stem = os.path.splitext(name)[0]
    if path.startswith(VDESK) or path.startswith("test/"):
        return True
    if "/testing/" in path or re.search(r"_(test|bench|fuzz)$", stem):
        return True
    return path.startswith(NATIVE) and stem.endswith("_posix")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    bad = []
    for top in ("internal", "cmd", "demo", "test"):
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(x for x in dirs if not x.startswith("build"))
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                full = os.path.join(d, f)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as fh:
                    found = INCLUDE.findall(fh.read())
                if found and not allowed(rel):
                    bad.append(f"{rel}: includes {', '.join(found)}")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} file(s) outside the native *_posix files and the tests include the virtual "
              "desktop's headers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
