"""Sessions that end the moment they come up, many times over: a console whose DTLS certificate is not
the one its descriptor names (the host ends the session as soon as it is connected), a console that
says bye on its control channel the moment its connection comes up (the bye is queued right behind the
channel's opening and leaves as soon as the SCTP association stands, while the host is still setting up
the channels; every second time 30 ms later, so that it reaches the host after the console's second
channel, which the host refuses), and one that sends a new offer and says bye at once, so that the end
meets the renegotiation. A bye counts as early when it left the console within 100 ms of the console's
connection turning connected. Two kinds end a little later, once the video flows, so that the end meets the
first RTCP packets: the console waits a time spread evenly over 0 to 1.5 s, then says bye (late_bye), or
the server sends its end for the session after such a wait (server_end; the host then sends no end). Every host must send end to the server and exit cleanly; a host that dies
(a signal), stays silent, complains through GLib (a CRITICAL or WARNING) or writes a sanitizer's report
(in a sanitizer build) fails the test, with every such run listed and the report given whole.

Usage: e2e_endings.py <path of agent_host> [unittest arguments]
  BM_ENDINGS=CERT,BYE,REOFFER,LATE_BYE,SERVER_END
                               how many sessions of each kind (default 20,20,10,5,5)
  BM_ENDINGS_HOG=N             keep N processes spinning on the CPU during the loop (default 0)
  BM_GST_HOLD=DIR              the hosts load the test tracer that holds each data channel's first
                               packet (test/harness/host_env.py).
  BM_GST_HOLD_RTCP_MS=MS       with BM_GST_HOLD: the tracer holds instead the first RTCP packet into the
                               SRTP decoder until the session's close begins to stop that decoder, for
                               the test RtcpAtTheEndE2E (which skips without it).
  BM_GST_HOLD_STATS_MS=MS      with BM_GST_HOLD: the tracer holds instead webrtcbin's statistics request
                               where it begins to read the RTP session, until that session begins to
                               stop, for the test StatsAtTheEndE2E (which skips without it);
                               BM_STATS_ENDINGS sessions (3 unless set)."""
from __future__ import annotations

import asyncio
import json
import os
import re
import subprocess
import sys
import time
import unittest

import e2e_session as es
import e2e_signalling as sig
from fake_server import FakeServer  # noqa: E402
from rtc_console import bundled  # noqa: E402


KINDS = ("cert", "bye", "reoffer", "late_bye", "server_end")
# The later endings' waits, spread over this span.
SPREAD = 1.5


def counts() -> dict[str, int]:
    n = [int(x) for x in os.environ.get("BM_ENDINGS", "20,20,10,5,5").split(",")]
    return dict(zip(KINDS, n + [0] * (len(KINDS) - len(n))))


def spread(i: int) -> float:
    """The wait of the ith later ending: the golden ratio's multiples, so that any number of endings
    covers 0 to SPREAD evenly."""
    return SPREAD * ((i * 0.6180339887498949) % 1.0)


# A sanitizer build's host exits with this code after a report, so that a report of leaks that are not
# the host's own can be told from a failing run.
SANITIZER_EXIT = 97


def ours(frame: str) -> bool:
    """A stack frame in the host's own code: its sources or its binary."""
    return bool(re.search(r"(internal|test|cmd)/[\w/.+-]+\.(cpp|h)\b", frame)) \
        or f"{os.path.basename(sig.HOST_BIN)}+0x" in frame


def sanitizer_report(stderr: bytes) -> str:
    """A sanitizer's report in the host's standard error, whole; empty when there is none. A leak counts
    only when its stack reaches the host's own code: memory that a system library keeps for the whole
    process (GLib drops its first table of quarks unfreed when the table grows; OpenSSL keeps an error
    state per thread) is allocated from those libraries alone, which have no frame pointers to follow."""
    text = stderr.decode("utf-8", "replace")
    at = min((i for i in (text.find("ERROR: AddressSanitizer"), text.find("runtime error:")) if i >= 0),
             default=-1)
    leaks = text.find("ERROR: LeakSanitizer")
    if leaks >= 0:
        blocks = text[leaks:].split("\n\n")
        if any(b.lstrip().startswith(("Direct leak", "Indirect leak"))
               and any(ours(line) for line in b.splitlines()[1:]) for b in blocks):
            at = leaks if at < 0 else min(at, leaks)
    if at < 0:
        return ""
    return text[text.rfind("\n", 0, at) + 1:]


class EndingsE2E(es.SessionRig):
    def _setupAsyncioRunner(self):
        # Without the test case's asyncio debug mode: its bookkeeping slows the console enough, under a
        # CPU hog, to move the bye well away from the moment of connecting.
        self._asyncioRunner = asyncio.Runner(debug=False)

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.hog = [subprocess.Popen(["nice", "-n", "5", "sh", "-c", "while :; do :; done"])
                    for _ in range(int(os.environ.get("BM_ENDINGS_HOG", "0")))]

    async def asyncTearDown(self):
        for p in self.hog:
            p.kill()
            p.wait()
        await super().asyncTearDown()

    async def one(self, server, kind: str, late: bool = False, wait: float = 0.0) -> tuple[str | None, float | None]:
        """One session that ends at once, or for late_bye and server_end wait seconds after the video
        began; gives what went wrong (None when nothing did) and, for a bye, how long after the console
        saw the connection come up it was sent."""
        loop = asyncio.get_running_loop()
        label = f"{kind} (30 ms later)" if kind == "bye" and late else kind
        if kind in ("late_bye", "server_end"):
            label = f"{kind} ({wait * 1000:.0f} ms into the video)"
        await self.console.close()
        self.console = es.Console()
        self.to_host = []
        if self.pump:
            self.pump.cancel()
            self.pump = None
        connected_at: list[float] = []
        bye_at: list[float] = []
        pc = self.console.pc
        bye = json.dumps({"k": "bye"})
        control = self.console.control

        @pc.on("connectionstatechange")
        def _state():
            if pc.connectionState == "connected" and not connected_at:
                connected_at.append(loop.time())
                if kind == "bye":
                    # Queued behind the channel's opening (not yet open, so past send()'s check).
                    if late:
                        loop.call_later(0.03, control.transport._data_channel_send, control, bye)
                    else:
                        control.transport._data_channel_send(control, bye)

        if kind == "bye":
            # When the bye really leaves: the association's send of its bytes.
            sctp = control.transport
            send = sctp._send

            async def sent(stream_id, pp_id, user_data, *args, **kwargs):
                if user_data == bye.encode() and not bye_at:
                    bye_at.append(loop.time())
                return await send(stream_id, pp_id, user_data, *args, **kwargs)
            sctp._send = sent
        try:
            host, conn, sid, _ = await self.session(
                server, console_fp=os.urandom(32) if kind == "cert" else None)
            if kind == "reoffer":
                try:
                    deadline = loop.time() + 30
                    while True:  # the screen list, unless the host is gone
                        try:
                            await self.console.next("monitors", timeout=0.2)
                            break
                        except asyncio.TimeoutError:
                            if host.proc.returncode is not None or loop.time() > deadline:
                                raise
                    await pc.setLocalDescription(await pc.createOffer())
                    await conn.send("reoffer", {"sdp": bundled(pc.localDescription.sdp)}, sid)
                    self.console.control.send(json.dumps({"k": "bye"}))
                except Exception as e:  # the console's side: without its bye the host has nothing to end
                    if host.proc.returncode is None:
                        self.console_trouble.append(f"{type(e).__name__} {e}")
                        await asyncio.sleep(1)
                    if host.proc.returncode is None and not any(m["t"] == "end" for m in self.to_host):
                        return None, None
            if kind in ("late_bye", "server_end"):
                deadline = loop.time() + 60
                # The video flows, so the console's reports on it follow; the control channel is open.
                while not self.console.rtp or control.readyState != "open":
                    if host.proc.returncode is not None or loop.time() > deadline:
                        raise RuntimeError(f"no video or no channel (exit {host.proc.returncode})")
                    await asyncio.sleep(0.005)
                await asyncio.sleep(wait)
                if kind == "late_bye":
                    control.send(bye)
                else:
                    await conn.send("end", {"reason": "operator weg"}, sid)
            deadline = loop.time() + 30
            again = None
            while kind != "server_end" and not any(m["t"] == "end" for m in self.to_host):
                if host.proc.returncode is not None or loop.time() > deadline:
                    break
                # A bye that reached the host before it saw its connection up is ignored, as every
                # message then is: the console says it again on the open channel, and that end does
                # not count as an early one.
                if kind == "bye" and again is None and bye_at and loop.time() > bye_at[0] + 5 \
                        and control.readyState == "open":
                    again = loop.time()
                    control.send(bye)
                await asyncio.sleep(0.01)
            code = await host.exit_code(timeout=30)
            ends = [m for m in self.to_host if m["t"] == "end"]
            report = sanitizer_report(host.stderr)
            if report:  # also one that let the host go on (a sanitizer told not to halt)
                return f"{label}: exit {code}, sanitizer report:\n{report}", None
            if code == SANITIZER_EXIT and "ERROR: LeakSanitizer" in host.stderr.decode("utf-8", "replace"):
                code = 0  # only leaks of the system libraries' own, as judged above
            if code != 0 or len(ends) != (kind != "server_end") or any(e["sid"] != sid for e in ends):
                tail = host.stderr.decode("utf-8", "replace")[-400:]
                return f"{label}: exit {code}, {len(ends)} end(s), {host.reason()}, stderr {tail!r}", None
            if host.complaints():
                return f"{label}: GLib complained: {host.complaints()}", None
            if again is not None:
                self.byes_again += 1
                return None, None
            gap = bye_at[0] - connected_at[0] if bye_at and connected_at else None
            return None, gap
        except Exception as e:  # a host that never answered, or vanished mid-handshake
            for h in self.base.hosts:  # what it said to the end
                await h.stop()
            said = f" ({self.base.hosts[-1].reason()})" if self.base.hosts else ""
            return f"{label}: {type(e).__name__}: {e}{said}", None
        finally:
            await self.console.close()
            for h in self.base.hosts:
                await h.stop()
            self.base.hosts.clear()

    async def test_sessions_that_end_as_they_connect(self):
        n = counts()
        self.console_trouble: list[str] = []
        self.byes_again = 0
        failures: list[str] = []
        gaps: list[float] = []
        failed_by_kind: dict[str, int] = {}
        started = time.monotonic()
        async with FakeServer() as server:
            for kind, count in n.items():
                # A bye counts when it left within 100 ms of connecting; a console too slow for that
                # under load tries again, up to three times as often.
                # A failed session counts too.
                done = tries = failed = 0
                while done < count and tries < 3 * count:
                    tries += 1
                    err, gap = await self.one(server, kind, late=tries % 2 == 0, wait=spread(tries))
                    if err:
                        failures.append(err)
                        failed += 1
                    if gap is not None:
                        gaps.append(gap)
                    if kind != "bye" or err or (gap is not None and gap < 0.1):
                        done += 1
                n[kind] = done
                failed_by_kind[kind] = failed
        gaps.sort()
        print(f"\n{n['cert']} sessions ended by a foreign certificate, {n['bye']} by bye within 100 ms of "
              f"connecting ({len(gaps)} byes in all), {n['reoffer']} by bye during a renegotiation, "
              f"{n['late_bye']} by bye and {n['server_end']} by the server's end 0-{SPREAD:g} s into the video, "
              f"{len(failures)} failed ({', '.join(f'{k} {v}' for k, v in failed_by_kind.items())}), "
              f"in {time.monotonic() - started:.0f} s", file=sys.stderr)
        if self.console_trouble:
            print(f"the console could not renegotiate {len(self.console_trouble)} time(s): {self.console_trouble}",
                  file=sys.stderr)
        if self.byes_again:
            print(f"{self.byes_again} early bye(s) not answered within 5 s and said again", file=sys.stderr)
        if gaps:
            print(f"bye after connected: median {gaps[len(gaps) // 2] * 1000:.0f} ms, "
                  f"max {gaps[-1] * 1000:.0f} ms, {sum(g < 0.1 for g in gaps)} of {len(gaps)} within 100 ms",
                  file=sys.stderr)
        if failures:
            self.fail(f"{len(failures)} of {sum(n.values())} sessions failed:\n" + "\n".join(failures))


@unittest.skipUnless(os.environ.get("BM_GST_HOLD") and os.environ.get("BM_GST_HOLD_RTCP_MS"),
                     "needs the test tracer holding RTCP (BM_GST_HOLD, BM_GST_HOLD_RTCP_MS)")
class RtcpAtTheEndE2E(es.SessionRig):
    """The console's first RTCP packet (its receiver report) reaches the SRTP decoder while the close
    stops that decoder: the host ends cleanly, without a GLib complaint."""

    async def test_an_end_meets_the_first_rtcp(self):
        async with FakeServer() as server:
            for round in range(3):
                await self.console.close()
                self.console = es.Console()
                host, conn, sid, _ = await self.session(server)
                await self.console.next("monitors", timeout=60)
                # The console reports on the video it receives about once a second.
                await asyncio.sleep(2.5)
                await conn.send("end", {"reason": "operator weg"}, sid)
                code = await host.exit_code(timeout=60)
                self.assertEqual(code, 0, f"round {round}: {host.stderr.decode('utf-8', 'replace')[-600:]!r}")
                self.assertEqual(host.complaints(), [], f"round {round}")
                await self.console.close()
                for h in self.base.hosts:
                    await h.stop()
                self.base.hosts.clear()


@unittest.skipUnless(os.environ.get("BM_GST_HOLD") and os.environ.get("BM_GST_HOLD_STATS_MS"),
                     "needs the test tracer holding the statistics (BM_GST_HOLD, BM_GST_HOLD_STATS_MS)")
class StatsAtTheEndE2E(es.SessionRig):
    """The server ends the session while webrtcbin answers the statistics request that the host makes once
    the console's certificate has been checked (for the connection's path): the host's close waits for the
    answer before it stops the pipeline, so that nothing reads the RTP session while it stops, and the
    path is still told."""

    def _setupAsyncioRunner(self):
        self._asyncioRunner = asyncio.Runner(debug=False)

    async def test_an_end_meets_the_statistics(self):
        count = int(os.environ.get("BM_STATS_ENDINGS", "3"))
        failures: list[str] = []
        done = tries = 0
        started = time.monotonic()
        async with FakeServer() as server:
            while done < count and tries < 2 * count:
                tries += 1
                await self.console.close()
                self.console = es.Console()
                try:
                    host, conn, sid, _ = await self.session(server)
                    # Written right before the request; the tracer holds it until the stop or its limit.
                    await host.wait_line("U kunt de sessie beëindigen", timeout=60)
                    await conn.send("end", {"reason": "operator weg"}, sid)
                    met = any("[meting] verbindingspad" in l for l in host.lines)
                    code = await host.exit_code(timeout=60)
                    err = host.stderr.decode("utf-8", "replace")
                    if code != 0 or host.complaints():
                        # The tracer's own lines say how long the read was held and what let it go.
                        held = [l for l in err.splitlines() if l.startswith("bmhold:")]
                        failures.append(f"session {tries}: exit {code}, {host.complaints()[:2]}, {held[-3:]}")
                    elif met:
                        continue  # the answer came before the end was sent: not this case
                    elif "bmhold: get-stats held" not in err:
                        failures.append(f"session {tries}: the statistics were not held: {err[-300:]!r}")
                    elif not any(l.startswith("[meting] verbindingspad: hier host, andere kant host")
                                 for l in host.lines):
                        failures.append(f"session {tries}: no path told: {host.lines}")
                    done += 1
                except Exception as e:  # a host that never answered, or vanished mid-handshake
                    failures.append(f"session {tries}: {type(e).__name__}: {e}")
                    done += 1
                finally:
                    await self.console.close()
                    for h in self.base.hosts:
                        await h.stop()
                    self.base.hosts.clear()
        print(f"\n{done} sessions ended by the server while the statistics were held, {len(failures)} failed, "
              f"in {time.monotonic() - started:.0f} s", file=sys.stderr)
        self.assertEqual(done, count, "too many sessions whose statistics were answered before the end")
        if failures:
            self.fail(f"{len(failures)} of {done} sessions failed:\n" + "\n".join(failures))


# The process's own exit after a teardown that hung in the media library; the service manager restarts it.
TEARDOWN_EXIT = 5
# The limit of a session's teardown (webrtc_teardown.h), and room for a loaded machine.
TEARDOWN_LIMIT = 15
ROOM = 30


class TeardownE2E(es.SessionRig):
    """A session whose teardown hangs in the media library: the host records the end and tells the server
    first, reads on from the server while the end waits, and at the teardown's limit says where it hung and
    ends itself with its own code; started again, as the service manager does, it serves the next session."""

    def _setupAsyncioRunner(self):
        self._asyncioRunner = asyncio.Runner(debug=False)

    async def next_session_works(self, server):
        """A host started again, as the unit restarts the service: a session up to its screen list and the
        console's bye. Gives when the screen list came."""
        await self.console.close()
        self.console = es.Console()
        host, conn, sid, _ = await self.session(server)
        await self.console.next("monitors", timeout=ROOM)
        came = asyncio.get_running_loop().time()
        self.assertEqual(self.console.control.readyState, "open", host.lines[-20:])
        self.console.control.send(json.dumps({"k": "bye"}))
        end = await self.wait_for("end", timeout=ROOM)
        self.assertEqual(end["sid"], sid)
        self.assertEqual(await host.exit_code(timeout=ROOM), 0)
        self.assertEqual(host.complaints(), [])
        return came

    async def hung(self, host, where: str):
        """The host's own exit after its teardown hung at where, with the line that says so, and no word of a
        close that ended after it."""
        code = await host.exit_code(timeout=TEARDOWN_LIMIT + ROOM)
        lines = [l for l in host.lines if l.startswith("[afsluiten] het afsluiten van de sessie hangt bij")]
        self.assertEqual((code, len(lines)), (TEARDOWN_EXIT, 1), host.lines[-12:])
        self.assertIn(f"hangt bij {where} (", lines[0])
        after = host.lines[host.lines.index(lines[0]):]
        self.assertEqual([l for l in after if "verbinding gesloten" in l], [], host.lines[-12:])
        print(f"\n{lines[0]}", file=sys.stderr)

    @unittest.skipUnless(os.environ.get("BM_REFUSE_TASK_LIB"), "needs the thread refusal (BM_REFUSE_TASK_LIB)")
    async def test_a_refused_pad_task_ends_its_session(self):
        """The system refuses the thread of the first data channel's source task (the third source element
        that starts, after the video's and the ICE transport's): GStreamer only warns, and the streaming thread
        that started the task waits for it for good with the decoders' stream locks held, so that the
        console's channels never open. The host sees the refusal itself and ends the session:
        the server hears the end, the end is logged, the teardown hangs on that stream lock and the host
        ends with its code; started again, it serves the next session."""
        async with FakeServer() as server:
            os.environ["BM_REFUSE_TASK"] = "gst_base_src_start_complete:3"
            try:
                host, conn, sid, _ = await self.session(server)
            finally:
                del os.environ["BM_REFUSE_TASK"]
            end = await self.wait_for("end", timeout=ROOM)
            self.assertEqual((end["sid"], end["d"]), (sid, {"reason": "sessie beëindigd"}))
            self.assertEqual(await self.end_logged(host), "taak niet te starten")
            self.assertIn("Taak niet te starten (mediabibliotheek: appsrc", "\n".join(host.lines))
            await self.hung(host, "de stream lock van een DTLS/SRTP-decoder")
            err = host.stderr.decode("utf-8", "replace")
            refused = re.search(r"bmrefuse: thread start 3 through \S+ refused at ([\d.]+)", err)
            self.assertIsNotNone(refused, err[-600:])
            # GStreamer's warning about the thread is the refusal itself; no other complaint.
            self.assertEqual([c for c in host.complaints() if "failed to create thread" not in c], [])
            host.stderr = b""
            came = await self.next_session_works(server)
            # CLOCK_MONOTONIC on both sides.
            print(f"\nfrom the refused thread to the next session's screen list: {came - float(refused[1]):.1f} s "
                  f"(the refusal noticed at once, the teardown's limit {TEARDOWN_LIMIT} s)", file=sys.stderr)

    @unittest.skipUnless(os.environ.get("BM_GST_HOLD"), "needs the test tracer (BM_GST_HOLD)")
    async def test_a_stream_lock_held_for_good(self):
        """A streaming thread keeps its pad's stream lock (the tracer holds the console's first RTCP packet
        inside the DTLS/SRTP decoder) when the server ends the session: the host reads on, answers a nonce
        request while the end still waits and a second offer busy, has logged the end, and at the teardown's
        limit says where it hung and ends with its code; started again, it serves the next session."""
        stall = self.base.tmp / "stall"
        loop = asyncio.get_running_loop()
        async with FakeServer() as server:
            os.environ["BM_GST_HOLD_STALL"] = str(stall)
            try:
                host, conn, sid, _ = await self.session(server)
            finally:
                del os.environ["BM_GST_HOLD_STALL"]
            deadline = loop.time() + ROOM
            while not stall.with_name("stall.held").exists():
                self.assertLess(loop.time(), deadline, "the console's RTCP was never held")
                await asyncio.sleep(0.05)
            await conn.send("end", {"reason": "operator weg"}, sid)
            # What the host sends comes through the rig's pump (self.to_host).
            sid2 = os.urandom(16)
            await conn.send("nonce_req", {}, sid2)
            asked = loop.time()
            nonce = await self.wait_for("nonce", timeout=ROOM)
            answered = nonce["at"] - asked
            # Answered while the end still waits: the teardown has not yet given up, the host still runs.
            self.assertEqual([l for l in host.lines if "het afsluiten van de sessie hangt" in l], [])
            self.assertIsNone(host.proc.returncode)
            await conn.send("offer", self.world.offer(self.spki, es.bm.b64u_dec(nonce["d"]["nonce"]), sid2), sid2)
            reject = await self.wait_for("reject", timeout=ROOM)
            self.assertEqual((reject["sid"], reject["d"]), (sid2, {"reason": "busy"}))
            # The end is logged by the session's own task, the refusal by the read loop: in either order.
            deadline = loop.time() + ROOM
            while not any(e["outcome"] == "beëindigd" for e in host.session_log()):
                self.assertLess(loop.time(), deadline, f"no end in the session log: {host.session_log()}")
                await asyncio.sleep(0.02)
            self.assertEqual(sorted((e["outcome"], e.get("detail", "")) for e in host.session_log()),
                             [("beëindigd", "einde via de server"), ("geaccepteerd", ""),
                              ("geweigerd", "er loopt al een sessie of de verbinding wordt vernieuwd")])
            self.assertIn("De sessie is beëindigd (einde via de server).", host.lines)
            await self.hung(host, "de stream lock van een DTLS/SRTP-decoder")
            print(f"\nthe nonce answered {answered * 1000:.0f} ms after the server's end, while the end waited",
                  file=sys.stderr)
            stall.write_text("")  # the restarted host holds nothing
            await self.next_session_works(server)


# How late the delayed thread runs: far longer than a loaded machine makes a new thread wait.
TASK_DELAY_MS = 8000


@unittest.skipUnless(os.environ.get("BM_REFUSE_TASK_LIB"), "needs the thread refusal (BM_REFUSE_TASK_LIB)")
class TaskStartE2E(es.SessionRig):
    """A pad task of the media library whose thread the system starts, but late, as a loaded machine does,
    is no refused one."""

    def _setupAsyncioRunner(self):
        self._asyncioRunner = asyncio.Runner(debug=False)

    async def test_a_pad_task_slow_to_start_is_not_refused(self):
        """The first thread that a pad task's start makes (for the video's source) runs only 8 s after it
        was made. GStreamer's pool hands each new thread the oldest task waiting, so a task started later
        (the DTLS encoder's, here) waits for that thread instead, and the connection comes up late; the
        session then goes on as any other, and nothing says a task could not start. (The connection counts
        as lost only after four times that delay.)"""
        async with FakeServer() as server:
            os.environ["BM_DELAY_TASK"] = f"gst_element_sync_state_with_parent:1:{TASK_DELAY_MS}"
            try:
                host, conn, sid, _ = await self.session(server, disconnect_ms=TASK_DELAY_MS * 4)
            finally:
                del os.environ["BM_DELAY_TASK"]
            await self.console.next("monitors", timeout=TASK_DELAY_MS / 1000 + ROOM)
            err = bytes(host.err).decode("utf-8", "replace")
            self.assertRegex(err, r"bmrefuse: thread start 1 through \S+ delayed at")
            self.assertIn("bmrefuse: the delayed thread runs", err)
            self.console.control.send(json.dumps({"k": "bye"}))
            end = await self.wait_for("end", timeout=ROOM)
            self.assertEqual(end["sid"], sid)
            self.assertEqual(await host.exit_code(timeout=ROOM), 0)
            self.assertEqual(host.ends(), ["de operator beëindigde de sessie"])
            self.assertEqual([l for l in host.lines if l.startswith("Taak niet te starten")], [])

if __name__ == "__main__":
    sig.HOST_BIN = sys.argv.pop(1)
    os.environ["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), f"exitcode={SANITIZER_EXIT}") if o)
    unittest.main()
