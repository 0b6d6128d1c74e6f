"""The programs one scenario runs: a dev service and a handful of accounts, each a
velsora-app-server on a folder of its own (or, after a move to a fresh device, a desktop
program behind WebKitWebDriver), all driven through the same JSON commands the page sends."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# What a process may say on standard error only when something inside it went wrong.
ALARMS = re.compile(r"critical|assert", re.IGNORECASE)


class Binaries:
    def __init__(self, app_server, dev_service, web, desktop=None, headless=None, network=True):
        self.app_server = app_server
        self.dev_service = dev_service
        self.web = web
        self.desktop = desktop
        self.headless = headless
        self.proxy = load_proxy() if network else None

    def can_move(self):
        return bool(self.desktop and self.headless and shutil.which("WebKitWebDriver"))


def load_proxy():
    """The scripted faulty network of the end-to-end tests, when this tree has it: the class
    that stands between one account and the relay."""
    path = os.environ.get("VL_FAULTY_PROXY") or os.path.join(ROOT, "tests", "e2e", "faulty_proxy.py")
    if not os.path.exists(path):
        return None
    import importlib.util
    spec = importlib.util.spec_from_file_location("faulty_proxy", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.FaultyProxy


class Faults:
    """What the programs did that no rule allows, whatever the scenario's model says: 5xx
    answers, crashes, alarms on standard error."""

    def __init__(self):
        self.items = []

    def add(self, kind, detail):
        self.items.append((kind, detail))


class Process:
    def __init__(self, argv, log_path, faults, name):
        self.argv = argv
        self.log_path = log_path
        self.faults = faults
        self.name = name
        self.proc = None
        self.expect_exit = False

    def start(self, lines):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.expect_exit = False
        got = []
        for _ in range(lines):
            line = self.proc.stdout.readline().decode()
            if not line:
                self.proc.wait()
                raise RuntimeError("%s exited at start (%s)" % (self.name, self.tail()))
            got.append(line.strip())
        return got

    def tail(self, n=600):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-n:].strip()
        except OSError:
            return ""

    def stop(self, sig):
        """Ends the process with sig; its exit status, None when it was not running."""
        if not self.proc:
            return None
        self.expect_exit = True
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.faults.add("hang", "%s did not end within 60 s of signal %d" % (self.name, sig))
            self.proc.kill()
            rc = self.proc.wait()
        self.proc.stdout.close()
        return rc

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def check_alive(self):
        if self.proc is not None and not self.expect_exit and self.proc.poll() is not None:
            self.faults.add("crash", "%s exited by itself with status %s: %s" % (self.name, self.proc.returncode,
                                                                                 self.tail(300)))
            self.expect_exit = True


class Relay(Process):
    def __init__(self, bins, work, faults):
        self.port = free_port()
        super().__init__([bins.dev_service, "--listen", "127.0.0.1:%d" % self.port, "--state",
                          os.path.join(work, "relay", "state.json"), "--hold-seconds", "1"],
                         os.path.join(work, "relay.log"), faults, "relay")
        self.url = "http://127.0.0.1:%d" % self.port

    def start(self):
        # The port just given up may still be held for a moment.
        for _ in range(100):
            try:
                super().start(1)
                return
            except RuntimeError:
                time.sleep(0.05)
        raise RuntimeError("the dev service does not start again on port %d" % self.port)


class AppAccount(Process):
    """One account in web mode. Its folder outlives the process: a restart or a kill starts a
    new process on it."""

    kind = "web"

    def __init__(self, bins, relay_url, folder, faults, name):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        super().__init__([bins.app_server, "--listen", "127.0.0.1:0", "--relay", relay_url,
                          "--data", os.path.join(folder, "data"), "--state", os.path.join(folder, "state"),
                          "--web", bins.web], os.path.join(folder, "stderr.log"), faults, name)
        self.origin = None
        self.token = None
        self.id = None

    def start(self):
        listening, opened = super().start(2)
        self.origin = listening.split()[-1]
        self.token = opened.split("#token=")[1]

    def command(self, body, timeout=120):
        """The reply envelope, or None when the process went away before answering."""
        req = urllib.request.Request(self.origin + "/command", data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json", "x-velsora-token": self.token})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return json.loads(res.read())
        except urllib.error.HTTPError as e:
            if e.code >= 500:
                self.faults.add("5xx", "%s answered %d to %s" % (self.name, e.code, summary(body)))
            return None
        # A kill while the answer is on its way cuts it short: that is no answer either.
        except (urllib.error.URLError, ConnectionError, OSError, ValueError, http.client.HTTPException):
            return None


class DesktopAccount:
    """An account on a fresh device: the desktop program in a headless session of its own,
    driven through WebKitWebDriver, its commands through the page's bridge."""

    kind = "desktop"

    def __init__(self, bins, relay_url, folder, faults, name):
        sys.path.insert(0, os.path.join(ROOT, "velsora-desktop", "tests"))
        from webdriver import Driver  # noqa: E402
        os.makedirs(folder, exist_ok=True)
        self.bins = bins
        self.faults = faults
        self.name = name
        self.folder = folder
        self.id = None
        self.log_path = os.path.join(folder, "desktop.log")
        self.driver = Driver(free_port())
        self.log = open(self.log_path, "w")
        env = dict(os.environ, VELSORA_RELAY_URL=relay_url)
        env.pop("VL_HEADLESS_KEEP", None)
        self.proc = subprocess.Popen(
            [bins.headless, "sh", "-c", 'openbox --sm-disable >/dev/null 2>&1 & exec WebKitWebDriver --port="$1"',
             "sh", str(self.driver.port)],
            env=env, stdout=self.log, stderr=self.log, start_new_session=True)
        deadline = time.time() + 60
        while not self.driver.alive():
            if time.time() > deadline:
                raise RuntimeError("WebKitWebDriver did not come up")
            time.sleep(0.25)
        self.driver.start_session(bins.desktop)
        deadline = time.time() + 90
        while True:
            try:
                if self.driver.script("return document.readyState === 'complete' && !!window.__VELSORA_BRIDGE__"):
                    break
            except Exception:
                pass
            if time.time() > deadline:
                raise RuntimeError("the desktop page did not load")
            time.sleep(0.25)

    def restore(self, data_b64, passphrase):
        return self.driver.invoke("restore_backup", {"dataB64": data_b64, "passphrase": passphrase})

    def command(self, body, timeout=120):
        try:
            return self.driver.command(body)
        except Exception:
            return None

    def alive(self):
        return self.proc.poll() is None

    def check_alive(self):
        pass

    def tail(self, n=600):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-n:].strip()
        except OSError:
            return ""

    def stop(self, sig=signal.SIGTERM):
        try:
            self.driver.end_session()
        except Exception:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        self.log.close()
        return 0


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def summary(body):
    """A command as a person reads it in a report: long fields cut."""
    out = {}
    for k, v in body.items():
        out[k] = (v[:16] + "...") if isinstance(v, str) and len(v) > 40 else v
    return json.dumps(out, ensure_ascii=False)


def file_bytes(size, seed):
    """The content of a file the explorer sends: reproducible from its size and seed."""
    block = bytes((i * 31 + seed * 7 + 11) % 256 for i in range(4096))
    reps = size // len(block) + 1
    return (block * reps)[:size]


def b64(data):
    return base64.b64encode(data).decode()


def scan_alarms(path):
    """Lines of a standard-error log that only a fault writes."""
    try:
        with open(path, errors="replace") as f:
            return [line.strip() for line in f if ALARMS.search(line)]
    except OSError:
        return []


class Timer:
    """Runs fn in a thread and kills a process after a delay, as a power cut in the middle of a
    command would."""

    def __init__(self, fn):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(fn,))

    def _run(self, fn):
        self.result = fn()

    def start(self):
        self.thread.start()

    def join(self):
        self.thread.join()
        return self.result
