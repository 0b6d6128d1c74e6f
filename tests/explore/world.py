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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import launch  # noqa: E402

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


class Process(launch.Process):
    def __init__(self, argv, log_path, faults, name):
        super().__init__(argv, log_path)
        self.faults = faults
        self.name = name
        self.expect_exit = False

    def started(self):
        self.expect_exit = False

    def exited_at_start(self):
        self.proc.wait()
        return "%s exited at start (%s)" % (self.name, self.tail())

    def tail(self, n=600):
        return log_tail(self.log_path, n)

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

    def check_alive(self):
        if self.proc is not None and not self.expect_exit and self.proc.poll() is not None:
            self.faults.add("crash", "%s exited by itself with status %s: %s" % (self.name, self.proc.returncode,
                                                                                 self.tail(300)))
            self.expect_exit = True


class Relay(Process):
    def __init__(self, bins, work, faults):
        self.port = free_port()
        super().__init__(launch.dev_service_argv(bins.dev_service, self.port, os.path.join(work, "relay", "state.json"),
                                                    "--hold-seconds", "1"),
                         os.path.join(work, "relay.log"), faults, "relay")
        self.url = "http://127.0.0.1:%d" % self.port

    def start(self):
        launch.start_on_its_port(super(), "the dev service does not start again on port %d" % self.port)


class AppAccount(launch.AppServer, Process):
    """One account in web mode. Its folder outlives the process: a restart or a kill starts a
    new process on it."""

    kind = "web"

    def __init__(self, bins, relay_url, folder, faults, name):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        Process.__init__(self, launch.app_server_argv(bins.app_server, relay_url, os.path.join(folder, "data"),
                                                         bins.web, state=os.path.join(folder, "state")),
                         os.path.join(folder, "stderr.log"), faults, name)
        self.origin = None
        self.token = None
        self.id = None

    def command(self, body, timeout=120):
        """The reply envelope, or None when the process went away before answering."""
        try:
            return self.post_command(body, timeout)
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
        from webdriver import HeadlessSession  # noqa: E402
        os.makedirs(folder, exist_ok=True)
        self.bins = bins
        self.faults = faults
        self.name = name
        self.folder = folder
        self.id = None
        self.log_path = os.path.join(folder, "desktop.log")
        self.driver = HeadlessSession(bins.headless, relay_url, self.log_path)
        deadline = time.time() + 60
        while not self.driver.alive():
            if time.time() > deadline:
                raise RuntimeError("WebKitWebDriver did not come up")
            time.sleep(0.25)
        self.driver.start_session(bins.desktop)
        deadline = time.time() + 90
        while True:
            try:
                if self.driver.bridge_ready():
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
        return self.driver.proc.poll() is None

    def check_alive(self):
        pass

    def tail(self, n=600):
        return log_tail(self.log_path, n)

    def stop(self, sig=signal.SIGTERM):
        try:
            self.driver.end_session()
        except Exception:
            pass
        self.driver.end_headless(wait=30)
        return 0


free_port = launch.free_port


def log_tail(path, n):
    """The last n characters of a log, stripped; empty when it cannot be read."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-n:].strip()
    except OSError:
        return ""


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
