#!/usr/bin/python3
"""End-to-end journeys through the Linux client, one per invocation:

    journeys.py --client PATH --port N --root DIR [--root DIR ...] --artifacts DIR JOURNEY

Each journey runs in a fresh private desktop (see harness.py) and exits 0 when every check
passed. Screenshots and the client's output land in the artifacts folder.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import sys
import time
import traceback

from harness import SCREEN, Failure, Session, wait_until

TITLE = "Tavimo"
APP_ID = "com.client.app"
DIALOG = "确认退出"
MAIN_WIDTH = 1280
MAIN_HEIGHT = 800
CHILD_INNER = (1230, 740)


class Journey:
    def __init__(self, session, port):
        self.s = session
        self.site = session.site
        self.port = port
        self.passed = 0
        self.failed = 0

    # -- verdicts

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}  ({detail})", flush=True)
            if self.failed <= 3:
                self.s.screenshot("fail")
        return ok

    def equal(self, name, actual, expected):
        return self.check(name, actual == expected, f"got {_short(actual)}, want {_short(expected)}")

    def eventually(self, name, probe, expected, timeout=5):
        """Checks that probe() comes to equal `expected` within `timeout` seconds."""
        got = None

        def settled():
            nonlocal got
            got = probe()
            return got == expected

        try:
            wait_until(settled, timeout, name)
        except Failure:
            pass
        return self.equal(name, got, expected)

    # -- windows

    def others(self, main_id):
        return [w for w in self.s.windows() if w.id != main_id]

    def centred_on(self, child_id, main_id):
        """Where place_child puts the child: the outer rectangles' centres agree, the remainder
        of an odd difference dropped; the main window's corner when the child is larger."""
        c, m = self.s.get(child_id), self.s.get(main_id)
        if c is None or m is None:
            return None
        mx, my, mw, mh = m.outer
        cx, cy, cw, ch = c.outer
        if mw >= cw and mh >= ch:
            want = (mx + (mw - cw) // 2, my + (mh - ch) // 2)
        else:
            want = (mx, my)
        return (cx, cy) == want or ((cx, cy), want)

    # -- pages

    def click_action(self, win, load, **opts):
        """Arms the page's action link and clicks it, as a user would. The web view fills the
        window's client area below anything the window puts above it (the menu bar)."""
        p = self.site.run(load["load"], f"return E2E.arm({_js(opts)});")
        cx, cy, cw, ch = self.s.get(win.id).client
        self.s.click(cx + p["x"], cy + (ch - p["innerHeight"]) + p["y"])

    def key_action(self, win, load, **opts):
        """Arms the page's action link (it takes the keyboard focus) and presses Return in the
        window: a user gesture that needs no free spot on the screen."""
        self.site.run(load["load"], f"return E2E.arm({_js(opts)});")
        self.s.activate(win.id)
        self.s.key("Return")

    def state(self, load):
        return self.site.run(load["load"], "return E2E.state();")

    def text_spans(self, x, y, w, h):
        """The horizontal spans of text (dark ink, gaps of more than 12 pixels between spans)
        in a rectangle of the screen."""
        rows = self.s.x.pixels(x, y, w, h)
        counts = {}
        for row in rows:
            for px in row:
                counts[px] = counts.get(px, 0) + 1
        bg = max(counts, key=counts.get)
        ink = [any(sum(abs(a - b) for a, b in zip(row[i], bg)) > 300 for row in rows) for i in range(w)]
        spans, start, gap, end = [], None, 0, 0
        for i, on in enumerate(ink + [False] * 13):
            if on:
                if start is None:
                    start = i
                gap, end = 0, i
            elif start is not None:
                gap += 1
                if gap > 12:
                    spans.append((x + start, x + end))
                    start = None
        return spans

    def menu_items(self, win, load):
        """The centres of the menu bar's items."""
        self.s.tool("xdotool", "mousemove", str(SCREEN[0] - 5), str(SCREEN[1] // 2))
        time.sleep(0.2)
        cx, cy, cw, ch = win.client
        bar = ch - self.state(load)["innerHeight"]
        if bar <= 4:
            return []
        return [((a + b) // 2, cy + bar // 2) for a, b in self.text_spans(cx, cy + 2, cw, bar - 4)]

    def dialog_buttons(self, dialog):
        """The centres of the buttons' captions along the bottom of a dialog, left to right."""
        cx, cy, cw, ch = dialog.client
        for band in range(12, 80, 4):
            spans = self.text_spans(cx, cy + ch - band - 8, cw, 8)
            if len(spans) >= 2:
                return [((a + b) // 2, cy + ch - band - 4) for a, b in spans]
        return []

    # -- page requests to the shell

    def check_refusals(self, where, win_id, load, expected_title):
        """alert and confirm show nothing, and requests to the shell are refused with the exact
        text; the window's caption stays as it was."""
        before = {w.id for w in self.s.x.clients()}
        r = self.site.run(
            load["load"],
            """
            function settle(p) {
              return Promise.race([
                Promise.resolve(p).then(function (v) { return "resolved: " + JSON.stringify(v); },
                                        function (e) { return "rejected: " + (e && e.message !== undefined ? e.message : e); }),
                E2E.sleep(4000).then(function () { return "pending"; })]);
            }
            var t0 = performance.now();
            var a = alert("e2e alert");
            var alertMs = performance.now() - t0;
            var c = confirm("e2e confirm");
            var out = { alert: a === undefined ? "undefined" : String(a), alertMs: alertMs,
                        confirmType: typeof c, confirm: await settle(c) };
            var b = window.__shell_bridge;
            out.bridge = !!b;
            if (b) {
              out.setTitle = await settle(b.invoke("core:window|set_title", { title: "hacked" }));
              out.version = await settle(b.invoke("core:app|version", null));
              out.bare = await settle(b.invoke("e2e_command", {}));
              // Malformed messages straight into the channel change nothing; the bridge
              // still answers afterwards.
              var h = window.webkit.messageHandlers.shell;
              ["", "not json", "{}", "[1,2]", '{"id":"7","request":"dialog|message"}',
               '{"id":1e300,"request":"core:window|set_title"}', '{"id":3,"request":""}',
               "x".repeat(70000), '{"id":4,"request":"' + "a".repeat(70000) + '"}'].forEach(function (m) {
                h.postMessage(m);
              });
              h.postMessage({ id: 5, request: "core:window|close" });
              out.after = await settle(b.invoke("core:window|close", null));
            }
            await E2E.sleep(500);
            return out;
            """,
            timeout=30,
        )
        self.equal(f"{where}: alert returns at once", (r["alert"], r["alertMs"] < 1000), ("undefined", True))
        self.equal(f"{where}: confirm answers a promise", r["confirmType"], "object")
        self.equal(f"{where}: confirm is refused", r["confirm"], "rejected: Command dialog|message not allowed by ACL")
        self.check(f"{where}: the page has the shell bridge", r["bridge"])
        if r["bridge"]:
            for name, got in (("core:window|set_title", r["setTitle"]), ("core:app|version", r["version"]),
                              ("e2e_command", r["bare"]), ("core:window|close", r["after"])):
                self.equal(f"{where}: {name} is refused", got, f"rejected: Command {name} not allowed by ACL")
        new = [w for w in self.s.x.clients() if w.id not in before]
        self.equal(f"{where}: no dialog or window appeared", new, [])
        self.equal(f"{where}: caption unchanged", getattr(self.s.get(win_id), "title", None), expected_title)


def _short(value):
    text = repr(value)
    if len(text) <= 200:
        return text
    return f"{text[:90]} ... {text[-90:]} ({len(value) if hasattr(value, '__len__') else '?'} long)"


def _js(value):
    return json.dumps(value, ensure_ascii=False)


# ---- Journeys -------------------------------------------------------------------------------


def journey_main_window(j):
    """The main window: caption, sizes, position, the menu bar's navigation, and what its pages
    may not do."""
    s, site = j.s, j.site
    main, load = s.start_client()
    j.equal("caption", main.title, TITLE)
    j.equal("page at SITE_URL", load["path"], "/")
    bar = main.client[3] - load["innerHeight"]
    j.check("the menu bar sits above the web view", 10 <= bar <= 60, f"menu bar {bar} px")
    j.equal("web view size", (load["innerWidth"], load["innerHeight"]), (MAIN_WIDTH, MAIN_HEIGHT))
    ox, oy, ow, oh = main.outer
    slack = max(main.extents) + 2
    j.check(
        "centred on the screen",
        abs(ox - (SCREEN[0] - ow) / 2) <= slack and abs(oy - (SCREEN[1] - oh) / 2) <= slack,
        f"outer {main.outer} on {SCREEN}",
    )
    j.equal("opens focused", s.x.active(), main.id)
    j.equal("no child script in the main window", (load["styleAtStart"], load["styleNow"]), (False, 0))
    j.equal(
        "the site's navigation stays in the main window",
        [load["probes"][p]["display"] for p in ("header", "nav")],
        ["block", "block"],
    )
    s.screenshot("main-window")

    j.check_refusals("main window", main.id, load, TITLE)

    # Sizes: never below the size it opens with, larger works.
    opened = main.client[2:]
    s.resize(main.id, 900, 600)
    time.sleep(1)
    j.eventually("cannot be made smaller than it opens", lambda: s.get(main.id).client[2:], opened)
    larger = (opened[0] + 120, opened[1] + 100)
    s.resize(main.id, *larger)
    j.eventually("can be enlarged", lambda: s.get(main.id).client[2:], larger)
    j.eventually("the web view grows with it", lambda: j.state(load)["innerWidth"], larger[0])
    s.tool("wmctrl", "-i", "-r", f"0x{main.id:x}", "-b", "add,maximized_vert,maximized_horz")
    j.eventually("maximising fills the screen's width", lambda: s.get(main.id).outer[2], SCREEN[0])

    # Back and forward at either end of the history change nothing; one quick click on a
    # command moves exactly one step and leaves the menu bar inactive: the next click in the
    # page reaches the page (an active menu bar would hold the pointer and take it).
    win = s.get(main.id)
    items = j.menu_items(win, load)
    if not j.equal("menu bar shows three commands", len(items), 3):
        raise Failure(f"menu bar items: {items}")
    home, back, forward = items
    cx, cy, cw, ch = win.client
    in_page = (cx + cw // 2, cy + ch - 100)
    shown = {"load": load}

    def choose(point, what):
        """Clicks a command once; answers the one page load it caused, or None."""
        mark = site.mark()
        s.click(*point)
        try:
            got = site.wait_load("main", after=mark, timeout=5, what=f"a page load after clicking {what}")
        except Failure:
            got = None
        time.sleep(1)
        loads = site.reports_after(mark, lambda r: r.get("type") == "load" and r.get("key") == "main")
        j.equal(f"one click on {what} loads at most one page", len(loads), 0 if got is None else 1)
        shown["load"] = got or shown["load"]
        page = shown["load"]["load"]
        site.run(page, """
            if (window.__e2eDowns === undefined)
              addEventListener("mousedown", function () { window.__e2eDowns++; });
            window.__e2eDowns = 0;""")
        s.click(*in_page)
        j.eventually(f"after {what} the next click reaches the page",
                     lambda: site.run(page, "return window.__e2eDowns;"), 1, timeout=3)
        return got

    j.equal("back on the first page does nothing", choose(back, "后退"), None)
    for path in ("/page2.html", "/third.html"):
        mark = site.mark()
        site.run(shown["load"]["load"], f"location.href = '{path}';")
        shown["load"] = site.wait_load("main", path, mark)
    j.equal("caption does not follow the page title", s.get(main.id).title, TITLE)
    j.equal("back moves one page back", (choose(back, "后退") or {}).get("path"), "/page2.html")
    j.equal("back again returns to the first page", (choose(back, "后退") or {}).get("path"), "/")
    j.equal("forward moves one page forward", (choose(forward, "前进") or {}).get("path"), "/page2.html")
    j.equal("forward again goes to the newest page", (choose(forward, "前进") or {}).get("path"), "/third.html")
    j.equal("forward on the newest page does nothing", choose(forward, "前进"), None)
    homed = choose(home, "首页") or {}
    j.equal("home loads SITE_URL afresh", (homed.get("path"), homed.get("persisted")), ("/", False))

    j.equal("still one window", [w.title for w in s.windows()], [TITLE])


def journey_child_window(j):
    """Pop-ups: the child window, its reuse, placement, caption and page script; closing it;
    sign-in pop-ups left to the engine."""
    s, site = j.s, j.site
    main, load = s.start_client()

    # The page asks for a small window in the corner with a menu bar: the child ignores that.
    mark = site.mark()
    j.click_action(main, load, open="/member.html?w=child", features="width=300,height=200,left=0,top=0,menubar=yes")
    child = wait_until(lambda: (j.others(main.id) or [None])[0], 15, "the child window")
    first = site.wait_load("child", "/member.html", mark)
    j.eventually("child caption is the cleaned page title", lambda: s.get(child.id).title, "会员中心")
    child = s.get(child.id)
    j.equal("child is owned by the main window", child.transient_for, main.id)
    j.eventually("child is centred on the main window", lambda: j.centred_on(child.id, main.id), True)
    j.equal("child has the focus", s.x.active(), child.id)
    j.equal("child client area", child.client[2:], CHILD_INNER)
    s.resize(child.id, 1000, 600)
    time.sleep(1)
    j.eventually("the child cannot be made smaller than it opens", lambda: s.get(child.id).client[2:], CHILD_INNER)
    s.resize(child.id, CHILD_INNER[0] + 20, CHILD_INNER[1] + 20)
    j.eventually("the child can be enlarged", lambda: s.get(child.id).client[2:], (CHILD_INNER[0] + 20, CHILD_INNER[1] + 20))
    j.equal("child web view fills it (no menu bar)", (first["innerWidth"], first["innerHeight"]), CHILD_INNER)
    j.equal(
        "the site's header and navigation are hidden in the child",
        {p: first["probes"][p]["display"] for p in ("header", "nav", "content")},
        {"header": "none", "nav": "none", "content": "block"},
    )
    j.equal("the clean-up style is in the child page once", first["styleNow"], 1)
    j.check("the pop-up has its opener", first["hasOpener"])
    s.screenshot("child-window")
    j.check_refusals("child window", child.id, first, "会员中心")
    # (WebKit hands on at most 1000 characters of a title.)
    site.run(first["load"], "document.title = 'localhost | ' + '长'.repeat(900) + ' |';")
    j.eventually("a long title is cleaned and set whole", lambda: s.get(child.id).title, "长" * 900)

    # A second pop-up from the main window reuses the child.
    mark = site.mark()
    j.key_action(s.get(main.id), load, open="/list.html?w=child")
    second = site.wait_load("child", "/list.html", mark)
    j.equal("a second pop-up opens no window", [w.id for w in j.others(main.id)], [child.id])
    j.eventually("the reused child shows the new page's caption", lambda: s.get(child.id).title, "课程列表")
    j.eventually("the reused child comes to the front", s.x.active, child.id)
    j.equal("the reused child hides the navigation again", second["probes"]["nav"]["display"], "none")

    # A link with a new-window target inside the child loads in the child.
    mark = site.mark()
    j.click_action(s.get(child.id), second, href="/third.html?w=child", target="_blank")
    third = site.wait_load("child", "/third.html", mark)
    j.equal("a new-window link in the child opens no window", [w.id for w in j.others(main.id)], [child.id])
    j.eventually("the child follows the link", lambda: s.get(child.id).title, "/third")
    j.equal("the caption of the main window is untouched", s.get(main.id).title, TITLE)
    # A page that the child goes to by itself, on another site, is cleaned up too.
    mark = site.mark()
    site.run(third["load"], f"location.href = 'http://127.0.0.1:{j.port}/list.html?w=child';")
    away = site.wait_load("child", "/list.html", mark)
    j.equal(
        "the child's own navigation to another site hides the navigation",
        (away["_host"], away["styleNow"], away["probes"]["nav"]["display"]),
        (f"127.0.0.1:{j.port}", 1, "none"),
    )

    # Moving and resizing the main window carries the child along without focusing it.
    s.activate(main.id)
    before = s.get(child.id).outer
    mx, my = s.get(main.id).client[:2]
    s.move(main.id, mx - 200, my - 60)
    j.eventually("moving the main window moves the child", lambda: s.get(child.id).outer != before, True)
    j.eventually("the moved child is centred again", lambda: j.centred_on(child.id, main.id), True)
    s.resize(main.id, 1500, 950)
    j.eventually("resizing the main window re-centres the child", lambda: j.centred_on(child.id, main.id), True)
    j.equal("the main window keeps the focus", s.x.active(), main.id)
    s.screenshot("child-recentred")

    # Closing the child asks nothing; a sign-in pop-up goes to the engine; the next pop-up
    # opens a new child window.
    s.close_window(child.id)
    j.eventually("the child closes at once", lambda: [w.id for w in j.others(main.id)], [])
    time.sleep(0.5)
    j.equal("no dialog on closing the child", s.window(DIALOG), None)
    main = s.get(main.id)
    mark = site.mark()
    j.click_action(main, load, open=f"http://127.0.0.1:{j.port}/qq.html?w=qq")
    qq = site.wait_load("qq", "/qq.html", mark)
    j.equal("the sign-in page is served by the sign-in domain", qq["_host"], f"127.0.0.1:{j.port}")
    j.equal("no clean-up script in the sign-in pop-up", (qq["styleNow"], qq["probes"]["nav"]["display"]), (0, "block"))
    popups = j.others(main.id)
    j.equal("the sign-in pop-up is a window of the engine's own", len(popups), 1)
    j.equal("the sign-in pop-up is not owned by the main window", [w.transient_for for w in popups], [0])
    j.equal(
        "the sign-in pop-up is no child window (no cleaned caption)",
        [w.title for w in popups if w.title in ("会员中心", "QQ登录", "加载中...")],
        [],
    )
    s.screenshot("sign-in-popup")
    # A pop-up of the sign-in pop-up is the engine's business too: no child window.
    mark = site.mark()
    j.click_action(popups[0], qq, open="/member.html?w=inner")
    inner = site.wait_load("inner", "/member.html", mark)
    j.equal("a pop-up of the sign-in pop-up is no child window",
            ([w.transient_for for w in j.others(main.id)], inner["styleNow"]), ([0, 0], 0))
    for w in j.others(main.id):
        s.close_window(w.id)
    j.eventually("the sign-in pop-ups close", lambda: j.others(main.id), [])

    # The next pop-up, even one without an address, opens a new child window; the one after
    # that reuses it.
    j.click_action(main, load, open="")
    again = wait_until(lambda: (j.others(main.id) or [None])[0], 15, "a new child window")
    j.check("the next pop-up opens a new child window", again.id != child.id)
    j.equal("the new child is owned by the main window", s.get(again.id).transient_for, main.id)
    j.eventually("the new child is centred", lambda: j.centred_on(again.id, main.id), True)
    mark = site.mark()
    j.key_action(s.get(main.id), load, open="/member.html?w=child")
    site.wait_load("child", "/member.html", mark)
    j.equal("the blank child is reused", [w.id for w in j.others(main.id)], [again.id])
    j.eventually("the reused blank child's caption", lambda: s.get(again.id).title, "会员中心")


def journey_quit_and_tray(j):
    """Quit confirmation, the tray icon and its menu, a second launch, and the profile kept
    across a restart."""
    s, site = j.s, j.site
    main, load = s.start_client()
    first = s.client

    icon = wait_until(s.tray_icon, 10, "the tray icon")
    j.check("tray icon is shown", icon[2] > 0 and icon[3] > 0, icon)
    tray_point = (icon[0] + icon[2] // 2, icon[1] + icon[3] // 2)

    # Closing the main window asks first, once per request; cancelling keeps everything.
    def dialogs():
        return [w for w in s.windows() if w.title == DIALOG]

    s.close_window(main.id)
    dialog = wait_until(lambda: (dialogs() or [None])[0], 10, "the quit confirmation")
    j.check("the dialog is not attached to the main window", dialog.transient_for != main.id, dialog)
    j.check("the main window stays open while asking", s.get(main.id) is not None)
    s.screenshot("quit-dialog")
    s.activate(main.id)
    s.key("alt+F4")  # the window manager's close key
    wait_until(lambda: len(dialogs()) == 2, 10, "a second quit confirmation")
    s.activate(dialog.id)  # raised above the second one
    buttons = j.dialog_buttons(s.get(dialog.id))
    if not j.equal("the dialog shows two buttons", len(buttons), 2):
        raise Failure(f"dialog buttons: {buttons}")
    s.click(*buttons[1])  # "取消"
    j.eventually("cancelling closes that dialog only", lambda: [w.id for w in dialogs()] != [] and
                 dialog.id not in [w.id for w in dialogs()], True)
    rest = dialogs()[0]
    s.activate(rest.id)
    s.key("Escape")
    j.eventually("dismissing the other dialog closes it", dialogs, [])
    time.sleep(0.5)
    j.equal("the application goes on after cancelling", (first.poll(), s.get(main.id).title), (None, TITLE))

    # Tray: a left click brings the main window forward; the menu's items open and quit.
    other = s.x.make_window("e2e other window")
    wait_until(lambda: s.x.active() == other, 5, "another window to take the focus")
    s.click(*tray_point)
    j.eventually("a left click on the tray icon focuses the main window", s.x.active, main.id)
    time.sleep(0.5)
    j.equal("a left click opens no menu", s.x.popups(), [])

    s.activate(other)
    s.click(*tray_point, button=3)
    menu = wait_until(lambda: (s.x.popups() or [None])[0], 5, "the tray menu")
    s.screenshot("tray-menu")
    mx, my, mw, mh = menu.client
    s.click(mx + mw // 2, my + mh // 4)
    j.eventually("the tray menu's first item focuses the main window", s.x.active, main.id)
    s.tool("xdotool", "windowminimize", str(main.id))
    wait_until(lambda: s.x.minimised(main.id), 5, "the main window to be minimised")
    s.click(*tray_point)
    time.sleep(1)
    j.check("a left click leaves a minimised main window minimised", s.x.minimised(main.id))
    s.activate(main.id)

    # A second launch hands over and ends; the first instance comes forward.
    s.activate(other)
    second = s.launch(["--new-window", "http://127.0.0.1/", "--", "$(touch pwned)\n'"])
    j.equal("a second launch exits with 0", s.wait_exit(second, 15), 0)
    j.equal("a second launch shows no window", s.x.clients(second.pid), [])
    j.eventually("the running instance comes forward", s.x.active, main.id)
    j.equal("still one main window", [w.title for w in s.windows()], [TITLE])
    j.check("the second launch's arguments ran nothing", not os.path.exists(os.path.join(s.home, "pwned")))

    # Junk on the single-instance socket changes nothing; a stalled peer holds nothing up.
    path = os.path.join(s.env["XDG_RUNTIME_DIR"], APP_ID, "instance.sock")
    junk = [b"", b"\xff\xff\xff\xff", b"\x00\x00\x00\x05{}", b"\x00\x00\x00\x0bnot json!!!",
            b"\x00\x00\x00\x10" + b'{"args":[1,2,3]}', b"\x00\x00\x01\x00" + b"x" * 256]
    stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stalled.connect(path)
    stalled.send(b"\x00\x00")
    for frame in junk:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
            peer.settimeout(3)
            peer.connect(path)
            peer.sendall(frame)
            peer.shutdown(socket.SHUT_WR)
            try:
                peer.recv(16)
            except OSError:
                pass
    j.equal("junk on the single-instance socket is ignored", (first.poll(), [w.title for w in s.windows()]),
            (None, [TITLE]))
    j.equal("the page still answers", j.state(load)["href"], f"http://localhost:{j.port}/")
    s.activate(other)
    again = s.launch()
    j.equal("a second launch still hands over", s.wait_exit(again, 15), 0)
    j.eventually("and brings the running instance forward", s.x.active, main.id)
    stalled.close()

    # Something for the profile to keep.
    site.run(load["load"], "document.cookie = 'e2e_kept=yes; Max-Age=86400; Path=/; SameSite=Lax';")

    # Confirming quits with 0, every window gone.
    s.close_window(main.id)
    dialog = wait_until(lambda: s.window(DIALOG), 10, "the quit confirmation")
    s.click(*j.dialog_buttons(dialog)[0])  # "确定"
    j.equal("confirming quits with exit code 0", s.wait_exit(first, 15), 0)
    j.equal("no window is left", s.x.clients(first.pid), [])

    # The browsing profile survives; the tray menu's second item quits at once.
    main, load = s.start_client()
    j.check("a cookie survives a restart", "e2e_kept=yes" in load["cookie"], load["cookie"])
    j.check("the restarted client sends it", "e2e_kept=yes" in load["_cookie"], load["_cookie"])
    icon = wait_until(s.tray_icon, 10, "the tray icon")
    s.close_window(main.id)
    wait_until(lambda: s.window(DIALOG), 10, "the quit confirmation")
    s.click(icon[0] + icon[2] // 2, icon[1] + icon[3] // 2, button=3)
    menu = wait_until(lambda: (s.x.popups() or [None])[0], 5, "the tray menu")
    mx, my, mw, mh = menu.client
    s.click(mx + mw // 2, my + 3 * mh // 4)
    j.equal("the tray's quit item exits with 0 while a dialog is open", s.wait_exit(s.client, 15), 0)
    j.equal("no window is left after the tray's quit", s.x.clients(s.client.pid), [])


SCRIPT_PAGES = ["classes.html", "text.html", "scroll.html", "runs.html"]


def journey_page_script(j):
    """The child page script's own test pages, run in WebKit through the client: each is
    opened by the site as a pop-up, all in the one child window that the first of them opens
    (as the client does for real: the first page is the document of a view handed over for the
    pop-up, the later ones documents that the shell sends that view to); the control page in
    the main window."""
    s, site = j.s, j.site
    main, load = s.start_client()
    reports = []
    windows = set()
    for page in SCRIPT_PAGES:
        rid = f"webkit~{page}"
        # (Return in the main window: the child covers the action link after the first page.)
        j.key_action(s.get(main.id), load, open=f"/{page}?id={rid}&w=child")
        reports.append(site.wait_report(lambda r, rid=rid: r.get("id") == rid, 30, what=f"the report of {page}"))
        children = j.others(main.id)
        j.equal(f"{page} ran in a child window", [w.transient_for for w in children], [main.id])
        windows.update(w.id for w in children)
    j.equal("every script page ran in the same child window", len(windows), 1)
    site.run(load["load"], "location.href = '/control.html?id=webkit~control.html';")
    reports.append(site.wait_report(lambda r: r.get("id") == "webkit~control.html", 30, what="the control report"))
    for r in reports:
        if r["id"] != "webkit~control.html":
            # Like a document-start script of WebKit, it starts once the root element exists.
            j.equal(f"{r['id']}: root element present when the script starts", r.get("rootAtStart"), True)
        for c in r["results"]:
            j.check(f"{r['id']}: {c['name']}", c["ok"], c.get("detail", ""))
        j.check(f"{r['id']}: reported checks", len(r["results"]) > 0)


JOURNEYS = {
    "main_window": journey_main_window,
    "child_window": journey_child_window,
    "quit_and_tray": journey_quit_and_tray,
    "page_script": journey_page_script,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root", action="append", required=True, help="folder served by the fixture site")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--timeout", type=int, default=240, help="seconds for the whole journey")
    ap.add_argument("journey", choices=sorted(JOURNEYS))
    a = ap.parse_args()
    a.client = os.path.abspath(a.client)

    def out_of_time(*_):
        raise Failure(f"journey took longer than {a.timeout} s")

    def terminated(*_):
        raise Failure("terminated")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, terminated)
    signal.alarm(a.timeout)
    shutil.rmtree(a.artifacts, ignore_errors=True)
    os.makedirs(a.artifacts)
    j = None
    try:
        with Session(a.client, a.port, a.root, a.artifacts) as session:
            j = Journey(session, a.port)
            JOURNEYS[a.journey](j)
    except Failure as e:
        print(f"FAIL {a.journey}: {e}", flush=True)
        if j is None:
            return 1
        j.failed += 1
    except Exception:
        traceback.print_exc()
        if j is None:
            return 1
        j.failed += 1
    finally:
        signal.alarm(0)
    print(f"{j.passed} passed, {j.failed} failed (artifacts in {a.artifacts})")
    return 0 if j.failed == 0 and j.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
