"""The environment in which the tests run a host program, and the GLib complaints that its standard error
may not hold.

Every host runs with G_DEBUG=fatal-criticals, so that a GLib or GStreamer CRITICAL (a use of a freed
object shows as one before it crashes) ends it at once; and the tests also fail on any CRITICAL or
WARNING that reaches its standard error. A host of a sanitizer build gets G_SLICE=always-malloc: GLib
otherwise takes GObjects from its own slice allocator, which the sanitizer cannot see into.

BM_GST_HOLD names the folder of the test tracer `bmhold` (test/gst_hold): the host then loads it, with
a registry of its own in that folder, and every data channel's first packet to the SCTP encoder is held
for BM_GST_HOLD_MS milliseconds (300 unless set). With BM_GST_HOLD_RTCP_MS it holds instead the first RTCP
packet into each SRTP decoder until the decoder begins to stop, at most that long; with BM_GST_HOLD_STATS_MS
webrtcbin's statistics request where it begins to read the RTP session, until that session begins to stop,
at most that long (test/gst_hold)."""
from __future__ import annotations

import functools
import os
import re
import subprocess


@functools.cache
def sanitized(program: str) -> bool:
    """Whether the program is built with AddressSanitizer (it needs the sanitizer's runtime library)."""
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    return "libasan" in out


def host_env(program: str, base: dict[str, str] | None = None) -> dict[str, str]:
    env = dict(os.environ if base is None else base)
    flags = [f for f in env.get("G_DEBUG", "").split(",") if f]
    if "fatal-criticals" not in flags:
        flags.append("fatal-criticals")
    env["G_DEBUG"] = ",".join(flags)
    if sanitized(program):
        env["G_SLICE"] = "always-malloc"
    hold = os.environ.get("BM_GST_HOLD")
    if hold:
        env["GST_PLUGIN_PATH"] = hold
        env["GST_REGISTRY"] = os.path.join(hold, "registry.bin")
        env["GST_TRACERS"] = "bmhold(ms={},after={},rtcp={},stats={})".format(
            int(os.environ.get("BM_GST_HOLD_MS", "300")), int(os.environ.get("BM_GST_HOLD_AFTER_MS", "20")),
            int(os.environ.get("BM_GST_HOLD_RTCP_MS", "0")), int(os.environ.get("BM_GST_HOLD_STATS_MS", "0")))
    refuse = os.environ.get("BM_REFUSE_TASK_LIB")
    if refuse and (env.get("BM_REFUSE_TASK") or env.get("BM_DELAY_TASK")):
        # test/gst_hold/refuse_task.c: one thread start of a GStreamer pad task refused, or let run late.
        env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), refuse) if p)
    return env


# GLib's log lines: "(program:1234): GLib-GObject-CRITICAL **: 10:11:12.123: ...", without a domain
# "(program:1234): WARNING **: ...".
_COMPLAINT = re.compile(r"^.*\([^()\n]*:\d+\): (?:[\w.-]+-)?(?:CRITICAL|WARNING) \*\*.*$", re.M)


def glib_complaints(stderr: bytes) -> list[str]:
    """The GLib CRITICAL and WARNING lines in a host's standard error."""
    return _COMPLAINT.findall(stderr.decode("utf-8", "replace"))
