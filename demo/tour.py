"""The tour: a short scripted session through the console page in headless Chromium, for machines without a
person. scripts/run --tour starts it in its network namespace once the demonstration server and the host are up.

It first connects while the namespace's one link is down, so that the connection fails for want of a network
path, and checks that the page names the stage and the reason. Then, with the link up again, it connects to
the one PC, waits for the first picture, types a line into the virtual desktop and finds it in the picture,
measures key presses until the picture shows them, takes the panels' steps (chat, clipboard, files with an
upload, a download and a cancelled transfer, the terminal with a full-screen program), switches view-only
and input blocking on and off and checks their signs over the picture, shows the picture in full screen, and
ends the session. It writes screenshots of the page beside the one named (the failed connection, input
blocked, full screen, the terminal) and prints what it measured, each figure with what good looks like.

Chromium is driven over its DevTools protocol; the page's own code does the work, as for a person.
Usage: tour.py --console URL --service PID --scratch DIR --screenshot PNG"""
from __future__ import annotations

import argparse
import asyncio
import base64
import itertools
import json
import os
import shutil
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
FILE_BYTES = 8_000_000             # the file sent to the PC and fetched back
FPS_WINDOW = 10.0
LINK = "bmdemo0"                   # the namespace's link that carries the session (scripts/run)
BLOCKED = "Druk op Esc om ze terug te krijgen."
TICK = os.sysconf("SC_CLK_TCK")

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
          return reject(new Error(`no such picture: ${JSON.stringify(seen)}`));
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
  // Resolves after n more pictures.
  function frames(n) {
    return new Promise((resolve) => {
      const next = () => (--n <= 0 ? resolve(true) : video.requestVideoFrameCallback(next));
      video.requestVideoFrameCallback(next);
    });
  }
  const presses = [];
  document.addEventListener('keydown', (e) => { if (e.target === video) presses.push(performance.now()); }, true);
  return {frameWhere, decoded, presses, frames, barBelow};
})();
"""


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


async def connectable(page: Devtools) -> None:
    await page.until("document.querySelector('#devices button.connect:not([disabled])') !== null",
                     "the PC in the list, ready for a session")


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
    """The session itself, step by step, into figures."""
    await page.until("document.readyState === 'complete' && typeof BMConsole !== 'undefined'",
                     "the console page")
    # Chromium shows its own host candidates only to a page that may use the camera: the fake one,
    # opened and closed again at once.
    await page.eval("navigator.mediaDevices.getUserMedia({video: true})"
                    ".then((s) => { s.getTracks().forEach((t) => t.stop()); return true; })")
    await page.eval(PAGE_HELPERS)
    await connectable(page)
    await failed_connection(args, page, figures)
    figures["mark"]("failed connection")

    t_connect = await page.eval("(() => { const t = performance.now(); "
                                "document.querySelector('#devices button.connect').click(); return t; })()")
    t_first = await page.eval("tour.frameWhere([], 0, 20000)", timeout=25)
    figures["mark"]("picture")
    figures["first_picture_s"] = (t_first - t_connect) / 1000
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
    for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
        await page.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                        clickCount=1 if kind != "mouseMoved" else 0)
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

    await panel_steps(args, page, figures, args.scratch / "pd" / "Brindlemark" / "host.log")
    figures["mark"]("panels")
    await signs_steps(args, page, figures)
    figures["mark"]("signs")

    # The whole page, from its top.
    await page.eval("window.scrollTo(0, 0); document.getElementById('screen').focus({preventScroll: true})")
    await page.screenshot(args.screenshot)

    await page.eval("document.getElementById('end').click()")
    # The PC answers the page's bye with its own and ends the session at the server.
    await page.until("document.getElementById('state').textContent.startsWith('Sessie beëindigd')",
                     "the end of the session")
    state = await page.eval("document.getElementById('state').textContent")
    if state != "Sessie beëindigd: de sessie is beëindigd":
        raise AssertionError(f"the session ended otherwise: {state!r}")
    if page.page_errors:
        raise AssertionError(f"errors on the page: {page.page_errors}")
    figures["mark"]("end")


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

    # Full screen takes the keyboard too, where the browser lets it.
    await page.eval("document.getElementById('size-full').click()")
    keys = await page.until("document.fullscreenElement === document.getElementById('view') && "
                            "document.getElementById('badge-keys') && "
                            "document.getElementById('badge-keys').textContent", "full screen")
    await page.eval("tour.frames(1)", timeout=15)
    await page.screenshot(shot_path(args, "full-screen"), whole=False)
    await page.eval("document.exitFullscreen()")
    await page.until("!document.fullscreenElement && !document.getElementById('badge-keys')", "full screen left")
    figures["full_screen"] = keys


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
    choose = """((name, size) => {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(i + 65536, size)));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], name));
      const u = document.getElementById('files-upload');
      u.files = dt.files;
      u.dispatchEvent(new Event('change'));
      return true;
    })"""
    done = "document.querySelectorAll('#files-done .transfer').length"
    took = ("(() => { const t = [...document.querySelectorAll('#files-done .transfer')].pop(); "
            "return [t.dataset.kind, Number(t.dataset.bytes), Number(t.dataset.ms)]; })()")
    await page.eval(f"{choose}('tour.bin', {FILE_BYTES})")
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
    await page.eval(f"{choose}('tour-cancelled.bin', {FILE_BYTES})")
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
    await page.eval("document.getElementById('term-close').click()")
    await page.until("document.getElementById('term-state').textContent.startsWith('gesloten')", "the terminal closed")
    figures["panels"] += f", terminal with {FULL_SCREEN_PROGRAM.split()[0]}"


async def until_log(path: Path, needle: str, what: str, timeout: float = 10.0) -> None:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        try:
            if needle in path.read_text(errors="replace"):
                return
        except OSError:
            pass
        if loop.time() > deadline:
            raise AssertionError(f"{what}: no {needle!r} in {path}")
        await asyncio.sleep(0.1)


def report(figures: dict, screenshot: Path) -> None:
    d = figures["key_to_picture_ms"]
    reason, took = figures["failed"]
    print(f"tour: a connection without a network path failed after {took:.1f} s with: {reason}")
    print(f"tour: connect to the first decoded picture: {figures['first_picture_s']:.2f} s "
          "(good: under 2 s; the first session after the service started also loads GStreamer)")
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
    print(f"tour: panels {figures['panels']}")
    print(f"tour: seconds from the start: {', '.join(figures['phases'])}")
    print(f"tour: the machine's load meanwhile: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    shots = sorted(screenshot.parent.glob(f"{screenshot.stem}*.png"))
    print(f"tour: screenshots of the console page: {', '.join(str(p) for p in shots)}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--console", required=True)
    ap.add_argument("--service", type=int, required=True)
    ap.add_argument("--scratch", type=Path, required=True)
    ap.add_argument("--screenshot", type=Path, required=True)
    args = ap.parse_args()
    figures = asyncio.run(tour(args))
    report(figures, args.screenshot)


if __name__ == "__main__":
    main()
