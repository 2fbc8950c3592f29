"""The tour: a short scripted session through the console page in headless Chromium, for machines without a
person. scripts/run --tour starts it in its network namespace once the demonstration server and the host are up.

It connects to the one PC, waits for the first picture, types a line into the virtual desktop and finds it in
the picture, measures key presses until the picture shows them, takes the panels' steps that the page offers
(chat, clipboard, files, terminal), writes a screenshot of the page and ends the session. It prints what it
measured: connect to the first decoded picture, pictures per second over 10 s, key press to picture, and the
host's CPU and memory (the service and its helper).

Chromium is driven over its DevTools protocol; the page's own code does the work, as for a person.
Usage: tour.py --console URL --service PID --scratch DIR --screenshot PNG"""
from __future__ import annotations

import argparse
import asyncio
import base64
import itertools
import json
import os
import statistics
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
FPS_WINDOW = 10.0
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
  const presses = [];
  document.addEventListener('keydown', () => presses.push(performance.now()), true);
  return {frameWhere, decoded, presses};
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


async def steps(args, page: Devtools, figures: dict) -> None:
    """The session itself, step by step, into figures."""
    await page.until("document.readyState === 'complete' && typeof BMConsole !== 'undefined'",
                     "the console page")
    # Chromium shows its own host candidates only to a page that may use the camera: the fake one,
    # opened and closed again at once.
    await page.eval("navigator.mediaDevices.getUserMedia({video: true})"
                    ".then((s) => { s.getTracks().forEach((t) => t.stop()); return true; })")
    await page.eval(PAGE_HELPERS)
    await page.until("document.querySelector('#devices button.connect:not([disabled])') !== null",
                     "the PC in the list")

    t_connect = await page.eval("(() => { const t = performance.now(); "
                                "document.querySelector('#devices button.connect').click(); return t; })()")
    t_first = await page.eval("tour.frameWhere([], 0, 20000)", timeout=25)
    figures["mark"]("picture")
    figures["first_picture_s"] = (t_first - t_connect) / 1000
    await page.until("document.getElementById('state').textContent === 'Verbonden'", "the session")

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
    await panel_steps(page, figures, args.scratch / "pd" / "Brindlemark" / "host.log")
    figures["mark"]("panels")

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

    # The whole page, from its top.
    await page.eval("window.scrollTo(0, 0); document.getElementById('screen').focus({preventScroll: true})")
    size = (await page.call("Page.getLayoutMetrics"))["cssContentSize"]
    shot = await page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                           clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
    args.screenshot.write_bytes(base64.b64decode(shot["data"]))

    figures["mark"]("figures")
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


async def panel_steps(page: Devtools, figures: dict, host_log: Path) -> None:
    """Chat, clipboard, files and terminal through the panels, where the page has them."""
    if not await page.eval("typeof Panels !== 'undefined'"):
        figures["panels"] = "not on the page"
        return
    q = json.dumps
    # A chat line, which the helper shows at the PC.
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
    # A command in the terminal, whose output shows that it ran.
    await page.eval("document.getElementById('term-input').focus()")
    await page.call("Input.insertText", text=TERM_COMMAND)
    await page.call("Input.dispatchKeyEvent", type="keyDown", code="Enter", key="Enter", windowsVirtualKeyCode=13,
                    text="\r")
    await page.call("Input.dispatchKeyEvent", type="keyUp", code="Enter", key="Enter", windowsVirtualKeyCode=13)
    await page.until(f"document.getElementById('term-output').textContent.includes({q(TERM_OUTPUT)})",
                     "the terminal's output", timeout=20)
    figures["panels"] = f"chat, clipboard, {home} with {entries} entries, terminal"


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
    print(f"tour: connect to the first decoded picture: {figures['first_picture_s']:.2f} s")
    print(f"tour: pictures per second over {FPS_WINDOW:g} s: {figures['pictures_per_s']:.1f}")
    print(f"tour: key press to the picture that shows it: median {statistics.median(d):.0f} ms, "
          f"max {max(d):.0f} ms ({len(d)} presses)")
    print(f"tour: host CPU {figures['host_cpu_percent']:.1f} % of one core, memory {figures['host_rss_mib']:.0f} MiB "
          f"({figures['host_processes']} processes: the service and its children)")
    print(f"tour: panels {figures['panels']}")
    print(f"tour: seconds from the start: {', '.join(figures['phases'])}")
    print(f"tour: the machine's load meanwhile: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"tour: screenshot of the console page: {screenshot}")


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
