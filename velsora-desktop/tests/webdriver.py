"""What the headless tests of the desktop program share: a minimal client of WebKitWebDriver
(which launches the program itself), a headless session to run it in, finding the program and
its processes inside one session, and waiting for a condition."""
import base64
import json
import os
import signal
import socket
import subprocess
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
    """Every process below pid: the WebKit processes the program started, and theirs."""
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
        for c in kids.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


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

    def bridge_ready(self):
        """True once the page has loaded and the program's bridge stands."""
        return self.script("return document.readyState === 'complete' && !!window.__VELSORA_BRIDGE__")

    def command(self, body):
        """A controller command: its decoded envelope, or None when the bridge refused it."""
        r = self.invoke("command", {"body": json.dumps(body)})
        return json.loads(r["v"]) if r.get("ok") else None

    def screenshot(self, path):
        # The engine takes a screenshot with the next frame it presents, and a page left without
        # input for a while draws none (its loops stand still): a key that does nothing wakes it,
        # so the screenshot does not wait for a frame that never comes.
        try:
            self.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Shift', bubbles: true})); return true;")
        except Exception:
            pass  # no page to wake: the screenshot says what there is
        png = base64.b64decode(self.req("GET", f"/session/{self.session}/screenshot", timeout=30)["value"])
        with open(path, "wb") as f:
            f.write(png)

    def end_session(self):
        try:
            self.req("DELETE", f"/session/{self.session}", timeout=30)
        except Exception:
            pass
        self.session = None


class HeadlessSession(Driver):
    """A WebKitWebDriver inside a headless session of its own (folders, X server, session bus,
    keyring: headless.sh), so that the program the driver launches there is a device of its own.
    openbox maps and paints the window; `also` is more of the session's shell to run before the
    driver (a tray host on the session's bus, say). With an envfile, the session's environment
    is written there, for what else must run inside it."""

    def __init__(self, headless, relay, log_path, envfile=None, also=""):
        super().__init__(free_port())
        self.envfile = envfile
        self.log = open(log_path, "w")
        env = dict(os.environ, VELSORA_RELAY_URL=relay)
        env.pop("VL_HEADLESS_KEEP", None)
        if envfile:
            shell = 'env -0 > "$1"; openbox --sm-disable >/dev/null 2>&1 & ' + also + 'exec WebKitWebDriver --port="$2"'
            args = [envfile, str(self.port)]
        else:
            shell = 'openbox --sm-disable >/dev/null 2>&1 & ' + also + 'exec WebKitWebDriver --port="$1"'
            args = [str(self.port)]
        self.proc = subprocess.Popen([headless, "sh", "-c", shell, "sh", *args],
                                     env=env, stdout=self.log, stderr=self.log, start_new_session=True)

    def session_env(self):
        """The session's environment, as it wrote it to the envfile."""
        with open(self.envfile, "rb") as f:
            pairs = [p.split(b"=", 1) for p in f.read().split(b"\0") if b"=" in p]
        return {k.decode(): v.decode(errors="replace") for k, v in pairs}

    def end_headless(self, wait=20):
        """Ends every process of the session: TERM, then KILL after `wait` seconds."""
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        self.log.close()

    # The page's own controls, found by what a person reads on them.
    def type_into(self, label, text):
        self.script("const el = document.querySelector(`input[aria-label=\"${arguments[0]}\"]`);"
                    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);"
                    "el.dispatchEvent(new Event('input', { bubbles: true })); return true;", [label, text])

    def click_button(self, text):
        return self.script("const b = Array.from(document.querySelectorAll('button')).find(x => x.textContent.trim() === arguments[0]);"
                           "if (!b || b.disabled) return false; b.click(); return true;", [text])

    def pick_file(self, label, path, timeout=60):
        """The file picker given a file, as WebDriver hands one to a file input."""
        found = self.req("POST", f"/session/{self.session}/element",
                         {"using": "css selector", "value": f'input[aria-label="{label}"]'})["value"]
        element = next(iter(found.values()))
        self.req("POST", f"/session/{self.session}/element/{element}/value", {"text": path}, timeout=timeout)

    def open_backup_panel(self, timeout):
        """Settings, then "Account & backup", where the backup panel stands: true once shown."""
        self.script("document.querySelector('button[aria-label=\"Settings\"]').click(); return true;")
        return wait_for(lambda: self.script(
            "const b = Array.from(document.querySelectorAll('button')).find(x => x.textContent.trim() === 'Account & backup');"
            "if (b) b.click(); return !!document.querySelector('input[aria-label=\"Backup passphrase\"]');"), timeout)
