"""The tour: a short scripted session through the console page in headless Chromium, for machines without a
person. scripts/run --tour starts it in its network namespace once the demonstration server and the host are up.

It first connects while the namespace's one link is down, so that the connection fails for want of a network
path, and checks that the page names the stage and the reason. Then, with the link up again, it times click to
first picture over a few short sessions that the operator ends (and checks that the page says so), stops a
set-up once the PC has the offer and once more while the page applies the PC's answer (the page still hears the
server, and the next session works), and connects from a tab in the background. In the
main session it types a line into the virtual desktop and finds it in the picture, measures key presses until
the picture shows them, has a second console ask for the PC (refused, and the server's events say so), takes
the panels' steps (chat, clipboard, files with an upload, a download and a cancelled transfer, the terminal
with a full-screen program), fills the PC's bound of work that may wait on its system (the demonstration
program's hook, BM_DEMO_FULL_CHANNEL_WORK) and sees a terminal and an upload refused with the page saying why
and where the PC's log says more, asks for 2 pictures a second and sees the PC's own count stay at that while
the picture changes, and 30 again (the counts are printed; the statistics line names the service's CPU figure
as its share of the whole PC, shows no encode time that the PC did not measure, and gives its whole text on
hover), switches view-only and input blocking on and off and checks their signs over the picture, shows the
picture at actual size in a small window (the signs stay in view when it scrolls, the pen covers only what
shows, a click beside the picture lands on the panel there) and in full screen, freezes the PC's helper and
sees the page say that the picture stands still, sends Ctrl+Alt+Del while the PC's policy forbids it and again
once it allows it, and ends the session with a restart in safe mode, which the PC records and the server's
events name. Then it connects while nobody is logged on at the PC: the page says so and waits past its limit
for the first picture, and once someone logs on the picture comes in the same connection; connects so again
and stops waiting, with a header that agrees with the page also once the PC is back, and the server's events
saying why the console gave up. It connects once more while the bound of waiting work is full (the files
panel's first listing is refused, and a file chosen then leaves that refusal in view; then, with the bound free,
files chosen while folders whose reading fails are read do not go there, and the page says why) and ends the session
with the bar's own end button (clicked through the picture, as the person at the PC would), and opens what
the PC told about itself from the PC list (no "geen" where the PC named nothing, the battery beside the
mains, the MAC addresses in one form). It writes screenshots of the page beside the one named and prints what
it measured, each figure with what good looks like.

Chromium is driven over its DevTools protocol; the page's own code does the work, as for a person.
Usage: tour.py --console URL --service PID --scratch DIR --logs DIR --screenshot PNG"""
from __future__ import annotations

import argparse
import asyncio
import base64
import contextlib
import itertools
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import websockets

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test"))
import e2e_chromium as ec  # noqa: E402  (headless Chromium as the harness runs it)

LINE = "Hallo vanaf de console"
LEFT_CLICK = [0, 0, 255]          # RGB of a left click's mark
KEY = ("KeyA", "a", 65, 0x1E)     # code, key, virtual key, scan code
PRESSES = 5
CHAT = "Goedemiddag, ik kijk even mee."
CLIP = "tekst van de console"
TERM_COMMAND = "echo tour-$((6 * 7))"
TERM_OUTPUT = "tour-42"
FULL_SCREEN_PROGRAM = "top -d 1"   # a program that takes the whole terminal
PASTE_BYTES = 160 * 1024        # a paste of more than the 64 KiB a second that the PC takes
FILE_BYTES = 8_000_000             # the file sent to the PC and fetched back
FPS_WINDOW = 10.0
LINK = "bmdemo0"                   # the namespace's link that carries the session (scripts/run)
BLOCKED = "Druk op Esc om ze terug te krijgen."
TICK = os.sysconf("SC_CLK_TCK")
FIRST_PICTURES = 5                 # sessions timed from the click to the first picture
SECURE_DESKTOP = [16, 64, 144]     # RGB of the PC's secure desktop, which Ctrl+Alt+Del shows
# The policy that lets the PC send Ctrl+Alt+Del, where scripts/run's registry stand-in keeps it (BM_DEMO_SAS).
SAS_POLICY = Path("reg/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Policies/System/"
                  "=SoftwareSASGeneration")
# A window smaller than the picture at actual size.
SMALL_WINDOW = {"width": 1000, "height": 700}
# How long the tour waits with nobody logged on before someone logs on: past the page's own limit for the
# first picture (15 s).
NOBODY_WAIT = 20

# Helpers installed in the page: the picture's pixels through a canvas, read at each new video frame.
PAGE_HELPERS = r"""
window.tour = (() => {
  const video = document.getElementById('screen');
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  function grab() {
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    ctx.drawImage(video, 0, 0);
  }
  function near(x, y, rgb, tol) {
    const p = ctx.getImageData(x, y, 1, 1).data;
    return Math.abs(p[0] - rgb[0]) <= tol && Math.abs(p[1] - rgb[1]) <= tol && Math.abs(p[2] - rgb[2]) <= tol;
  }
  // The pixels of the grabbed picture that have the colour: how many, and the box around them.
  function where(rgb, tol) {
    const w = canvas.width, h = canvas.height, d = ctx.getImageData(0, 0, w, h).data;
    let n = 0, box = [w, h, -1, -1];
    for (let i = 0; i < w * h; i++) {
      if ([0, 1, 2].every((c) => Math.abs(d[i * 4 + c] - rgb[c]) <= tol)) {
        const x = i % w, y = (i - x) / w;
        n++;
        box = [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)];
      }
    }
    return n ? {n, box} : null;
  }
  // Resolves with the time of the first frame on which every point has its colour.
  function frameWhere(points, tol, timeoutMs) {
    return new Promise((resolve, reject) => {
      const deadline = performance.now() + timeoutMs;
      const look = () => {
        if (video.videoWidth) {
          grab();
          if (points.every(([x, y, rgb]) => near(x, y, rgb, tol))) return resolve(performance.now());
        }
        if (performance.now() > deadline) {
          const seen = points.map(([x, y]) => [x, y, video.videoWidth ? [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)] : null]);
          // Where the first point's colour is instead: a mark drawn elsewhere, or none at all.
          const elsewhere = video.videoWidth ? where(points[0][2], tol) : null;
          return reject(new Error(`no such picture: ${JSON.stringify(seen)}; the colour ${JSON.stringify(points[0][2])} ` +
                                  `${elsewhere ? `in ${elsewhere.n} pixels within ${JSON.stringify(elsewhere.box)}` : 'nowhere'} in the last picture`));
        }
        video.requestVideoFrameCallback(look);
      };
      if (video.videoWidth) look(); else setTimeout(look, 20);
    });
  }
  async function decoded() {
    const pc = BMConsole.pc;
    if (!pc) return 0;
    let n = 0;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0;
    });
    return n;
  }
  // Resolves once a picture shows the session bar (centred at the top, with a grey bottom border) reaching
  // lower than y: a bar that grew to hold a long note.
  function barBelow(y, timeoutMs) {
    return new Promise((resolve, reject) => {
      const deadline = performance.now() + timeoutMs;
      const grey = [100, 100, 100];
      const look = () => {
        if (video.videoWidth) {
          grab();
          const w = video.videoWidth, left = Math.round((w - 562) / 2);
          for (let row = y; row < Math.min(300, video.videoHeight); row++) {
            if ([left + 20, left + 281, left + 541].every((x) => near(x, row, grey, 25))) return resolve(row);
          }
        }
        if (performance.now() > deadline) return reject(new Error(`no bar reaching below ${y}`));
        video.requestVideoFrameCallback(look);
      };
      look();
    });
  }
  // Resolves with the middle of the session bar's end button (the rightmost button at the top of the
  // picture: a face of 225 grey, whose rows above and below its label run unbroken for 90 pixels or more).
  function endButton(timeoutMs) {
    return new Promise((resolve, reject) => {
      const deadline = performance.now() + timeoutMs;
      const look = () => {
        if (video.videoWidth) {
          grab();
          const w = video.videoWidth, rows = 90;
          const data = ctx.getImageData(0, 0, w, rows).data;
          const face = (x, y) => [0, 1, 2].every((c) => Math.abs(data[(y * w + x) * 4 + c] - 225) <= 8);
          const runs = [];
          for (let y = 0; y < rows; y++) {
            let start = -1;
            for (let x = 0; x <= w; x++) {
              if (x < w && face(x, y)) {
                if (start < 0) start = x;
              } else if (start >= 0) {
                if (x - start >= 90) runs.push([y, start, x]);
                start = -1;
              }
            }
          }
          if (runs.length) {
            const right = Math.max(...runs.map((r) => r[2]));
            const mine = runs.filter((r) => Math.abs(r[2] - right) <= 2);
            const ys = mine.map((r) => r[0]);
            if (mine.length >= 6) {
              return resolve([(mine[0][1] + right) / 2, (Math.min(...ys) + Math.max(...ys)) / 2]);
            }
          }
        }
        if (performance.now() > deadline) return reject(new Error('no end button at the top of the picture'));
        video.requestVideoFrameCallback(look);
      };
      look();
    });
  }
  // Resolves after n more pictures.
  function frames(n) {
    return new Promise((resolve) => {
      const next = () => (--n <= 0 ? resolve(true) : video.requestVideoFrameCallback(next));
      video.requestVideoFrameCallback(next);
    });
  }
  const presses = [];
  document.addEventListener('keydown', (e) => { if (e.target === video) presses.push(performance.now()); }, true);
  // When the page's offer left for the server.
  let offerAt = 0;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.startsWith('{"t":"connect"')) offerAt = performance.now();
    return send.call(this, data);
  };
  // Clicks the PC's connect button; resolves with the milliseconds to the offer leaving and to the first
  // picture shown, and the picture's size.
  function connectTimed() {
    return new Promise((resolve) => {
      const t0 = performance.now();
      offerAt = 0;
      const look = () => {
        if (!video.videoWidth) return video.requestVideoFrameCallback(look);
        resolve([offerAt - t0, performance.now() - t0, video.videoWidth, video.videoHeight]);
      };
      const wait = () => (video.srcObject ? video.requestVideoFrameCallback(look) : setTimeout(wait, 1));
      document.querySelector('#devices button.connect').click();
      wait();
    });
  }
  // The element the last pointer went down on.
  let pressed = null;
  document.addEventListener('pointerdown', (e) => { pressed = e.target; }, true);
  const lastPressed = () => (pressed ? pressed.id || pressed.tagName : null);
  // Whether rectangle a lies inside rectangle b.
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 &&
      a.bottom <= b.bottom + 0.5;
  const rect = (id) => document.getElementById(id).getBoundingClientRect();
  // The scroll box's visible part, without its scroll bars.
  function clientRect(e) {
    const r = e.getBoundingClientRect();
    const left = r.left + e.clientLeft, top = r.top + e.clientTop;
    return {left, top, right: left + e.clientWidth, bottom: top + e.clientHeight};
  }
  const windowRect = () => ({left: 0, top: 0, right: innerWidth, bottom: innerHeight});
  return {frameWhere, decoded, presses, frames, barBelow, endButton, connectTimed, lastPressed, inside, rect,
          clientRect, windowRect};
})();
"""


# Chooses a file of random bytes in the files panel, as the operator's file dialog would: (name, size).
CHOOSE = """((name, size) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(i + 65536, size)));
  const dt = new DataTransfer();
  dt.items.add(new File([bytes], name));
  const u = document.getElementById('files-upload');
  u.files = dt.files;
  u.dispatchEvent(new Event('change'));
  return true;
})"""


def mark_colour(unit: int) -> list[int]:
    """RGB of the mark that a typed unit leaves on the virtual desktop."""
    return [40 + (unit * 29) % 200, 40 + (unit * 97) % 200, 40 + (unit * 53) % 200]


def cell(i: int) -> tuple[int, int]:
    """The middle of the i-th caret cell on the first line (6 by 10 pixels, 8 apart, from (16, 40))."""
    return 16 + 8 * i + 3, 45


class Devtools:
    """One page of Chromium over the DevTools protocol."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)
        self.waiting: dict[int, asyncio.Future] = {}
        self.page_errors: list[str] = []
        self.reader = asyncio.create_task(self._read())

    @classmethod
    async def open(cls, profile: Path, timeout: float = 20.0) -> "Devtools":
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        port_file = profile / "DevToolsActivePort"
        while True:
            try:
                port = int(port_file.read_text().split()[0])
                targets = json.loads(await asyncio.to_thread(
                    lambda: urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5).read()))
                page = next(t for t in targets if t["type"] == "page")
                break
            except (OSError, ValueError, IndexError, StopIteration):
                if loop.time() > deadline:
                    raise AssertionError("Chromium offered no page to drive")
                await asyncio.sleep(0.1)
        d = cls(await websockets.connect(page["webSocketDebuggerUrl"], max_size=None, ping_interval=None))
        await d.call("Runtime.enable")
        await d.call("Page.enable")
        return d

    async def _read(self):
        async for raw in self.ws:
            m = json.loads(raw)
            if "id" in m and m["id"] in self.waiting:
                self.waiting.pop(m["id"]).set_result(m)
            elif m.get("method") == "Runtime.exceptionThrown":
                self.page_errors.append(m["params"]["exceptionDetails"].get("exception", {}).get("description", "?"))
            elif m.get("method") == "Runtime.consoleAPICalled" and m["params"]["type"] == "error":
                self.page_errors.append(" ".join(str(a.get("value", a.get("description", "")))
                                                 for a in m["params"]["args"]))

    async def call(self, method: str, wait: float = 30.0, **params) -> dict:
        i = next(self.ids)
        fut = asyncio.get_running_loop().create_future()
        self.waiting[i] = fut
        await self.ws.send(json.dumps({"id": i, "method": method, "params": params}))
        m = await asyncio.wait_for(fut, wait)
        if "error" in m:
            raise AssertionError(f"{method}: {m['error']}")
        return m["result"]

    async def eval(self, expression: str, timeout: float = 30.0):
        """The value of a page expression (promises awaited)."""
        r = await self.call("Runtime.evaluate", wait=timeout + 5, expression=expression, awaitPromise=True,
                            returnByValue=True, userGesture=True, timeout=int(timeout * 1000))
        if "exceptionDetails" in r:
            raise AssertionError(f"{expression[:80]}: {r['exceptionDetails'].get('exception', {}).get('description')}")
        return r["result"].get("value")

    async def until(self, expression: str, what: str, timeout: float = 20.0):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            v = await self.eval(expression)
            if v:
                return v
            if loop.time() > deadline:
                raise AssertionError(f"{what}: not within {timeout:g} s; page errors: {self.page_errors}")
            await asyncio.sleep(0.05)

    async def click(self, x: float, y: float):
        """A left click at a point of the page, as the mouse makes it."""
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                            clickCount=0 if kind == "mouseMoved" else 1)

    async def key(self, code: str, key: str, vk: int):
        for kind in ("keyDown", "keyUp"):
            await self.call("Input.dispatchKeyEvent", type=kind, code=code, key=key, windowsVirtualKeyCode=vk)

    async def type_keys(self, text: str):
        """Characters as key presses, as a person types them (a terminal emulator reads key events)."""
        for c in text:
            if c == "\r":
                await self.call("Input.dispatchKeyEvent", type="keyDown", code="Enter", key="Enter",
                                windowsVirtualKeyCode=13, text="\r")
                await self.call("Input.dispatchKeyEvent", type="keyUp", code="Enter", key="Enter",
                                windowsVirtualKeyCode=13)
            else:
                await self.call("Input.dispatchKeyEvent", type="keyDown", key=c, text=c, unmodifiedText=c)
                await self.call("Input.dispatchKeyEvent", type="keyUp", key=c)

    async def screenshot(self, path: Path, whole: bool = True):
        """The page (whole: from its top to its end, else what the window shows) as a PNG file."""
        params = {"format": "png"}
        if whole:
            size = (await self.call("Page.getLayoutMetrics"))["cssContentSize"]
            params.update(captureBeyondViewport=True,
                          clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
        shot = await self.call("Page.captureScreenshot", **params)
        path.write_bytes(base64.b64decode(shot["data"]))
        return path

    async def close(self):
        self.reader.cancel()
        await self.ws.close()


def host_processes(service: int) -> list[int]:
    """The service and its live children (the helper)."""
    out = [service]
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                stat = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(stat[1]) == service and stat[0] not in ("Z", "X"):
                out.append(int(d))
    return out


def cpu_ticks(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        try:
            stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            total += int(stat[11]) + int(stat[12])
        except OSError:
            pass
    return total


def rss_kib(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


async def tour(args) -> dict:
    figures: dict = {"phases": []}
    started = time.monotonic()
    figures["mark"] = lambda what: figures["phases"].append(f"{what} {time.monotonic() - started:.1f}")
    browser = ec.Chromium(args.scratch)
    try:
        await browser.start(args.console, "--remote-debugging-port=0", "--window-size=1400,1000")
        page = await Devtools.open(browser.home / "profile")
        figures["mark"]("browser")
        try:
            await steps(args, page, figures)
        except BaseException:
            # What the page looked like when the tour failed.
            try:
                text = await page.eval("document.body.innerText", timeout=5)
                print(f"tour: the page's text as it failed:\n{text}", file=sys.stderr)
                shot = await page.call("Page.captureScreenshot", wait=10, format="png")
                failed = args.screenshot.with_name(args.screenshot.stem + "-failed.png")
                failed.write_bytes(base64.b64decode(shot["data"]))
                print(f"tour: screenshot of the page as it failed: {failed}", file=sys.stderr)
            except Exception:  # noqa: BLE001  (the failure itself is what counts)
                pass
            raise
        finally:
            await page.close()
    finally:
        await browser.stop()
    return figures


def link(state: str) -> None:
    """Takes the namespace's link up or down."""
    subprocess.run([shutil.which("ip") or "/usr/sbin/ip", "link", "set", LINK, state], check=True)


def shot_path(args, name: str) -> Path:
    return args.screenshot.with_name(f"{args.screenshot.stem}-{name}.png")


async def connectable(page: Devtools, after_session: bool = True) -> None:
    """The PC in the list, ready for a session, and still so half a second later. After a session the host
    ends its connection to the server and comes back two seconds later: the PC is first seen offline
    (waited for at most 3 s)."""
    ready = "document.querySelector('#devices button.connect:not([disabled])') !== null"
    if after_session:
        try:
            await page.until("BMConsole.devices.some((d) => !d.online)", "the PC offline after the session", 3)
        except AssertionError:
            pass
        else:
            # Offline seen: the next time it is ready, it is back for good.
            await page.until(ready, "the PC in the list, ready for a session")
            return
    while True:
        await page.until(ready, "the PC in the list, ready for a session")
        await asyncio.sleep(0.5)
        if await page.eval(ready):
            return


async def failed_connection(args, page: Devtools, figures: dict) -> None:
    """A connection without a network path fails at its stage, with a reason in plain words."""
    await page.eval("BMConsole.limits.pathMs = 3000")
    link("down")
    try:
        started = time.monotonic()
        await page.eval("document.querySelector('#devices button.connect').click()")
        reason = await page.until("!document.getElementById('outcome').hidden && "
                                  "document.getElementById('outcome-reason').textContent",
                                  "the failed connection's reason", timeout=30)
        took = time.monotonic() - started
        stages = await page.eval("[...document.querySelectorAll('#outcome-stages li')]"
                                 ".map((l) => `${l.className}:${l.textContent}`)")
        if [st.split(":")[0] for st in stages] != ["done", "done", "failed", ""] or "netwerkadres" not in reason:
            raise AssertionError(f"the failed connection: {reason!r}, stages {stages}")
        await page.screenshot(shot_path(args, "failed-connection"))
        figures["failed"] = (reason, took)
    finally:
        link("up")
        await page.eval("BMConsole.limits.pathMs = 20000")
    await connectable(page)


async def steps(args, page: Devtools, figures: dict) -> None:
    """The sessions, step by step, into figures."""
    await page.until("document.readyState === 'complete' && typeof BMConsole !== 'undefined'",
                     "the console page")
    # Chromium shows its own host candidates only to a page that may use the camera: the fake one,
    # opened and closed again at once.
    await page.eval("navigator.mediaDevices.getUserMedia({video: true})"
                    ".then((s) => { s.getTracks().forEach((t) => t.stop()); return true; })")
    await page.eval(PAGE_HELPERS)
    await connectable(page, after_session=False)
    # The header speaks of sessions, and there is none yet: the page is connected to the server.
    header = await page.eval("document.getElementById('state').textContent")
    if header != "Geen sessie":
        raise AssertionError(f"the header while the PC is listed and no session runs: {header!r}")
    await failed_connection(args, page, figures)
    figures["mark"]("failed connection")
    await first_pictures(args, page, figures)
    figures["mark"]("first pictures")
    await stopped_setup_steps(args, page, figures)
    figures["mark"]("stopped set-up")
    await stopped_answer_steps(args, page, figures)
    figures["mark"]("set-up stopped at the answer")
    await hidden_tab_steps(args, page, figures)
    figures["mark"]("hidden tab")
    # Said at once as well, so that it stands also when a later step fails.
    pictures, offers, (w, h) = figures["first_pictures"]
    figures["first_pictures_line"] = (
        f"tour: click to the first picture at {w}x{h}: median {statistics.median(pictures):.0f} ms over "
        f"{len(pictures)} sessions ({', '.join(f'{t:.0f}' for t in pictures)}; good: under 400 ms at 1280x720 and "
        "500 ms at 1920x1080 on a quiet machine); the offer left the page after a median of "
        f"{statistics.median(offers):.0f} ms")
    print(figures["first_pictures_line"], flush=True)

    await connectable(page)
    await page.eval("document.querySelector('#devices button.connect').click()")
    await page.eval("tour.frameWhere([], 0, 20000)", timeout=25)
    figures["mark"]("picture")
    await page.until("document.getElementById('state').textContent === 'Verbonden' && "
                     "document.getElementById('progress').hidden && "
                     "[...document.querySelectorAll('#stages li')].every((l) => l.className === 'done')",
                     "the session, with every stage done")

    # The picture rate over a window in which the rest of the tour goes on.
    pids = host_processes(args.service)
    frames0 = await page.eval("tour.decoded()")
    ticks0, wall0 = cpu_ticks(pids), time.monotonic()

    # A line typed as text, then found in the picture mark by mark.
    await page.eval(f"document.getElementById('text').value = {json.dumps(LINE)}; "
                    "document.getElementById('text-send').click()")
    points = [[*cell(i), mark_colour(ord(c))] for i, c in enumerate(LINE)]
    await page.eval(f"tour.frameWhere({json.dumps(points)}, 60, 10000)", timeout=15)

    # A click in the middle of the picture leaves its mark around the pointer there.
    box = await page.eval("(() => { const r = document.getElementById('screen').getBoundingClientRect(); "
                          "const v = document.getElementById('screen'); "
                          "return [r.left + r.width / 2, r.top + r.height / 2, v.videoWidth, v.videoHeight]; })()")
    await page.click(box[0], box[1])
    mx, my = round((box[2] - 1) / 2), round((box[3] - 1) / 2)
    # Left and right of the pointer, inside the mark: a pixel or two of scaling between page and picture
    # cannot move them out.
    await page.eval(f"tour.frameWhere([[{mx - 5}, {my}, {LEFT_CLICK}], [{mx + 5}, {my}, {LEFT_CLICK}]], 60, 10000)",
                    timeout=15)

    # Key presses on the picture: from the page's keydown to the frame that shows its mark.
    await page.eval("document.getElementById('screen').focus()")
    delays = []
    code, key, vk, scan = KEY
    for i in range(PRESSES):
        x, y = cell(len(LINE) + i)
        seen = page.eval(f"tour.frameWhere([[{x}, {y}, {json.dumps(mark_colour(0xF000 | scan))}]], 60, 10000)",
                         timeout=15)
        watcher = asyncio.create_task(seen)
        await asyncio.sleep(0.05)
        await page.key(code, key, vk)
        shown = await watcher
        pressed = await page.eval(f"tour.presses[{i}]")
        delays.append(shown - pressed)
    figures["key_to_picture_ms"] = delays
    figures["mark"]("input")

    left = FPS_WINDOW - (time.monotonic() - wall0)
    if left > 0:
        await asyncio.sleep(left)
    frames1 = await page.eval("tour.decoded()")
    wall = time.monotonic() - wall0
    pids = host_processes(args.service)
    figures["pictures_per_s"] = (frames1 - frames0) / wall
    figures["host_cpu_percent"] = (cpu_ticks(pids) - ticks0) / TICK / wall * 100
    figures["host_rss_mib"] = rss_kib(pids) / 1024
    figures["host_processes"] = len(pids)

    await second_console_steps(args, page, figures)
    await panel_steps(args, page, figures, args.scratch / "pd" / "Brindlemark" / "host.log")
    figures["mark"]("panels")
    await quality_steps(args, page, figures)
    figures["mark"]("quality")
    await signs_steps(args, page, figures)
    await actual_size_steps(args, page, figures)
    figures["mark"]("signs")
    await frozen_steps(args, page, figures)
    figures["mark"]("frozen picture")

    # The whole page, from its top.
    await page.eval("window.scrollTo(0, 0); document.getElementById('screen').focus({preventScroll: true})")
    await page.screenshot(args.screenshot)

    await sas_steps(args, page, figures)
    figures["mark"]("ctrl+alt+del")
    await restart_steps(args, page, figures)
    figures["mark"]("restart")
    await no_user_steps(args, page, figures)
    figures["mark"]("nobody logged on")
    await pc_end_steps(args, page, figures)
    figures["mark"]("ended at the pc")
    await details_steps(args, page, figures)
    if page.page_errors:
        raise AssertionError(f"errors on the page: {page.page_errors}")
    figures["mark"]("end")


async def state_line(page: Devtools, prefix: str, what: str, timeout: float = 20.0) -> str:
    """The page's state line once it begins with prefix."""
    return await page.until(f"(() => {{ const t = document.getElementById('state').textContent; "
                            f"return t.startsWith({json.dumps(prefix)}) && t; }})()", what, timeout)


async def operator_end(page: Devtools, what: str) -> None:
    """The operator's end button, and the page saying that the operator ended the session."""
    await page.eval("document.getElementById('end').click()")
    state = await state_line(page, "Sessie beëindigd", what)
    if state != "Sessie beëindigd: u heeft de sessie beëindigd":
        raise AssertionError(f"{what}: {state!r}")


async def first_pictures(args, page: Devtools, figures: dict) -> None:
    """Click to first picture as the operator sees it, over a few sessions, each ended by the operator."""
    offers, pictures, size = [], [], None
    for _ in range(FIRST_PICTURES):
        await connectable(page)
        offer, picture, w, h = await page.eval("tour.connectTimed()", timeout=25)
        offers.append(offer)
        pictures.append(picture)
        size = (w, h)
        await page.until("document.getElementById('state').textContent === 'Verbonden'", "the session standing")
        await operator_end(page, "the end of the session")
    await page.screenshot(shot_path(args, "operator-end"), whole=False)
    figures["first_pictures"] = (pictures, offers, size)
    # What scripts/run prints: the server's events.
    await until_log(args.logs / "server.out", "beëindigd: door de operator", "the operator's end in the events")


async def stopped_setup_steps(args, page: Devtools, figures: dict) -> None:
    """The operator stops a set-up once the PC has the offer. The PC ends its connection to the server after
    that session as after any, and is back about 2 s later: until then the page shows the stop as the
    operator's (no failure), lists the PC as ending its connection or coming back, keeps "Verbinden" grey
    with that reason, and the server refuses a connection with the same words; nobody invents a reason for
    an end. Once the PC is back the next session works."""
    server_out = args.logs / "server.out"
    await connectable(page)
    back = log_count(server_out, ") verbonden")
    lines = len(server_out.read_text(errors="replace").splitlines())
    # Stopped as soon as the page hears that the PC has the offer, before its answer can be handled.
    await page.eval("""(() => {
      const stages = document.getElementById('stages');
      const watch = new MutationObserver(() => {
        const pc = document.getElementById('stage-pc');
        if (pc && pc.className === 'done') {
          watch.disconnect();
          document.getElementById('end').click();
        }
      });
      watch.observe(stages, {subtree: true, childList: true, attributes: true});
      document.querySelector('#devices button.connect').click();
      return true;
    })()""")
    outcome = await page.until("!document.getElementById('outcome').hidden && [document.getElementById('state')"
                               ".textContent, document.getElementById('outcome-title').textContent, document"
                               ".getElementById('outcome-reason').textContent, [...document.querySelectorAll("
                               "'#outcome-stages li')].map((l) => l.className)]", "the stopped set-up", 10)
    if (outcome[0] != "Verbinding gestopt" or outcome[1] != "Verbinding gestopt"
            or not outcome[2].startswith("U stopte het opzetten bij") or "stopped" not in outcome[3]
            or "failed" in outcome[3]):
        raise AssertionError(f"the operator's stop of a set-up (header, title, reason, stages): {outcome}")
    # A console that asks for the PC right away (once the server has taken the stop) gets no session, and the
    # same reason.
    await until_log(server_out, "beëindigd: door de console: de operator stopte het opzetten bij",
                    "the stop in the events")
    device = await page.eval("BMConsole.devices[0].id")
    url = args.console.replace("http://", "ws://", 1).rstrip("/") + "/console"
    async with websockets.connect(url, ping_interval=None) as ws:
        await ws.send(json.dumps({"t": "connect", "device": device,
                                  "sdp": f"v=0\r\na=fingerprint:sha-256 {':'.join(['AB'] * 32)}\r\n"}))
        try:
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if m.get("t") in ("error", "offered"):
                    break
        except asyncio.TimeoutError:
            m = {"t": "no refusal within 10 s: the server took it"}
    if m.get("t") != "error" or "sluit na elke sessie zijn verbinding" not in m.get("text", ""):
        raise AssertionError(f"a connection asked for right after the stopped set-up: {m}")
    # Until the PC is back, "Verbinden" stays grey and says why; it may be clicked again only once the PC's
    # new connection is up (the server's events say "verbonden" once more).
    sample = ("(() => { const b = document.querySelector('#devices button.connect'); const row = b && b.closest('tr');"
              " return b && [b.disabled, b.title, row.cells[3].textContent]; })()")
    seen, shot = [], False
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 30
    while True:
        now = await page.eval(sample)
        if now and (not seen or seen[-1] != now):
            seen.append(now)
        if now and not now[0]:
            if log_count(server_out, ") verbonden") <= back:
                raise AssertionError(f"'Verbinden' offered before the PC was back: {seen}")
            break
        if now and not shot and "sluit na elke sessie zijn verbinding" in now[1]:
            await page.eval("window.scrollTo(0, 0)")
            await page.screenshot(shot_path(args, "stopped-setup"), whole=False)
            shot = True
        if loop.time() > deadline:
            raise AssertionError(f"the PC not back within 30 s after the stopped set-up: {seen}")
        await asyncio.sleep(0.05)
    if not shot:
        raise AssertionError(f"'Verbinden' never grey with the reason after the stopped set-up: {seen}")
    events = server_out.read_text(errors="replace").splitlines()[lines:]
    invented = [e for e in events if "de pc is offline" in e or "viel weg" in e]
    if invented or "brak het opzetten af" in outcome[2]:
        raise AssertionError(f"an end with a reason nobody gave: {invented or outcome[2]}")
    # The next session works.
    await page.eval("document.querySelector('#devices button.connect').click()")
    await page.until("document.getElementById('state').textContent === 'Verbonden'", "the session after the stop", 30)
    await operator_end(page, "the end of the session after the stop")
    figures["stopped_setup"] = (outcome[2], [f"{'grijs' if d else 'klikbaar'}: {status}" for d, _, status in seen],
                                m["text"])


async def stopped_answer_steps(args, page: Devtools, figures: dict) -> None:
    """The operator stops a set-up while the page applies the PC's answer: the page's hook for scripts holds
    that step there, as a connection closed meanwhile may leave it unsettled for good, so that the moment
    is certain. The page still hears the server: the list shows the PC ending its connection and coming
    back, "Verbinden" comes back once the server's events say the PC is, and the next session works."""
    server_out = args.logs / "server.out"
    await connectable(page)
    back = log_count(server_out, ") verbonden")
    await page.eval("""(() => {
      BMConsole.hooks.applying = (step) => {
        if (step !== 'answer') return null;
        BMConsole.hooks.applying = null;
        // The end button once the answer began to be applied; the step never settles.
        setTimeout(() => document.getElementById('end').click(), 0);
        return new Promise(() => {});
      };
      document.querySelector('#devices button.connect').click();
      return true;
    })()""")
    try:
        outcome = await page.until("!document.getElementById('outcome').hidden && [document.getElementById("
                                   "'outcome-reason').textContent, [...document.querySelectorAll('#outcome-stages li')]"
                                   ".map((l) => l.className)]", "the set-up stopped at the answer", 30)
    finally:
        await page.eval("BMConsole.hooks.applying = null")
    if (not outcome[0].startswith('U stopte het opzetten bij "De pc controleert en aanvaardt de sessie"')
            or outcome[1] != ["done", "stopped", "", ""]):
        raise AssertionError(f"the set-up stopped while the answer was applied (reason, stages): {outcome}")
    # The PC's row as the server's messages change it: ending its connection, coming back, ready.
    row = ("(() => { const b = document.querySelector('#devices button.connect'); const row = b && b.closest('tr');"
           " return b && [b.disabled, row.cells[3].textContent]; })()")
    seen = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 30
    while True:
        now = await page.eval(row)
        if now and (not seen or seen[-1] != now):
            seen.append(now)
        if now and not now[0] and log_count(server_out, ") verbonden") > back:
            break
        if loop.time() > deadline:
            raise AssertionError(f"the page's PC list after the set-up stopped at the answer, while the server's "
                                 f"events say the PC is {'back' if log_count(server_out, ') verbonden') > back else 'not back'}: "
                                 f"{seen}")
        await asyncio.sleep(0.05)
    if not any("sluit zijn verbinding" in status or "offline na de sessie" in status for _, status in seen):
        raise AssertionError(f"the PC never listed as ending its connection or coming back: {seen}")
    await page.eval("document.querySelector('#devices button.connect').click()")
    await page.until("document.getElementById('state').textContent === 'Verbonden'",
                     "the session after the set-up stopped at the answer", 30)
    await operator_end(page, "the end of the session after the set-up stopped at the answer")
    figures["stopped_answer"] = (outcome[0], [f"{'grijs' if d else 'klikbaar'}: {status}" for d, status in seen])


async def hidden_tab_steps(args, page: Devtools, figures: dict) -> None:
    """A console tab in the background: another tab in front before the click. The first picture is seen from
    the receiver's statistics, which a hidden page keeps, so the connection stands while the tab is hidden,
    and shows its picture once the tab is in front again."""
    await connectable(page)
    other = (await page.call("Target.createTarget", url="about:blank"))["targetId"]
    try:
        await page.until("document.visibilityState === 'hidden'", "the console tab hidden behind another", 10)
        await page.eval("document.querySelector('#devices button.connect').click()")
        # Well past the picture stage's 15 s: the page would have given the connection up by then.
        state = await page.until("(() => { const t = document.getElementById('state').textContent; "
                                 "return (t === 'Verbonden' || t.startsWith('Verbinding')) && "
                                 "[t, document.visibilityState]; })()", "the hidden tab's connection", 40)
        if state != ["Verbonden", "hidden"]:
            outcome = await page.eval("document.getElementById('outcome-reason').textContent")
            raise AssertionError(f"the connection of a hidden tab: {state}, {outcome!r}")
        await asyncio.sleep(2)  # the picture's watch runs meanwhile: a hidden page draws no pictures
        still = await page.eval("[document.getElementById('state').textContent, document.getElementById('badges')"
                                ".textContent]")
    finally:
        await page.call("Target.closeTarget", targetId=other)
    await page.until("document.visibilityState === 'visible'", "the console tab in front again", 10)
    if still != ["Verbonden", ""]:
        raise AssertionError(f"the hidden tab's session 2 s later (header, signs): {still}")
    await page.eval("tour.frameWhere([], 0, 10000)", timeout=15)
    await page.eval("window.scrollTo(0, 0)")
    await page.screenshot(shot_path(args, "hidden-tab"), whole=False)
    await operator_end(page, "the end of the hidden tab's session")
    figures["hidden_tab"] = "connected while hidden, with its picture once in front again"


async def quality_steps(args, page: Devtools, figures: dict) -> None:
    """A frame rate asked of the PC. What the PC controls is what it sends: never more pictures a second than
    asked, as its own statistics count them (one count a second, over the second before). While the picture
    changes all the time (keys typed on the desktop), its count at 2 asked stays at about 2; at 30 it is as
    many as the screen changed, up to 30, which is the typing's pace and this machine's speed (the keys come
    from here, and a loaded machine makes fewer pictures): those counts are printed, not checked. The
    statistics line names the service's CPU figure as its share of the whole PC, shows an encode time only
    where the PC measured one, and gives its whole text on hover where the line is cut."""
    async def typing(fps: int, counts: int) -> tuple[list[float], float]:
        """Asks for fps, then types until the PC has sent counts counts made wholly after the choice. Gives
        them and the keys typed a second."""
        await page.eval(f"(() => {{ const f = document.getElementById('ctl-fps'); f.value = '{fps}'; "
                        "f.dispatchEvent(new Event('change')); })()")
        await page.eval("document.getElementById('screen').focus()")
        # Counts that may hold a moment before the choice reached the PC are left out: the one on its way,
        # and the next, which the PC may have begun before the choice arrived.
        first = await page.eval("BMConsole.statsCount") + 3
        seen: list[float] = []
        last = first - 1
        keys, started = 0, time.monotonic()
        while len(seen) < counts:
            await page.key(*KEY[:3])
            keys += 1
            # A count of 0 leaves the figure out of the PC's message: the page shows it as 0.
            n, fps_now = await page.eval("[BMConsole.statsCount, BMConsole.stats ? BMConsole.stats.fps ?? 0 : null]")
            if n > last and n >= first:
                if fps_now is None:
                    raise AssertionError(f"statistics counted ({n}) but none on the page")
                seen.append(fps_now)
                last = n
            if time.monotonic() - started > 60:
                raise AssertionError(f"the PC's statistics at {fps} asked: {len(seen)} counts in 60 s")
            await asyncio.sleep(0.04)
        return seen, keys / (time.monotonic() - started)
    low, low_pace = await typing(2, 3)
    # The whole page: the count and the service's own CPU figure above, the choice below.
    await page.screenshot(shot_path(args, "quality"))
    stats, raw = await page.eval("[document.getElementById('stats').textContent, BMConsole.stats]")
    high, high_pace = await typing(30, 3)
    # At 2 asked, at most about 2 (a count over a little more than a second may catch a third).
    if max(low) > 3 or max(high) > 31:
        raise AssertionError(f"the PC's pictures a second while typing: {low} at 2 asked, {high} at 30 asked")
    # The CPU figure is the service process's own share of the whole PC, and the page says so; an encode
    # time only where the PC reports one (its helper encodes, and the service reports none for it).
    said = ("CPU van het dienstproces" in stats and "van de hele pc" in stats and "zonder de helper" in stats
            and ("codering" in stats) == ("enc_ms" in raw))
    if not said:
        raise AssertionError(f"the statistics: {stats!r} from {raw}")
    # At 900 pixels the line may be cut: its whole text on hover.
    await page.call("Emulation.setDeviceMetricsOverride", deviceScaleFactor=1, mobile=False, width=900, height=700)
    try:
        await page.eval("window.scrollTo(0, 0)")
        await page.eval("tour.frames(1)", timeout=15)
        narrow = await page.eval("(() => { const s = document.getElementById('stats'); "
                                 "return [s.title, s.textContent, s.scrollWidth > s.clientWidth]; })()")
        await page.screenshot(shot_path(args, "stats-narrow"), whole=False)
    finally:
        await page.call("Emulation.clearDeviceMetricsOverride")
    if not narrow[1] or narrow[0] != narrow[1]:
        raise AssertionError(f"the statistics at 900 pixels: hover gives {narrow[0]!r} for {narrow[1]!r}")
    figures["quality"] = (low, low_pace, high, high_pace)
    figures["stats"] = (stats, "cut, whole on hover" if narrow[2] else "whole")


async def signs_steps(args, page: Devtools, figures: dict) -> None:
    """View-only and input blocking, with their badges over the picture; the picture in full screen."""
    badges = "[...document.querySelectorAll('#badges .badge')].map((b) => b.id).join(' ')"
    await page.eval("document.getElementById('ctl-view').click()")
    await page.until(f"{badges} === 'badge-view'", "the view-only badge")
    await page.eval("document.getElementById('ctl-view').click()")
    await page.until(f"{badges} === ''", "no badge once view-only is off")
    # Blocked: the PC's bar grows to show the note on how to get mouse and keyboard back (three lines and
    # more with this operator's label).
    await page.eval("document.getElementById('ctl-block').click()")
    await page.until(f"{badges} === 'badge-block'", "the input-block badge")
    await page.eval("tour.barBelow(75, 10000)", timeout=15)
    await page.eval("window.scrollTo(0, 0)")
    await page.screenshot(shot_path(args, "input-blocked"), whole=False)
    await page.eval("document.getElementById('ctl-block').click()")
    await page.until(f"{badges} === ''", "no badge once input blocking is off")

    # Full screen takes the keyboard too, where the browser lets it; the signs stay on the screen.
    await page.eval("document.getElementById('ctl-view').click()")
    await page.until(f"{badges} === 'badge-view'", "the view-only badge")
    await page.eval("document.getElementById('draw-on').click()")
    await page.eval("document.getElementById('size-full').click()")
    keys = await page.until("document.fullscreenElement === document.getElementById('view') && "
                            "document.getElementById('badge-keys') && "
                            "document.getElementById('badge-keys').textContent", "full screen")
    await page.eval("tour.frames(1)", timeout=15)
    shown = await page.eval("['badge-view', 'badge-keys'].every((id) => tour.inside(tour.rect(id), tour.windowRect()))")
    if not shown:
        raise AssertionError("a badge out of sight in full screen")
    # The pen's layer is part of what full screen shows, over the picture.
    over = await page.eval("(() => { const v = document.getElementById('screen').getBoundingClientRect(); "
                           "const e = document.elementFromPoint((v.left + v.right) / 2, (v.top + v.bottom) / 2); "
                           "return e ? e.id : ''; })()")
    if over != "draw-canvas":
        raise AssertionError(f"with the pen on, the middle of the picture in full screen is #{over}, not the pen's layer")
    await page.screenshot(shot_path(args, "full-screen"), whole=False)
    await page.eval("document.exitFullscreen()")
    await page.until("!document.fullscreenElement && !document.getElementById('badge-keys')", "full screen left")
    await page.eval("document.getElementById('draw-on').click()")
    await page.eval("document.getElementById('ctl-view').click()")
    await page.until(f"{badges} === ''", "no badge once view-only is off")
    figures["full_screen"] = keys


async def actual_size_steps(args, page: Devtools, figures: dict) -> None:
    """The picture at actual size in a window smaller than it: it scrolls in its box while the signs over
    it stay in view, the pen's layer covers only the part that shows, and a click beside that part, where
    the picture would lie were it not cut off, lands on the panel there."""
    await page.call("Emulation.setDeviceMetricsOverride", deviceScaleFactor=1, mobile=False, **SMALL_WINDOW)
    try:
        await page.eval("document.getElementById('size-actual').click(); window.scrollTo(0, 0)")
        await page.eval("document.getElementById('ctl-view').click()")
        await page.until("!!document.getElementById('badge-view')", "the view-only badge")
        # Scrolled to the picture's far corner, the badge is still inside the box that shows it.
        scrolled = await page.eval("""(() => {
          const s = document.getElementById('scroller');
          s.scrollLeft = s.scrollWidth;
          s.scrollTop = s.scrollHeight;
          return [s.scrollLeft, s.scrollTop];
        })()""")
        await page.eval("tour.frames(1)", timeout=15)
        if not scrolled[0] or not await page.eval(
                "tour.inside(tour.rect('badge-view'), tour.clientRect(document.getElementById('scroller')))"):
            raise AssertionError(f"the badge at actual size, scrolled by {scrolled}: "
                                 f"{await page.eval('JSON.stringify(tour.rect(`badge-view`))')}")
        await page.screenshot(shot_path(args, "badges-actual-size"), whole=False)
        await page.eval("document.getElementById('ctl-view').click()")
        await page.until("!document.getElementById('badge-view')", "no badge once view-only is off")

        # The pen: its layer is the visible part of the picture, not the picture's whole size.
        await page.eval("(() => { const s = document.getElementById('scroller'); s.scrollLeft = 0; s.scrollTop = 0; "
                        "document.getElementById('draw-on').click(); })()")
        layer = await page.eval("""(() => {
          const c = document.getElementById('draw-canvas').getBoundingClientRect();
          const s = tour.clientRect(document.getElementById('scroller'));
          const v = document.getElementById('screen').getBoundingClientRect();
          const w = tour.windowRect();
          const want = {left: Math.max(s.left, v.left, 0), top: Math.max(s.top, v.top, 0),
                        right: Math.min(s.right, v.right, w.right), bottom: Math.min(s.bottom, v.bottom, w.bottom)};
          return [c.left, c.top, c.right, c.bottom, want.left, want.top, want.right, want.bottom, v.right, v.bottom];
        })()""")
        if any(abs(a - b) > 1 for a, b in zip(layer[:4], layer[4:8])) or layer[8] <= layer[6]:
            raise AssertionError(f"the pen's layer {layer[:4]} over the visible picture {layer[4:8]}")
        # A text field of the panels that lies where the whole picture would reach, beside what shows: in
        # the page's own coordinates, then brought into the window.
        target = await page.eval("""(() => {
          const y0 = scrollY;
          const doc = (e) => { const b = e.getBoundingClientRect(); return {left: b.left, right: b.right,
                                                                              top: b.top + y0, bottom: b.bottom + y0}; };
          const v = doc(document.getElementById('screen'));
          const sv = tour.clientRect(document.getElementById('scroller'));
          const shownBottom = sv.bottom + y0;
          const fields = [...document.querySelectorAll('#panels textarea, #panels input[type=text]')];
          for (const e of fields) {
            const r = doc(e);
            const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
            if (x > v.left && x < v.right && y > shownBottom && y < v.bottom && x < innerWidth) {
              e.scrollIntoView({block: 'center'});
              const n = e.getBoundingClientRect();
              return [e.id, (n.left + n.right) / 2, (n.top + n.bottom) / 2];
            }
          }
          return {picture: v, shownBottom, window: [innerWidth, innerHeight],
                  fields: fields.map((e) => [e.id, doc(e)])};
        })()""")
        if not isinstance(target, list):
            raise AssertionError(f"no panel field where the whole picture would reach: {target}")
        await page.eval("tour.frames(1)", timeout=15)
        # Still beside what shows once scrolled (the pen's layer follows the window).
        layer = await page.eval("JSON.stringify(document.getElementById('draw-canvas').getBoundingClientRect())")
        if await page.eval(f"document.elementFromPoint({target[1]}, {target[2]}).id") != target[0]:
            raise AssertionError(f"over #{target[0]} lies another element; the pen's layer: {layer}")
        await page.click(target[1], target[2])
        landed = await page.eval("[tour.lastPressed(), document.activeElement.id]")
        if landed != [target[0], target[0]]:
            raise AssertionError(f"a click on {target[0]} beside the picture went to {landed}")
        await page.screenshot(shot_path(args, "pen-actual-size"), whole=False)
        await page.eval("document.getElementById('draw-on').click()")
        figures["actual_size"] = f"badge in view scrolled by {scrolled[0]}x{scrolled[1]}; a click beside the picture " \
                                 f"with the pen on landed on #{target[0]}"
    finally:
        await page.call("Emulation.clearDeviceMetricsOverride")
        await page.eval("document.getElementById('size-fit').click(); window.scrollTo(0, 0)")


def helper_of(service: int) -> int | None:
    """The service's helper process."""
    for pid in host_processes(service)[1:]:
        try:
            if b"\0helper\0" in open(f"/proc/{pid}/cmdline", "rb").read():
                return pid
        except OSError:
            pass
    return None


async def frozen_steps(args, page: Devtools, figures: dict) -> None:
    """The PC's helper stopped: the page says that the picture stands still while the PC still reports,
    and says nothing more once the pictures come again."""
    helper = helper_of(args.service)
    if helper is None:
        raise AssertionError("no helper to freeze")
    os.kill(helper, signal.SIGSTOP)
    try:
        text = await page.until("(() => { const b = document.getElementById('badge-still'); "
                                "return b && b.textContent.includes('bereikbaar') && b.textContent; })()",
                                "the still picture's badge", timeout=30)
        await state_line(page, "Verbonden, maar het beeld staat stil", "the still picture in the state line", 5)
        await page.eval("window.scrollTo(0, 0)")
        await page.screenshot(shot_path(args, "frozen"), whole=False)
    finally:
        os.kill(helper, signal.SIGCONT)
    await page.until("!document.getElementById('badge-still') && "
                     "document.getElementById('state').textContent === 'Verbonden'", "the picture moving again")
    figures["frozen"] = text


async def sas_steps(args, page: Devtools, figures: dict) -> None:
    """Ctrl+Alt+Del while the PC's policy forbids it: the page shows the PC's refusal. Then with the policy
    set (as BM_DEMO_SAS=1 sets it): sent, and the picture shows the PC's secure desktop."""
    sas = "document.getElementById('badge-sas')"
    await page.eval("document.getElementById('sas').click()")
    refused = await page.until(f"{sas} && {sas}.classList.contains('warn') && {sas}.textContent",
                               "the refused Ctrl+Alt+Del", timeout=10)
    if "SoftwareSASGeneration" not in refused:
        raise AssertionError(f"the refused Ctrl+Alt+Del: {refused!r}")
    await page.eval("window.scrollTo(0, 0)")
    await page.screenshot(shot_path(args, "sas-refused"), whole=False)
    policy = args.scratch / SAS_POLICY
    policy.parent.mkdir(parents=True, exist_ok=True)
    policy.write_text("REG_DWORD\n1")
    await page.until("!document.getElementById('sas').disabled", "the Ctrl+Alt+Del button again", timeout=15)
    await page.eval("document.getElementById('sas').click()")
    sent = await page.until(f"{sas} && {sas}.classList.contains('ok') && {sas}.textContent",
                            "the Ctrl+Alt+Del sent", timeout=10)
    w, h = await page.eval("[document.getElementById('screen').videoWidth, document.getElementById('screen').videoHeight]")
    await page.eval(f"tour.frameWhere([[{w // 4}, {h // 2}, {SECURE_DESKTOP}], [{w * 3 // 4}, {h // 4}, {SECURE_DESKTOP}]], "
                    "40, 10000)", timeout=15)
    figures["sas"] = (refused, sent)


async def restart_steps(args, page: Devtools, figures: dict) -> None:
    """A restart in safe mode, asked from the session's panel: the session ends saying so, and the PC's
    stand-ins record the boot configuration's calls and the restart, which restarts nothing."""
    await page.until("!!document.getElementById('ctl-restart-safe')", "the restart modes the PC offers")
    await page.eval("document.getElementById('ctl-restart-safe').click()")
    await page.eval("document.getElementById('ctl-restart-yes').click()")
    state = await state_line(page, "Sessie beëindigd", "the end of the session")
    if state != "Sessie beëindigd: de pc herstart in veilige modus met netwerk":
        raise AssertionError(f"the session ended otherwise: {state!r}")
    notice = await page.until("!document.getElementById('notice').hidden && document.getElementById('notice').textContent",
                              "the restart's record on the page")
    record = args.logs / "herstart.log"
    if (not notice.startswith("De pc herstart in veilige modus") or str(record) not in notice
            or str(args.logs / "bcdedit.log") not in notice):
        raise AssertionError(f"the restart's notice: {notice!r}")
    lines = record.read_text().splitlines()
    calls = (args.logs / "bcdedit.log").read_text()
    if len(lines) != 1 or not json.loads(lines[0]).get("restart") or "safeboot network" not in calls:
        raise AssertionError(f"the restart's records: {lines}, {calls!r}")
    await page.screenshot(shot_path(args, "restart"), whole=False)
    # What scripts/run prints: the restart that the PC set going, then the end it made, both in safe mode.
    events = args.logs / "server.out"
    ended = "beëindigd: door de pc: de pc herstart in veilige modus met netwerk"
    await until_log(events, ended, "the end by the restart in the events")
    lines = events.read_text().splitlines()
    asked = [i for i, line in enumerate(lines) if "herstart in veilige modus met netwerk gevraagd door de console" in line]
    end = [i for i, line in enumerate(lines) if line.endswith(ended)]
    if len(asked) != 1 or len(end) != 1 or asked[0] > end[0]:
        raise AssertionError(f"the restart in the events: {lines[-8:]}")
    figures["restart"] = (notice, lines[end[0]])


async def no_user_steps(args, page: Devtools, figures: dict) -> None:
    """Nobody logged on at the PC: no helper, so no picture. The page says so while it waits, and keeps
    waiting past its own limit for the first picture, since the PC shows its desktop in the same connection
    once someone logs on: 20 s later someone does, and the picture comes. Then, nobody logged on again, the
    operator stops waiting: the page says why, and its header agrees with that also once the PC is back."""
    console = args.scratch / "console"
    saved = console.read_text()
    note = "!document.getElementById('stage-note').hidden && document.getElementById('stage-note').textContent"
    waiting = ("[document.getElementById('outcome').hidden, document.getElementById('stage-picture').className, "
               "document.getElementById('state').textContent, document.getElementById('stage-note').textContent, "
               "!!document.getElementById('stage-stop') && !document.getElementById('stage-stop').hidden]")

    async def nobody() -> None:
        console.write_text("")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 10
        while helper_of(args.service) is not None:
            if loop.time() > deadline:
                raise AssertionError("the helper stayed without a console session")
            await asyncio.sleep(0.1)
        await connectable(page)
        await page.eval("document.querySelector('#devices button.connect').click()")
        # The PC's details, which say that nobody is logged on, come within the page's limit however busy
        # the machine.
        said = await page.until(f"{note} && {note}.includes('niemand') && {note}", "the note that nobody is logged on",
                                timeout=15)
        if "zodra iemand zich aanmeldt" not in said:
            raise AssertionError(f"the note while nobody is logged on: {said!r}")

    try:
        await nobody()
        await asyncio.sleep(NOBODY_WAIT)
        still = await page.eval(waiting)
        if not (still[0] and still[1] == "busy" and "niemand" in still[3] and still[4]):
            raise AssertionError(f"after {NOBODY_WAIT} s with nobody logged on (the outcome hidden, the picture "
                                 f"stage, the header, the note, the stop button): {still}")
        await page.eval("window.scrollTo(0, 0)")
        await page.screenshot(shot_path(args, "no-user"), whole=False)
    finally:
        console.write_text(saved)
    # Someone logs on: the picture comes in the same connection.
    logged_on = time.monotonic()
    await page.eval("tour.frameWhere([], 0, 30000)", timeout=35)
    after = time.monotonic() - logged_on
    await page.until("document.getElementById('state').textContent === 'Verbonden' && "
                     "document.getElementById('progress').hidden", "the session standing once someone logged on")
    # The one who logged on sees the session's bar, as at every session.
    await page.eval("tour.endButton(15000)", timeout=20)
    # The chat stays closed in a session that began with nobody logged on, and its panel says so.
    chat = await page.until("(() => { const l = document.querySelector('#panel-chat .closed-why'); "
                            "return l && l.textContent; })()", "the chat panel's word", 15)
    if "niemand was aangemeld" not in chat:
        raise AssertionError(f"the chat panel of a session begun with nobody logged on: {chat!r}")
    await page.eval("document.getElementById('panel-chat').scrollIntoView()")
    await page.screenshot(shot_path(args, "no-user-chat"), whole=False)
    await page.eval("window.scrollTo(0, 0)")
    await page.screenshot(shot_path(args, "no-user-logged-on"), whole=False)
    await operator_end(page, "the end of the session after the logon")

    # Nobody again, and the operator stops waiting.
    try:
        await nobody()
        await page.eval("document.getElementById('stage-stop').click()")
        reason = await page.until("!document.getElementById('outcome').hidden && "
                                  "document.getElementById('outcome-reason').textContent",
                                  "the connection given up", timeout=15)
        if "niemand aangemeld" not in reason or "wachten" not in reason:
            raise AssertionError(f"the connection given up while nobody is logged on: {reason!r}")
        # The header agrees with the box, also once the PC has left the server after the session and is back
        # (as it is after every session) and its own end of the session has come and gone.
        await connectable(page)
        state = await page.eval("document.getElementById('state').textContent")
        box = await page.eval("document.getElementById('outcome').hidden ? '' : "
                              "document.getElementById('outcome-reason').textContent")
        if state != "Verbinding gestopt" or box != reason:
            raise AssertionError(f"after the connection without a user: the header {state!r}, the box {box!r}")
        await page.eval("window.scrollTo(0, 0)")
        await page.screenshot(shot_path(args, "no-user-stopped"), whole=False)
        # What scripts/run prints: the console stopped waiting, not a reload or a closed tab.
        await until_log(args.logs / "server.out", 'beëindigd: door de console: de operator stopte het wachten op '
                        "beeld: er is niemand aangemeld op de pc", "the stop in the events")
    finally:
        console.write_text(saved)
    figures["no_user"] = (still[3], after, reason)


async def pc_end_steps(args, page: Devtools, figures: dict) -> None:
    """A session that begins while the PC's bound of waiting work is full, and which the session bar's end
    button ends, clicked through the picture as the person at the PC would click it: the page names the PC's
    side and the reason the PC gives."""
    await connectable(page)
    async with bound_full(args):
        await page.eval("document.querySelector('#devices button.connect').click()")
        await page.until("document.getElementById('state').textContent === 'Verbonden'", "the session standing", 30)
        # The session's figures come in the line above the picture a moment later (their line is empty until
        # then): the picture must not move when they come, or a click aimed before would land elsewhere.
        where = ("(() => { const r = document.getElementById('screen').getBoundingClientRect(); "
                 "return [r.left, r.top, r.width]; })()")
        before = await page.eval(where)
        await page.until("document.getElementById('stats').textContent !== ''", "the session's figures", 30)
        after = await page.eval(where)
        if before != after:
            raise AssertionError(f"the picture moved when the session's figures came: from {before} to {after} "
                                 "(left, top, width)")
        await refused_folder_steps(args, page, figures)
    await unreadable_folder_steps(args, page, figures)
    await folder_wait_steps(args, page, figures)
    # The click goes to the PC over the input channel, which a busy machine may open after the picture.
    await page.until("BMConsole.inputOpen", "the input channel open", 15)
    x, y = await page.eval("tour.endButton(10000)", timeout=15)
    # The picture's place on the page and its scale: page pixels per pixel of the PC's screen.
    placed = ("(() => { const v = document.getElementById('screen'); const r = v.getBoundingClientRect(); "
              "return [r.left, r.top, r.width / v.videoWidth]; })()")
    box = await page.eval(placed)
    await page.click(box[0] + x * box[2], box[1] + y * box[2])
    try:
        state = await state_line(page, "Sessie beëindigd: de gebruiker", "the end at the PC")
    except AssertionError as e:
        # Where the click went, and where the button and the picture are now: a page that moved the
        # picture after it was measured, or a click that the PC did not take.
        now = await page.eval(placed)
        again = await page.eval("tour.endButton(3000).catch((e) => String(e))", timeout=10)
        raise AssertionError(f"{e}; clicked the button found at {x:.0f},{y:.0f} in the picture, the picture at "
                             f"{box} (left, top, scale) then and {now} now, the button now at {again}") from e
    if state != "Sessie beëindigd: de gebruiker van de pc beëindigde de sessie":
        raise AssertionError(f"the end at the PC: {state!r}")
    await until_log(args.logs / "server.out", "beëindigd: door de pc: de gebruiker van de pc beëindigde de sessie",
                    "the end at the PC in the events")
    figures["pc_end"] = state


async def details_steps(args, page: Devtools, figures: dict) -> None:
    """What the PC told about itself, from the PC list: its inventory (and its health report once the PC
    has sent one, a minute after it connected)."""
    await page.eval("window.scrollTo(0, 0); document.querySelector('#devices button.details').click()")
    title = await page.until("!document.getElementById('details').hidden && "
                             "document.querySelector('#pcinfo-inventory [data-part=software] h4') && "
                             "document.querySelector('#pcinfo-inventory [data-part=software] h4').textContent",
                             "the PC's inventory")
    os_name = await page.eval("document.querySelector('#pcinfo-inventory [data-part=os] dd').textContent")
    health = await page.eval("document.getElementById('pcinfo-health').textContent.includes('Ontvangen')")
    await page.screenshot(shot_path(args, "pc-details"))
    # Words that do not mislead: the security questions that this PC does not answer are not "geen"; the
    # battery and the mains agree; every MAC address in one form, in the health report as in the inventory.
    said = await page.eval("""(() => {
      const none = [...document.querySelectorAll('#details [data-part=security] p.none, #details [data-part=av] p.none')]
          .map((p) => p.textContent);
      const facts = {};
      const dts = document.querySelectorAll('#pcinfo-inventory [data-part=health] dt');
      for (const dt of dts) facts[dt.textContent] = dt.nextElementSibling.textContent;
      const macs = [];
      for (const table of document.querySelectorAll('#details table')) {
        const col = [...table.querySelectorAll('th')].findIndex((th) => th.textContent === 'MAC-adres');
        if (col >= 0) for (const row of table.querySelectorAll('tbody tr')) macs.push(row.cells[col].textContent);
      }
      return {none, battery: facts['Accu'] || '', mains: facts['Op netstroom'] || '', macs};
    })()""")
    if (any(t == "geen" for t in said["none"]) or not said["macs"]
            or not all(re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", m) for m in said["macs"])
            or (said["battery"].startswith("geen") and said["mains"] == "nee")):
        raise AssertionError(f"the PC's details: {said}")
    figures["details"] = (f"{os_name}, {title}, " + ("a health report" if health else "no health report yet") +
                          f"; security: {', '.join(said['none']) or 'reported'}; battery: {said['battery']}, mains: "
                          f"{said['mains']}; MAC addresses: {', '.join(said['macs'])}")


async def refused_folder_steps(args, page: Devtools, figures: dict) -> None:
    """The files panel's first listing, at the PC's full bound of waiting work, is refused: the page says why
    and where the PC's log says which. A file chosen then is not sent, and that refusal stays in view with
    it, not replaced by a request to open a folder first. A second refusal in the same session, a second
    later, has its own line in the PC's log, as the page's pointer says."""
    host_log = args.scratch / "pd" / "Brindlemark" / "host.log"
    status = "document.getElementById('files-status').textContent"
    refused = await page.until(f"{status}.startsWith('Map niet geopend') && {status}", "the refused listing", 30)
    if not all(part in refused for part in ("niet eindigt", str(host_log), "[bestanden] geweigerd")):
        raise AssertionError(f"the listing at the bound: {refused!r}")
    await until_log(host_log, "[bestanden] geweigerd", "the PC's log on the refused listing")
    lines = log_count(host_log, "[bestanden] geweigerd")
    await asyncio.sleep(1.2)  # past the second within which a repeat is only counted
    await page.eval("document.getElementById('files-home').click()")
    await page.until(f"{status}.startsWith('Map niet geopend') && {status}", "the second refused listing", 30)
    await until_log(host_log, "[bestanden] geweigerd", "the PC's log on the second refused listing", seen=lines)
    await page.eval(f"{CHOOSE}('tour-no-folder.bin', 1000)")
    chosen = await page.until(f"{status} !== {json.dumps(refused)} && {status}", "the answer to the file chosen")
    if not chosen.startswith("tour-no-folder.bin niet verstuurd") or refused not in chosen:
        raise AssertionError(f"a file chosen after the refused listing: {chosen!r} (the refusal was {refused!r})")
    await page.eval("document.getElementById('panel-files').scrollIntoView()")
    await page.screenshot(shot_path(args, "files-refused"), whole=False)
    await page.eval("window.scrollTo(0, 0)")
    figures["refused_folder"] = chosen


async def unreadable_folder_steps(args, page: Devtools, figures: dict) -> None:
    """Folders that open but whose reading fails, as a network share's may (a FUSE folder of the harness's):
    one before its first entry, one part-way. A file chosen while each is read waits for it and does not go
    there: the first is not opened, with the reason; the second shows what was read and says why the rest
    is missing. Then a file chosen while a folder is read is cancelled: the status no longer says that it
    will go there, and it does not."""
    q = json.dumps
    status = "document.getElementById('files-status').textContent"
    mount = args.scratch / "leesfout"
    mount.mkdir()
    fuse = subprocess.Popen([sys.executable, str(HERE.parent / "test" / "harness" / "unreadable_fuse.py"), str(mount)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = await asyncio.wait_for(asyncio.to_thread(fuse.stdout.readline), 20)
        if ready.strip() != "ready":
            raise AssertionError(f"the unreadable folders did not mount: {ready!r}")

        async def chosen_while_read(folder: str, name: str) -> str:
            waiting = await page.eval(f"document.getElementById('files-path').value = {q(folder)}; "
                                      "document.getElementById('files-go').click(); "
                                      f"{CHOOSE}({q(name)}, 24); {status}")
            if not waiting.startswith(f"{name} wacht"):
                raise AssertionError(f"a file chosen while {folder} is read: {waiting!r}")
            said = await page.until(f"{status}.startsWith({q(name + ' niet verstuurd')}) && {status}",
                                    f"the file chosen while {folder} was read", 30)
            if not await page.eval("document.getElementById('files-cancel').hidden"):
                raise AssertionError(f"something left to cancel once the file that waited for {folder} was not sent")
            return said
        denied = await chosen_while_read(windows_path(mount / "leest-niet"), "tour-leest-niet.txt")
        if "de gekozen map werd niet geopend" not in denied or "Map niet geopend: geen toegang" not in denied:
            raise AssertionError(f"a folder whose reading fails at once: {denied!r}")
        cut = await chosen_while_read(windows_path(mount / "breekt-af"), "tour-breekt-af.txt")
        shown = await page.eval("[...document.querySelectorAll('#files-list .file-entry')].map((e) => e.dataset.name)")
        if ("de gekozen map werd niet helemaal gelezen" not in cut or "Map niet helemaal gelezen: lees- of schrijffout"
                not in cut or "3 items getoond" not in cut or shown != ["a.txt", "b.txt", "c.txt"]):
            raise AssertionError(f"a folder whose reading fails part-way: {cut!r}, listed {shown}")
        await page.eval("document.getElementById('panel-files').scrollIntoView()")
        await page.screenshot(shot_path(args, "files-unreadable"), whole=False)
        await page.eval("window.scrollTo(0, 0)")
    finally:
        fuse.terminate()
        try:
            fuse.wait(10)
        except subprocess.TimeoutExpired:
            fuse.kill()
            fuse.wait()
        mount.rmdir()
    # Cancelled while it waits: said at once, and once the folder is listed nothing goes there.
    folder = windows_path(args.scratch)
    said = await page.eval(f"document.getElementById('files-path').value = {q(folder)}; "
                           "document.getElementById('files-go').click(); "
                           f"{CHOOSE}('tour-cancelled-wait.txt', 24); "
                           f"document.getElementById('files-cancel').click(); {status}")
    if "wacht" in said or "erheen" in said or "geannuleerd" not in said:
        raise AssertionError(f"the status once a file waiting for {folder} was cancelled: {said!r}")
    after = await page.until(f"{status}.endsWith('items') && [{status}, document.getElementById('files-cancel').hidden]",
                             "the folder listed after the cancel", 30)
    if not after[1] or (args.scratch / "tour-cancelled-wait.txt").exists():
        raise AssertionError(f"a file cancelled while it waited for {folder} was sent there: {after}")
    figures["unreadable"] = (denied, cut, said)


def size_text(n: int) -> str:
    """A byte count as the files panel writes it."""
    if n < 1000:
        return f"{n} bytes"
    v, unit = n / 1000, "kB"
    for bigger in ("MB", "GB", "TB"):
        if v < 1000:
            break
        v, unit = v / 1000, bigger
    return f"{v:.1f} {unit}".replace(".", ",")


async def folder_wait_steps(args, page: Devtools, figures: dict) -> None:
    """Once the bound is free again: a folder opened and a file chosen while it is read (in the same moment,
    so before any answer can have come). The file waits for that folder and goes there, the status says so
    and names the folder, not the old refusal; the figures of a small upload agree."""
    folder = windows_path(args.scratch)
    status = "document.getElementById('files-status').textContent"
    waiting = await page.eval(f"document.getElementById('files-path').value = {json.dumps(folder)}; "
                              "document.getElementById('files-go').click(); "
                              f"{CHOOSE}('tour-while-read.txt', 24); {status}")
    if not waiting.startswith("tour-while-read.txt wacht") or folder not in waiting or "Map niet geopend" in waiting:
        raise AssertionError(f"a file chosen while {folder} is read, after a refusal: {waiting!r}")
    sent = await page.until(f"{status}.startsWith('Verstuurd') && {status}", "the file chosen while the folder was read",
                            30)
    if sent != f"Verstuurd: tour-while-read.txt naar {folder}":
        raise AssertionError(f"the upload of the file chosen while the folder was read: {sent!r}")
    if (args.scratch / "tour-while-read.txt").stat().st_size != 24:
        raise AssertionError("the file chosen while the folder was read is not in that folder")
    await page.until("!!document.querySelector('#files-list [data-name=\"tour-while-read.txt\"]')",
                     "the file listed in its folder")
    took = await page.eval("[...document.querySelectorAll('#files-done .transfer')].pop().textContent")
    m = re.search(r"\(24 bytes in (\d+) ms, (.+)/s\)$", took)
    if not m or m[2] != size_text(round(24 * 1000 / int(m[1]))):
        raise AssertionError(f"the figures of a small upload: {took!r}")
    await page.eval("document.getElementById('panel-files').scrollIntoView()")
    await page.screenshot(shot_path(args, "files-while-read"), whole=False)
    await page.eval("window.scrollTo(0, 0)")
    figures["folder_wait"] = (waiting, sent, took)


async def second_console_steps(args, page: Devtools, figures: dict) -> None:
    """A second console asks for the PC while the session runs (another tab, as the server sees it): the
    server refuses it, says why to that console, and says so in the events that scripts/run prints."""
    device = await page.eval("BMConsole.devices[0].id")
    url = args.console.replace("http://", "ws://", 1).rstrip("/") + "/console"
    fingerprint = ":".join(["AB"] * 32)
    async with websockets.connect(url, ping_interval=None) as ws:
        await ws.send(json.dumps({"t": "connect", "device": device,
                                  "sdp": f"v=0\r\na=fingerprint:sha-256 {fingerprint}\r\n"}))
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if m.get("t") == "error":
                break
    if "Er loopt al een sessie met deze pc" not in m.get("text", ""):
        raise AssertionError(f"the second console's answer: {m}")
    await until_log(args.logs / "server.out", "console geweigerd: er loopt al een sessie met", "the refusal in the events")
    line = next(line for line in (args.logs / "server.out").read_text().splitlines()
                if "console geweigerd: er loopt al een sessie met" in line)
    figures["second_console"] = (m["text"], line)


async def panel_steps(args, page: Devtools, figures: dict, host_log: Path) -> None:
    """Chat, clipboard, files and terminal through the panels."""
    q = json.dumps
    # A chat line, which the helper shows at the PC.
    await page.until("!document.getElementById('chat-send').disabled", "the chat panel ready")
    await page.eval(f"document.getElementById('chat-input').value = {q(CHAT)}; "
                    "document.getElementById('chat-send').click()")
    await page.until(f"[...document.querySelectorAll('#chat-log .chat-me')].some((e) => e.textContent.includes({q(CHAT)}))",
                     "the chat line on the page")
    await until_log(host_log, "chat: regel van de medewerker getoond", "the chat line at the PC")
    # A text onto the PC's clipboard.
    await page.eval(f"document.getElementById('clip-text').value = {q(CLIP)}; "
                    "document.getElementById('clip-send').click()")
    await page.until("document.getElementById('clip-status').textContent === 'Op het klembord van de pc gezet'",
                     "the text on the PC's clipboard")
    # The user's home folder: the first starting point that is a folder.
    await page.eval("document.getElementById('files-home').click()")
    home = await page.until("(() => { const e = document.querySelector('#files-list .file-entry[data-dir=\"true\"]'); "
                            "return e && e.dataset.path; })()", "the starting points")
    await page.eval(f"document.getElementById('files-path').value = {q(home)}; "
                    "document.getElementById('files-go').click()")
    entries = await page.until(f"document.getElementById('files-path').value === {q(home)} && "
                               "document.getElementById('files-status').textContent !== 'Map wordt gelezen…' && "
                               "document.querySelectorAll('#files-list .file-entry').length", "the home folder's entries")
    figures["panels"] = f"chat, clipboard, {home} with {entries} entries"
    await file_steps(args, page, figures)
    await terminal_steps(args, page, figures)
    await bound_steps(args, page, figures)


def windows_path(p: Path) -> str:
    """A path of this machine as the PC's file channel names it (drive C: is /)."""
    return "C:" + str(p).replace("/", "\\")


async def file_steps(args, page: Devtools, figures: dict) -> None:
    """A file to the PC and back, timed; then a transfer cancelled half-way."""
    q = json.dumps
    folder = windows_path(args.scratch)
    await page.eval(f"document.getElementById('files-path').value = {q(folder)}; "
                    "document.getElementById('files-go').click()")
    await page.until(f"document.getElementById('files-path').value === {q(folder)} && "
                     "document.getElementById('files-status').textContent.endsWith('items')", "the scratch folder")
    done = "document.querySelectorAll('#files-done .transfer').length"
    took = ("(() => { const t = [...document.querySelectorAll('#files-done .transfer')].pop(); "
            "return [t.dataset.kind, Number(t.dataset.bytes), Number(t.dataset.ms)]; })()")
    await page.eval(f"{CHOOSE}('tour.bin', {FILE_BYTES})")
    await page.until(f"{done} === 1", "the upload", timeout=60)
    up = await page.eval(took)
    await page.until("!!document.querySelector('#files-list [data-name=\"tour.bin\"]')", "the uploaded file listed")
    await page.eval("document.querySelector('#files-list [data-name=\"tour.bin\"]').click()")
    await page.until(f"{done} === 2", "the download", timeout=60)
    down = await page.eval(took)
    if (up[:2], down[:2]) != (["put", FILE_BYTES], ["get", FILE_BYTES]):
        raise AssertionError(f"the transfers: {up}, {down}")
    if (args.scratch / "tour.bin").stat().st_size != FILE_BYTES:
        raise AssertionError("the uploaded file on the PC has another size")
    figures["files"] = [(up[1] / up[2] / 1000, "to the PC"), (down[1] / down[2] / 1000, "from the PC")]

    # Another upload, cancelled once it is under way: the PC drops what came.
    await page.eval(f"{CHOOSE}('tour-cancelled.bin', {FILE_BYTES})")
    await page.until("!document.getElementById('files-cancel').hidden && "
                     "document.getElementById('files-progress').textContent.includes('%')", "the upload under way")
    await page.eval("document.getElementById('files-cancel').click()")
    status = await page.until("(() => { const t = document.getElementById('files-status').textContent; "
                              "return t.includes('niet verstuurd') && t; })()", "the cancelled upload")
    if "geannuleerd" not in status:
        raise AssertionError(f"the cancelled upload: {status!r}")
    await page.until("document.getElementById('files-cancel').hidden", "nothing under way")
    if (args.scratch / "tour-cancelled.bin").exists():
        raise AssertionError("the cancelled upload stayed on the PC")
    figures["files_cancelled"] = status


async def terminal_steps(args, page: Devtools, figures: dict) -> None:
    """The terminal emulator: a command, echoed once, then a program that takes the whole screen."""
    lines = "document.getElementById('term-screen').lines()"
    await page.eval("document.getElementById('term-open').click()")
    await page.until("document.getElementById('term-state').textContent.includes(' als ')", "the terminal open")
    await page.eval("document.querySelector('#term-screen textarea').focus()")
    await page.type_keys(TERM_COMMAND + "\r")
    screen = await page.until(f"(() => {{ const l = {lines}; return l.includes({json.dumps(TERM_OUTPUT)}) && l; }})()",
                              "the command's output", timeout=20)
    typed = sum(line.count("echo tour-") for line in screen)
    if typed != 1:
        raise AssertionError(f"the command shows {typed} times: {screen}")
    await page.type_keys(FULL_SCREEN_PROGRAM + "\r")
    await page.until(f"{lines}.some((l) => l.startsWith('Tasks:'))", "the full-screen program", timeout=20)
    await page.eval("document.getElementById('panel-term').scrollIntoView()")
    await page.screenshot(shot_path(args, "terminal"), whole=False)
    # q ends it; once the shell's prompt stands alone on a line again, it takes commands.
    await page.type_keys("q")
    await page.until(f"{lines}.some((l) => /^\\S+[#$]$/.test(l))", "the shell's prompt after the program", timeout=20)
    await page.type_keys("echo over-$((6 * 8))\r")
    await page.until(f"{lines}.includes('over-48')", "the full-screen program ended", timeout=20)
    # A paste of more than the PC takes in a second arrives whole: the console paces it.
    paste = "".join(f"paste-{i:05d}-{'x' * 88}\n" for i in range(PASTE_BYTES // 100))
    await page.type_keys("wc -c\r")
    started = time.monotonic()
    await page.eval(f"document.getElementById('term-screen').type({json.dumps(paste)} + '\\x04')")
    await page.until(f"{lines}.includes('{len(paste)}')", f"wc counting all {len(paste)} bytes of the paste",
                     timeout=60)
    pasted = time.monotonic() - started
    await page.eval("document.getElementById('term-close').click()")
    await page.until("document.getElementById('term-state').textContent.startsWith('gesloten')", "the terminal closed")
    figures["panels"] += f", terminal with {FULL_SCREEN_PROGRAM.split()[0]} and a paste of {len(paste)} bytes " \
                         f"counted whole after {pasted:.1f} s"


@contextlib.asynccontextmanager
async def bound_full(args):
    """The PC's bound of work that may wait on its system (16 file operations and shells in all), filled by
    the demonstration program's hook as earlier sessions' stuck work would fill it, while the block runs."""
    full = args.scratch / "channel-work-full"
    service_out = args.logs / "service.out"
    seen = log_count(service_out, "demo: grens vol")
    full.write_text("")
    try:
        await until_log(service_out, "demo: grens vol", "the bound filled (by brindlemark-host-demo's hook)", 20, seen)
        yield
    finally:
        seen = log_count(service_out, "demo: grens weer vrij")
        full.unlink()
    await until_log(service_out, "demo: grens weer vrij", "the bound given back", 20, seen)


async def bound_steps(args, page: Devtools, figures: dict) -> None:
    """At the PC's full bound of waiting work a terminal and an upload are refused, and the page says that the
    PC may have work waiting that does not end, besides the other cause that the channel does not tell apart,
    and where the PC's log says why; that log says it."""
    host_log = args.scratch / "pd" / "Brindlemark" / "host.log"
    async with bound_full(args):
        await page.eval("document.getElementById('term-open').click()")
        state = await page.until("(() => { const t = document.getElementById('term-state').textContent; "
                                 "return t !== 'wordt geopend…' && t; })()", "the terminal's answer")
        note = await page.eval("document.getElementById('term-note').hidden ? '' : "
                               "document.getElementById('term-note').textContent")
        if state != "kon niet starten" or not all(
                part in note for part in ("niet eindigt", "hoogstens 16", "de shell op de pc start niet",
                                          str(host_log), "[opdrachtregel] niet gestart")):
            raise AssertionError(f"the terminal at the bound: {state!r}, {note!r}")
        await until_log(host_log, "[opdrachtregel] niet gestart: 16 bestandsbewerkingen en shells wachten nog op het "
                        "systeem (grens 16)", "the PC's log on the refused terminal")
        # An upload needs a place of its own too.
        await page.eval(f"{CHOOSE}('tour-bound.bin', 1000)")
        status = await page.until("(() => { const t = document.getElementById('files-status').textContent; "
                                  "return t.startsWith('tour-bound.bin niet verstuurd') && t; })()", "the refused upload")
        if not all(part in status for part in ("niet eindigt", str(host_log), "[bestanden] geweigerd")):
            raise AssertionError(f"the upload at the bound: {status!r}")
        await page.until("document.getElementById('files-cancel').hidden", "nothing to cancel after the refusal")
        await until_log(host_log, "[bestanden] geweigerd: 16 bestandsbewerkingen", "the PC's log on the refused upload")
        # The files panel and the terminal side by side, each with its refusal.
        await page.eval("document.getElementById('panel-term').scrollIntoView()")
        await page.screenshot(shot_path(args, "terminal-refused"), whole=False)
    figures["bound"] = note


def log_count(path: Path, needle: str) -> int:
    """How often needle is in the file so far."""
    try:
        return path.read_text(errors="replace").count(needle)
    except OSError:
        return 0


async def until_log(path: Path, needle: str, what: str, timeout: float = 10.0, seen: int = 0) -> None:
    """Waits until needle is in the file more than seen times."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        if log_count(path, needle) > seen:
            return
        if loop.time() > deadline:
            raise AssertionError(f"{what}: no {needle!r} in {path}")
        await asyncio.sleep(0.1)


def counts(c: list[float]) -> str:
    return ", ".join(f"{n:g}" for n in c)


def report(figures: dict, screenshot: Path) -> None:
    d = figures["key_to_picture_ms"]
    reason, took = figures["failed"]
    print(f"tour: a connection without a network path failed after {took:.1f} s with: {reason}")
    print(f"tour: pictures per second over {FPS_WINDOW:g} s: {figures['pictures_per_s']:.1f} "
          "(good: few; the PC sends a picture only when its screen changed, up to 30 a second while it moves)")
    print(f"tour: key press to the picture that shows it: median {statistics.median(d):.0f} ms, "
          f"max {max(d):.0f} ms ({len(d)} presses; good: under 100 ms on a quiet machine)")
    print(f"tour: host CPU {figures['host_cpu_percent']:.1f} % of one core, memory {figures['host_rss_mib']:.0f} MiB "
          f"({figures['host_processes']} processes: the service and its children; good: well under one core at "
          "1280x720, nearly all of it the VP8 encoder, whose threads spin more the busier the machine is)")
    rates = ", ".join(f"{r:.1f} MB/s {way}" for r, way in figures["files"])
    print(f"tour: files of {FILE_BYTES / 1e6:g} MB: {rates}; a cancelled upload: {figures['files_cancelled']}")
    print(f"tour: full screen: {figures['full_screen']}")
    print(f"tour: actual size in a window of {SMALL_WINDOW['width']}x{SMALL_WINDOW['height']}: {figures['actual_size']}")
    low, low_pace, high, high_pace = figures["quality"]
    shown = "the limit of 2 showed" if max(high) > 3 else \
        "this machine made no more than 3 a second at 30 asked, so the limit of 2 did not show"
    print(f"tour: quality: the PC's own counts of pictures a second while typing: {counts(low)} at 2 asked "
          f"({low_pace:.0f} keys a second; checked: at most 3), {counts(high)} at 30 asked ({high_pace:.0f} keys a "
          f"second; good: as many as the keys, up to 30, on a quiet machine: a loaded one makes fewer); {shown}")
    stats, narrow = figures["stats"]
    print(f"tour: the PC's statistics on the page: {stats} (at 900 pixels: {narrow}; the tour's own count of the "
          f"service and its helper: {figures['host_cpu_percent']:.1f} % of one core)")
    print(f"tour: the helper stopped: {figures['frozen']}")
    refused, sent = figures["sas"]
    print(f"tour: Ctrl+Alt+Del without the policy: {refused}; with it: {sent}")
    notice, event = figures["restart"]
    print(f"tour: restart in safe mode: {notice} The events: {event}")
    note, after, stopped = figures["no_user"]
    print(f"tour: nobody logged on: after {NOBODY_WAIT} s the page still waited, saying: {note} Someone logged on: the "
          f"picture came {after:.1f} s later (good: a few seconds: the PC looks for a logon every few seconds). "
          f"Stopped waiting: {stopped}")
    print(f"tour: the end at the PC: {figures['pc_end']}")
    print(f"tour: the PC's details: {figures['details']}")
    said, event = figures["second_console"]
    print(f"tour: a second console during the session: {said} The events: {event}")
    print(f"tour: panels {figures['panels']}")
    print(f"tour: a terminal at the PC's full bound of waiting work: {figures['bound']}")
    print(f"tour: a file chosen after a listing refused at that bound: {figures['refused_folder']}")
    waiting, sent, took = figures["folder_wait"]
    print(f"tour: then a file chosen while a folder is read: {waiting}; then: {sent}; {took}")
    reason, seen, refused = figures["stopped_setup"]
    print(f"tour: a set-up stopped by the operator: {reason} The PC list until the PC was back: {'; '.join(seen)}. "
          f"A console asking meanwhile: {refused}")
    reason, seen = figures["stopped_answer"]
    print(f"tour: a set-up stopped while the PC's answer is applied: {reason} The PC list until the PC was back: "
          f"{'; '.join(seen)}")
    denied, cut, cancelled = figures["unreadable"]
    print(f"tour: folders whose reading fails: at once: {denied}; part-way: {cut}; a file waiting for a folder, "
          f"cancelled: {cancelled}")
    print(f"tour: a console tab in the background: {figures['hidden_tab']}")
    print(f"tour: seconds from the start: {', '.join(figures['phases'])}")
    print(f"tour: the machine's load meanwhile: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    shots = sorted(screenshot.parent.glob(f"{screenshot.stem}*.png"))
    print(f"tour: screenshots of the console page: {', '.join(str(p) for p in shots)}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--console", required=True)
    ap.add_argument("--service", type=int, required=True)
    ap.add_argument("--scratch", type=Path, required=True)
    ap.add_argument("--logs", type=Path, required=True)
    ap.add_argument("--screenshot", type=Path, required=True)
    args = ap.parse_args()
    figures = asyncio.run(tour(args))
    report(figures, args.screenshot)


if __name__ == "__main__":
    main()
