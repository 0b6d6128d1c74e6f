#!/usr/bin/env python3
"""A long run as people use the desktop program, measured (not a test, and not part of any
test run): two pairs of desktop programs at once against one dev service, each program in its
own headless session (Xvfb: WebKit composites in software there). One pair writes texts only;
the other writes the same texts and, every minute or two, a picture or a file of 1-3 MB. Both
open the settings panel and come back, and reload their pages, at the same pace.

Every 30 s it samples the resident memory (VmRSS) of each program and of the WebKit processes
it started (the web process apart, then all of them); it prints each sample, then the levels at
the start and every 10 minutes, the files pair against the texts pair at the end, and the slope
of the last 20 minutes (of the second half in a shorter run) against the first, by a least
squares line through the samples. Delivery is timed from the send to the receiver's page
showing the text (noted by that page every 50 ms on this machine's clock), the median of each
10 minutes per pair; texts sent within 15 s of a reload are left out of it.

usage: measure_soak.py <velsora-desktop> <velsora-dev-service> <headless.sh> <work folder>
                       [--minutes N] [--sample-seconds S]
"""
import argparse
import base64
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import desktop_pair_test as pair
from measure_desktop import descendants, rss_kib
from measure_page_work import png
from webdriver import wait_for

TEXT_EVERY = 8.0       # seconds between two texts in a pair (the sides take turns)
FILE_EVERY = (60.0, 120.0)
PANEL_EVERY = 45.0
RELOAD_EVERY = 100.0   # seconds between two reloads in a pair (the sides take turns)

# The page notes when each text or file first shows in its thread; installed again after a
# reload.
ARRIVALS = r"""
window.__arrived = window.__arrived || {};
if (!window.__arrivalTimer) window.__arrivalTimer = setInterval(() => {
  for (const r of document.querySelectorAll('[class*="incomingRow"]')) {
    const shown = r.textContent + " " + Array.from(r.querySelectorAll("img[alt]"), (i) => i.alt).join(" ");
    const m = shown.match(/soak-[a-z]+ \d+ from [a-z]+|attached-(?:file|picture)-\d+\.(?:bin|png)/g);
    if (m) for (const t of m) if (!(t in window.__arrived)) window.__arrived[t] = Date.now();
  }
}, 50);
return window.__arrived;
"""

# Attaches a file through the composer's file input: arguments[0] its name, arguments[1] its
# type, arguments[2] its bytes as base64, or when null, arguments[3] random bytes made here.
ATTACH = r"""
const input = document.querySelector('input[data-testid="attach-input"]');
if (!input) return false;
let bytes;
if (arguments[2] !== null) {
  const bin = atob(arguments[2]);
  bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
} else {
  bytes = new Uint8Array(arguments[3]);
  for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
}
const dt = new DataTransfer();
dt.items.add(new File([bytes], arguments[0], { type: arguments[1] }));
input.files = dt.files;
input.dispatchEvent(new Event("change", { bubbles: true }));
return true;
"""


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def sample(account):
    """(program, its web processes, program with all its WebKit processes) in KiB."""
    pid = account.program_pid()
    if not pid:
        return None
    kids = descendants(pid)
    own = rss_kib(pid)
    web = sum(rss_kib(k) for k in kids if comm(k).startswith("WebKitWebProces"))
    return own, web, own + sum(rss_kib(k) for k in kids)


def slope(points):
    """Least squares slope of (minute, value) points, value per minute."""
    if len(points) < 3:
        return None
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else None


class Side:
    def __init__(self, account):
        self.a = account
        self.arrived = {}  # text -> when this page first showed it (ms), across reloads
        self.reload_at = []
        self.pid = None

    def collect(self):
        for text, t in (self.a.script(ARRIVALS) or {}).items():
            self.arrived.setdefault(text, t)

    def ensure_thread(self):
        if not self.a.thread_open():
            self.a.script("for (const b of document.querySelectorAll("
                          "'button[class*=\"modalClose\"], button[aria-label=\"Close panel\"]')) b.click();"
                          "return true;")
            wait_for(self.a.thread_open, 3) or self.a.open_row()
            wait_for(self.a.thread_open, 15)


class Pair:
    """What the two people of one pair do, each thing when it is due."""

    def __init__(self, tag, sides, with_files, began, rng):
        self.tag, self.sides, self.with_files, self.began, self.rng = tag, sides, with_files, began, rng
        self.sent = {}  # text -> (receiver side, send time in ms, near a reload)
        self.n = 0
        self.files = 0
        self.file_bytes = 0
        self.reloads = 0
        self.next_text = began
        self.next_file = began + rng.uniform(*FILE_EVERY) / 2
        self.next_panel = began + PANEL_EVERY / 3
        self.next_reload = began + RELOAD_EVERY / 2

    def near_reload(self, now):
        return any(abs(now - t) < 15 for s in self.sides for t in s.reload_at)

    def step(self):
        now = time.time()
        sides = self.sides
        if now >= self.next_text:
            self.next_text = max(self.next_text + TEXT_EVERY, now)
            snd, rcv = sides[self.n % 2], sides[1 - self.n % 2]
            snd.ensure_thread()
            text = f"soak-{self.tag} {self.n} from {snd.a.name.split('-')[0]}"
            self.n += 1
            t_ms = time.time() * 1000
            snd.a.send(text)
            near = self.near_reload(now)
            if not wait_for(lambda: snd.a.script("return __t.outgoing(arguments[0])", [text]), 15):
                print(f"note: {snd.a.name}: \"{text}\" is sent again", flush=True)
                snd.a.send(text)
                near = True
            self.sent[text] = (rcv, t_ms, near)
        if self.with_files and now >= self.next_file:
            self.next_file += self.rng.uniform(*FILE_EVERY)
            snd, rcv = sides[self.files % 2], sides[1 - self.files % 2]
            snd.ensure_thread()
            if self.files % 2 == 0:
                name, mime = f"attached-picture-{self.files}.png", "image/png"
                data, size = base64.b64encode(png(self.rng.randint(300, 560), self.rng.randint(240, 420))).decode(), 0
            else:
                name, mime = f"attached-file-{self.files}.bin", "application/octet-stream"
                data, size = None, self.rng.randint(1_000_000, 3_000_000)
            self.files += 1
            t_ms = time.time() * 1000
            if snd.a.script(ATTACH, [name, mime, data, size]):
                self.sent[name] = (rcv, t_ms, True)
                self.file_bytes += size or len(data) * 3 // 4
            else:
                print(f"note: {snd.a.name}: {name} could not be attached", flush=True)
        if now >= self.next_panel:
            self.next_panel = max(self.next_panel + PANEL_EVERY, now)
            for s in sides:
                s.a.script("const b = document.querySelector('button[aria-label=\"Settings\"]');"
                           "if (b) b.click(); return true;")
            time.sleep(1.5)
            for s in sides:
                s.a.script("const b = document.querySelector('button[class*=\"modalClose\"]');"
                           "if (b) b.click(); return true;")
                s.ensure_thread()
        if now >= self.next_reload:
            self.next_reload = max(self.next_reload + RELOAD_EVERY, now)
            s = sides[self.reloads % 2]
            self.reloads += 1
            s.reload_at.append(now)
            s.collect()
            s.a.reload()
            # A reload keeps the open conversation: a click on its row then would close it.
            wait_for(lambda: s.a.thread_open() or s.a.script("return __t.all('button[class*=\"convRow\"]').length > 0"), 30)
            s.ensure_thread()

    def delivery(self, start_min, end_min):
        """Delivery times (s) of the texts sent in [start_min, end_min) of the run."""
        out = []
        for text, (rcv, t_ms, near) in self.sent.items():
            at = (t_ms / 1000 - self.began) / 60
            got = rcv.arrived.get(text)
            if got is not None and not near and text.startswith("soak-") and start_min <= at < end_min:
                out.append((got - t_ms) / 1000)
        return out


def open_pair(tag, relay, work):
    a = pair.Account(f"alice-{tag}", relay, work)
    b = pair.Account(f"bob-{tag}", relay, work)
    a.start()
    b.start()
    a.add(b.id)
    pair.require(wait_for(a.thread_open, 60), f"{tag}: the conversation opens")
    pair.exchange(a, b, f"hello from alice-{tag}", receiver_opens=True)
    sides = [Side(a), Side(b)]
    for s in sides:
        s.pid = s.a.program_pid()
    return sides


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs=4)
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--sample-seconds", type=float, default=30)
    ap.add_argument("--seed", type=int, default=32)
    ap.add_argument("--texts-only", action="store_true", help="the texts pair alone")
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vl-soak-measure-", dir=opts.paths[3] if os.path.isdir(opts.paths[3]) else None)
    svc = subprocess.Popen([pair.SERVICE, "--listen", "127.0.0.1:0", "--hold-seconds", "25"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    rng = random.Random(opts.seed)
    pairs, samples = [], []  # samples: (minute, {program name: (own, web, total) KiB})
    crashed = []
    try:
        texts = open_pair("texts", relay, work)
        files = [] if opts.texts_only else open_pair("files", relay, work)
        began = time.time()
        pairs = [Pair("texts", texts, False, began, rng)] + ([] if opts.texts_only else [Pair("files", files, True, began, rng)])
        everyone = texts + files
        # Sampling reads /proc only: a thread of its own keeps it on time while a step waits on
        # a slow page.
        done = threading.Event()

        def sampler():
            next_sample = began
            while not done.is_set():
                minute = (time.time() - began) / 60
                row = {s.a.name: sample(s.a) for s in everyone}
                samples.append((minute, row))
                print(f"sample {minute:5.1f} min: " + "; ".join(
                    f"{k} {v[0] / 1024:.0f} + web {v[1] / 1024:.0f} = {v[2] / 1024:.0f} MiB" if v else f"{k} gone"
                    for k, v in row.items()), flush=True)
                next_sample += opts.sample_seconds
                done.wait(max(0.0, next_sample - time.time()))

        watcher = threading.Thread(target=sampler, daemon=True)
        watcher.start()
        end = began + opts.minutes * 60
        while time.time() < end and not crashed:
            for p in pairs:
                t0 = time.time()
                try:
                    p.step()
                except Exception as e:  # the driver fails when a program or its page went away
                    print(f"note: {p.tag}: the driver failed ({e})", flush=True)
                if time.time() - t0 > 10:
                    print(f"note: {p.tag}: a step took {time.time() - t0:.0f} s", flush=True)
            for s in everyone:
                if s.a.program_pid() != s.pid:
                    crashed.append(s.a.name)
                    print(f"FAIL {s.a.name}: the program stopped", flush=True)
                try:
                    s.collect()
                except Exception:
                    pass
            time.sleep(0.2)
        # The last sample at the end of the run, before the wait for the last texts.
        if not crashed:
            time.sleep(max(0.0, end - time.time()))
        done.set()
        watcher.join()
        minute = (time.time() - began) / 60
        samples.append((minute, {s.a.name: sample(s.a) for s in everyone}))
        ran = (time.time() - began) / 60
        # The last texts get half a minute to arrive.
        time.sleep(30)
        for s in everyone:
            try:
                s.collect()
            except Exception:
                pass
    finally:
        for s in [s for p in pairs for s in p.sides]:
            s.a.close()
        svc.terminate()
        svc.wait(30)

    if not samples:
        return 1
    names = list(samples[0][1])
    # Levels at the start and every ten minutes: the sample nearest to each mark.
    marks = [m for m in range(0, int(ran) + 1, 10)] + ([round(ran, 1)] if ran % 10 > 0.5 else [])
    print("levels (MiB; program + web process, program with all its WebKit processes):", flush=True)
    for m in marks:
        minute, row = min(samples, key=lambda s: abs(s[0] - m))
        print(f"  {minute:5.1f} min: " + "; ".join(
            f"{k} {v[0] / 1024:.0f} + {v[1] / 1024:.0f}, all {v[2] / 1024:.0f}" if v else f"{k} gone"
            for k, v in row.items()), flush=True)
    last = samples[-1][1]
    for who in ("alice", "bob"):
        t, f = last.get(f"{who}-texts"), last.get(f"{who}-files")
        if t and f:
            print(f"at the end, {who}: files against texts, program {f[0] / t[0]:.2f}×, "
                  f"program + web process {(f[0] + f[1]) / (t[0] + t[1]):.2f}×, "
                  f"with all its WebKit processes {f[2] / t[2]:.2f}×", flush=True)
    split = max(ran - 20, ran / 2)
    for k in names:
        for i, what in ((0, "program"), (2, "with all its WebKit processes")):
            first = slope([(m, r[k][i] / 1024) for m, r in samples if m < split and r.get(k)])
            second = slope([(m, r[k][i] / 1024) for m, r in samples if m >= split and r.get(k)])
            if first is not None and second is not None:
                print(f"slope, {k}, {what}: {first:+.2f} MiB/min before {split:.0f} min, "
                      f"{second:+.2f} MiB/min after", flush=True)
    # What the web process (its own resident memory) grew by in the last 20 minutes (the second
    # half of a shorter run), as a share of where it stood then.
    for k in names:
        held = [(m, r[k][1] / 1024) for m, r in samples if r.get(k)]
        then = min(held, key=lambda x: abs(x[0] - split), default=None)
        if then and held and then[1] > 0:
            print(f"web process, {k}: {then[1]:.0f} MiB at {then[0]:.0f} min, {held[-1][1]:.0f} MiB at {held[-1][0]:.0f} min "
                  f"({(held[-1][1] / then[1] - 1) * 100:+.1f} %)", flush=True)
    for p in pairs:
        for start in range(0, int(ran + 0.999), 10):
            d = p.delivery(start, start + 10)
            if d:
                print(f"delivery, {p.tag} pair, {start}-{min(start + 10, ran):.0f} min: median {statistics.median(d):.2f} s "
                      f"of {len(d)}, slowest {max(d):.2f} s", flush=True)
        lost = [t for t, (rcv, _, _) in p.sent.items() if t not in rcv.arrived]
        print(f"{p.tag} pair: sent {len(p.sent)} ({p.files} files, {p.file_bytes / 2**20:.1f} MiB), not shown at the receiver {len(lost)} {lost[:5]}",
              flush=True)
    print(f"ran {ran:.1f} min; programs stopped: {crashed or 'none'}", flush=True)
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
