"""What the desktop programs' end-to-end tests share: checks that print as they go and are
counted, and the dev service they all talk to, on a loopback port of its own."""
import os
import re
import subprocess

failures = []


class Failed(Exception):
    """A check the rest of the run cannot go on without failed."""


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def require(cond, what):
    if not check(cond, what):
        raise Failed(what)


def start_service(binary, hold_seconds):
    """A dev service on a port of its own: the process, and the line it said first (its address
    is relay_of(line))."""
    svc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--hold-seconds", str(hold_seconds)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return svc, svc.stdout.readline().strip()


def relay_of(line):
    """The address in a dev service's first line, None when it did not say it listens."""
    m = re.fullmatch(r"listening on (http://\S+)", line)
    return m.group(1) if m else None


def stop_service(svc):
    svc.terminate()
    try:
        svc.wait(30)
    except subprocess.TimeoutExpired:
        svc.kill()


def print_log_tails(work, names):
    """The end of each named log in work, for the reader of a failed run."""
    for name in names:
        path = os.path.join(work, name + ".log")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                tail = f.read()[-2000:]
            if tail.strip():
                print(f"--- {name} log (end) ---\n{tail}", flush=True)
