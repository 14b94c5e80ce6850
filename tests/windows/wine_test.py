#!/usr/bin/python3
"""The Windows client under Wine, with the WebView2Loader.dll test double beside it.

Run by CTest (tests/windows/CMakeLists.txt), one test method per CTest test:
  wine_test.py --boot            first start of the private Wine prefix (fixture set-up)
  wine_test.py --stop            ends the prefix's wineserver (fixture clean-up)
  wine_test.py WineClientTest.test_<case>

Settings come from the environment: WINE, WINESERVER, XVFB, WINEPREFIX, TAVIMO_EXE,
TAVIMO_DOUBLE, TAVIMO_RUN_DIR, SITE_URL. Each test gets its own Xvfb display and run folder;
every Wine run is bounded in time and its wineserver is ended afterwards.

The double logs what the client asks of the web-view engine (and its tray icon calls) to
log.txt, and carries out the commands written to cmd.txt (see webview2_double.cpp).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "wineserver")
XVFB = os.environ.get("XVFB", "Xvfb")
PREFIX = os.environ.get("WINEPREFIX", "")
SITE_URL = os.environ.get("SITE_URL", "https://www.tavimo.com")
SCREEN = (1920, 1080)
RUN_TIMEOUT = 120  # seconds any one client may live


def wine_env(display):
    env = dict(os.environ)
    env.update(
        {
            "DISPLAY": display,
            "WINEPREFIX": PREFIX,
            "WINEDEBUG": "-all",
            # No Mono or Gecko installers at the prefix's first start.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        }
    )
    return env


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Display:
    """A private X server on a free display number."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            [XVFB, "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def stop_wineserver(display=":0"):
    subprocess.run([WINESERVER, "-k"], env=wine_env(display), timeout=30, check=False)
    subprocess.run([WINESERVER, "-w"], env=wine_env(display), timeout=30, check=False)


def parse_window(line):
    """A 'window' line of the double's dump as a dict."""
    fields = {}
    head, _, title = line.partition(" title=")
    parts = head.split(" ")
    fields["hwnd"] = parts[1]
    for part in parts[2:]:
        key, _, value = part.partition("=")
        fields[key] = value
    fields["title"] = title
    fields["rect"] = [int(v) for v in fields["rect"].split(",")]
    fields["client"] = [int(v) for v in fields["client"].split(",")]
    fields["menu"] = fields["menu"].split("|") if fields["menu"] else []
    return fields


def centre(rect):
    return ((rect[0] + rect[2]) / 2, (rect[1] + rect[3]) / 2)


class Client:
    """One run of tavimo.exe in its own folder, with the double beside it."""

    def __init__(self, display, folder, fail=None):
        self.display = display
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for name in ("log.txt", "cmd.txt", "cmd.tmp"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        shutil.copy(os.environ["TAVIMO_EXE"], os.path.join(folder, "tavimo.exe"))
        shutil.copy(os.environ["TAVIMO_DOUBLE"], os.path.join(folder, "WebView2Loader.dll"))
        self.log_path = os.path.join(folder, "log.txt")
        self.cmd_path = os.path.join(folder, "cmd.txt")
        self.env = wine_env(display)
        self.env["TAVIMO_WV2_LOG"] = windows_path(self.log_path)
        self.env["TAVIMO_WV2_COMMANDS"] = windows_path(self.cmd_path)
        self.env.pop("TAVIMO_WV2_FAIL", None)
        if fail:
            self.env["TAVIMO_WV2_FAIL"] = fail
        self.process = self.launch("first")

    def launch(self, name):
        out = open(os.path.join(self.folder, name + ".out"), "wb")
        err = open(os.path.join(self.folder, name + ".err"), "wb")
        return subprocess.Popen(
            ["timeout", str(RUN_TIMEOUT), WINE, "tavimo.exe"],
            cwd=self.folder,
            env=self.env,
            stdout=out,
            stderr=err,
        )

    def stderr(self, name="first"):
        with open(os.path.join(self.folder, name + ".err"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_for(self, pattern, timeout=30, after=0):
        """The first log line from index `after` matching `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.log()[after:]:
                if regex.search(line):
                    return line
            time.sleep(0.1)
        raise AssertionError("no log line matching %r; log:\n%s" % (pattern, "\n".join(self.log())))

    def command(self, *lines):
        deadline = time.monotonic() + 20
        while os.path.exists(self.cmd_path):
            if time.monotonic() > deadline:
                raise AssertionError("the double does not read its commands")
            time.sleep(0.05)
        tmp = self.cmd_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(tmp, self.cmd_path)

    def act(self, *lines):
        """Carries out commands and waits until the double has run the last one."""
        mark = len(self.log())
        self.command(*lines)
        self.wait_for(re.escape("command " + lines[-1]), after=mark)

    def dump(self):
        """The process's top-level windows now."""
        mark = len(self.log())
        self.command("dump")
        self.wait_for("^dump-end$", after=mark)
        lines = self.log()[mark:]
        end = lines.index("dump-end")
        return [parse_window(l) for l in lines[:end] if l.startswith("window ")]

    def windows(self, until=None, timeout=20):
        """The top-level windows once `until(windows)` holds (or at the timeout)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.dump()
            if until is None or until(found) or time.monotonic() > deadline:
                return found
            time.sleep(0.3)

    def window(self, until=None, **match):
        """The first window with the fields `match`, once `until(window)` holds."""

        def pick(found):
            hits = [w for w in found if all(w.get(k) == v for k, v in match.items())]
            return hits[0] if hits else None

        def ready(found):
            hit = pick(found)
            return hit is not None and (until is None or until(hit))

        return pick(self.windows(ready))

    def main(self, until=None):
        return self.window(until, **{"class": "TavimoShellWindow", "owner": "0"})

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


class WineClientTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.clients = []
        self.run_dir = os.path.join(os.environ["TAVIMO_RUN_DIR"], self._testMethodName)
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def tearDown(self):
        for client in self.clients:
            client.close()
        stop_wineserver(self.display.name)
        self.display.close()

    def start(self, fail=None):
        client = Client(self.display.name, self.run_dir, fail)
        self.clients.append(client)
        if not fail:
            client.wait_for(r"^navigate 0 ")
        return client

    def test_start_and_menu(self):
        client = self.start()
        log = client.log()
        self.assertEqual(log[0], "runtime-version")
        # The profile lives under the user's local application data, never beside the program.
        environment = client.wait_for("^environment ")
        self.assertRegex(environment, r"data=C:\\users\\[^\\]+\\AppData\\Local\\com\.client\.app$")
        self.assertIn("navigate 0 " + SITE_URL, log)
        scripts = [l for l in log if l.startswith("script 0 ")]
        self.assertEqual(len(scripts), 1, "the main window gets the page scripts only")
        self.assertIn("filter 0 https://app.localhost/*", log)

        main = client.main()
        self.assertIsNotNone(main)
        self.assertEqual(main["title"], "Tavimo")
        self.assertEqual(main["menu"], ["首页", "后退", "前进"])
        self.assertEqual(main["visible"], "1")
        self.assertEqual(main["client"], [1280, 800])
        self.assertAlmostEqual(centre(main["rect"])[0], SCREEN[0] / 2, delta=1)

        # The web view fills the client area and follows its size; the inner size has the
        # main window's minimum, 1280 x 800.
        bounds = [l for l in client.log() if l.startswith("bounds 0 ")]
        self.assertEqual(bounds[-1], "bounds 0 0,0,1280,800")
        outer = (main["rect"][2] - main["rect"][0], main["rect"][3] - main["rect"][1])
        for change, expected in (((200, 100), [1480, 900]), ((-200, -100), [1280, 800])):
            with self.subTest(change=change):
                client.act("size %s %d %d" % (main["hwnd"], outer[0] + change[0], outer[1] + change[1]))
                main = client.main(lambda w: w["client"] == expected)
                self.assertEqual(main["client"], expected)
                bounds = [l for l in client.log() if l.startswith("bounds 0 ")]
                self.assertEqual(bounds[-1], "bounds 0 0,0,%d,%d" % tuple(expected))

        client.act("menu %s 后退" % main["hwnd"])
        client.wait_for(r"^eval 0 history\.back\(\)")
        client.act("menu %s 前进" % main["hwnd"])
        client.wait_for(r"^eval 0 history\.forward\(\)")
        mark = len(client.log())
        client.act("menu %s 首页" % main["hwnd"])
        client.wait_for("^navigate 0 " + re.escape(SITE_URL) + "$", after=mark)

    def test_high_dpi(self):
        """Sizes are logical pixels: at 150 % the main window's client area is 1920 x 1200."""
        key = r"HKCU\Control Panel\Desktop"
        env = wine_env(self.display.name)
        reg = [WINE, "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f"]
        subprocess.run(reg, env=env, timeout=60, check=True, capture_output=True)
        try:
            stop_wineserver(self.display.name)
            client = self.start()
            main = client.main()
            self.assertEqual(main["client"], [1920, 1200])
            self.assertEqual(main["menu"], ["首页", "后退", "前进"])
        finally:
            for c in self.clients:
                c.close()
            reg = [WINE, "reg", "delete", key, "/v", "LogPixels", "/f"]
            subprocess.run(reg, env=env, timeout=60, check=True, capture_output=True)

    def confirm_dialog(self, client):
        is_dialog = lambda w: w["class"] == "#32770"
        dialogs = [w for w in client.windows(lambda ws: any(map(is_dialog, ws))) if is_dialog(w)]
        self.assertEqual(len(dialogs), 1)
        dialog = dialogs[0]
        self.assertEqual(dialog["title"], "确认退出")
        self.assertEqual(dialog["owner"], "0", "the dialog has no parent")
        controls = [l for l in client.log() if l.startswith("control " + dialog["hwnd"] + " ")]
        buttons = {re.search(r"text=(.*)$", l).group(1): re.search(r"id=(\d+)", l).group(1)
                   for l in controls if "class=Button" in l}
        self.assertEqual(set(buttons), {"确定", "取消"})
        self.assertTrue(any(l.endswith("text=确定要退出Tavimo吗？") for l in controls))
        return dialog["hwnd"], buttons

    def test_close_and_quit(self):
        client = self.start()
        main = client.main()
        client.act("close " + main["hwnd"])
        dialog, buttons = self.confirm_dialog(client)

        client.act("button %s %s" % (dialog, buttons["取消"]))
        windows = client.windows(lambda ws: not [w for w in ws if w["class"] == "#32770"])
        self.assertFalse([w for w in windows if w["class"] == "#32770"])
        self.assertEqual(client.main()["visible"], "1")
        self.assertIsNone(client.process.poll())

        client.act("close " + main["hwnd"])
        dialog, buttons = self.confirm_dialog(client)
        client.command("button %s %s" % (dialog, buttons["确定"]))
        self.assertEqual(client.wait_exit(), 0)
        log = client.log()
        self.assertIn("tray delete id=1", log, "the tray icon is removed on the way out")

    def test_tray(self):
        client = self.start()
        client.wait_for(r"^tray add id=1 tip=Tavimo icon=yes$")
        client.wait_for(r"^tray setversion id=1 .*version=4$")

        main = client.main()
        client.act("minimize " + main["hwnd"])
        self.assertEqual(client.main(lambda w: w["iconic"] == "1")["iconic"], "1")
        mark = len(client.log())
        client.act("tray-click")
        client.wait_for(r"^focus 0$", after=mark)
        main = client.main()
        self.assertEqual((main["iconic"], main["visible"]), ("1", "1"),
                         "a left click asks for the main window without restoring it")

        # A restarted task bar gets the icon again.
        mark = len(client.log())
        client.act("taskbar-created")
        client.wait_for(r"^tray add id=1 tip=Tavimo icon=yes$", after=mark)

        client.act("tray-menu 退出")
        client.wait_for(r"^tray-menu 打开Tavimo\|退出$")
        self.assertEqual(client.wait_exit(), 0)

    def test_second_instance(self):
        client = self.start()
        main = client.main()
        client.act("minimize " + main["hwnd"])
        mark = len(client.log())
        second = client.launch("second")
        self.assertEqual(second.wait(40), 0)
        client.wait_for(r"^focus 0$", after=mark)
        main = client.main()
        self.assertEqual((main["iconic"], main["visible"]), ("1", "1"),
                         "the first instance is asked forward and stays minimised")
        self.assertIsNone(client.process.poll())
        self.assertEqual(client.stderr("second"), "")

    def test_second_instance_message(self):
        """The first instance checks what a second launch sends; anything malformed changes nothing."""
        client = self.start()
        main = client.main()
        client.act("minimize " + main["hwnd"])
        good = json.dumps({"args": ["tavimo.exe", "--x"], "cwd": "C:\\"})
        malformed = [
            "copydata 1 " + good,  # not tagged as a second launch
            "copydata 54415649 not json",
            "copydata 54415649 []",
            'copydata 54415649 {"args": [1], "cwd": ""}',
            'copydata 54415649 {"args": [], "cwd": 5}',
            'copydata 54415649 {"cwd": ""}',
            "copydata-long 54415649 70000",  # over the size limit
        ]
        for line in malformed:
            with self.subTest(message=line):
                mark = len(client.log())
                client.act(line)
                self.assertEqual(client.wait_for("^copydata-result ", after=mark), "copydata-result 0")
        mark = len(client.log())
        client.act("copydata-long 54415649 1000")
        self.assertEqual(client.wait_for("^copydata-result ", after=mark), "copydata-result 1")
        client.wait_for("^focus 0$", after=mark)
        mark = len(client.log())
        client.act("copydata 54415649 " + good)
        self.assertEqual(client.wait_for("^copydata-result ", after=mark), "copydata-result 1")
        client.wait_for("^focus 0$", after=mark)
        self.assertEqual(client.main()["iconic"], "1", "a minimised main window stays minimised")
        self.assertIsNone(client.process.poll())

    def test_child_window(self):
        client = self.start()
        main = client.main()
        client.act("new-window 0 %s/item/1" % SITE_URL)
        self.assertEqual(client.wait_for(r"^new-window-done 0 "), "new-window-done 0 window 1")
        log = client.log()
        # The page scripts, then the child script for the top frame, are in place before the
        # engine hands the request to the new web view.
        order = [l for l in log if re.match(r"^(script 1|new-window-set 0 1|navigate 1)", l)]
        self.assertEqual(len(order), 4)
        self.assertTrue(order[1].startswith("script 1 if (window.top === window) {"))
        self.assertEqual(order[2:], ["new-window-set 0 1", "navigate 1 %s/item/1" % SITE_URL])

        child = client.window(**{"class": "TavimoShellWindow", "owner": main["hwnd"]})
        self.assertIsNotNone(child, "the child window is owned by the main window")
        self.assertEqual(child["title"], "加载中...")
        self.assertEqual(child["menu"], [])
        for a, b in zip(centre(child["rect"]), centre(main["rect"])):
            self.assertAlmostEqual(a, b, delta=1)

        # The page's title becomes the caption, cleaned of the site's address.
        host = SITE_URL.split("://", 1)[1]
        client.act("title 1 课程详情 - " + host)
        child = client.window(lambda w: w["title"] != "加载中...", **{"class": "TavimoShellWindow", "owner": main["hwnd"]})
        self.assertEqual(child["title"], "课程详情")

        # Moving the main window brings the child along.
        client.act("move %s 100 60" % main["hwnd"])
        def centred(found):
            shells = {w["owner"]: w for w in found if w["class"] == "TavimoShellWindow"}
            main_now, child_now = shells.get("0"), shells.get(main["hwnd"])
            return main_now and child_now and main_now["rect"][0] == 100 and all(
                abs(a - b) <= 1 for a, b in zip(centre(child_now["rect"]), centre(main_now["rect"]))
            )

        found = client.windows(centred)
        main = [w for w in found if w["hwnd"] == main["hwnd"]][0]
        self.assertEqual(main["rect"][:2], [100, 60])
        child = [w for w in found if w["owner"] == main["hwnd"]][0]
        for a, b in zip(centre(child["rect"]), centre(main["rect"])):
            self.assertAlmostEqual(a, b, delta=1)

        # A further request reuses the child; sign-in pop-ups go to the engine.
        mark = len(client.log())
        client.act("new-window 1 %s/item/2" % SITE_URL)
        self.assertEqual(client.wait_for(r"^new-window-done 1 ", after=mark), "new-window-done 1 handled")
        client.wait_for("^navigate 1 %s/item/2$" % re.escape(SITE_URL), after=mark)
        client.act("new-window 0 https://graph.qq.com/oauth2.0/authorize")
        self.assertEqual(client.wait_for(r"^new-window-done 0 engine"), "new-window-done 0 engine")
        # An address that does not parse is refused before any hook sees it.
        mark = len(client.log())
        client.act("new-window 0 https://www.tavimo.com/a b\tc")
        self.assertEqual(client.wait_for(r"^new-window-done 0 ", after=mark), "new-window-done 0 handled")
        self.assertFalse([l for l in client.log()[mark:] if l.startswith("navigate ")])
        self.assertFalse(any(l.startswith("controller 2") for l in client.log()))

        # The page's window.close() closes the child, and only the child.
        client.act("page-close 1")
        client.wait_for(r"^close 1$")
        shells = lambda found: [w["hwnd"] for w in found if w["class"] == "TavimoShellWindow"]
        windows = client.windows(lambda found: shells(found) == [main["hwnd"]])
        self.assertEqual(shells(windows), [main["hwnd"]])
        client.act("page-close 0")
        time.sleep(1)  # a close would be carried out by now
        self.assertEqual(shells(client.dump()), [main["hwnd"]], "a page cannot close the main window")

    def test_bridge_and_assets(self):
        client = self.start()
        mark = len(client.log())
        request = json.dumps({"id": 7, "request": "plugin:shell|open", "payload": {}})
        client.act("message 0 %s %s" % (SITE_URL, request))
        answer = client.wait_for(r"^eval 0 ", after=mark)
        self.assertIn("7", answer)
        mark = len(client.log())
        client.act("message 0 %s not a request" % SITE_URL, "message 0 %s {\"id\":1}" % SITE_URL)
        time.sleep(1)
        self.assertFalse([l for l in client.log()[mark:] if l.startswith("eval ")], "malformed messages change nothing")

        cases = [
            ("https://app.localhost/index.html", r"^resource-done 0 200 Content-Type: text/html"),
            ("https://app.localhost/index.html?x=1", r"^resource-done 0 200 "),
            ("https://app.localhost/missing.html", r"^resource-done 0 404 "),
            ("https://app.localhost/../../etc/passwd", r"^resource-done 0 404 "),
            ("https://app.localhost.evil.example/index.html", r"^resource-done 0 404 "),
        ]
        for address, expected in cases:
            with self.subTest(address=address):
                mark = len(client.log())
                client.act("resource 0 " + address)
                self.assertRegex(client.wait_for(r"^resource-done 0 ", after=mark), expected)

    def test_setup_failure(self):
        for fail, reason in (("environment", "WebView2 environment"), ("runtime", "WebView2 runtime")):
            with self.subTest(fail=fail):
                client = self.start(fail=fail)
                self.assertEqual(client.wait_exit(), 101)
                error = client.stderr()
                self.assertTrue(error.startswith("Failed to setup app: "), error)
                self.assertIn(reason, error)
                self.assertEqual(error.count("\n"), 1, "one line")
                self.assertFalse(any(l.startswith("controller") for l in client.log()))
                stop_wineserver(self.display.name)


def boot():
    display = Display()
    try:
        os.makedirs(PREFIX, exist_ok=True)
        subprocess.run([WINE, "wineboot", "-i"], env=wine_env(display.name), timeout=240, check=True)
        stop_wineserver(display.name)
    finally:
        display.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["--boot"]:
        boot()
    elif sys.argv[1:] == ["--stop"]:
        stop_wineserver()
    else:
        unittest.main()
