#!/usr/bin/env python3
"""Two real desktop programs talk for a while as people do: each in its own headless session
(folders, X server, session bus, keyring) with a tray host on its bus, against one dev
service, with GLib's criticals fatal. They write both ways every few seconds through the
composer, send an attachment every minute, open and close panels, and reload the page while
its long delivery wait is outstanding. The run passes when neither program ever stops and
every message arrives. It prints its figures: messages sent and delivered, and delivery times
(from the send to the receiver's page showing it, as that page notes every tenth of a second),
which are reported, never asserted.

usage: desktop_soak_test.py <velsora-desktop> <velsora-dev-service> <headless.sh> <artifacts>
                            <tray_host> [--minutes N]
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import desktop_pair_test as pair
from webdriver import wait_for

TRAY_HOST = sys.argv[5]
MINUTES = float(sys.argv[sys.argv.index("--minutes") + 1]) if "--minutes" in sys.argv else 5.0
TEXT_EVERY = 4.0       # seconds between two texts (the sides take turns)
ATTACH_EVERY = 60.0    # seconds between two attachments
PANEL_EVERY = 45.0     # seconds between two panel visits
RELOAD_EVERY = 100.0   # seconds between two reloads (the sides take turns)

# The page notes (on this machine's clock) when each text first shows in its thread; installed
# again after a reload.
ARRIVALS = r"""
window.__arrived = window.__arrived || {};
if (!window.__arrivalTimer) window.__arrivalTimer = setInterval(() => {
  for (const r of document.querySelectorAll('[class*="incomingRow"]')) {
    const m = r.textContent.match(/soak \d+ from (?:alice|bob)|soak-file-\d+\.bin/g);
    if (m) for (const t of m) if (!(t in window.__arrived)) window.__arrived[t] = Date.now();
  }
}, 100);
return window.__arrived;
"""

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


class Side:
    def __init__(self, account):
        self.a = account
        self.pid = None
        self.crashes = 0
        self.reload_at = []

        self.arrived = {}  # text -> when this page first showed it (ms), across reloads

    def collect(self):
        """Takes in when the page first showed each text (ms of this machine's clock)."""
        for text, t in (self.a.script(ARRIVALS) or {}).items():
            self.arrived.setdefault(text, t)

    def ensure_thread(self):
        """The conversation is open, as a person makes sure before writing."""
        if not self.a.thread_open():
            # A panel left open covers the thread: close it first.
            self.a.script("for (const b of document.querySelectorAll("
                          "'button[class*=\"modalClose\"], button[aria-label=\"Close panel\"]')) b.click();"
                          "return true;")
            wait_for(self.a.thread_open, 3) or self.a.open_row()
            wait_for(self.a.thread_open, 15)

    def check_alive(self):
        pid = self.a.program_pid()
        if pid != self.pid:
            self.crashes += 1
            print(f"FAIL {self.a.name}: the program stopped (pid {self.pid} -> {pid})", flush=True)
            return False
        return True



class Plan:
    """What the two people do, each thing when it is due."""

    def __init__(self, sides, sent, began):
        self.sides, self.sent, self.began = sides, sent, began
        self.n = 0
        self.turn = 0
        self.next_text = began
        self.next_attach = began + ATTACH_EVERY / 2
        self.next_panel = began + PANEL_EVERY / 3
        self.next_reload = began + RELOAD_EVERY / 2

    def step(self):
        now = time.time()
        sides = self.sides
        if now >= self.next_text:
            self.next_text += TEXT_EVERY
            snd, rcv = sides[self.n % 2], sides[1 - self.n % 2]
            snd.ensure_thread()
            text = f"soak {self.n} from {snd.a.name}"
            self.n += 1
            near = any(abs(now - t) < 15 for s in sides for t in s.reload_at)
            t_ms = time.time() * 1000
            snd.a.send(text)
            # As a person would: a text still in the composer is sent once more.
            if not wait_for(lambda: snd.a.script("return __t.outgoing(arguments[0])", [text]), 15):
                print(f"note: {snd.a.name}: \"{text}\" is sent again", flush=True)
                snd.a.send(text)
                near = True
            self.sent[text] = (snd, rcv, t_ms, near)
        if now >= self.next_attach:
            self.next_attach += ATTACH_EVERY
            snd, rcv = sides[self.turn % 2], sides[1 - self.turn % 2]
            snd.ensure_thread()
            name = f"soak-file-{self.turn}.bin"
            self.turn += 1
            t_ms = time.time() * 1000
            if pair.check(snd.a.script(ATTACH, [name, 300_000]), f"{snd.a.name}: attaches {name}"):
                self.sent[name] = (snd, rcv, t_ms, True)
        if now >= self.next_panel:
            self.next_panel += PANEL_EVERY
            # A person looks at the settings and comes back to the thread.
            for s in sides:
                s.a.script("const b = document.querySelector('button[aria-label=\"Settings\"]');"
                           "if (b) b.click(); return true;")
            time.sleep(1.5)
            for s in sides:
                s.a.script("const b = document.querySelector('button[class*=\"modalClose\"]');"
                           "if (b) b.click(); return true;")
                s.ensure_thread()
        if now >= self.next_reload:
            self.next_reload += RELOAD_EVERY
            # The page goes away while its long delivery wait is outstanding.
            s = sides[int((now - self.began) // RELOAD_EVERY) % 2]
            s.reload_at.append(now)
            s.collect()
            s.a.reload()
            s.a.script(pair.HELPERS)
            wait_for(s.a.open_row, 30)
            wait_for(s.a.thread_open, 30)

def main():
    os.makedirs(pair.ARTIFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-soak-")
    # A critical of GLib (a reference-count fault, a wrong type) ends the program at once.
    os.environ["G_DEBUG"] = "fatal-criticals"
    svc = subprocess.Popen([pair.SERVICE, "--listen", "127.0.0.1:0", "--hold-seconds", "25"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    accounts = []
    sent = {}  # text -> (sender side, receiver side, send time in ms, near a reload)
    ok = True
    try:
        m = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip())
        pair.require(m is not None, "dev service is listening")
        relay = m.group(1)
        a = pair.Account("alice", relay, work, tray_host=TRAY_HOST)
        accounts.append(a)
        b = pair.Account("bob", relay, work, tray_host=TRAY_HOST)
        accounts.append(b)
        a.start()
        b.start()
        b.add(a.invite_link() or a.id)
        pair.require(wait_for(b.thread_open, 60), "bob: the conversation with alice opens")
        pair.exchange(b, a, "hello from bob", receiver_opens=True)
        sides = [Side(a), Side(b)]
        for s in sides:
            s.pid = s.a.program_pid()
        pair.require(all(s.pid for s in sides), "both programs run")

        began = time.time()
        plan = Plan(sides, sent, began)
        while time.time() < began + MINUTES * 60 and ok:
            try:
                plan.step()
            except Exception as e:  # the driver fails when a program or its page went away
                print(f"note: the driver failed ({e})", flush=True)
            for s in sides:
                ok = s.check_alive() and ok
                if ok:
                    try:
                        s.collect()
                    except Exception:
                        pass
            time.sleep(0.2)

        # Everything sent arrives: the last texts get a minute.
        def missing():
            """What sent never came in: neither shown at the receiver nor in its controller."""
            held = {}
            for s in sides:
                s.ensure_thread()
                s.collect()
                other = sides[1 - sides.index(s)]
                held[s] = " ".join(x["text"] for x in s.a.history(other.a.id) or [])
            out = []
            for text, (_, rcv, _, _) in sent.items():
                if text not in rcv.arrived and text not in held[rcv]:
                    out.append(text)
            return out

        if ok:
            wait_for(lambda: not missing(), 90, step=2)
        lost = missing() if ok else list(sent)
        for s in sides:
            ok = s.check_alive() and ok
        # The controllers' own record agrees with the threads.
        if ok:
            for s, other in ((sides[0], sides[1]), (sides[1], sides[0])):
                texts = [x["text"] for x in s.a.history(other.a.id) or []]
                want = [t for t, (_, rcv, _, _) in sent.items() if rcv is s and t.startswith("soak ")]
                absent = [t for t in want if t not in texts]
                pair.check(not absent, f"{s.a.name}: the controller holds every text received ({absent[:5]})")

        times = []
        for text, (_, rcv, t_ms, near) in sent.items():
            got = rcv.arrived.get(text)
            if got is not None and not near and text.startswith("soak "):
                times.append((got - t_ms) / 1000)
        texts = [t for t in sent if t.startswith("soak ")]
        print(f"figures: ran {(time.time() - began) / 60:.1f} min; texts sent {len(texts)}, "
              f"attachments sent {len(sent) - len(texts)}, not delivered {len(lost)}; "
              f"crashes {sum(s.crashes for s in sides)}; reloads {sum(len(s.reload_at) for s in sides)}", flush=True)
        if times:
            times.sort()
            print(f"figures: delivery of {len(times)} texts (s): median {statistics.median(times):.2f}, "
                  f"p90 {times[int(len(times) * 0.9)]:.2f}, max {times[-1]:.2f}", flush=True)
        pair.check(ok, "neither program stopped")
        pair.check(not lost, f"every message was delivered (missing: {lost[:10]})")
    except pair.Failed:
        pass
    finally:
        if pair.failures:
            for x in accounts:
                pair.diagnose(x, [y for y in accounts if y is not x])
        for x in accounts:
            x.close()
        svc.terminate()
        try:
            svc.wait(30)
        except subprocess.TimeoutExpired:
            svc.kill()
        for x in accounts:
            with open(os.path.join(work, x.name + ".log"), errors="replace") as f:
                tail = f.read()[-3000:]
            if pair.failures and tail.strip():
                print(f"--- {x.name} log (end) ---\n{tail}", flush=True)
    print(f"{len(pair.failures)} failed", flush=True)
    return 1 if pair.failures else 0


if __name__ == "__main__":
    sys.exit(main())
