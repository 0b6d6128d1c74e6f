#!/usr/bin/env python3
"""Measures the desktop program's start headless (not a test, and not part of any test run):
for accounts of 0, 100 and 1,000 conversations and one of a single conversation with 1,000 texts
and 20 files, the time from the program's exec to the page's first load, to its first
contentful paint and to the conversation list drawn, and the bytes the program writes to disk
during a start and during a clean exit.

usage: measure_start.py <velsora-desktop> [<velsora-desktop>...] --service <velsora-dev-service>
                        --maker <velsora-bench-account> [--maker ...] --headless <headless.sh>
                        --work <folder> [--runs 5] [--kinds fresh,100,1000,texts,S,L] [--trace]
Every program given opens the same accounts, in turns (one start of each, then the next round),
so that the figures of two builds come from one run on one machine load. Each account is made
once, in one headless session (Xvfb: WebKit composites in software there), by
velsora-bench-account with the session's own device key; the first program's first start in
that session makes the key and the fresh account. Builds whose account files differ are given a
maker each (--maker once per program, of that program's own tree): then every program has a
session and accounts of its own, made alike by its own maker, and the starts still take turns.

Times: exec is the program's start time in /proc; the page's own clock gives the load (the
navigation's time origin), the first contentful paint, and the first frame after the first
conversation row was added to the document (a mutation observer installed as soon as the
WebDriver session is up; a list already drawn by then is marked "<=", its time being when it
was seen). Bytes: write_bytes of the program's /proc/<pid>/io once the list was drawn and the
page had 3 s to settle (the start), and the whole process's, through a wrapper that waits for it
(wait4), less that (the clean exit after SIGTERM). The load average is printed with each
account's figures.

--trace adds, after each account's timed starts, one start of each program under strace
(-f, the writes, renames and flushes): the bytes it wrote to each file during the start and
during the clean exit, and how many renames and flushes each took. It is not timed.
"""
import argparse
import collections
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "velsora-desktop", "tests"))
import desktop_pair_test as pair  # noqa: E402
from webdriver import program_pid, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")

KINDS = {
    "fresh": [],
    "100": ["--conversations", "100"],
    "1000": ["--conversations", "1000"],
    "texts": ["--texts", "1000", "--files", "20"],
    # A heavy user's account, as the account files bench makes them: 300 conversations, about
    # 30,500 messages, and 100 MiB (S) or 1.6 GiB (L) of 4 MiB files.
    "S": ["--conversations", "299", "--texts", "30000", "--files", "25", "--file-bytes", str(4 << 20)],
    "L": ["--conversations", "299", "--texts", "30000", "--files", "400", "--file-bytes", str(4 << 20)],
}

# Installed at once after the session starts: notes the first frame after a conversation row is
# in the document.
WATCH_LIST = r"""
if (window.__listAt === undefined) {
  window.__listAt = null;
  const row = () => document.querySelector('button[class*="convRow"]');
  const note = () => requestAnimationFrame(() => { window.__listAt = performance.timeOrigin + performance.now(); });
  if (row()) { window.__listSeen = true; note(); }
  else {
    const o = new MutationObserver(() => { if (row()) { o.disconnect(); note(); } });
    o.observe(document, { subtree: true, childList: true });
  }
}
return true;
"""

# Runs PROGRAM, waits for it and writes the bytes its process wrote to disk (write_bytes, as
# wait4 reports it in 512-byte blocks) to IO_OUT. (The driver launches it with the environment
# the driver itself was started with, so both are written into it.)
WRAPPER = r"""#!/usr/bin/env python3
import os, sys
PROGRAM, IO_OUT = %r, %r
pid = os.fork()
if pid == 0:
    os.execv(PROGRAM, [PROGRAM] + sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
with open(IO_OUT, "w") as f:
    f.write(str(usage.ru_oublock * 512))
sys.exit(os.waitstatus_to_exitcode(status) & 0xff)
"""


# Runs PROGRAM under strace, every thread and child followed, the file behind each descriptor
# named, each call stamped with the wall clock.
TRACE_WRAPPER = r"""#!/bin/sh
exec strace -f -y -ttt -qq --seccomp-bpf -s 0 -o %r \
  -e trace=write,pwrite64,writev,pwritev,pwritev2,rename,renameat,renameat2,fsync,fdatasync,sync_file_range \
  %r "$@"
"""

STRACE = shutil.which("strace") or "/usr/bin/strace"
TRACED_CALL = re.compile(r"^\d+\s+(\d+\.\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
# A call that another thread's call cut in two: its first half, then the rest.
TRACED_CUT = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(\w+\(.*) <unfinished \.\.\.>$")
TRACED_REST = re.compile(r"^(\d+)\s+\d+\.\d+\s+<\.\.\. \w+ resumed>(.*)$")
TRACED_FD = re.compile(r"^-?\d+<([^>]*)>")


def traced_writes(trace, split):
    """From an strace log: {phase: {file: [bytes written, flushes, [(bytes, offset) of each
    positional write]]}} and {phase: renames}, the phase "start" before the time split, "exit"
    after. Only files are counted: pipes, sockets and devices are not disk writes."""
    files = {"start": collections.defaultdict(lambda: [0, 0, []]), "exit": collections.defaultdict(lambda: [0, 0, []])}
    renames = {"start": [], "exit": []}
    cut = {}
    with open(trace, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if m := TRACED_CUT.match(line):
                cut[m.group(1)] = f"{m.group(1)} {m.group(2)} {m.group(3)}"
                continue
            if (m := TRACED_REST.match(line)) and m.group(1) in cut:
                line = cut.pop(m.group(1)) + m.group(2)
            m = TRACED_CALL.match(line)
            if not m:
                continue
            at, call, args, ret = float(m.group(1)), m.group(2), m.group(3), int(m.group(4))
            phase = "start" if at < split else "exit"
            if call.startswith("rename"):
                if ret == 0:
                    renames[phase].append(args)
                continue
            fd = TRACED_FD.match(args)
            if not fd or not fd.group(1).startswith("/") or fd.group(1).startswith(("/dev/", "/proc/")):
                continue
            entry = files[phase][fd.group(1)]
            if call in ("fsync", "fdatasync", "sync_file_range"):
                entry[1] += 1
            elif ret > 0:
                entry[0] += ret
                if call == "pwrite64":
                    entry[2].append((ret, int(args.rsplit(",", 1)[1])))
    return files, renames


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime")


def exec_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        start = int(f.read().rsplit(")", 1)[1].split()[19])
    return boot_time() + start / TICKS


def write_bytes(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Session(pair.Account):
    """One headless session (Xvfb, bus, keyring) behind its WebKitWebDriver; programs started in
    it share its folders, so they open the same account."""

    def paths(self):
        data = os.path.join(self.base, "data", "com.velsora.messaging")
        state = os.path.join(self.base, "state", "com.velsora.messaging")
        return data, state

    def device_key(self):
        env = self._env()
        r = subprocess.run(["secret-tool", "lookup", "service", "com.velsora.messaging", "account", "device-root"],
                           capture_output=True, env=env, timeout=30)
        if r.returncode != 0 or len(r.stdout) != 32:
            raise RuntimeError(f"no device key in the session ({r.returncode})")
        return r.stdout.hex()

    def forget_account(self):
        data, state = self.paths()
        for folder in (data, state):
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                if name.startswith("velsora-"):
                    os.remove(os.path.join(folder, name))


def one_start(session, program, wrapper, io_out, settle=3.0, expect_rows=True, stopped=None):
    """Starts program (through its wrapper) in session, takes the figures of its start, then
    ends it with SIGTERM (noting the time it was sent in stopped, when given)."""
    if io_out and os.path.exists(io_out):
        os.remove(io_out)
    session.start_session(wrapper, timeout=180)
    session.script(WATCH_LIST)
    pid = wait_for(lambda: program_pid(program, session.base), 30)
    out = {}
    t0 = exec_time(pid)
    fcp = wait_for(lambda: session.script(
        "const e = performance.getEntriesByName('first-contentful-paint')[0];"
        "return e ? performance.timeOrigin + e.startTime : null;"), 120, step=0.05)
    origin = session.script("return performance.timeOrigin")
    out["exec -> page starts loading (s)"] = origin / 1000 - t0
    if fcp:
        out["exec -> first paint (s)"] = fcp / 1000 - t0
    if expect_rows:
        listed = wait_for(lambda: session.script("return window.__listAt"), 180, step=0.05)
        if listed:
            out["exec -> list drawn (s)"] = listed / 1000 - t0
            out["list seen at once"] = bool(session.script("return !!window.__listSeen"))
    elif fcp:
        out["exec -> list drawn (s)"] = fcp / 1000 - t0
    time.sleep(settle)
    started = write_bytes(pid)
    if stopped is not None:
        stopped.append(time.time())
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: program_pid(program, session.base) is None, 120)
    session.end_session()
    if not io_out:
        return out
    total = wait_for(lambda: open(io_out).read().strip() if os.path.exists(io_out) else None, 30)
    if started is not None:
        out["bytes written by the start"] = started
        if total:
            out["bytes written by the clean exit"] = int(total) - started
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--service", required=True)
    ap.add_argument("--maker", required=True, action="append",
                    help="once for all programs, or once per program (each its own tree's)")
    ap.add_argument("--headless", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--kinds", default="fresh,100,1000,texts")
    ap.add_argument("--trace", action="store_true", help="one more start of each program under strace")
    opts = ap.parse_args()
    programs = [os.path.realpath(p) for p in opts.programs]
    if len(opts.maker) not in (1, len(programs)):
        ap.error("--maker once, or once per program")
    own_accounts = len(opts.maker) > 1
    makers = opts.maker * len(programs) if not own_accounts else opts.maker
    pair.HEADLESS = opts.headless
    os.makedirs(opts.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-start-", dir=opts.work)
    wrappers, io_outs, tracers, traces = [], [], [], []
    for i, program in enumerate(programs):
        wrappers.append(os.path.join(work, f"wait-for-program-{i + 1}"))
        io_outs.append(os.path.join(work, f"program-{i + 1}.io"))
        with open(wrappers[-1], "w") as f:
            f.write(WRAPPER % (program, io_outs[-1]))
        os.chmod(wrappers[-1], 0o755)
        tracers.append(os.path.join(work, f"trace-program-{i + 1}"))
        traces.append(os.path.join(work, f"program-{i + 1}.strace"))
        with open(tracers[-1], "w") as f:
            f.write(TRACE_WRAPPER % (traces[-1], program))
        os.chmod(tracers[-1], 0o755)
    svc = subprocess.Popen([opts.service, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    results = {}
    traced = {}
    try:
        for kind in opts.kinds.split(","):
            # One session for every program, or one each where each program has its own maker.
            owners = [[i] for i in range(len(programs))] if own_accounts else [list(range(len(programs)))]
            sessions = [None] * len(programs)
            try:
                for group in owners:
                    first = group[0]
                    name = f"start-{kind}" + (f"-program-{first + 1}" if own_accounts else "")
                    session = Session(name, relay, work)
                    for i in group:
                        sessions[i] = session
                    # The first start makes the device key (and the fresh account).
                    one_start(session, programs[first], wrappers[first], io_outs[first], settle=1.0, expect_rows=False)
                    if KINDS[kind]:
                        key = session.device_key()
                        session.forget_account()
                        data, state = session.paths()
                        t = time.time()
                        print(f"{kind}: making the account with {makers[first]} (load average {loadavg()})", flush=True)
                        made = subprocess.run(
                            [makers[first], "--relay", relay, "--snapshot", os.path.join(data, "velsora-snapshot.bin"),
                             "--mirror", os.path.join(state, "velsora-account.mirror"), *KINDS[kind]],
                            input=key + "\n", capture_output=True, text=True, timeout=3600)
                        print(made.stdout, end="", flush=True)
                        if made.returncode != 0:
                            raise RuntimeError(f"making the {kind} account failed: {made.stderr[-2000:]}")
                        size = os.path.getsize(os.path.join(data, "velsora-snapshot.bin"))
                        print(f"{kind}: account made in {time.time() - t:.0f} s, snapshot {size / 1e6:.1f} MB "
                              f"(load average {loadavg()})", flush=True)
                print(f"{kind}: load average before {loadavg()}", flush=True)
                for n in range(1, opts.runs + 1):
                    for i, program in enumerate(programs):
                        figures = one_start(sessions[i], program, wrappers[i], io_outs[i], expect_rows=kind != "fresh")
                        results.setdefault((kind, i), []).append(figures)
                        shown = ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items())
                        print(f"{kind} run {n} program {i + 1}: {shown}", flush=True)
                print(f"{kind}: load average after {loadavg()}", flush=True)
                if opts.trace:
                    for i, program in enumerate(programs):
                        if os.path.exists(traces[i]):
                            os.remove(traces[i])
                        stopped = []
                        one_start(sessions[i], program, tracers[i], None, expect_rows=kind != "fresh", stopped=stopped)
                        # strace ends, its log whole, after the last of what it followed.
                        wait_for(lambda: program_pid(STRACE, sessions[i].base) is None, 60)
                        traced[(kind, i)] = traced_writes(traces[i], stopped[0])
            finally:
                for session in {id(s): s for s in sessions if s}.values():
                    session.close()
    finally:
        svc.terminate()
        svc.wait(30)

    if traced:
        print("\nunder strace, one start and clean exit each (files written; flushes; renames):", flush=True)
        for (kind, i), (files, renames) in traced.items():
            for phase in ("start", "exit"):
                total = sum(b for b, _, _ in files[phase].values())
                flushes = sum(n for _, n, _ in files[phase].values())
                print(f"{kind:>6} | program {i + 1} | {phase:<5} | {total} bytes, {flushes} flushes, "
                      f"{len(renames[phase])} renames", flush=True)
                for path, (b, n, at) in sorted(files[phase].items(), key=lambda x: -x[1][0]):
                    if b or n:
                        # Where the account's own files were written: bytes at offset, each call.
                        where = ("  (" + ", ".join(f"{c}@{o}" for c, o in at[:8]) + (" ..." if len(at) > 8 else "") + ")"
                                 if at and os.path.basename(path).startswith("velsora-") else "")
                        print(f"{'':>6} |           |       |   {b:>12} bytes {n:>3} flushes  {path}{where}", flush=True)
                for r in renames[phase]:
                    print(f"{'':>6} |           |       |   rename {r}", flush=True)

    print("\nmedians (program 1 .. program N side by side):", flush=True)
    names = ["exec -> page starts loading (s)", "exec -> first paint (s)", "exec -> list drawn (s)",
             "bytes written by the start", "bytes written by the clean exit"]
    for kind in opts.kinds.split(","):
        for name in names:
            cells = []
            for i in range(len(programs)):
                values = [r[name] for r in results.get((kind, i), []) if name in r]
                med = statistics.median(values) if values else None
                cells.append("-" if med is None else (f"{med:.2f}" if "(s)" in name else f"{med / 1e6:.1f} MB"))
            at_once = [i + 1 for i in range(len(programs))
                       if any(r.get("list seen at once") for r in results.get((kind, i), []))]
            mark = f"  (<= for program {at_once}: drawn before the session was up)" if name.endswith("drawn (s)") and at_once else ""
            print(f"{kind:>6} | {name:<34} | " + " | ".join(cells) + mark, flush=True)
    # Each account's first paint against the fresh account's, program by program.
    fresh = [statistics.median(v) if (v := [r["exec -> first paint (s)"] for r in results.get(("fresh", i), [])
                                            if "exec -> first paint (s)" in r]) else None
             for i in range(len(programs))]
    for kind in opts.kinds.split(","):
        if kind == "fresh" or not any(fresh):
            continue
        cells = []
        for i in range(len(programs)):
            values = [r["exec -> first paint (s)"] for r in results.get((kind, i), []) if "exec -> first paint (s)" in r]
            cells.append(f"{statistics.median(values) / fresh[i]:.2f}x" if values and fresh[i] else "-")
        label = "first paint / the fresh account's"
        print(f"{kind:>6} | {label:<34} | " + " | ".join(cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
