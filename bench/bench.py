#!/usr/bin/env python3
"""Benchmarks of the Linux client against the bare web engine and the alternatives.

Runs every comparison in one go on its own X display (Xvfb, openbox, a private session bus)
and prints one Markdown report, also written to the file given by --out:

1. start-up: process launch until the site's first page reports that it has painted;
2. memory: PSS of the whole process tree at first paint and 5 s later;
3. idle cost: CPU time and context switches of the UI process over 10 s windows, the
   client (main and child window) side by side with the floor (two windows);
4. child page script: median run on generated pages in the client (WebKitGTK) and in
   headless Chromium, and the runs that a burst of 200 changes causes;
5. size of the stripped executables.

The contenders: the client built for the fixture site, the floor (bench/floor.c: one
GtkWindow with one WebKitWebView), surf, and chromium --app. Every launch gets a fresh home
and XDG folders. Launched programs get a session of their own; the runner ends them by that
session and by their process tree, nothing else.

Called by bench/run.sh, which builds the client and the floor first.
"""

import argparse
import datetime
import http.server
import json
import os
import platform
import re
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE = os.path.join(ROOT, "bench", "site")
SCRIPT_DIR = os.path.join(ROOT, "tests", "script")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
SCREEN = (1920, 1080)


class Failure(Exception):
    pass


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


# ---- Fixture site ------------------------------------------------------------------------


class Site:
    """The fixture site on 127.0.0.1. "/" and "/child.html" come from one page template that
    reports its first paint to POST /painted; "/perf.html" is the script benchmark page,
    which posts to /report. Every report is kept with its arrival time (time.monotonic)."""

    def __init__(self, port):
        with open(os.path.join(SITE, "page.html"), encoding="utf-8") as f:
            self.template = f.read()
        self.files = {
            "/perf.html": os.path.join(SCRIPT_DIR, "pages", "perf.html"),
            "/child_page.js": os.path.join(ROOT, "src", "child_page.js"),
        }
        self.run_id = ""
        self.open_url = None
        self.events = []
        self.cond = threading.Condition()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path in ("/", "/child.html"):
                    body = site.page(path).encode()
                    kind = "text/html; charset=utf-8"
                elif path in site.files:
                    with open(site.files[path], "rb") as f:
                        body = f.read()
                    kind = "text/html; charset=utf-8" if path.endswith(".html") else "text/javascript"
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                arrived = time.monotonic()
                path = self.path.split("?", 1)[0]
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(min(length, 1 << 20))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                try:
                    data = json.loads(raw)
                except ValueError:
                    return
                if path in ("/painted", "/report") and isinstance(data, dict):
                    with site.cond:
                        site.events.append((path, arrived, data))
                        site.cond.notify_all()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def page(self, path):
        title = "Tavimo" if path == "/" else "会员中心 - Tavimo"
        open_url = json.dumps(self.open_url if path == "/" else None)
        return (self.template.replace("__TITLE__", title).replace("__RUN__", self.run_id)
                .replace("__OPEN__", open_url))

    def new_run(self, run_id, open_url=None):
        with self.cond:
            self.run_id = run_id
            self.open_url = open_url
            self.events.clear()

    def wait(self, kind, count, timeout, match=lambda d: True):
        """The first `count` events of this kind that match, as (arrival, data)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [(t, d) for (k, t, d) in self.events if k == kind and match(d)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"{count} {kind} report(s) expected, {len(found)} came")
                self.cond.wait(left)

    def close(self):
        self.server.shutdown()


# ---- Processes ---------------------------------------------------------------------------


def stat_fields(pid):
    """Fields of /proc/PID/stat after the command name: state is [0], ppid [1], session [3],
    utime [11], stime [12]."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def process_tree(root):
    """The live processes among the launched one and everything it started: its session
    (each launch runs in one of its own) and its descendants, should one leave the session."""
    parents = {}
    members = set()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fields = stat_fields(name)
        except (OSError, ValueError):
            continue
        if fields[0] == "Z":
            continue
        pid = int(name)
        parents[pid] = int(fields[1])
        if int(fields[3]) == root:
            members.add(pid)
    members.add(root)
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in members and pid not in members:
                members.add(pid)
                grew = True
    return sorted(p for p in members if p in parents)


def process_name(pid):
    """The command name, with Chromium's process type (--type=renderer, ...) when it has one."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = re.split(rb"[\0 ]", f.read())  # Chromium rewrites it as one line
    except OSError:
        return "?"
    kind = next((a[7:].decode(errors="replace") for a in args if a.startswith(b"--type=")), None)
    return f"{name} {kind}" if kind else name


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(root):
    """Total PSS in KiB of the tree and the PSS by process name."""
    by_name = {}
    for pid in process_tree(root):
        name = process_name(pid)
        by_name[name] = by_name.get(name, 0) + pss_kb(pid)
    return sum(by_name.values()), by_name


def cpu_ticks(pid):
    try:
        fields = stat_fields(pid)
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError):
        return 0


def thread_switches(pid):
    """{tid: (name, voluntary + involuntary context switches)} of every thread of pid; the
    main thread is named "main"."""
    result = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return result
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue
        name = "main" if tid == str(pid) else re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
        switches = sum(int(v) for v in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s*(\d+)$", status, re.M))
        result[int(tid)] = (name, switches)
    return result


class Launch:
    """One launched program with a fresh home and XDG folders, in a session of its own."""

    def __init__(self, name, argv, base_env, logdir):
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix=f"tavimo-bench-{name}-")
        env = dict(base_env)
        env["HOME"] = self.tmp
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            env[var] = os.path.join(self.tmp, sub)
            os.makedirs(env[var], mode=0o700)
        argv = [a.replace("{home}", self.tmp) for a in argv]
        self.log = open(os.path.join(logdir, f"{name}.log"), "ab")
        self.launched = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log, start_new_session=True)
        self.pid = self.proc.pid

    def stop(self):
        for sig, grace in ((signal.SIGTERM, 3), (signal.SIGKILL, 5)):
            for pid in process_tree(self.pid):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + grace
            while process_tree(self.pid) and time.monotonic() < deadline:
                self.proc.poll()
                time.sleep(0.05)
            if not process_tree(self.pid):
                break
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---- Session -----------------------------------------------------------------------------


class Session:
    """Xvfb, openbox and a session bus for every launch of the run."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="tavimo-bench-session-")
        self.procs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "XDG_RUNTIME_DIR": self.tmp,
        }
        # A display number well above the ones that -displayfd hands out from 0 up, which
        # other X servers on the machine come and go on.
        number = next((n for n in range(47, 100) if not os.path.exists(f"/tmp/.X{n}-lock")), None)
        if number is None:
            raise Failure("no free X display number")
        self.xvfb = self._spawn(["Xvfb", f":{number}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                                 "-nolisten", "tcp"])
        self.env["DISPLAY"] = f":{number}"
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or self.xvfb.poll() is not None:
                break
            time.sleep(0.05)
        self.check()
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address",
                           f"--address=unix:path={self.tmp}/bus"], stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self._spawn(["openbox", "--sm-disable"])
        time.sleep(1)

    def check(self):
        """Fails when the X server has gone."""
        if self.xvfb.poll() is not None or subprocess.run(
                ["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode != 0:
            raise Failure(f"X display {self.env['DISPLAY']} is not available")

    def _spawn(self, argv, **kw):
        env = dict(self.env)
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True,
                                **({"stdout": subprocess.DEVNULL} | kw))
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---- Measurements ------------------------------------------------------------------------


# WebKitGTK's documented switch for its accelerated compositing; without a GPU (as on Xvfb)
# that path renders through the software GL driver.
NO_COMPOSITING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def contenders(args, url):
    """(name, argv, extra environment) of each contender."""
    chromium = ["chromium", f"--app={url}", "--user-data-dir={home}/chromium-profile",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-quic", "--window-size=1280,800"]
    if os.geteuid() == 0:
        chromium.append("--no-sandbox")
    return [
        ("client", [args.client], {}),
        ("floor", [args.floor, url], {}),
        ("surf", ["surf", url], {}),
        ("chromium --app", chromium, {}),
        ("client, compositing off", [args.client], NO_COMPOSITING),
        ("floor, compositing off", [args.floor, url], NO_COMPOSITING),
    ]


def startup_and_memory(args, site, session, url):
    """Round robin over the contenders, one warm-up round first that is not counted."""
    results = {name: {"startup": [], "engine": [], "paint": [], "idle": [], "paint_by": [],
                      "idle_by": []}
               for name, _, _ in contenders(args, url)}
    for round_no in range(args.runs + 1):
        for name, argv, extra in contenders(args, url):
            run_id = f"{name}-{round_no}"
            site.new_run(run_id)
            launch = Launch(re.sub(r"\W+", "-", name), argv, session.env | extra, args.logdir)
            try:
                (arrived, painted), = site.wait("/painted", 1, 60,
                                                lambda d: d.get("run") == run_id)
                paint_kb, paint_by = tree_memory(launch.pid)
                time.sleep(args.settle)
                idle_kb, idle_by = tree_memory(launch.pid)
            finally:
                launch.stop()
            ms = (arrived - launch.launched) * 1000
            log(f"round {round_no} {name}: {ms:.0f} ms, {paint_kb / 1024:.1f} / {idle_kb / 1024:.1f} MiB"
                + (" (warm-up)" if round_no == 0 else ""))
            if round_no == 0:
                continue
            r = results[name]
            r["startup"].append(ms)
            r["engine"].append(float(painted.get("sinceNavigation", 0)))
            r["paint"].append(paint_kb / 1024)
            r["idle"].append(idle_kb / 1024)
            r["paint_by"].append(paint_by)
            r["idle_by"].append(idle_by)
    return results


def idle_cost(args, site, session, url):
    """The client with its main and a child window, and the floor with two windows, idle side
    by side; CPU time and context switches of each UI process over the same windows of time."""
    site.new_run("idle-client", open_url="/child.html")
    client = Launch("client-idle", [args.client], session.env, args.logdir)
    floor = None
    try:
        site.wait("/painted", 2, 60, lambda d: d.get("run") == "idle-client")
        site.new_run("idle-floor")
        floor = Launch("floor-idle", [args.floor, url, url + "/child.html"], session.env, args.logdir)
        site.wait("/painted", 2, 60, lambda d: d.get("run") == "idle-floor")
        # The engine goes on drawing for some seconds after the first paint, in both.
        time.sleep(args.idle_settle)
        samples = {"client": [], "floor": []}
        for _ in range(args.idle_rounds):
            before = {n: (cpu_ticks(p.pid), thread_switches(p.pid), tree_activity(p.pid))
                      for n, p in (("client", client), ("floor", floor))}
            time.sleep(args.idle_seconds)
            for n, p in (("client", client), ("floor", floor)):
                ticks0, threads0, tree0 = before[n]
                threads1 = thread_switches(p.pid)
                per_thread = {}
                for tid, (name, count) in threads1.items():
                    delta = count - threads0.get(tid, (name, 0))[1]
                    per_thread[name] = per_thread.get(name, 0) + delta
                tree_ticks, tree_switches = activity_since(tree0, tree_activity(p.pid))
                samples[n].append({
                    "cpu_ms": (cpu_ticks(p.pid) - ticks0) * 1000 / CLK_TCK,
                    "switches": sum(per_thread.values()),
                    "threads": per_thread,
                    "tree_cpu_ms": tree_ticks * 1000 / CLK_TCK,
                    "tree_switches": tree_switches,
                })
            log(f"idle window: client {samples['client'][-1]['switches']} switches, "
                f"floor {samples['floor'][-1]['switches']}")
        return samples
    finally:
        client.stop()
        if floor:
            floor.stop()


def tree_activity(root):
    """{(pid, tid): (CPU ticks of the process, context switches of the thread)} over the tree;
    CPU ticks are kept on the main thread's entry (they count for the whole process)."""
    result = {}
    for pid in process_tree(root):
        ticks = cpu_ticks(pid)
        for tid, (_, count) in thread_switches(pid).items():
            result[(pid, tid)] = (ticks if tid == pid else 0, count)
    return result


def activity_since(before, after):
    """CPU ticks and switches from `before` to `after`. A thread started in between counts
    from zero; one that ended in between is left out (its last switches are not seen)."""
    ticks = switches = 0
    for key, (t, s) in after.items():
        t0, s0 = before.get(key, (0, 0))
        ticks += t - t0
        switches += s - s0
    return ticks, switches


def script_in_client(args, site, session):
    reports = {}
    for n in args.sizes:
        run_id = f"client-{n}"
        site.new_run(run_id, open_url=f"/perf.html?n={n}&id={run_id}")
        launch = Launch(f"client-perf-{n}", [args.client], session.env, args.logdir)
        try:
            (_, report), = site.wait("/report", 1, 180, lambda d: d.get("id") == run_id)
        finally:
            launch.stop()
        reports[n] = report
        log(f"script in the client, {n} elements: {report.get('steadyMs')} ms")
    return reports


def script_in_chromium(args, mode):
    env = dict(os.environ, NODE_PATH=args.node_path)
    out = subprocess.run(["node", os.path.join(SCRIPT_DIR, "perf.js"), "--json", f"--mode={mode}"]
                         + [str(n) for n in args.sizes], env=env, capture_output=True, text=True,
                         timeout=600)
    if out.returncode != 0:
        raise Failure(f"perf.js --mode={mode} failed: {out.stderr.strip()[-400:]}")
    reports = {}
    for line in out.stdout.splitlines():
        report = json.loads(line)
        reports[int(report["id"].split("-")[1])] = report
    log(f"script in headless Chromium ({mode}): "
        + ", ".join(f"{n}: {r['steadyMs']} ms" for n, r in reports.items()))
    return reports


def stripped_size(path, strip):
    if not path or not os.path.exists(path):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stripped")
        subprocess.run([strip, "-o", out, path], check=True)
        return os.path.getsize(out)


# ---- Report ------------------------------------------------------------------------------


def command_output(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(re.search(r"MemTotal:\s*(\d+)", f.read()).group(1))
    with open("/etc/debian_version") as f:
        debian = f.read().strip()
    return [
        ("CPU", f"{cpu}, {os.cpu_count()} cores"),
        ("Memory", f"{mem_kb / 1024 / 1024:.1f} GiB"),
        ("Kernel", platform.release()),
        ("Debian", debian),
        ("WebKitGTK", command_output(["pkg-config", "--modversion", "webkit2gtk-4.1"])),
        ("Chromium", command_output(["chromium", "--version"])),
        ("surf", command_output(["dpkg-query", "-W", "-f=${Version}", "surf"])),
    ]


def spread(values, fmt="{:.0f}"):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return (fmt.format(statistics.median(values)),
            f"{fmt.format(min(values))}–{fmt.format(max(values))}",
            f"{fmt.format(q[0])}–{fmt.format(q[2])}")


def arrival(script):
    """When the clean-up script was there, as the benchmark page saw it."""
    if not script.get("injected"):
        return "not injected: the page's own copy"
    ms = script.get("afterLoadMs", 0)
    return f"{ms} ms after load" if ms else "by load"


def verdict(ok):
    return "met" if ok else "**missed**"


def report(args, info, load_before, load_after, started, su, idle, script, sizes):
    lines = []
    add = lines.append
    add("# Benchmarks")
    add("")
    add(f"Measured by `bench/run.sh` on {started:%Y-%m-%d %H:%M} UTC. Load average (1 min) "
        f"{load_before:.2f} before the run and {load_after:.2f} after it.")
    add("")
    add("| Machine | |")
    add("|---|---|")
    for key, value in info:
        add(f"| {key} | {value} |")
    add("")
    add(f"Contenders: **client** — this client (`build/bench/src/tavimo`, built with -O3 for a "
        f"fixture site on 127.0.0.1); **floor** — `bench/floor.c`, one GtkWindow of 1280 × 800 with "
        f"one WebKitWebView, nothing else; **surf** — Debian's `surf URL`; **chromium --app** — "
        f"`chromium --app=URL` with a fresh profile. Each launch gets a fresh home and XDG folders, "
        f"on Xvfb ({SCREEN[0]} × {SCREEN[1]}) with openbox and a private session bus. "
        f"**client, compositing off** and **floor, compositing off** are the same two programs "
        f"with `WEBKIT_DISABLE_COMPOSITING_MODE=1`: without a GPU, as here, WebKitGTK's "
        f"accelerated compositing draws through the software GL driver, which costs both of "
        f"them start-up time and memory that Chromium, drawing in software, does not pay.")
    add("")

    med = statistics.median

    def ratios(metric, label):
        """The client against the floor and Chromium, with the engine's defaults and with
        compositing off in both WebKit programs."""
        chromium = med(su["chromium --app"][metric])
        for suffix in ("", ", compositing off"):
            client = med(su["client" + suffix][metric])
            floor = med(su["floor" + suffix][metric])
            add(f"{label}client{suffix} / floor{suffix} **{client / floor:.3f}** (target ≤ 1.05: "
                f"{verdict(client / floor <= 1.05)}); client{suffix} / chromium --app "
                f"**{client / chromium:.3f}** (target < 1: {verdict(client < chromium)}).")
            add("")
    add(f"## Start-up ({args.runs} runs each, after one warm-up round; round robin)")
    add("")
    add("From just before the runner starts the program until the fixture site's first page "
        "reports to the fixture server (after two animation frames) that it has painted. The "
        "last column is the page's own performance.now() at that report: the part from the "
        "start of its navigation in the engine; the rest is the program and the engine "
        "starting up until they begin to load the page.")
    add("")
    add("| | median ms | min–max | IQR | navigation start to paint, median ms |")
    add("|---|---:|---:|---:|---:|")
    for name, r in su.items():
        add(f"| {name} | " + " | ".join(spread(r["startup"])) + f" | {med(r['engine']):.0f} |")
    add("")
    ratios("startup", "")

    add("## Memory (PSS of the whole process tree, MiB)")
    add("")
    add("Summed from /proc/PID/smaps_rollup over the launched process and every process it "
        f"started, at first paint and {args.settle:g} s later, idle; medians of the start-up runs.")
    add("")
    add("| | at first paint | min–max | idle | min–max | idle, by process |")
    add("|---|---:|---:|---:|---:|---|")
    for name, r in su.items():
        by = {}
        for sample in r["idle_by"]:
            for proc, kb in sample.items():
                by.setdefault(proc, []).append(kb / 1024)
        ranked = sorted(by.items(), key=lambda kv: -med(kv[1]))
        parts = ", ".join(f"{proc} {med(v):.1f}" for proc, v in ranked)
        p, i = spread(r["paint"], "{:.1f}"), spread(r["idle"], "{:.1f}")
        add(f"| {name} | {p[0]} | {p[1]} | {i[0]} | {i[1]} | {parts} |")
    add("")
    ratios("paint", "At first paint: ")
    ratios("idle", "Idle: ")

    add(f"## Idle cost ({args.idle_rounds} × {args.idle_seconds:g} s)")
    add("")
    add("The client with its main window and a child window open, and the floor with two "
        "windows on the same pages, idle side by side over the same windows of time. CPU time "
        "is utime + stime of the UI process (all its threads); wake-ups are its context "
        "switches (voluntary + involuntary, summed over its threads). Medians of the windows; "
        "the whole process tree (web and network processes included) for comparison.")
    add("")
    add("| | UI CPU ms | UI wake-ups | tree CPU ms | tree wake-ups | UI wake-ups by thread |")
    add("|---|---:|---:|---:|---:|---|")
    for name in ("client", "floor"):
        s = idle[name]
        threads = {}
        for sample in s:
            for t, v in sample["threads"].items():
                threads.setdefault(t, []).append(v)
        ranked = sorted(threads.items(), key=lambda kv: -med(kv[1]))
        busy = ", ".join(f"{t} {med(v):g}" for t, v in ranked if med(v) > 0) or "none"
        cols = [med(x[key] for x in s) for key in ("cpu_ms", "switches", "tree_cpu_ms",
                                                  "tree_switches")]
        add(f"| {name} | " + " | ".join(f"{c:g}" for c in cols) + f" | {busy} |")
    own = med(x["switches"] for x in idle["client"]) - med(x["switches"] for x in idle["floor"])
    add("")
    add(f"Client wake-ups beyond the floor's: **{own:g}** (target ≤ 0: {verdict(own <= 0)}).")
    add("")

    add("## Child page script")
    add("")
    add("`tests/script/pages/perf.html` at each size: pages nested like the site's, navigation "
        "at the top. *steady*: median of 31 runs with the layout up to date; *after change*: "
        "median of 31 runs each after a card was added (includes the relayout that the "
        "script's rectangle reads force); *burst runs*: runs caused by 200 changes within "
        "100 ms (in brackets the time from the first change to the last). WebKitGTK: the "
        "client's own child window, opened by the site with window.open, with the script as "
        "the client hands it over (WebKit gives its times in whole milliseconds); Chromium: "
        "headless, `start` injected at document start as the client hands it over (as WebView2 "
        "runs it), `root` run once the root element exists (as WebKit runs document-start "
        "scripts).")
    add("")
    add("| engine | elements | script arrived | steady ms | after change ms | first run ms | "
        "burst runs | target |")
    add("|---|---:|---|---:|---:|---:|---:|---|")
    for engine, reports in script.items():
        for n, r in sorted(reports.items()):
            limit = 4 if n <= 2000 else 40
            ok = r["steadyMs"] <= limit and r["navHidden"]
            add(f"| {engine} | {r['elements']} | {arrival(r['script'])} | {r['steadyMs']} | "
                f"{r['afterChangeMs']} | {r['firstMs']} | {r['burstRuns']} "
                f"({r['burstSpanMs']:g} ms) | ≤ {limit} ms: {verdict(ok)} |")
    add("")
    add("Burst target: one run where the script watches the page (WebKitGTK, Chromium `root`). "
        "Started before the root element exists (Chromium `start`, WebView2), it installs no "
        "observer by design and runs only at DOMContentLoaded, so a burst causes none.")
    add("")

    add("## Size (stripped)")
    add("")
    add("| executable | bytes | target |")
    add("|---|---:|---|")
    linux, windows = sizes
    add(f"| Linux `tavimo` | {linux:,} | |")
    if windows is None:
        add("| Windows `tavimo.exe` | not built (build/windows-cross) | < 1 MB |")
    else:
        built = datetime.datetime.fromtimestamp(os.path.getmtime(args.windows_exe),
                                                datetime.timezone.utc)
        add(f"| Windows `tavimo.exe` (build/windows-cross, built {built:%Y-%m-%d %H:%M} UTC) | "
            f"{windows:,} | < 1 MB: {verdict(windows < 1 << 20)} |")
    add("")
    return "\n".join(lines)


def load_average():
    return os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--client", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--windows-exe")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--idle-rounds", type=int, default=3)
    ap.add_argument("--idle-settle", type=float, default=15)
    ap.add_argument("--sizes", type=int, nargs="+", default=[2000, 20000])
    ap.add_argument("--node-path", required=True)
    ap.add_argument("--logdir", required=True)
    ap.add_argument("--out")
    args = ap.parse_args()

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load_average()
    os.makedirs(args.logdir, exist_ok=True)
    url = f"http://127.0.0.1:{args.port}"
    site = Site(args.port)
    session = Session()
    try:
        su = startup_and_memory(args, site, session, url)
        idle = idle_cost(args, site, session, url)
        script = {"WebKitGTK (client)": script_in_client(args, site, session)}
    except Failure:
        session.check()  # a display that went away explains the failure better
        raise
    finally:
        session.close()
        site.close()
    for mode in ("start", "root"):
        script[f"Chromium ({mode})"] = script_in_chromium(args, mode)
    sizes = (stripped_size(args.client, "strip"),
             stripped_size(args.windows_exe, "x86_64-w64-mingw32-strip"))
    text = report(args, machine(), load_before, load_average(), started, su, idle, script, sizes)
    print(text)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        log(f"written to {args.out}")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        log(str(e))
        sys.exit(1)
