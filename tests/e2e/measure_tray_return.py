#!/usr/bin/env python3
"""What the desktop program costs after its window comes back from the tray (not a test, and
not part of any test run). One or more builds side by side in one run, each as a pair of
programs (a conversation open both ways, as a person leaves it), every program in its own
headless session with a tray host on its bus. For each build's first program: the processor
time of the program and of its web process over a minute left alone (idle), then the window is
closed to the tray and left there a minute, then brought back by the tray item's Activate (a
left click on the icon), and the processor time of the minute after, in 10-second steps, and
of the minute after that. Times are shares of one core, from /proc (utime + stime).

usage: measure_tray_return.py <velsora-dev-service> <headless.sh> <tray_host> <work folder>
                              <label>=<velsora-desktop> [<label>=<velsora-desktop> ...]
                              [--hidden-seconds S]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("service")
    ap.add_argument("headless")
    ap.add_argument("tray_host")
    ap.add_argument("work")
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--hidden-seconds", type=float, default=60)
    opts = ap.parse_args()
    builds = [b.split("=", 1) for b in opts.builds]
    # desktop_pair_test takes its program and service from the command line at import.
    sys.argv = [sys.argv[0], builds[0][1], opts.service, opts.headless, opts.work]
    import desktop_pair_test as pair
    from measure_desktop import descendants
    from webdriver import program_pid, wait_for

    class Account(pair.Account):
        def __init__(self, program, *a, **k):
            super().__init__(*a, **k)
            self.program = program

        def start(self):
            pair.PROGRAM = self.program
            try:
                super().start()
            finally:
                pair.PROGRAM = builds[0][1]

        def program_pid(self):
            return program_pid(self.program, self.base)

        def web_pid(self):
            pid = self.program_pid()
            kids = [k for k in descendants(pid) if comm(k).startswith("WebKitWebProces")] if pid else []
            return kids[0] if kids else None

        def gdbus(self, *args):
            return subprocess.run(["gdbus", "call", "--session", "--dest", *args], env=self._env(),
                                  capture_output=True, text=True, timeout=20)

    work = tempfile.mkdtemp(prefix="vl-tray-return-", dir=opts.work if os.path.isdir(opts.work) else None)
    svc = subprocess.Popen([opts.service, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    accounts = []
    try:
        firsts = []
        for label, program in builds:
            a = Account(program, f"alice-{label}", relay, work, tray_host=opts.tray_host)
            b = Account(program, f"bob-{label}", relay, work, tray_host=opts.tray_host)
            accounts += [a, b]
            a.start()
            b.start()
            a.add(b.id)
            pair.require(wait_for(a.thread_open, 60), f"{label}: the conversation opens")
            pair.exchange(a, b, f"hello from alice-{label}", receiver_opens=True)
            pair.exchange(b, a, f"hello from bob-{label}", receiver_opens=False)
            firsts.append((label, a))
        # Everyone at once, so that the builds see the same machine.
        procs = {label: (a.program_pid(), a.web_pid()) for label, a in firsts}
        for label, (p, w) in procs.items():
            pair.require(p and w, f"{label}: the program and its web process are found")

        def measure(seconds):
            start = {label: (cpu_ticks(p), cpu_ticks(w)) for label, (p, w) in procs.items()}
            time.sleep(seconds)
            out = {}
            for label, (p, w) in procs.items():
                out[label] = tuple((cpu_ticks(x) - s) / TICK / seconds * 100 for x, s in zip((p, w), start[label]))
            return out

        def line(what, got):
            print(f"{what:>28}: " + "; ".join(f"{label} program {c[0]:5.2f} % + web {c[1]:5.2f} % = {c[0] + c[1]:5.2f} %"
                                              for label, c in got.items()), flush=True)

        time.sleep(20)  # the start's work is over
        line("idle, 60 s", measure(60))
        for label, a in firsts:
            a.invoke("plugin:window|close", {})
        for label, a in firsts:
            pair.require(a.invoke("plugin:window|is_visible", {}).get("v") is False, f"{label}: the window hides to the tray")
        line(f"in the tray, {opts.hidden_seconds:.0f} s", measure(opts.hidden_seconds))
        # The tray icon's left click, as a person brings the window back, for every build at once.
        threads = [threading.Thread(target=a.gdbus, args=(f"org.kde.StatusNotifierItem-{a.program_pid()}-1",
                                                           "--object-path", "/StatusNotifierItem", "--method",
                                                           "org.kde.StatusNotifierItem.Activate", "--", "0", "0"))
                   for _, a in firsts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = {label: [0.0, 0.0] for label in procs}
        for step in range(6):
            got = measure(10)
            for label, c in got.items():
                total[label][0] += c[0] / 6
                total[label][1] += c[1] / 6
            line(f"back, {step * 10:2d}-{step * 10 + 10:2d} s", got)
        line("back, first 60 s", {k: tuple(v) for k, v in total.items()})
        line("back, 60-120 s", measure(60))
        for label, a in firsts:
            pair.check(a.invoke("plugin:window|is_visible", {}).get("v") is True, f"{label}: the window is back")
    finally:
        for a in accounts:
            a.close()
        svc.terminate()
        svc.wait(30)
    return 1 if pair.failures else 0


if __name__ == "__main__":
    sys.exit(main())
