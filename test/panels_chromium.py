"""On-demand check of the operator console's panels (demo/console/panels.js), with headless Chromium as the
console: a bare page (harness/panels_page.html) makes the offer and attaches the panels, and this script
acts as the operator by driving the panels' elements, and as the person at the PC through the test host's
commands. Sessions: the test host on the virtual desktop with its bar (chat, clipboard, drawing, view only,
blocking, privacy screen, screen choice, end); the test host on the fake platform with the console user's
files and the terminal; and, given its test build, the program as the service with its helper (every panel
once, seen at the helper, in the files and in the terminal).

Runs in a network namespace of its own with only loopback, as e2e_chromium does; needs root.
Usage: panels_chromium.py <agent_host> [--service <service_host>] [--screenshot FILE.png] [unittest
arguments]; the later sessions' screenshots go to FILE-bestanden.png and FILE-dienst.png."""
from __future__ import annotations

import asyncio
import atexit
import json
import os
import sys
import tempfile
import unittest
import urllib.request
from pathlib import Path

import numpy
import websockets

import e2e_chromium as ec  # noqa: E402  (puts the harness on the path)
import e2e_service as esv  # noqa: E402
import e2e_signalling as sig  # noqa: E402
import bmsign as bm  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519
from e2e_draw import GREEN, RED, YELLOW, mapped, read_png  # noqa: E402
from fake_server import FakeServer  # noqa: E402

HERE = Path(__file__).resolve().parent
PAGE_FILES = {"/panels_page.html": (HERE / "harness" / "panels_page.html", "text/html; charset=utf-8"),
              "/panels_page.js": (HERE / "harness" / "panels_page.js", "text/javascript; charset=utf-8"),
              "/panels.js": (HERE.parent / "demo" / "console" / "panels.js", "text/javascript; charset=utf-8"),
              "/panels.css": (HERE.parent / "demo" / "console" / "panels.css", "text/css; charset=utf-8")}
# The terminal emulator as the demonstration server serves it (written to a file at the start).
XTERM_BUNDLE = Path(tempfile.gettempdir()) / f"bm-panels-xterm-{os.getpid()}.js"
PAGE_FILES["/xterm.js"] = (XTERM_BUNDLE, "text/javascript; charset=utf-8")
W, H = 800, 450
NOBODY = 65534
SCREENSHOT = ""  # --screenshot FILE.png


def units(text: str) -> str:
    """The hex of a clipboard text as the desktop keeps it: UTF-16 little-endian with a zero unit."""
    return (text.encode("utf-16-le") + b"\0\0").hex()


class PanelsPage(ec.Page):
    """The bare console page with the panels; snippets of JavaScript run in it one at a time."""

    def __init__(self, diagnose):
        super().__init__(diagnose, PAGE_FILES)
        self._n = 0

    async def js(self, code: str, timeout: float = 15.0):
        """Runs code (the body of an async function) in the page and gives what it returns."""
        self._n += 1
        await self.send(t="eval", n=self._n, js=code)
        m = await self.next("eval", f"the page's answer to {code!r}", timeout)
        assert m["n"] == self._n, m
        if m["error"]:
            raise AssertionError(f"{code!r} failed in the page: {m['error']}")
        return m["value"]

    async def until(self, code: str, what: str, timeout: float = 15.0):
        """The first truthy value of code, polled."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            v = await self.js(code)
            if v:
                return v
            if asyncio.get_running_loop().time() > deadline:
                raise self._failure(what, timeout)
            await asyncio.sleep(0.1)

    # The operator's hands.
    async def type_into(self, id: str, text: str, enter: bool = False) -> None:
        await self.js(f"const e = document.getElementById({json.dumps(id)}); e.value = {json.dumps(text)};"
                      + ("e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));" if enter else ""))

    async def click(self, selector: str) -> None:
        await self.js(f"document.querySelector({json.dumps(selector)}).click();")

    async def text(self, id: str) -> str:
        return await self.js(f"return document.getElementById({json.dumps(id)}).textContent;")

    async def checked(self, id: str) -> bool:
        return await self.js(f"return document.getElementById({json.dumps(id)}).checked;")


async def screenshot(profile: Path, path: str) -> None:
    """The page as Chromium renders it, through its debugging port."""
    port = int((profile / "DevToolsActivePort").read_text().split()[0])
    targets = json.loads(await asyncio.to_thread(
        lambda: urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5).read()))
    target = next(t for t in targets if t["type"] == "page")
    async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None) as ws:
        await ws.send(json.dumps({"id": 1, "method": "Page.captureScreenshot",
                                  "params": {"format": "png", "captureBeyondViewport": True}}))
        while True:
            m = json.loads(await ws.recv())
            if m.get("id") == 1:
                break
    import base64
    Path(path).write_bytes(base64.b64decode(m["result"]["data"]))


class PanelsCheck(unittest.IsolatedAsyncioTestCase):
    _diagnose = ec.ChromiumConsoleE2E._diagnose
    _from_host = ec.ChromiumConsoleE2E._from_host
    _from_page = ec.ChromiumConsoleE2E._from_page
    _relay = ec.ChromiumConsoleE2E._relay
    wait_for = ec.ChromiumConsoleE2E.wait_for

    async def asyncSetUp(self):
        self.world = sig.World()
        self.base = sig.SignallingTest("test_wake_on_lan")
        await self.base.asyncSetUp()
        self.base.world = self.world
        self.addAsyncCleanup(self.base.asyncTearDown)
        tmp = tempfile.TemporaryDirectory(prefix="bm-panels-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.tmp.chmod(0o755)
        self.browser = ec.Chromium(self.tmp)
        self.addAsyncCleanup(self.browser.stop)
        self.page = PanelsPage(self._diagnose)
        await self.page.serve()
        self.addAsyncCleanup(self.page.close)
        self.to_host: list[dict] = []
        self.host = None
        self.page_candidates: list[str] = []
        self.relay_errors: list[str] = []

    async def connect(self, server, *host_args: str):
        """The test host online, the page loaded and its offer accepted; gives the host and the session id
        once the page has the screen list."""
        host = self.host = await self.base.start(server, "--webrtc-disconnect-ms", "5000", *host_args)
        return host, await self.offer_from_page(await server.accept())

    async def offer_from_page(self, conn) -> bytes:
        """Greets the host on conn, loads the page and carries its offer; gives the session id once the page
        has the screen list."""
        spki = await self.base.greet(conn)
        sid = os.urandom(16)
        nonce = await self.base.nonce(conn, sid)
        await self.browser.start(self.page.url)
        await self.page.connected()
        sdp = (await self.page.next("offer", "the page's offer", 20))["sdp"]
        key = self.world.anna.passkeys[0]
        desc = bm.descriptor(sid, nonce, ec.sdp_fingerprint(sdp), "anna", key.cred_id, device_id=bm.device_id(spki))
        await conn.send("offer", {"descriptor_b64": bm.b64u(desc),
                                  "proof": key.assert_(bm.session_challenge(desc), sig.RP_ID, sig.ORIGIN),
                                  "sdp": sdp}, sid)
        self._relay(conn, sid)
        await self.wait_for("answer", 30)
        await self.page.control("monitors", timeout=30)
        return sid

    async def host_until(self, host, command: str, check, what: str, timeout: float = 15.0) -> str:
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            got = await host.command(command)
            if check(got):
                return got
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"{what}: {command!r} answered {got!r}\n{self._diagnose()}")
            await asyncio.sleep(0.1)

    async def end(self, host, sid: bytes) -> None:
        await self.page.click("#ctl-end")
        end = await self.wait_for("end")
        self.assertEqual((end["sid"], end["d"]), (sid, {"reason": "sessie beëindigd"}))
        if host is not None:
            self.assertEqual(await host.exit_code(), 0)
            self.assertEqual(host.session_log()[-1]["detail"], "de operator beëindigde de sessie")

    async def test_desktop_panels(self):
        page = self.page
        async with FakeServer() as server:
            host, sid = await self.connect(server, "--vdesk", f"{W}x{H},{W}x{H}", "--bar")
            caps = await page.control("caps")

            # Chat, both ways: the operator's line in the PC's chat window, the user's line in the log.
            await page.type_into("chat-input", "Goedemiddag, ik kijk even mee.")
            await page.click("#chat-send")
            await self.host_until(host, "window-text BrindlemarkChat 108",
                                  lambda t: t.endswith("Goedemiddag, ik kijk even mee."), "the line in the chat window")
            cx, cy, cw, ch = map(int, (await host.command("window BrindlemarkChat")).split()[:4])
            self.assertEqual(await host.command(f"local-click {cx + 20} {cy + ch - 26}"), "passed")
            self.assertEqual(await host.command("local-type Ja, graag."), "passed")
            self.assertEqual(await host.command("local-key 13 down"), "passed")
            await page.until("return [...document.querySelectorAll('#chat-log .chat-pc')].map((e) => e.textContent)"
                             ".includes('Gebruiker: Ja, graag.');", "the user's line in the chat log")
            self.assertEqual(await page.js("return document.querySelector('#chat-log .chat-me').textContent;"),
                             "Ik: Goedemiddag, ik kijk even mee.")

            # Clipboard text, both ways.
            await page.type_into("clip-text", "van de operator")
            await page.click("#clip-send")
            await page.until("return document.getElementById('clip-status').textContent === "
                             "'Op het klembord van de pc gezet';", "the PC's acknowledgement")
            self.assertEqual(await host.command("clip-get"), "CF_UNICODETEXT:" + units("van de operator"))
            await host.command("clip-put text op\\sde\\spc\\sgekopieerd")
            await page.until("return document.getElementById('clip-received').textContent === 'op de pc gekopieerd';",
                             "the PC's copy in the panel")

            # The pen: a green stroke drawn with the mouse across the middle of the picture reaches the
            # PC's screen where it was drawn; clearing removes it.
            await page.js("""
                const on = document.getElementById('draw-on'); on.checked = true; on.dispatchEvent(new Event('change'));
                const colour = document.getElementById('draw-colour'); colour.value = '2';
                const c = document.getElementById('draw-canvas'); const r = c.getBoundingClientRect();
                const at = (type, fx) => c.dispatchEvent(new PointerEvent(type, {pointerId: 1, bubbles: true,
                    clientX: r.left + fx * r.width, clientY: r.top + r.height / 2}));
                at('pointerdown', 0.1);
                for (let i = 1; i <= 40; i++) {
                  at('pointermove', 0.1 + i * 0.02);
                  await new Promise((ok) => setTimeout(ok, 10));
                }
                at('pointerup', 0.9);""")
            y = mapped(32768, H)

            async def green_run() -> int:
                path = str(self.tmp / "view.png")
                await host.command(f"view {path}")
                row = read_png(path)[y - 2:y + 3, :W].astype(int)
                return int(numpy.any(numpy.all(numpy.abs(row - GREEN) <= 50, axis=2), axis=0).sum())
            deadline = asyncio.get_running_loop().time() + 15
            while (n := await green_run()) < W * 0.7:
                self.assertLess(asyncio.get_running_loop().time(), deadline, f"the stroke covers {n} of {W} columns")
                await asyncio.sleep(0.2)
            await page.click("#draw-clear")
            deadline = asyncio.get_running_loop().time() + 15
            while (n := await green_run()) > 0:
                self.assertLess(asyncio.get_running_loop().time(), deadline, f"{n} green columns after clearing")
                await asyncio.sleep(0.2)
            await page.js("const on = document.getElementById('draw-on'); on.checked = false;"
                          "on.dispatchEvent(new Event('change'));")

            # The switches follow what the PC reports.
            await page.click("#ctl-view")
            await page.until("return document.getElementById('ctl-view').checked;", "view only on")
            await page.click("#ctl-view")
            await page.until("return !document.getElementById('ctl-view').checked;", "view only off")
            await page.click("#ctl-block")
            await page.until("return document.getElementById('ctl-block').checked;", "blocking on")
            self.assertEqual(await host.command("local-key 16 down"), "swallowed")
            await page.click("#ctl-privacy")
            await page.until("return document.getElementById('ctl-privacy').checked;", "the privacy screen on")
            if SCREENSHOT:
                await screenshot(self.browser.home / "profile", SCREENSHOT)
            await page.click("#ctl-privacy")
            await page.until("return !document.getElementById('ctl-privacy').checked && "
                             "!document.getElementById('ctl-block').checked;", "privacy and blocking off")
            self.assertEqual(await host.command("local-key 16 up"), "passed")

            # The second screen: pointer input now lands on it.
            options = await page.js("return [...document.getElementById('ctl-monitor').options].map((o) => o.value);")
            self.assertEqual(options, ["0", "1"] + (["16"] if caps.get("all_mon") else []))
            await page.js("const m = document.getElementById('ctl-monitor'); m.value = '1';"
                          "m.dispatchEvent(new Event('change'));")
            deadline = asyncio.get_running_loop().time() + 15
            while True:
                await page.js("input.send(JSON.stringify({k: 'mm', x: 32768, y: 32768}));")
                x, _ = map(int, (await host.command("pointer")).split())
                if x >= W:
                    break
                self.assertLess(asyncio.get_running_loop().time(), deadline, f"the pointer stays at x {x}")
                await asyncio.sleep(0.2)

            self.assertEqual(page.errors, [])
            await self.end(host, sid)

    async def test_files_and_terminal(self):
        page = self.page
        home = self.tmp / "home"
        home.mkdir(mode=0o700)
        (home / "notitie.txt").write_text("boodschappen: melk, brood\n")
        os.chown(home, NOBODY, NOBODY)
        os.chown(home / "notitie.txt", NOBODY, NOBODY)
        drive = self.tmp / "schijf"
        drive.mkdir()
        (drive / "bestand.bin").write_bytes(b"x" * 1500)
        user = self.tmp / "console-user"
        user.write_text(f"{NOBODY} {NOBODY} {home}\n")
        home_path = "C:" + str(home).replace("/", "\\")
        async with FakeServer() as server:
            host, sid = await self.connect(server, "--files-user", str(user), "--drive", f"D={drive}")

            # The starting points are listed by themselves; the user's folder opens with a click.
            await page.until("return !!document.querySelector('#files-list [data-name=\"Gebruikersmap\"]');",
                             "the starting points")
            await page.click('#files-list [data-name="Gebruikersmap"]')
            await page.until("return !!document.querySelector('#files-list [data-name=\"notitie.txt\"]');",
                             "the home folder's file")
            self.assertEqual(await page.js("return document.getElementById('files-path').value;"), home_path)

            # A download: a click on the file gives a link to its bytes.
            await page.click('#files-list [data-name="notitie.txt"]')
            got = await page.until("const a = document.querySelector('#files-done a');"
                                   "return a && await (await fetch(a.href)).text();", "the downloaded file")
            self.assertEqual(got, "boodschappen: melk, brood\n")
            await host.wait_line("[melding] Bestand opgehaald: notitie.txt (26 bytes)")

            # An upload of more than one chunk into the listed folder, stored as the console user; the
            # listing shows it afterwards.
            await page.js("""
                const bytes = new Uint8Array(40000); for (let i = 0; i < bytes.length; i++) bytes[i] = 97 + i % 26;
                const dt = new DataTransfer(); dt.items.add(new File([bytes], 'verslag.txt'));
                const u = document.getElementById('files-upload'); u.files = dt.files;
                u.dispatchEvent(new Event('change'));""")
            await page.until("return document.getElementById('files-status').textContent.startsWith("
                             "'Verstuurd: verslag.txt naar ');",
                             "the upload's end")
            stored = home / "verslag.txt"
            self.assertEqual(stored.read_bytes(), bytes(97 + i % 26 for i in range(40000)))
            self.assertEqual(stored.stat().st_uid, NOBODY)
            await page.until("return !!document.querySelector('#files-list [data-name=\"verslag.txt\"]');",
                             "the upload in the listing")

            # A folder typed in; a file it cannot read is reported.
            await page.type_into("files-path", "D:\\", enter=True)
            await page.until("return !!document.querySelector('#files-list [data-name=\"bestand.bin\"]');", "drive D:")
            await page.type_into("files-path", "D:\\bestaat-niet", enter=True)
            await page.until("return document.getElementById('files-status').textContent.includes('niet gevonden');",
                             "a missing folder reported")
            # What was typed stays to be mended; the list still shows D:.
            self.assertEqual(await page.js("return document.getElementById('files-path').value;"), "D:\\bestaat-niet")
            self.assertTrue(await page.js("return !!document.querySelector('#files-list [data-name=\"bestand.bin\"]');"))

            # The terminal emulator: a command's output shows once, without escape sequences.
            lines = "document.getElementById('term-screen').lines()"
            await page.click("#term-open")
            await page.until("return document.getElementById('term-state').textContent.includes('bash');", "the shell")
            await page.js("document.getElementById('term-screen').type('echo hallo-$((6*7))\\r');")
            out = await page.until(f"const l = {lines}; return l.includes('hallo-42') && l;", "the command's output")
            self.assertEqual(sum(line.count("echo hallo-") for line in out), 1, out)
            await page.js("document.getElementById('term-screen').type('exit 3\\r');")
            await page.until(f"return {lines}.includes('[terminal gesloten, code 3]');", "the shell's exit")
            await page.click("#term-open")
            await page.until("return document.getElementById('term-state').textContent.includes('bash');",
                             "a second terminal")
            await page.js("document.getElementById('term-screen').type('echo opnieuw\\r');")
            await page.until(f"return {lines}.includes('opnieuw');", "the second terminal's output")

            if SCREENSHOT:
                await screenshot(self.browser.home / "profile", SCREENSHOT.replace(".png", "-bestanden.png"))
            self.assertEqual(page.errors, [])
            await self.end(host, sid)

    async def test_panels_with_the_service(self):
        """The program as the service with its helper: what the panels send reaches the helper's desktop, the
        console user's files and the service's terminal."""
        if not esv.SERVICE_BIN:
            self.skipTest("the service's test build is named with --service")
        page = self.page
        self.world.root = bm.Root("root-1", ed25519.Ed25519PrivateKey.from_private_bytes(esv.ROOT_SEED))
        folder = self.tmp / "gedeeld"
        folder.mkdir()
        (folder / "lijst.txt").write_text("eerste regel\n")
        for p in (folder, folder / "lijst.txt"):
            os.chown(p, NOBODY, NOBODY)
        folder_path = "C:" + str(folder).replace("/", "\\")
        ctl = esv.HelperControl(self.tmp / "ctl")
        await ctl.start()
        self.addCleanup(ctl.close)
        async with FakeServer() as server:
            svc = PanelsService(self.tmp / "svc", server.url)
            svc.env["BM_HELPER_CONTROL"] = str(ctl.path)
            self.addAsyncCleanup(svc.stop)
            await svc.make_key()
            await svc.start()
            await svc.line(r"^helper (\d+) gestart in sessie 1$", timeout=30)
            sid = await self.offer_from_page(await server.accept())

            await page.type_into("chat-input", "Hallo vanaf de console")
            await page.click("#chat-send")
            await svc.said("chat: regel van de medewerker getoond")

            await page.type_into("clip-text", "naar het klembord")
            await page.click("#clip-send")
            await page.until("return document.getElementById('clip-status').textContent === "
                             "'Op het klembord van de pc gezet';", "the PC's acknowledgement")

            await page.js("""
                const on = document.getElementById('draw-on'); on.checked = true; on.dispatchEvent(new Event('change'));
                const c = document.getElementById('draw-canvas'); const r = c.getBoundingClientRect();
                const at = (type, fx) => c.dispatchEvent(new PointerEvent(type, {pointerId: 1, bubbles: true,
                    clientX: r.left + fx * r.width, clientY: r.top + r.height / 2}));
                at('pointerdown', 0.2);
                for (let i = 1; i <= 10; i++) {
                  at('pointermove', 0.2 + i * 0.05);
                  await new Promise((ok) => setTimeout(ok, 15));
                }
                at('pointerup', 0.7);
                document.getElementById('draw-colour').value = '1';
                at('pointerdown', 0.25);
                at('pointerup', 0.25);
                on.checked = false; on.dispatchEvent(new Event('change'));""")
            # On the PC's screen: the click's pointer mark in yellow (it fades after 1.5 s), the stroke in
            # red until it is cleared. Drawing writes nothing to the log.
            async def pixels(colour) -> int:
                path = str(self.tmp / "view.png")
                await ctl.command(f"view {path}")
                return int(numpy.all(numpy.abs(read_png(path).astype(int) - colour) <= 8, axis=2).sum())

            async def until_pixels(colour, what: str, present: bool = True):
                deadline = asyncio.get_running_loop().time() + 15
                while (await pixels(colour) > 0) != present:
                    self.assertLess(asyncio.get_running_loop().time(), deadline, what)
                    await asyncio.sleep(0.05)
            await until_pixels(YELLOW, "the pointer mark")
            await until_pixels(RED, "the stroke")
            await page.click("#draw-clear")
            await until_pixels(RED, "the stroke after clearing", present=False)
            self.assertFalse([l for l in svc.log() if "kleur" in l or "tekening" in l])

            await page.click("#ctl-view")
            await page.until("return document.getElementById('ctl-view').checked;", "view only on")
            await page.click("#ctl-view")
            await page.until("return !document.getElementById('ctl-view').checked;", "view only off")
            await page.click("#ctl-block")
            await page.until("return document.getElementById('ctl-block').checked;", "blocking on")
            await page.click("#ctl-block")
            await page.until("return !document.getElementById('ctl-block').checked;", "blocking off")
            options = await page.js("return [...document.getElementById('ctl-monitor').options].map((o) => o.value);")
            self.assertEqual(options[:2], ["0", "1"])
            await page.js("const m = document.getElementById('ctl-monitor'); m.value = '1';"
                          "m.dispatchEvent(new Event('change'));")

            await page.type_into("files-path", folder_path, enter=True)
            await page.until("return !!document.querySelector('#files-list [data-name=\"lijst.txt\"]');",
                             "the shared folder's file")
            await page.click('#files-list [data-name="lijst.txt"]')
            got = await page.until("const a = document.querySelector('#files-done a');"
                                   "return a && await (await fetch(a.href)).text();", "the downloaded file")
            self.assertEqual(got, "eerste regel\n")
            await page.js("""
                const dt = new DataTransfer(); dt.items.add(new File(['van de operator'], 'antwoord.txt'));
                const u = document.getElementById('files-upload'); u.files = dt.files;
                u.dispatchEvent(new Event('change'));""")
            await page.until("return document.getElementById('files-status').textContent.startsWith("
                             "'Verstuurd: antwoord.txt naar ');",
                             "the upload's end")
            self.assertEqual((folder / "antwoord.txt").read_text(), "van de operator")
            self.assertEqual((folder / "antwoord.txt").stat().st_uid, NOBODY)

            await page.click("#term-open")
            await page.until("return document.getElementById('term-state').textContent.includes('bash');",
                             "the service's shell", timeout=20)
            await page.js("document.getElementById('term-screen').type('echo dienst-$((6*7))\\r');")
            await page.until("return document.getElementById('term-screen').lines().includes('dienst-42');",
                             "the service's terminal output", timeout=20)

            if SCREENSHOT:
                await screenshot(self.browser.home / "profile", SCREENSHOT.replace(".png", "-dienst.png"))
            self.assertEqual(page.errors, [])
            await self.end(None, sid)


class PanelsService(esv.Service):
    """The test build of the program as the service, as e2e_service runs it, with two screens side by side,
    the console user 65534 (whose files the file channel serves) and its output kept in a file."""

    def __init__(self, tmp: Path, server_url: str):
        super().__init__(tmp, server_url)
        self.console_file.write_text(f"1 {NOBODY}\n")
        self.env["BRINDLEMARK_VDESK_MONITORS"] = f"{W}x{H}@0,0:primary;{W}x{H}@{W},0"
        self.out_path = tmp / "service.out"

    async def start(self):
        with open(self.out_path, "wb") as out:
            self.proc = await asyncio.create_subprocess_exec(esv.SERVICE_BIN, env=self.env,
                                                             stdin=asyncio.subprocess.DEVNULL, stdout=out, stderr=out)

    async def said(self, needle: str, timeout: float = 15.0) -> None:
        """Waits for a line with needle in host.log or in the output of the service and its helper."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            text = "\n".join(self.log()) + self.out_path.read_text(errors="replace")
            if needle in text:
                return
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"no {needle!r} from the service: {text[-3000:]}")
            await asyncio.sleep(0.1)


if __name__ == "__main__":
    ec.enter_own_network_namespace(__file__)
    sys.path.insert(0, str(HERE.parent / "demo"))
    import server as demo_server  # noqa: E402
    XTERM_BUNDLE.write_bytes(demo_server.xterm_bundle())
    atexit.register(XTERM_BUNDLE.unlink, missing_ok=True)
    sig.HOST_BIN = sys.argv.pop(1)
    while len(sys.argv) > 2 and sys.argv[1] in ("--service", "--screenshot"):
        value = os.path.abspath(sys.argv[2])
        if sys.argv[1] == "--service":
            esv.SERVICE_BIN = value
        else:
            SCREENSHOT = value
            ec.CHROMIUM_FLAGS.extend(["--window-size=1300,1100", "--remote-debugging-port=0"])
        del sys.argv[1:3]
    unittest.main()
