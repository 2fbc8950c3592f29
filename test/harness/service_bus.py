"""The service manager's stand-in (fake_systemd.py) on a private bus of its own, for one test.

    with ServiceManager(scratch, unit_dir, run=True, time_scale=100, env=env) as manager:
        env["BRINDLEMARK_SERVICE_BUS"] = manager.address
        ...
        manager.state()["units"]["brindlemark-host.service"]

Leaving the block stops the stand-in (and with it the programs it runs) and the bus.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class ServiceManager:
    def __init__(self, scratch: str, unit_dir: str, *, run: bool = False, time_scale: float = 1.0,
                 output: str | None = None, env: dict | None = None):
        if shutil.which("dbus-daemon") is None:
            raise SystemExit("FAIL: dbus-daemon is missing (scripts/deps)")
        bus_path = os.path.join(scratch, "bus")
        self.address = "unix:path=" + bus_path
        self.state_file = os.path.join(scratch, "systemd.json")
        self.procs = [subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(bus_path):
                if time.monotonic() > deadline:
                    raise SystemExit("FAIL: the private bus did not come up")
                time.sleep(0.05)
            args = [sys.executable, os.path.join(HERE, "fake_systemd.py"), self.address, unit_dir, self.state_file,
                    "--time-scale", str(time_scale)]
            if run:
                args.append("--run")
            if output:
                args += ["--output", output]
            fake = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
            self.procs.append(fake)
            if fake.stdout.readline().strip() != "ready":
                raise SystemExit("FAIL: the service manager stand-in did not start")
        except BaseException:
            self.close()
            raise

    def state(self) -> dict:
        with open(self.state_file) as f:
            return json.load(f)

    def close(self) -> None:
        # The stand-in first, so that it stops what it runs while the bus is still there.
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []

    def __enter__(self) -> "ServiceManager":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
