#!/usr/bin/env python3
"""Two velsora-app-server processes and one dev service, each on its own folder, killed with
SIGKILL at random moments while they send texts, group texts and attachments and poll, and
restarted on the same folders. At the end every message whose send was answered ok is exactly
once in the sender's and the receiver's history, and no history holds anything twice.

usage: kill_loop_test.py <velsora-app-server> <velsora-dev-service> <page folder>
                         [--seconds N] [--seed S]

VL_KILL_LOOP_SECONDS and VL_KILL_LOOP_SEED stand in for the options when they are not given, so
that a long run can be made by hand through ctest as well. The figures of the run (kills by
kind, acknowledged, lost, duplicated) are printed at the end.
"""
import argparse
import base64
import collections
import http.client
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launch  # noqa: E402

PAPERCLIP = "\U0001F4CE "


class Process(launch.Process):
    """One child process whose first output lines tell where it listens."""

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
        if self.proc:
            self.proc.wait()
            self.proc.stdout.close()


class Service(Process):
    def __init__(self, binary, port, state, log_path):
        super().__init__(launch.dev_service_argv(binary, port, state), log_path)

    def start(self):
        launch.start_on_its_port(super(), "the dev service does not start again")


class Account(launch.AppServer, Process):
    def __init__(self, binary, relay, data, web, log_path):
        super().__init__(launch.app_server_argv(binary, relay, data, web), log_path)

    def command(self, body, timeout=120):
        """The reply envelope, or None when the process went away before answering."""
        try:
            return self.post_command(body, timeout)
        # A kill while the answer is on its way cuts it short: that is no answer either.
        except (urllib.error.URLError, ConnectionError, OSError, ValueError, http.client.HTTPException):
            return None

    def result(self, body):
        reply = self.command(body)
        if not reply or not reply.get("ok"):
            raise RuntimeError("refused: %s -> %s" % (body, reply))
        return reply.get("result")

    def history(self, peer):
        # The account's own lines (a copy sent again after a kill that no longer opens, say)
        # are no one's message: only what people sent is counted.
        return [m["text"] for m in self.result({"cmd": "history", "peer": peer})["messages"]
                if m.get("notice") != "system"]


free_port = launch.free_port


def attachment(name, size):
    data = bytes((i * 7 + len(name)) % 251 for i in range(size))
    return base64.b64encode(data).decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app_server")
    parser.add_argument("dev_service")
    parser.add_argument("web")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("VL_KILL_LOOP_SECONDS", "150")))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("VL_KILL_LOOP_SEED", str(int(time.time())))))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    print("kill loop: seed %d, %.0f s" % (args.seed, args.seconds), flush=True)

    work = tempfile.mkdtemp(prefix="vl-kill-loop-")
    port = free_port()
    relay = "http://127.0.0.1:%d" % port
    service = Service(args.dev_service, port, os.path.join(work, "service", "state.json"),
                      os.path.join(work, "service.log"))
    a = Account(args.app_server, relay, os.path.join(work, "a"), args.web, os.path.join(work, "a.log"))
    b = Account(args.app_server, relay, os.path.join(work, "b"), args.web, os.path.join(work, "b.log"))
    kills = collections.Counter()
    aimed = collections.Counter()
    # Every message answered ok: its conversation id at each side, by its text.
    acknowledged = {}
    answered = collections.Counter()
    try:
        service.start()
        a.start()
        b.start()
        launch.publish_both(a, b)
        a.result({"cmd": "add_contact", "account_id": b.id})
        a.result({"cmd": "send", "peer": b.id, "text": "hello"})
        settle(a, b, lambda: "hello" in b.history(a.id))
        b.result({"cmd": "send", "peer": a.id, "text": "hello back"})
        settle(a, b, lambda: "hello back" in a.history(b.id))
        group = a.result({"cmd": "create_group", "name": "kin", "members": [b.id]})["group"]
        settle(a, b, lambda: any("You joined" in t for t in b.history(group)))

        processes = {"a": a, "b": b, "service": service}
        serial = 0
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            serial += 1
            sender, receiver = (a, b) if rng.random() < 0.5 else (b, a)
            kind = rng.choices(["send", "group", "attachment", "poll"], [4, 2, 1, 3])[0]
            text = "%s %d from %s" % (kind, serial, "a" if sender is a else "b")
            if kind == "send":
                body = {"cmd": "send", "peer": receiver.id, "text": text}
                where = (receiver.id, sender.id)
            elif kind == "group":
                body = {"cmd": "group_send", "group": group, "text": text}
                where = (group, group)
            elif kind == "attachment":
                name = "file-%d.bin" % serial
                size = rng.choice([300, 20000, 450000])
                body = {"cmd": "send_attachment", "peer": receiver.id, "name": name,
                        "mime": "application/octet-stream", "data_b64": attachment(name, size)}
                text = PAPERCLIP + name
                where = (receiver.id, sender.id)
            else:
                body = {"cmd": "poll"}
                where = None
            victim = None
            if rng.random() < 0.3:
                victim = rng.choices(["a", "b", "service"], [2, 2, 1])[0]
            reply = {}

            def run():
                reply["r"] = sender.command(body)

            worker = threading.Thread(target=run)
            worker.start()
            if victim:
                # Aimed at the command in flight: its first milliseconds hold the write ahead and
                # the relay's requests.
                time.sleep(rng.choice([0, 0.001, 0.003, 0.006, 0.01, 0.02, 0.05]) * rng.random() * 2)
                processes[victim].kill()
                kills[victim] += 1
                aimed[kind] += 1
            worker.join()
            r = reply.get("r")
            if where and r and r.get("ok"):
                # where = (conversation at the sender, conversation at the receiver)
                acknowledged[text] = (sender, where[0], receiver, where[1])
                answered[kind] += 1
            for p in processes.values():
                if not p.alive():
                    p.start()
            if rng.random() < 0.05:
                # Now and then between commands too.
                victim = rng.choice(["a", "b", "service"])
                processes[victim].kill()
                kills[victim] += 1
                processes[victim].start()

        # Everything comes out: both poll until neither takes or flushes anything more.
        for p in processes.values():
            if not p.alive():
                p.start()
        drain(a, b)
        lost, duplicated = check(a, b, group, acknowledged)
    finally:
        for p in (a, b, service):
            p.kill(signal.SIGTERM)

    print("kills: a %d, b %d, dev service %d; aimed at sends %d, group sends %d, attachments %d, polls %d"
          % (kills["a"], kills["b"], kills["service"], aimed["send"], aimed["group"], aimed["attachment"],
             aimed["poll"]))
    print("acknowledged: %d (texts %d, group texts %d, attachments %d); lost %d; duplicated %d"
          % (len(acknowledged), answered["send"], answered["group"], answered["attachment"], len(lost),
             len(duplicated)))
    for t in lost[:20]:
        print("lost: %s" % t)
    for t in duplicated[:20]:
        print("duplicated: %s" % t)
    if lost or duplicated:
        print("kept in %s" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


def settle(a, b, done, rounds=60):
    for _ in range(rounds):
        a.command({"cmd": "poll"})
        b.command({"cmd": "poll"})
        if done():
            return
        time.sleep(0.05)
    raise RuntimeError("never settled")


def drain(a, b):
    quiet = 0
    for _ in range(200):
        changed = False
        for p in (a, b):
            r = p.command({"cmd": "poll"})
            if not r or not r.get("ok"):
                changed = True
            elif r["result"]["messages"] or r["result"]["updated"]:
                changed = True
        quiet = 0 if changed else quiet + 1
        if quiet >= 3:
            return
        time.sleep(0.05)


def check(a, b, group, acknowledged):
    histories = {}
    for p, name in ((a, "a"), (b, "b")):
        other = b if p is a else a
        histories[(name, other.id)] = p.history(other.id)
        histories[(name, group)] = p.history(group)
    counts = {key: collections.Counter(texts) for key, texts in histories.items()}
    lost = []
    for text, (sender, at_sender, receiver, at_receiver) in sorted(acknowledged.items()):
        s = "a" if sender is a else "b"
        r = "a" if receiver is a else "b"
        if counts[(s, at_sender)][text] == 0 or counts[(r, at_receiver)][text] == 0:
            lost.append("%s (sender %d, receiver %d)" % (text, counts[(s, at_sender)][text],
                                                          counts[(r, at_receiver)][text]))
    # Any text twice in one history, answered ok or not.
    duplicated = sorted("%s in %s's %s" % (t, key[0], "group" if key[1] == group else "chat")
                        for key, c in counts.items() for t, n in c.items() if n > 1)
    return lost, duplicated


if __name__ == "__main__":
    sys.exit(main())
