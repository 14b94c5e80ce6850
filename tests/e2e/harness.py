"""End-to-end harness for the Linux client.

A Session starts a private X display (Xvfb), a window manager (openbox), a tray host
(trayer), a private session bus and the fixture site, then the client itself with a fresh
home and XDG folders. It observes the client's windows through X11, drives the pointer and
keyboard with xdotool and talks to the fixture pages through the site: pages report to
POST /report and long-poll GET /cmd for scripts to run.

Everything is bounded in time, and everything the session starts is ended when it closes,
also after a failure.
"""

import ctypes
import html
import select
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
from collections import deque

from Xlib import X, Xatom, display, error as xerror

SCREEN = (1920, 1080)
MAX_REPORT_BYTES = 1 << 20
COMMAND_POLL_SECONDS = 5.0


class Failure(AssertionError):
    pass


def wait_until(probe, timeout, what, interval=0.1):
    """Polls `probe` until it answers something true; answers it, or fails with `what`."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what} (last: {last!r})")
        time.sleep(interval)


def _die_with_parent():
    # Runs in the child before exec: it gets SIGKILL when the harness dies, so that not even
    # a harness killed from outside leaves a display or a client behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setsid()


# ---- Fixture site ---------------------------------------------------------------------------

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json; charset=utf-8",
}


class Site:
    """The fixture web site: static files from `roots` (first match wins), page reports and a
    command queue per page load."""

    def __init__(self, port, roots):
        self.port = port
        self.roots = [os.path.realpath(r) for r in roots]
        self.cond = threading.Condition()
        self.reports = []
        self.commands = {}  # load id -> deque of commands
        self.next_command = 1
        self.requests = []  # (method, host, path, cookie header)
        self.servers = []
        self.threads = []

    # -- lifecycle

    def start(self, timeout=15):
        handler = self._handler()
        deadline = time.monotonic() + timeout
        while True:
            try:
                server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), handler)
                break
            except OSError as e:
                # A previous run's socket may linger for a moment; anything else is fatal.
                if time.monotonic() >= deadline:
                    raise Failure(f"fixture site cannot listen on 127.0.0.1:{self.port}: {e}")
                time.sleep(0.5)
        self.servers.append(server)
        # "localhost" may be tried over IPv6 first; answer there too when the machine has it.
        try:

            class V6(http.server.ThreadingHTTPServer):
                address_family = socket.AF_INET6

                def server_bind(self):
                    self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    super().server_bind()

            self.servers.append(V6(("::1", self.port), handler))
        except OSError:
            pass
        for s in self.servers:
            s.daemon_threads = True
            t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
            t.start()
            self.threads.append(t)

    def stop(self):
        with self.cond:
            self.commands.clear()
            self.cond.notify_all()
        for s in self.servers:
            s.shutdown()
            s.server_close()
        self.servers.clear()

    # -- reports

    def mark(self):
        """A position in the report stream: wait_report(after=mark) sees only later reports."""
        with self.cond:
            return len(self.reports)

    def wait_report(self, match, timeout=20, after=0, what="a page report"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.reports[after:]:
                    if match(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(r.get("type"), r.get("key"), r.get("path")) for r in self.reports[after:]]
                    asked = [f"{m} {h}{p}" for m, h, p, _ in self.requests if not p.startswith("/cmd")][-8:]
                    raise Failure(
                        f"timed out after {timeout} s waiting for {what}; reports seen: {seen}; "
                        f"last requests: {asked}"
                    )
                self.cond.wait(left)

    def reports_after(self, mark, match=lambda r: True):
        with self.cond:
            return [r for r in self.reports[mark:] if match(r)]

    def wait_load(self, key, path_prefix=None, after=0, timeout=20, what=None):
        """Waits for the next page load in the window that the page key names."""

        def match(r):
            return (
                r.get("type") == "load"
                and r.get("key") == key
                and (path_prefix is None or r.get("path", "").startswith(path_prefix))
            )

        return self.wait_report(match, timeout, after, what or f"a load of {path_prefix or 'a page'} in {key}")

    # -- commands

    def run(self, load, js, timeout=15):
        """Runs `js` (a function body; it may await) in the page load `load` and answers the
        value it returns. Fails when the page reports an exception."""
        with self.cond:
            cid = self.next_command
            self.next_command += 1
            self.commands.setdefault(load, deque()).append({"id": cid, "js": js})
            after = len(self.reports)
            self.cond.notify_all()
        r = self.wait_report(
            lambda r: r.get("type") == "result" and r.get("cmd") == cid, timeout, after, f"command {cid} ({js[:60]!r})"
        )
        if not r.get("ok"):
            raise Failure(f"page script failed: {r.get('error')} (script: {js[:120]!r})")
        return r.get("value")

    def _take_command(self, load):
        deadline = time.monotonic() + COMMAND_POLL_SECONDS
        with self.cond:
            while self.servers:
                q = self.commands.get(load)
                if q:
                    return q.popleft()
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
        return None

    # -- HTTP

    def _page(self, path):
        """A page of the site: a file from the roots (first match wins), or an entry of a
        root's pages.json ({"/path": [title, text]}) filled into that root's layout.html.
        Answers (body, file name) or None."""
        rel = os.path.normpath(urllib.parse.unquote(path)).lstrip("/")
        if rel in ("", "."):
            rel = "index.html"
        for root in self.roots:
            full = os.path.realpath(os.path.join(root, rel))
            if full.startswith(root + os.sep) and os.path.isfile(full):
                with open(full, "rb") as fh:
                    return fh.read(), full
            table = os.path.join(root, "pages.json")
            if os.path.isfile(table):
                with open(table, encoding="utf-8") as fh:
                    entry = json.load(fh).get("/" + rel)
                if entry is not None:
                    with open(os.path.join(root, "layout.html"), encoding="utf-8") as fh:
                        layout = fh.read()
                    title, text = (html.escape(v) for v in entry)
                    return layout.replace("{title}", title).replace("{text}", text).encode(), rel
        return None

    def _handler(self):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _note(self):
                with site.cond:
                    site.requests.append(
                        (self.command, self.headers.get("Host", ""), self.path, self.headers.get("Cookie", ""))
                    )

            def _send(self, code, body=b"", ctype="text/plain; charset=utf-8"):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                self._note()
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/cmd":
                    load = urllib.parse.parse_qs(url.query).get("load", [""])[0]
                    cmd = site._take_command(load)
                    if cmd is None:
                        return self._send(204)
                    return self._send(200, json.dumps(cmd).encode(), TYPES[".json"])
                page = site._page(url.path)
                if page is None:
                    return self._send(404, b"not found")
                body, name = page
                self._send(200, body, TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))

            do_HEAD = do_GET

            def do_POST(self):
                self._note()
                if urllib.parse.urlsplit(self.path).path != "/report":
                    return self._send(405)
                try:
                    n = int(self.headers.get("Content-Length", "0"))
                except ValueError:
                    n = -1
                if n < 0 or n > MAX_REPORT_BYTES:
                    return self._send(413)
                try:
                    report = json.loads(self.rfile.read(n).decode("utf-8"))
                    if not isinstance(report, dict):
                        raise ValueError("not an object")
                except ValueError:
                    return self._send(400, b"bad json")
                report["_host"] = self.headers.get("Host", "")
                report["_cookie"] = self.headers.get("Cookie", "")
                report["_time"] = time.monotonic()
                self._send(204)
                with site.cond:
                    site.reports.append(report)
                    site.cond.notify_all()

        return Handler


# ---- X11 ------------------------------------------------------------------------------------


class Win:
    """What X11 shows of one top-level window at one moment."""

    def __init__(self, wid, title, pid, transient_for, client, extents):
        self.id = wid
        self.title = title
        self.pid = pid
        self.transient_for = transient_for
        self.client = client  # (x, y, w, h) of the client area on the screen
        self.extents = extents  # (left, right, top, bottom) of the frame

    @property
    def outer(self):
        x, y, w, h = self.client
        l, r, t, b = self.extents
        return (x - l, y - t, w + l + r, h + t + b)

    def __repr__(self):
        return f"Win(0x{self.id:x} {self.title!r} client={self.client} outer={self.outer} for={self.transient_for})"


class Screen:
    def __init__(self, name):
        self.d = display.Display(name)
        self.root = self.d.screen().root
        self.atoms = {}
        self.lock = threading.Lock()

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.d.intern_atom(name)
        return self.atoms[name]

    def close(self):
        self.d.close()

    def _prop(self, w, name, ptype):
        p = w.get_full_property(self.atom(name), ptype)
        return None if p is None else p.value

    def _window(self, wid):
        return self.d.create_resource_object("window", wid)

    def active(self):
        with self.lock:
            v = self._prop(self.root, "_NET_ACTIVE_WINDOW", Xatom.WINDOW)
            return int(v[0]) if v is not None and len(v) else 0

    def minimised(self, wid):
        """Whether the window is iconic (ICCCM WM_STATE)."""
        with self.lock:
            try:
                v = self._prop(self._window(wid), "WM_STATE", self.atom("WM_STATE"))
            except xerror.BadWindow:
                return False
        return v is not None and len(v) > 0 and int(v[0]) == 3  # IconicState

    def describe(self, wid):
        """A Win for `wid`, or None when it is gone."""
        with self.lock:
            w = self._window(wid)
            try:
                name = self._prop(w, "_NET_WM_NAME", self.atom("UTF8_STRING"))
                if name is None:
                    name = self._prop(w, "WM_NAME", Xatom.STRING)
                title = name.decode("utf-8", "replace") if isinstance(name, (bytes, bytearray)) else (name or "")
                pid = self._prop(w, "_NET_WM_PID", Xatom.CARDINAL)
                tf = self._prop(w, "WM_TRANSIENT_FOR", Xatom.WINDOW)
                ext = self._prop(w, "_NET_FRAME_EXTENTS", Xatom.CARDINAL)
                g = w.get_geometry()
                pos = self.root.translate_coords(w, 0, 0)
                return Win(
                    wid,
                    title,
                    int(pid[0]) if pid is not None and len(pid) else 0,
                    int(tf[0]) if tf is not None and len(tf) and tf[0] else 0,
                    (pos.x, pos.y, g.width, g.height),
                    tuple(int(v) for v in ext) if ext is not None and len(ext) == 4 else (0, 0, 0, 0),
                )
            except (xerror.BadWindow, xerror.BadDrawable, xerror.BadMatch):
                return None

    def clients(self, pid=None):
        """The managed top-level windows (_NET_CLIENT_LIST), of process `pid` if given."""
        with self.lock:
            v = self._prop(self.root, "_NET_CLIENT_LIST", Xatom.WINDOW)
        out = []
        for wid in [] if v is None else list(v):
            w = self.describe(int(wid))
            if w is not None and (pid is None or w.pid == pid):
                out.append(w)
        return out

    def popups(self):
        """Mapped override-redirect windows (menus, tooltips), largest first."""
        out = []
        with self.lock:
            kids = self.root.query_tree().children
        for k in kids:
            try:
                with self.lock:
                    a = k.get_attributes()
                if a.override_redirect and a.map_state == X.IsViewable:
                    w = self.describe(k.id)
                    x, y, ww, hh = w.client if w is not None else (0, 0, 0, 0)
                    # (the toolkit keeps small helper windows mapped off the screen)
                    if ww > 1 and hh > 1 and x + ww > 0 and y + hh > 0:
                        out.append(w)
            except (xerror.BadWindow, xerror.BadDrawable):
                pass
        return sorted(out, key=lambda w: -(w.client[2] * w.client[3]))

    def embedded_in(self, wid):
        """Viewable windows below `wid` that carry _XEMBED_INFO (tray icons), as screen rects."""
        out = []
        with self.lock:
            todo = [self._window(wid)]
            while todo:
                w = todo.pop()
                try:
                    kids = w.query_tree().children
                except xerror.BadWindow:
                    continue
                for k in kids:
                    try:
                        info = k.get_full_property(self.atom("_XEMBED_INFO"), X.AnyPropertyType)
                        a = k.get_attributes()
                        if info is not None and a.map_state == X.IsViewable:
                            g = k.get_geometry()
                            p = self.root.translate_coords(k, 0, 0)
                            out.append((p.x, p.y, g.width, g.height))
                    except (xerror.BadWindow, xerror.BadDrawable):
                        continue
                    todo.append(k)
        return out

    def make_window(self, title):
        """Maps a plain window of the harness's own (the window manager focuses it); answers
        its id."""
        with self.lock:
            w = self.root.create_window(
                200, 150, 700, 500, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
                background_pixel=self.d.screen().white_pixel,
            )
            w.set_wm_name(title)
            w.change_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"), 8, title.encode())
            w.map()
            self.d.sync()
            return w.id

    def pixels(self, x, y, w, h):
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        with self.lock:
            img = self.root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF)
        data = img.data
        bpp = len(data) // (w * h)
        rows = []
        for j in range(h):
            row = []
            for i in range(w):
                o = (j * w + i) * bpp
                row.append((data[o + 2], data[o + 1], data[o]))
            rows.append(row)
        return rows


# ---- Session --------------------------------------------------------------------------------


class Session:
    """One private desktop with the fixture site and (after launch()) the client."""

    def __init__(self, client, port, roots, artifacts):
        self.client_path = client
        self.port = port
        self.site = Site(port, roots)
        self.artifacts = artifacts
        self.tag = uuid.uuid4().hex
        self.procs = []  # (name, Popen), in start order
        self.tmp = tempfile.mkdtemp(prefix="tavimo-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.display = None
        self.x = None
        self.client = None
        self.client_log = None
        self.shots = 0

    # -- start and stop

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _spawn(self, name, argv, env=None, **kw):
        log = open(os.path.join(self.tmp, f"{name}.log"), "ab")
        p = subprocess.Popen(
            argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", log), stderr=log,
            preexec_fn=_die_with_parent, **kw
        )
        self.procs.append((name, p))
        return p

    def _start(self):
        for d in ("home", "config", "data", "cache", "state", "runtime"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_STATE_HOME": os.path.join(self.tmp, "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "runtime"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "TAVIMO_E2E_SESSION": self.tag,  # marks every process of this session
        }
        # Xvfb picks a free display and writes its number to the pipe.
        r, w = os.pipe()
        self._spawn(
            "xvfb",
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(w,),
        )
        os.close(w)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise Failure("Xvfb did not report its display")
            ready, _, _ = select.select([r], [], [], 1)
            if ready:
                chunk = os.read(r, 16)
                if not chunk:
                    raise Failure("Xvfb ended before reporting its display")
                number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.x = wait_until(self._connect, 10, "the X display")

        bus = self._spawn(
            "dbus",
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             f"--address=unix:path={self.env['XDG_RUNTIME_DIR']}/bus"],
            stdout=subprocess.PIPE,
        )
        line = wait_until(lambda: bus.stdout.readline(), 10, "the session bus address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line.decode().strip()

        self._spawn("openbox", ["openbox", "--sm-disable"])
        wait_until(
            lambda: self.x._prop(self.x.root, "_NET_SUPPORTING_WM_CHECK", Xatom.WINDOW) is not None, 10,
            "the window manager",
        )
        self._spawn(
            "trayer",
            ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "true", "--SetPartialStrut", "false", "--transparent", "false", "--tint", "0x404040"],
        )
        tray_owner = self.x.atom("_NET_SYSTEM_TRAY_S0")
        wait_until(lambda: self.x.d.get_selection_owner(tray_owner) != X.NONE, 10, "the tray host")
        self.site.start()

    def _connect(self):
        try:
            return Screen(self.display)
        except Exception:
            return None

    def close(self):
        if self.client is not None and self.client.poll() is None:
            self.screenshot("at-close")
        self.site.stop()
        for name, p in reversed(self.procs):
            self._end(p)
        self._end_marked()
        if self.x is not None:
            try:
                self.x.close()
            except Exception:
                pass
        if self.client_log is not None:
            self.client_log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    @staticmethod
    def _end(p, grace=3):
        if p.poll() is not None:
            return
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5)):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                return
            try:
                p.wait(wait)
                return
            except subprocess.TimeoutExpired:
                continue

    def _end_marked(self):
        """Kills what is left of this session (the engine's helper processes, say), found by
        the marker in their environment."""
        marker = f"TAVIMO_E2E_SESSION={self.tag}".encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass

    # -- the client

    def launch(self, args=()):
        """Starts the client; answers its Popen. Its output goes to client.log in the artifacts."""
        if self.client_log is None:
            self.client_log = open(os.path.join(self.artifacts, "client.log"), "ab")
        self.client_log.write(f"---- launch {list(args)}\n".encode())
        self.client_log.flush()
        p = subprocess.Popen(
            [self.client_path, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=self.client_log,
            stderr=self.client_log, preexec_fn=_die_with_parent, cwd=self.home,
        )
        self.procs.append(("client", p))
        return p

    def start_client(self, timeout=40):
        """Launches the client and waits for its main window and the first page load in it."""
        mark = self.site.mark()
        self.client = self.launch()
        main = wait_until(lambda: self.window("Tavimo"), timeout, "the main window")
        load = self.site.wait_load("main", after=mark, timeout=timeout)
        return main, load

    def wait_exit(self, p, timeout=15):
        try:
            return p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"process {p.pid} did not end within {timeout} s")

    # -- observing

    def windows(self):
        """The client's managed top-level windows."""
        if self.client is None:
            return []
        return self.x.clients(self.client.pid)

    def window(self, title):
        for w in self.windows():
            if w.title == title:
                return w
        return None

    def get(self, wid):
        return self.x.describe(wid)

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.artifacts, f"{self.shots:02d}-{name}.png")
        try:
            subprocess.run(
                ["import", "-display", self.display, "-window", "root", path], env=self.env, timeout=20,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
        except (OSError, subprocess.TimeoutExpired):
            pass
        return path

    # -- input

    def tool(self, *argv, timeout=10):
        try:
            r = subprocess.run(list(argv), env=self.env, timeout=timeout, capture_output=True)
        except subprocess.TimeoutExpired:
            raise Failure(f"{' '.join(map(str, argv))} took longer than {timeout} s")
        if r.returncode != 0:
            raise Failure(f"{' '.join(map(str, argv))} failed: {r.stderr.decode(errors='replace').strip()}")
        return r.stdout.decode(errors="replace")

    def click(self, x, y, button=1, hold=0.08):
        # (mousemove --sync would wait forever when the pointer is there already)
        self.tool("xdotool", "mousemove", str(int(x)), str(int(y)))
        time.sleep(0.15)
        # A person's click: the button is held for a moment, not released in the same instant.
        self.tool("xdotool", "mousedown", str(button))
        time.sleep(hold)
        self.tool("xdotool", "mouseup", str(button))

    def key(self, *keys):
        self.tool("xdotool", "key", *keys)

    def activate(self, wid):
        self.tool("xdotool", "windowactivate", str(wid))
        wait_until(lambda: self.x.active() == wid, 5, f"window 0x{wid:x} to become active")

    def close_window(self, wid):
        # A close request through the window manager, as its close button would send.
        self.tool("wmctrl", "-i", "-c", f"0x{wid:x}")

    def move(self, wid, x, y):
        self.tool("xdotool", "windowmove", str(wid), str(x), str(y))

    def resize(self, wid, w, h):
        self.tool("xdotool", "windowsize", str(wid), str(w), str(h))

    def tray_icon(self):
        """The tray icon's rectangle inside the tray host."""
        icons = [r for r in self.x.embedded_in(self.x.root.id) if r[0] >= 0 and r[1] >= 0 and r[2] > 1 and r[3] > 1]
        return icons[0] if icons else None
