#!/usr/bin/env python3
"""Backup export and restore of a heavy account in the desktop program, through its backup panel
as a person uses it (not a test): the time each takes and the peak resident memory of the program
and of its web process, beside their idle figures just before.

usage: backup_bench.py --program DESKTOP --maker ACCOUNT_MAKER [--program ... --maker ...]
                       --service DEV_SERVICE --headless headless.sh --work FOLDER
                       [--conversations 300] [--texts 3000] [--files 40] [--file-bytes 2621440]
                       [--idle-window 20] [--trace FOLDER]

Each program (a tree's velsora-desktop with that tree's velsora-bench-account) gets a headless
session of its own, in which the maker writes the same kind of account (N conversations, then T
texts and F files of B bytes with one more contact) under the session's device key; the makers
run side by side, then the programs are measured one after the other in the same run. The
program exports through the panel into the session's download folder, then restores that file
through the panel over the account it holds. Memory is VmRSS, sampled every 20 ms: of the
program, and of its web process (the largest WebKit process it started).

The idle figure of each process is taken once the program is quiet (a fresh account first takes
its backlog from the relay: no poll for 10 s that says more waits or names a conversation to read
again), over a window just before the operation (20 s by default, a sample every 100 ms, the
panel open and the passphrases typed, nothing pressed): its
median is the figure the peak is set against, and its lowest and highest samples are given
beside it, so that a web process whose collections swing it by a hundred MiB is neither judged
on one lucky reading nor given its highest one as its bar. With --trace, every sample of each
window and operation is written to a file of that folder (seconds, program KiB, web KiB).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "velsora-desktop", "tests"))
from webdriver import HeadlessSession, descendants, program_pid, rss_kib, wait_for  # noqa: E402

PASSPHRASE = "a long backup passphrase"


def web_process(pid):
    best, most = None, -1
    for c in descendants(pid):
        try:
            with open(f"/proc/{c}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
        except OSError:
            continue
        r = rss_kib(c)
        if r > most:
            best, most = c, r
    return best


class Peak:
    """The largest VmRSS of two processes while it runs, and every sample taken."""

    def __init__(self, program, web, step=0.02):
        self.pids = (program, web)
        self.peak = [0, 0]
        self.samples = []
        self.step = step
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        began = time.time()
        while not self.stop.is_set():
            got = [rss_kib(pid) if pid else 0 for pid in self.pids]
            self.samples.append((time.time() - began, *got))
            for i in range(2):
                self.peak[i] = max(self.peak[i], got[i])
            time.sleep(self.step)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class Session(HeadlessSession):
    """One headless session (folders, X server, bus, keyring) behind its WebKitWebDriver."""

    def __init__(self, name, relay, work, headless):
        super().__init__(headless, relay, os.path.join(work, name + ".log"), envfile=os.path.join(work, name + ".env"))
        self.name = name
        if not wait_for(self.alive, 30):
            raise RuntimeError(f"{name}: no WebKitWebDriver")
        self.env = self.session_env()
        self.base = self.env["VL_HEADLESS_BASE"]

    def start(self, program):
        self.program = program
        self.start_session(program, timeout=600)
        if not wait_for(self.bridge_ready, 300):
            raise RuntimeError(f"{self.name}: the page did not load")
        return program_pid(program, self.base)

    def stop(self):
        pid = program_pid(self.program, self.base)
        if pid:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: program_pid(self.program, self.base) is None, 300)
        self.end_session()

    def device_key(self):
        r = subprocess.run(["secret-tool", "lookup", "service", "com.velsora.messaging", "account", "device-root"],
                           capture_output=True, env=self.env, timeout=30)
        if r.returncode != 0 or len(r.stdout) != 32:
            raise RuntimeError(f"{self.name}: no device key ({r.returncode})")
        return r.stdout.hex()

    def paths(self):
        return (os.path.join(self.base, "data", "com.velsora.messaging"),
                os.path.join(self.base, "state", "com.velsora.messaging"))

    def forget_account(self):
        for folder in self.paths():
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                if name.startswith("velsora-"):
                    os.remove(os.path.join(folder, name))

    def open_backup_panel(self):
        if not super().open_backup_panel(60):
            raise RuntimeError(f"{self.name}: no backup panel")

    def result_line(self, exported):
        """The first result line shown: of the export, or (exported) of what came after it."""
        return self.script("const r = Array.from(document.querySelectorAll('[role=status]')).map(x => x.textContent)"
                           ".find(t => t !== '' && t.startsWith('Saved: ') !== arguments[0]); return r || null;",
                           [exported])

    def close(self):
        if self.session:
            self.stop()
        self.end_headless()


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def trace(opts, session, what, samples):
    if not opts.trace:
        return
    os.makedirs(opts.trace, exist_ok=True)
    with open(os.path.join(opts.trace, f"{session.name}-{what}.tsv"), "w") as f:
        for t, prog, web in samples:
            f.write(f"{t:.2f}\t{prog}\t{web}\n")


def idle(opts, session, what, pid, web, out):
    """Each process's idle figures over the window: the median (MiB), which is returned, and
    the lowest and highest sample beside it in out."""
    with Peak(pid, web, step=0.1) as window:
        time.sleep(opts.idle_window)
    trace(opts, session, "idle-before-" + what, window.samples)
    if opts.trace:
        for who, p in (("program", pid), ("web", web)):
            try:
                with open(f"/proc/{p}/smaps_rollup") as f, \
                        open(os.path.join(opts.trace, f"{session.name}-idle-before-{what}-{who}.smaps"), "w") as o:
                    o.write(f.read())
            except OSError:
                pass
    medians = []
    for i, who in enumerate(("program", "web process")):
        got = [s[1 + i] / 1024 for s in window.samples]
        m = median(got)
        medians.append(m)
        out[f"idle before {what}: {who} (MiB, median)"] = m
        out[f"idle before {what}: {who} (MiB, range)"] = f"{min(got):.0f}-{max(got):.0f}"
    return medians


# What the page hears from the program, watched for the last sign of traffic: a poll that says
# more waits at the relay or names a conversation to read again, or any large answer (such a
# read). Only the time is kept, never the text.
WATCH_TRAFFIC = """
  if (!window.__vlBench) {
    window.__vlBench = { busyAt: performance.now() };
    document.addEventListener('vlshell:reply', (e) => {
      const d = String(e.detail);
      if (d.length > 65536 || d.includes('more\\":true') || d.includes('updated\\":[\\"'))
        window.__vlBench.busyAt = performance.now();
    }, true);
  }
  return true;"""


def settle(session, quiet=10.0, timeout=1800):
    """Waits until the page has heard no traffic for `quiet` seconds: a fresh account's backlog
    (the receipts of every message it sent, taken a batch a poll, each batch reading the
    conversation again) keeps both processes busy for minutes, and an idle figure taken inside it
    is the backlog's, not the program's. Answers how long it waited."""
    session.script(WATCH_TRAFFIC)
    t = time.time()
    if not wait_for(lambda: session.script("return performance.now() - window.__vlBench.busyAt > arguments[0];",
                                           [quiet * 1000]), timeout, step=1.0):
        raise RuntimeError(f"{session.name}: still busy after {timeout} s")
    return time.time() - t


def over_idle(out, what, peak, idle_medians):
    for i, who in enumerate(("program", "web process")):
        out[f"{what}: {who} peak (MiB)"] = peak[i] / 1024
        out[f"{what}: {who} over idle (MiB)"] = peak[i] / 1024 - idle_medians[i]


def note(text):
    print(f"  {time.strftime('%H:%M:%S')} {text}", flush=True)


def measure(opts, session, program):
    note(f"{session.name}: starting {program}")
    out = {}
    pid = session.start(program)
    web = wait_for(lambda: web_process(pid), 60)
    # The list drawn and the first polls over before the idle figures are taken.
    wait_for(lambda: session.script("return !!document.querySelector('button[class*=\"convRow\"]')"), 300)
    out["backlog taken before export (s)"] = settle(session)
    note(f"{session.name}: quiet")
    session.open_backup_panel()
    note(f"{session.name}: panel open")
    session.type_into("Backup passphrase", PASSPHRASE)
    session.type_into("Repeat backup passphrase", PASSPHRASE)
    idle_export = idle(opts, session, "export", pid, web, out)
    with Peak(pid, web) as peak:
        t = time.time()
        if not wait_for(lambda: session.click_button("Export encrypted backup"), 30):
            raise RuntimeError("export not pressed")
        said = wait_for(lambda: session.result_line(False), 1800, step=0.05)
        out["export (s)"] = time.time() - t
    if not said or not said.startswith("Saved: "):
        raise RuntimeError(f"export: {said}")
    path = said[len("Saved: "):]
    note(f"{session.name}: exported to {path}")
    trace(opts, session, "export", peak.samples)
    over_idle(out, "export", peak.peak, idle_export)
    out["backup file (MB)"] = os.path.getsize(path) / 1e6
    # A restore of the file just written, over the account the program holds.
    settle(session)
    session.pick_file("Backup file to restore", path, timeout=600)
    session.type_into("Passphrase of the backup being restored", PASSPHRASE)
    idle_restore = idle(opts, session, "restore", pid, web, out)
    with Peak(pid, web) as peak:
        t = time.time()
        if not wait_for(lambda: session.click_button("Restore backup"), 30):
            raise RuntimeError("restore not pressed")
        said = wait_for(lambda: session.result_line(True), 1800, step=0.05)
        out["restore (s)"] = time.time() - t
    trace(opts, session, "restore", peak.samples)
    over_idle(out, "restore", peak.peak, idle_restore)
    out["restore said"] = said
    note(f"{session.name}: restore: {said}")
    os.remove(path)
    session.stop()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", action="append", required=True)
    ap.add_argument("--maker", action="append", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--headless", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--conversations", default="300")
    ap.add_argument("--texts", default="3000")
    ap.add_argument("--files", default="40")
    ap.add_argument("--file-bytes", default="2621440")
    ap.add_argument("--idle-window", type=float, default=20.0, help="seconds of idle samples before each operation")
    ap.add_argument("--trace", help="a folder for every sample taken")
    opts = ap.parse_args()
    if len(opts.program) != len(opts.maker):
        ap.error("one --maker per --program")
    os.makedirs(opts.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-backup-bench-", dir=opts.work)
    svc = subprocess.Popen([opts.service, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    sessions = []
    try:
        makers = []
        for i, (program, maker) in enumerate(zip(opts.program, opts.maker)):
            s = Session(f"program-{i + 1}", relay, work, opts.headless)
            sessions.append(s)
            s.start(program)  # makes the device key and a fresh account
            time.sleep(2)
            s.stop()
            key = s.device_key()
            s.forget_account()
            data, state = s.paths()
            makers.append(subprocess.Popen(
                [maker, "--relay", relay, "--snapshot", os.path.join(data, "velsora-snapshot.bin"),
                 "--mirror", os.path.join(state, "velsora-account.mirror"), "--conversations", opts.conversations,
                 "--texts", opts.texts, "--files", opts.files, "--file-bytes", opts.file_bytes],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
            makers[-1].stdin.write(key + "\n")
            makers[-1].stdin.close()
        t = time.time()
        for i, m in enumerate(makers):
            log = m.stdout.read()
            if m.wait() != 0:
                raise RuntimeError(f"maker {i + 1}: {log[-2000:]}")
        data, _ = sessions[0].paths()
        print(f"accounts made in {time.time() - t:.0f} s: {opts.conversations} conversations, {opts.texts} texts, "
              f"{opts.files} files of {opts.file_bytes} bytes; snapshot "
              f"{os.path.getsize(os.path.join(data, 'velsora-snapshot.bin')) / 1e6:.1f} MB", flush=True)
        results = [measure(opts, s, p) for s, p in zip(sessions, opts.program)]
    finally:
        for s in sessions:
            s.close()
        svc.terminate()
        svc.wait(30)
    names = list(results[0].keys())
    print(f"\n{'':48}" + "".join(f"{'program ' + str(i + 1):>22}" for i in range(len(results))))
    for n in names:
        row = "".join(f"{r[n]:>22.1f}" if isinstance(r[n], float) else f"{str(r[n])[:21]:>22}" for r in results)
        print(f"{n:48}{row}")
    for i, p in enumerate(opts.program):
        print(f"program {i + 1}: {p}")


if __name__ == "__main__":
    main()
