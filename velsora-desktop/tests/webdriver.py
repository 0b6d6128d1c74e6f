"""What the headless tests of the desktop program share: a minimal client of WebKitWebDriver
(which launches the program itself), finding the program inside one headless session, and
waiting for a condition."""
import base64
import json
import os
import socket
import time
import urllib.error
import urllib.request


def wait_for(pred, timeout=30, step=0.25):
    """pred's first true value within timeout, else its last value. A pred that raises counts
    as not yet: pages reload and sessions restart under these probes."""
    end = time.time() + timeout
    while True:
        try:
            v = pred()
        except Exception:
            v = None
        if v or time.time() >= end:
            return v
        time.sleep(step)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def program_pid(program, base):
    """The pid of the program running inside the headless session whose folder is base: matched
    by its exact executable and that folder, so that other tests' programs are never taken for
    it. None when it does not run."""
    mark = f"VL_HEADLESS_BASE={base}".encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") != os.path.realpath(program):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            pass
    return None


class Driver:
    """One WebKitWebDriver on a loopback port, and at most one session on it."""

    def __init__(self, port):
        self.port = port
        self.session = None

    def alive(self):
        try:
            self.req("GET", "/status", timeout=5)
            return True
        except Exception:
            return False

    def req(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        r = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}") from None

    def start_session(self, program, args=(), timeout=120):
        """A new session: the driver launches program with --automation and args."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation", *args]}}}}
        self.session = self.req("POST", "/session", caps, timeout=timeout)["value"]["sessionId"]

    def script(self, source, args=(), asynchronous=False, timeout=60):
        kind = "async" if asynchronous else "sync"
        return self.req("POST", f"/session/{self.session}/execute/{kind}",
                        {"script": source, "args": list(args)}, timeout=timeout)["value"]

    def invoke(self, cmd, args):
        """A shell command through the page's bridge: {ok, v} or {ok: false, e}."""
        return self.script("const done = arguments[arguments.length - 1];"
                           "window.__VELSORA_BRIDGE__.invoke(arguments[0], arguments[1])"
                           ".then(v => done({ok: true, v}), e => done({ok: false, e: String(e)}));",
                           [cmd, args], asynchronous=True)

    def command(self, body):
        """A controller command: its decoded envelope, or None when the bridge refused it."""
        r = self.invoke("command", {"body": json.dumps(body)})
        return json.loads(r["v"]) if r.get("ok") else None

    def screenshot(self, path):
        png = base64.b64decode(self.req("GET", f"/session/{self.session}/screenshot", timeout=30)["value"])
        with open(path, "wb") as f:
            f.write(png)

    def end_session(self):
        try:
            self.req("DELETE", f"/session/{self.session}", timeout=30)
        except Exception:
            pass
        self.session = None
