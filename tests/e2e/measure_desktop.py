#!/usr/bin/env python3
"""Measures the desktop program headless (not a test, and not part of any test run): start to
first contentful paint, and resident memory after start, with the conversation open, after a
3 MB file came in and after 1,000 received messages.

usage: measure_desktop.py <velsora-desktop> <velsora-dev-service> <headless.sh> <work folder>
                          [--runs N] [--cold] [--no-messages] [--no-thousand]
Each run is a fresh pair of headless sessions against one dev service; one line per figure and
run, then the median of each figure over the runs. The start is timed from the WebDriver
session request (the driver launches the program) to the page's first contentful paint; memory
is VmRSS of the program and of the WebKit processes it started (each process counting every
shared library page it touched), and their proportional set size, which counts a shared page
once over all of them. --cold empties the kernel's page
cache (sync, then 3 into /proc/sys/vm/drop_caches: root only) just before each start, so that
the program, WebKit and their libraries are read from disk again; --no-messages leaves out
everything after the start, --no-thousand only the 1,000 messages.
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
from webdriver import descendants, rss_kib, wait_for


# Attaches a file of arguments[1] bytes named arguments[0] through the composer's file input.
ATTACH = r"""
const input = document.querySelector('input[data-testid="attach-input"]');
if (!input) return false;
const bytes = new Uint8Array(arguments[1]);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 255;
const dt = new DataTransfer();
dt.items.add(new File([bytes], arguments[0], { type: "application/octet-stream" }));
input.files = dt.files;
input.dispatchEvent(new Event("change", { bubbles: true }));
return true;
"""


DELIVERIES = 12

# Types arguments[0] into the composer and clicks Send once the page has taken it, noting when.
SEND = r"""
__t.type(__t.q('textarea[aria-label="Message"]'), arguments[0]);
window.__clickedAt = null;
setTimeout(() => { window.__clickedAt = Date.now(); __t.q('button[aria-label="Send message"]').click(); }, 50);
return true;
"""

# Notes when arguments[0] first shows in the thread.
WATCH = r"""
const text = arguments[0];
window.__seenAt = null;
const timer = setInterval(() => {
  if (__t.incoming(text)) { window.__seenAt = Date.now(); clearInterval(timer); }
}, 10);
return true;
"""


def pss_kib(pid):
    """Proportional set size: a page shared by n processes counts 1/n in each, so that the sum
    over the program's processes counts each library page once."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(account, out=None, label=None):
    pid = account.program_pid()
    own = rss_kib(pid)
    total = own + sum(rss_kib(c) for c in descendants(pid))
    if out is not None:
        out[f"{label}: with WebKit processes, proportional (MiB)"] = pss_kib(pid) + sum(pss_kib(c) for c in descendants(pid))
    return own, total


def open_both_ways(a, b):
    """a adds b and writes, b answers from the row that came: the conversation open on both
    sides, as two people open it."""
    a.add(b.id)
    assert wait_for(a.thread_open, 60), "the conversation opens"
    a.send("hello")
    assert wait_for(b.open_row, 60) and wait_for(lambda: b.script("return __t.incoming('hello')"), 60)
    b.send("hi back")
    assert wait_for(lambda: a.script("return __t.incoming('hi back')"), 60)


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
        out["after start: program (MiB)"], out["after start: with WebKit processes (MiB)"] = memory(b, out, "after start")
        if opts.no_messages:
            return out

        a.start()
        # The conversation, opened on both sides as a person does; then a 3 MB file comes in.
        a.add(b.id)
        assert wait_for(a.thread_open, 60), "the conversation opens"
        a.send("hello")
        assert wait_for(b.open_row, 60) and wait_for(lambda: b.script("return __t.incoming('hello')"), 60)
        time.sleep(3)
        out["thread open: program (MiB)"], out["thread open: with WebKit processes (MiB)"] = memory(b, out, "thread open")
        # Delivery: from the click on Send at one program to the text in the other's thread,
        # both noted by the pages themselves (the same machine clock), the second every 10 ms.
        times = []
        for i in range(DELIVERIES):
            text = f"delivery probe {i}"
            b.script(WATCH, [text])
            a.script(SEND, [text])
            seen = wait_for(lambda: b.script("return window.__seenAt"), 30)
            clicked = a.script("return window.__clickedAt")
            if seen and clicked:
                times.append((seen - clicked) / 1000)
            time.sleep(1.7)
        if times:
            out["delivery, median of texts (s)"] = statistics.median(times)
            out["delivery, slowest text (s)"] = max(times)
        assert a.script(ATTACH, ["three-megabytes.bin", 3 * 1024 * 1024]), "the file is attached"
        assert wait_for(lambda: b.script("return __t.incoming('three-megabytes.bin')"), 120, step=1)
        time.sleep(5)
        out["after a 3 MB file: program (MiB)"], out["after a 3 MB file: with WebKit processes (MiB)"] = memory(b, out, "after a 3 MB file")
        if opts.no_thousand:
            return out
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
    ap.add_argument("--no-thousand", action="store_true")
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
