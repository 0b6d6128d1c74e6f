#!/usr/bin/env python3
"""Backups with files, restored on a device that never held them. One dev service; a peer and a
web-mode device (velsora-app-server each); two desktop programs, each in a headless session of
its own (its own folders and keyring: two devices) driven through WebKitWebDriver.

The first desktop program writes to the peer (a text, a 5-byte file, a file of about a
mebibyte) and takes a file from it, then exports a backup through the backup panel; the second,
a fresh device, restores it through the panel and must hold every message and every file, byte
for byte, and still after a restart. Then the web-mode device's export (the controller's
command, over HTTP) is restored on the second program over the account it holds now, whose
files stand at the same message numbers.

usage: desktop_backup_test.py <velsora-desktop> <velsora-dev-service> <velsora-app-server>
                              <page folder> <headless.sh> <artifacts>
"""
import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "velsora-desktop", "tests"))
from webdriver import HeadlessSession, program_pid, wait_for  # noqa: E402

from desktop_harness import (Failed, check, failures, print_log_tails, relay_of, require,  # noqa: E402
                             start_service, stop_service)

PROGRAM, SERVICE, APP_SERVER, PAGE, HEADLESS, ARTIFACTS = sys.argv[1:7]
PASSPHRASE = "a long backup passphrase"


def payload(size, salt):
    return bytes((i * 131 + salt * 7 + (i >> 9)) % 251 for i in range(size))


def digest_b64(b64):
    return hashlib.sha256(base64.b64decode(b64)).hexdigest()


def summary(log):
    """What a person would miss if it went: each message's direction, peer, text and, for a file,
    its name, type and the digest of its bytes."""
    out = []
    for m in log:
        if m.get("notice") == "system":
            continue
        att = m.get("att")
        out.append((m["direction"], m["peer"], m["text"],
                    None if not att else (att["name"], att["mime"], digest_b64(att["data_b64"]))))
    return out


class WebDevice:
    """One velsora-app-server on its own folder: the web-mode device, or the peer."""

    def __init__(self, name, relay, work):
        self.name = name
        self.data = os.path.join(work, name)
        self.log = open(os.path.join(work, name + ".log"), "wb")
        self.proc = subprocess.Popen([APP_SERVER, "--listen", "127.0.0.1:0", "--relay", relay,
                                      "--data", self.data, "--web", PAGE],
                                     stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        listening = self.proc.stdout.readline().decode().strip()
        opened = self.proc.stdout.readline().decode().strip()
        require("#token=" in opened, f"{name}: the app server is up ({listening})")
        self.origin = listening.split()[-1]
        self.token = opened.split("#token=")[1]
        self.id = self.result({"cmd": "account_id"})["account_id"]
        self.result({"cmd": "publish_self"})

    def command(self, body, timeout=120):
        req = urllib.request.Request(self.origin + "/command", data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json", "x-velsora-token": self.token})
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return json.loads(res.read())

    def result(self, body):
        reply = self.command(body)
        if reply.get("ok") is not True:
            require(False, f"{self.name}: {body.get('cmd')} ({str(reply)[:200]})")
        return reply.get("result")

    def poll_until(self, pred, timeout=60):
        def step():
            self.command({"cmd": "poll"})
            return pred()
        return wait_for(step, timeout, step=0.5)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()


class Desktop(HeadlessSession):
    """One desktop program in its own headless session: a device of its own."""

    def __init__(self, name, relay, work):
        super().__init__(HEADLESS, relay, os.path.join(work, name + ".log"), envfile=os.path.join(work, name + ".env"))
        self.name = name
        require(wait_for(self.alive, 30), f"{name}: WebKitWebDriver is up")
        self.env = self.session_env()
        self.base = self.env.get("VL_HEADLESS_BASE")
        self.id = None

    def start(self):
        self.start_session(PROGRAM)
        require(wait_for(self.bridge_ready, 60), f"{self.name}: page loaded")
        self.id = wait_for(lambda: (lambda r: r and r["result"]["account_id"])(self.command({"cmd": "account_id"})), 60)
        require(self.id is not None, f"{self.name}: the account answers")

    def result(self, body):
        reply = self.command(body)
        if reply is None or reply.get("ok") is not True:
            require(False, f"{self.name}: {body.get('cmd')} ({str(reply)[:200]})")
        return reply.get("result")

    def log_now(self):
        return self.result({"cmd": "log"})["messages"]

    def open_backup_panel(self):
        require(super().open_backup_panel(30), f"{self.name}: the backup panel is shown")

    def result_line(self, prefix):
        return self.script("const r = Array.from(document.querySelectorAll('[role=status]')).map(x => x.textContent)"
                           ".find(t => t.startsWith(arguments[0])); return r || null;", [prefix])

    def export_through_panel(self):
        self.open_backup_panel()
        self.type_into("Backup passphrase", PASSPHRASE)
        self.type_into("Repeat backup passphrase", PASSPHRASE)
        require(wait_for(lambda: self.click_button("Export encrypted backup"), 10), f"{self.name}: export pressed")
        saved = wait_for(lambda: self.result_line("Saved: ") or self.result_line(""), 120)
        require(saved and saved.startswith("Saved: "), f"{self.name}: the panel says where the backup went ({saved})")
        return saved[len("Saved: "):]

    def restore_through_panel(self, path):
        self.open_backup_panel()
        self.pick_file("Backup file to restore", path)
        self.type_into("Passphrase of the backup being restored", PASSPHRASE)
        require(wait_for(lambda: self.click_button("Restore backup"), 10), f"{self.name}: restore pressed")
        said = wait_for(lambda: self.result_line("Backup restored") or self.result_line(""), 120)
        check(said == "Backup restored \u2014 reloading\u2026", f"{self.name}: the panel says the backup is restored ({said})")
        # The page reloads itself; the account answers on the new one.
        time.sleep(2)
        require(wait_for(lambda: self.script("return document.readyState === 'complete'"), 60), f"{self.name}: reloaded")

    def quit(self):
        pid = program_pid(PROGRAM, self.base)
        if pid:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: program_pid(PROGRAM, self.base) is None, 30)
        self.end_session()

    def close(self):
        if self.session:
            self.quit()
        self.end_headless()


def befriend(x, y):
    x.result({"cmd": "add_contact", "account_id": y.id})
    y.result({"cmd": "add_contact", "account_id": x.id})


def send_files(sender, peer_id, tag):
    """A text, a 5-byte file and one of about a mebibyte (sent in pieces)."""
    sender.result({"cmd": "send", "peer": peer_id, "text": f"{tag}: before the backup"})
    for name, size in ((f"{tag}-small.bin", 5), (f"{tag}-large.bin", 1_000_000)):
        r = sender.result({"cmd": "send_attachment", "peer": peer_id, "name": name,
                           "mime": "application/octet-stream",
                           "data_b64": base64.b64encode(payload(size, len(name))).decode()})
        check(r.get("pending") is False, f"{sender.name}: {name} sent")


def restore(device, data_b64):
    return device.invoke("restore_backup", {"dataB64": data_b64, "passphrase": PASSPHRASE})


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-backup-")
    svc, line = start_service(SERVICE, 5)
    held = []
    try:
        relay = relay_of(line)
        require(relay is not None, f"dev service is listening ({line})")

        peer = WebDevice("peer", relay, work)
        held.append(peer)
        a = Desktop("device-a", relay, work)
        held.append(a)
        b = Desktop("device-b", relay, work)
        held.append(b)
        a.start()
        b.start()
        befriend(a, peer)
        send_files(a, peer.id, "a")
        # And one file the other way, taken by a's own poll loop.
        peer.result({"cmd": "send_attachment", "peer": a.id, "name": "from-peer.bin",
                     "mime": "application/octet-stream",
                     "data_b64": base64.b64encode(payload(700_000, 3)).decode()})
        got = wait_for(lambda: any((x.get("att") or {}).get("name") == "from-peer.bin" for x in a.log_now()), 60)
        require(got, "device-a: the peer's file arrived")
        before = summary(a.log_now())
        check(sum(1 for x in before if x[3]) == 3, f"device-a: three files in the log ({len(before)} messages)")

        # Through the backup panel, as a person does it: the program writes the file itself.
        path = a.export_through_panel()
        with open(path, "rb") as f:
            head = f.read(21)
        check(head == b"VELSBAK2\x01\x00\x00\x01\x00\x03\x00\x00\x00\x01\x00\x00\x00",
              f"device-a: the saved file opens with the backup header ({head!r})")
        check(os.path.getsize(path) > 2_000_000, f"device-a: the backup holds the files ({os.path.getsize(path)} bytes)")
        b.restore_through_panel(path)
        check(b.result({"cmd": "account_id"})["account_id"] == a.id, "device-b: holds device-a's account")
        check(summary(b.log_now()) == before, "device-b: every message and file of device-a, byte for byte")
        # The bodies are in device-b's own files, not only in memory.
        b.quit()
        b.start()
        check(summary(b.log_now()) == before, "device-b: every file still there after a restart")

        # A web-mode device's export, restored over the account device-b holds now: the files
        # of both stand at the same message numbers.
        w = WebDevice("web-device", relay, work)
        held.append(w)
        befriend(w, peer)
        send_files(w, peer.id, "w")
        web_log = summary(w.result({"cmd": "log"})["messages"])
        exported = w.result({"cmd": "backup_export", "passphrase": PASSPHRASE})["data_b64"]
        r = restore(b, exported)
        require(r == {"ok": True, "v": None}, f"device-b: the web-mode device's backup restores ({r})")
        check(summary(b.log_now()) == web_log, "device-b: every message and file of the web-mode device")
        b.quit()
        b.start()
        check(summary(b.log_now()) == web_log, "device-b: the web-mode device's files after a restart")
    except Failed:
        pass
    finally:
        for x in held:
            x.close()
        stop_service(svc)
        if failures:
            print_log_tails(work, ("device-a", "device-b", "peer", "web-device"))

    print(f"{len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
