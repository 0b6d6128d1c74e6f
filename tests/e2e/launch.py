"""How the end-to-end scripts and the explorer start their programs: a child process whose first
lines on standard output say where it listens, the dev service started again on the port it
had, and a velsora-app-server account's address and token, through which its commands go."""
import json
import socket
import subprocess
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """One child process; its standard error goes to log_path (appended to over restarts)."""

    def __init__(self, argv, log_path):
        self.argv = argv
        self.log_path = log_path
        self.proc = None

    def start(self, lines):
        """Starts it and returns its first `lines` lines of output, stripped."""
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.started()
        got = []
        for _ in range(lines):
            line = self.proc.stdout.readline().decode()
            if not line:
                raise RuntimeError(self.exited_at_start())
            got.append(line.strip())
        return got

    def started(self):
        """Called as soon as the process runs, before its first lines are read."""

    def exited_at_start(self):
        """What the error says when the process ended before it said where it listens."""
        return "%s exited at start (see %s)" % (self.argv[0], self.log_path)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None


def dev_service_argv(binary, port, state, *extra):
    return [binary, "--listen", "127.0.0.1:%d" % port, "--state", state, *extra]


def start_on_its_port(process, what):
    """Starts a dev service process on the port it had: one just given up may still be held for
    a moment."""
    for _ in range(100):
        try:
            process.start(1)
            return
        except RuntimeError:
            time.sleep(0.05)
    raise RuntimeError(what)


def app_server_argv(binary, relay, data, web, state=None):
    return [binary, "--listen", "127.0.0.1:0", "--relay", relay, "--data", data,
            *(["--state", state] if state else []), "--web", web]


class AppServer(Process):
    """One velsora-app-server: it says where it listens and the page's address with its token."""

    def __init__(self, argv, log_path):
        super().__init__(argv, log_path)
        self.origin = None
        self.token = None
        self.id = None

    def start(self):
        listening, opened = super().start(2)
        self.origin = listening.split()[-1]
        self.token = opened.split("#token=")[1]

    def post_command(self, body, timeout):
        """The decoded reply to one command; raises what urllib raises."""
        req = urllib.request.Request(self.origin + "/command", data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json", "x-velsora-token": self.token})
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return json.loads(res.read())


def publish_both(a, b):
    """Both accounts' ids read and their cards published: where two-account scripts begin."""
    a.id = a.result({"cmd": "account_id"})["account_id"]
    b.id = b.result({"cmd": "account_id"})["account_id"]
    a.result({"cmd": "publish_self"})
    b.result({"cmd": "publish_self"})
