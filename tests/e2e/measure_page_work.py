#!/usr/bin/env python3
"""Measures what the page costs the desktop program headless (not a test, and not part of any
test run): the idle CPU of the program and of its WebKit processes with a conversation of 50
outgoing bubbles open (nobody at the window, just after input, and minimised), the bridge's
round trip, send to the sender's own bubble and to the peer's thread (texts, then texts in a
conversation holding a 2 MiB file and an image), opening that conversation, and memory after a
run with files against a run with texts only.

usage: measure_page_work.py <velsora-desktop> <velsora-dev-service> <headless.sh> <work folder>
                            [--texts N] [--idle-seconds S]
Each figure is printed as it is taken, then a summary. Two pairs of programs run one after the
other against one dev service: the first only texts, the second texts and files. The sessions
are headless.sh's (Xvfb): WebKit composites in software there, as on many Linux desktops.
CPU is utime + stime of /proc/<pid>/stat over a window, as a share of one core.
"""
import argparse
import base64
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import desktop_pair_test as pair
from measure_desktop import descendants, memory, open_both_ways
from webdriver import wait_for

TICKS = os.sysconf("SC_CLK_TCK")

# Attaches a file (arguments[0] its name, arguments[1] its type, arguments[2] its bytes as
# base64) through the composer's file input, noting when.
ATTACH = r"""
const input = document.querySelector('input[data-testid="attach-input"]');
if (!input) return false;
const bin = atob(arguments[2]);
const bytes = new Uint8Array(bin.length);
for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
const dt = new DataTransfer();
dt.items.add(new File([bytes], arguments[0], { type: arguments[1] }));
input.files = dt.files;
input.dispatchEvent(new Event("change", { bubbles: true }));
return true;
"""

# Types arguments[0] into the composer and clicks Send, noting the click and when the sender's
# own bubble with that text first shows (checked every 5 ms).
SEND = r"""
const text = arguments[0];
__t.type(__t.q('textarea[aria-label="Message"]'), text);
window.__clickedAt = null;
window.__ownAt = null;
setTimeout(() => {
  window.__clickedAt = Date.now();
  __t.q('button[aria-label="Send message"]').click();
  const timer = setInterval(() => {
    if (__t.outgoing(text)) { window.__ownAt = Date.now(); clearInterval(timer); }
  }, 5);
}, 50);
return true;
"""

# Notes when arguments[0] first shows in the thread.
WATCH = r"""
const text = arguments[0];
window.__seenAt = null;
const timer = setInterval(() => {
  if (__t.incoming(text)) { window.__seenAt = Date.now(); clearInterval(timer); }
}, 5);
return true;
"""

# N commands through the bridge one after another; each round trip in ms.
ROUND_TRIPS = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (let i = 0; i < arguments[0]; i++) {
    const t = performance.now();
    await window.__VELSORA_BRIDGE__.invoke('command', {body: JSON.stringify({cmd: 'account_id'})});
    out.push(performance.now() - t);
  }
  done(out);
})();
"""

# Clicks the one conversation row and notes when the thread shows the file row and the decoded
# picture.
OPEN = r"""
window.__openedAt = null;
const started = Date.now();
__t.all('button[class*="convRow"]')[0].click();
const timer = setInterval(() => {
  const img = document.querySelector('img[alt="picture.png"]');
  const file = __t.all('[class*="incomingRow"]').some((r) => r.textContent.includes('two-mebibytes.bin'));
  if (img && img.complete && img.naturalWidth > 0 && file) {
    window.__openedAt = Date.now() - started;
    clearInterval(timer);
  }
}, 5);
return true;
"""


def png(width, height):
    """A picture of noise (so that it does not compress to nothing)."""
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return 0


def cpu_share(account, seconds):
    """Share of one core (%) of the program and of its WebKit processes over `seconds`."""
    pid = account.program_pid()
    kids = descendants(pid)
    before = (cpu_ticks(pid), sum(cpu_ticks(k) for k in kids))
    time.sleep(seconds)
    after = (cpu_ticks(pid), sum(cpu_ticks(k) for k in kids))
    return tuple(100.0 * (a - b) / TICKS / seconds for a, b in zip(after, before))


def p90(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.9 * (len(s) - 1))))]


def deliveries(a, b, n, label, out):
    """n texts from a to b through the composer: click → own bubble, click → shown at b."""
    own, peer = [], []
    for i in range(n):
        text = f"{label} probe {i:03d}."
        b.script(WATCH, [text])
        a.script(SEND, [text])
        seen = wait_for(lambda: b.script("return window.__seenAt"), 30, step=0.05)
        clicked = a.script("return window.__clickedAt")
        mine = a.script("return window.__ownAt")
        if clicked and mine:
            own.append((mine - clicked) / 1000)
        if clicked and seen:
            peer.append((seen - clicked) / 1000)
        time.sleep(1.2)
    for name, values in (("send → own bubble", own), ("send → shown at the peer", peer)):
        if values:
            out[f"{label}: {name}, median (s)"] = statistics.median(values)
            out[f"{label}: {name}, p90 (s)"] = p90(values)
            print(f"{label}: {name}: " + " ".join(f"{v:.3f}" for v in values), flush=True)


def pair_run(relay, work, n, opts, with_files):
    out = {}
    tag = "files" if with_files else "texts"
    a = pair.Account(f"alice-{tag}{n}", relay, work)
    b = pair.Account(f"bob-{tag}{n}", relay, work)
    try:
        a.start()
        b.start()
        open_both_ways(a, b)

        if not with_files:
            # 50 outgoing bubbles in the open conversation: sent through the bridge, shown by
            # the page from its poll.
            for i in range(50):
                a.command({"cmd": "send", "peer": b.id, "text": f"bubble {i}"})
            assert wait_for(lambda: a.script("return __t.all('[data-status]').length >= 51"), 120), "50 bubbles show"
            time.sleep(opts.idle_seconds)
            prog, web = cpu_share(a, 20)
            out["idle, nobody at the window: program (% of a core)"] = prog
            out["idle, nobody at the window: WebKit processes (% of a core)"] = web
            # Someone at the window: an input wakes the page's loops.
            a.script("document.dispatchEvent(new Event('pointermove')); return true;")
            prog, web = cpu_share(a, 6)
            out["idle, just after input: program (% of a core)"] = prog
            out["idle, just after input: WebKit processes (% of a core)"] = web
            time.sleep(opts.idle_seconds)
            # Slow pages answer slowly: a long script timeout, and 50 trips are enough for a median.
            a.req("POST", f"/session/{a.session}/timeouts", {"script": 600000})
            trips = a.script(ROUND_TRIPS, [50], asynchronous=True, timeout=600)
            out["bridge round trip, median (ms)"] = statistics.median(trips)
            out["bridge round trip, p90 (ms)"] = p90(trips)
        else:
            picture = png(420, 320)
            assert a.script(ATTACH, ["picture.png", "image/png", base64.b64encode(picture).decode()])
            assert wait_for(lambda: b.script("return !!document.querySelector('img[alt=\"picture.png\"]')"), 120, step=0.5)
            blob = bytes((i * 7 + 3) & 255 for i in range(2 * 1024 * 1024))
            assert a.script(ATTACH, ["two-mebibytes.bin", "application/octet-stream", base64.b64encode(blob).decode()])
            assert wait_for(lambda: b.script("return __t.incoming('two-mebibytes.bin')"), 120, step=0.5)
            time.sleep(3)
            # Opening it: from the start card, a click on its row until the picture is drawn.
            opened = []
            for _ in range(5):
                b.script("__t.all('button[class*=\"convRow\"]')[0].click(); return true;")  # back home
                wait_for(lambda: not b.script("return !!__t.q('textarea[aria-label=\"Message\"]')"), 10, step=0.05)
                time.sleep(1)
                b.script(OPEN)
                t = wait_for(lambda: b.script("return window.__openedAt"), 30, step=0.05)
                if t:
                    opened.append(t / 1000)
                time.sleep(1)
            if opened:
                out["opening the conversation with a 2 MiB file and a picture, median (s)"] = statistics.median(opened)
                out["opening the conversation with a 2 MiB file and a picture, slowest (s)"] = max(opened)

        deliveries(a, b, opts.texts, tag, out)
        time.sleep(5)
        own, total = memory(b)
        out[f"after the {tag} run: receiver program (MiB)"] = own
        out[f"after the {tag} run: receiver with WebKit processes (MiB)"] = total
        own, total = memory(a)
        out[f"after the {tag} run: sender program (MiB)"] = own
        out[f"after the {tag} run: sender with WebKit processes (MiB)"] = total
        if not with_files:
            # Minimised through the window's own control, last, as the page cannot restore it.
            a.invoke("plugin:window|minimize", {})
            time.sleep(3)
            print("minimised: the page counts itself hidden:",
                  a.script("return document.documentElement.hasAttribute('data-vl-hidden')"), flush=True)
            prog, web = cpu_share(a, 20)
            out["minimised: program (% of a core)"] = prog
            out["minimised: WebKit processes (% of a core)"] = web
        return out
    finally:
        a.close()
        b.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs=4)
    ap.add_argument("--texts", type=int, default=15)
    ap.add_argument("--idle-seconds", type=float, default=12)
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vl-page-work-", dir=opts.paths[3] if os.path.isdir(opts.paths[3]) else None)
    svc = subprocess.Popen([pair.SERVICE, "--listen", "127.0.0.1:0", "--hold-seconds", "5"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    figures = {}
    try:
        figures.update(pair_run(relay, work, 1, opts, with_files=False))
        figures.update(pair_run(relay, work, 1, opts, with_files=True))
    finally:
        svc.terminate()
        svc.wait(30)
    for k, v in figures.items():
        shown = f"{v / 1024:.0f}" if "(MiB)" in k else f"{v:.3f}" if "(s)" in k else f"{v:.1f}"
        print(f"{k}: {shown}", flush=True)
    t = figures.get("after the texts run: receiver with WebKit processes (MiB)")
    f = figures.get("after the files run: receiver with WebKit processes (MiB)")
    if t and f:
        print(f"memory, receiver with WebKit processes, files run against texts run: {f / t:.2f}×", flush=True)
    return 0 if figures else 1


if __name__ == "__main__":
    sys.exit(main())
