#!/usr/bin/env python3
"""Measures the desktop program headless (not a test, and not part of any test run): start to
first contentful paint, and resident memory after start and after 1,000 received messages.

usage: measure_desktop.py <velsora-desktop> <velsora-dev-service> <headless.sh> <work folder>
                          [--runs N] [--cold] [--no-messages]
Each run is a fresh pair of headless sessions against one dev service; one line per figure and
run, then the median of each figure over the runs. The start is timed from the WebDriver
session request (the driver launches the program) to the page's first contentful paint; memory
is VmRSS of the program and of the WebKit processes it started. --cold empties the kernel's page
cache (sync, then 3 into /proc/sys/vm/drop_caches: root only) just before each start, so that
the program, WebKit and their libraries are read from disk again; --no-messages leaves out the
1,000 messages.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import desktop_pair_test as pair
from webdriver import wait_for


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(p))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in kids.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def memory(account):
    pid = account.program_pid()
    own = rss_kib(pid)
    total = own + sum(rss_kib(c) for c in descendants(pid))
    return own, total


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def one_run(relay, work, n, opts):
    """One fresh pair; the figures of this run by name (MiB, seconds)."""
    out = {}
    a = pair.Account(f"alice{n}", relay, work)
    b = pair.Account(f"bob{n}", relay, work)
    try:
        if opts.cold:
            drop_caches()
        t0 = time.time()
        b.start()
        fcp = wait_for(lambda: b.script(
            "const e = performance.getEntriesByName('first-contentful-paint')[0];"
            "return e ? performance.timeOrigin + e.startTime : null;"), 30)
        if fcp:
            out["start to first contentful paint (s)"] = fcp / 1000 - t0
        time.sleep(3)
        out["after start: program (MiB)"], out["after start: with WebKit processes (MiB)"] = memory(b)
        if opts.no_messages:
            return out

        a.start()
        r = a.command({"cmd": "add_contact", "account_id": b.id})
        assert r and r["ok"], r
        a.req("POST", f"/session/{a.session}/timeouts", {"script": 600000})
        sent = a.script(
            "const done = arguments[arguments.length - 1]; const peer = arguments[0];"
            "(async () => { let ok = 0; for (let i = 0; i < 1000; i++) {"
            "  const v = await window.__VELSORA_BRIDGE__.invoke('command', {body: JSON.stringify("
            "    {cmd: 'send', peer, text: 'message number ' + i})});"
            "  if (JSON.parse(v).ok) ok++; } done(ok); })();", [b.id], asynchronous=True, timeout=600)

        def received():
            return len(b.history(a.id) or [])

        got = wait_for(lambda: received() >= 1000, 300, step=2)
        wait_for(b.open_row, 30)
        time.sleep(5)
        print(f"run {n}: sent {sent}, received {received()}", flush=True)
        if got:
            out["after 1,000 messages (thread open): program (MiB)"], \
                out["after 1,000 messages (thread open): with WebKit processes (MiB)"] = memory(b)
        return out
    finally:
        a.close()
        b.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs=4)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cold", action="store_true")
    ap.add_argument("--no-messages", action="store_true")
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vl-measure-", dir=opts.paths[3] if os.path.isdir(opts.paths[3]) else None)
    svc = subprocess.Popen([pair.SERVICE, "--listen", "127.0.0.1:0", "--hold-seconds", "5"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    runs = []
    try:
        for n in range(1, opts.runs + 1):
            figures = one_run(relay, work, n, opts)
            for k, v in figures.items():
                print(f"run {n}: {k}: {v:.2f}" if "(s)" in k else f"run {n}: {k}: {v / 1024:.0f}", flush=True)
            runs.append(figures)
    finally:
        svc.terminate()
        svc.wait(30)
    names = list(dict.fromkeys(k for r in runs for k in r))
    for k in names:
        values = [r[k] for r in runs if k in r]
        med = statistics.median(values)
        shown = f"{med:.2f}" if "(s)" in k else f"{med / 1024:.0f}"
        print(f"median of {len(values)}{' (cold)' if opts.cold else ''}: {k}: {shown}", flush=True)
    complete = all(len([r for r in runs if k in r]) == len(runs) for k in names) and names
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
