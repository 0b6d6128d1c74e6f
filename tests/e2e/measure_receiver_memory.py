#!/usr/bin/env python3
"""Measures what files cost a receiver's memory (not a test, and not part of any test run): one
account is sent N files of 2 MiB, another the same number of texts, and each receiver's resident
memory is read once everything has come; the figure of note is files run against texts run.

usage: measure_receiver_memory.py <velsora-desktop> <velsora-dev-service> <headless.sh> <work folder>
                                  [--count N] [--file-mib M] [--settle S]
                                  [--server <velsora-app-server> --web <page folder>] [--no-desktop]
With --server, first through two velsora-app-server processes (the receiver's RSS; it polls
as the page does, again at once while "more" waits and every second otherwise); then, unless
--no-desktop, two desktop programs headless (headless.sh: Xvfb), the receiver's conversation
open and its page polling by itself: the program's RSS and with its WebKit processes (VmRSS
each, and their proportional set size). Sender and receiver of each run are fresh accounts on
one dev service; the files are random bytes (nothing shrinks them), each sent by the sender's
send_attachment command as the page sends a picked file.
"""
import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import desktop_pair_test as pair
from measure_desktop import descendants, memory, open_both_ways, pss_kib
from webdriver import wait_for

TEXT = "A line of ordinary length, about as long as most chat messages are"


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Server:
    """One velsora-app-server on a data folder of its own, driven as its page would be."""

    def __init__(self, binary, web, relay, folder):
        base = [binary, "--listen", "127.0.0.1:0", "--relay", relay, "--data", os.path.join(folder, "data"),
                "--web", web]
        # The mirror in a second folder, as the desktop program keeps one; an older server has none.
        for args in (base + ["--state", os.path.join(folder, "state")], base):
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            listening = re.fullmatch(r"listening on (http://\S+)", self.proc.stdout.readline().strip())
            if listening:
                break
            self.proc.wait(30)
        self.url = listening.group(1)
        opened = self.proc.stdout.readline()
        self.token = opened.split("#token=", 1)[1].strip() if "#token=" in opened else ""
        self.id = None

    def command(self, body):
        r = urllib.request.Request(self.url + "/command", data=json.dumps(body).encode(), method="POST",
                                   headers={"Content-Type": "application/json", "X-Velsora-Token": self.token})
        with urllib.request.urlopen(r, timeout=600) as resp:
            reply = json.loads(resp.read())
        if not reply.get("ok"):
            raise RuntimeError(f"{body.get('cmd')}: {json.dumps(reply)[:300]}")
        return reply.get("result")

    def poll(self):
        """What one round of the page's polling takes: polls again at once while more waits."""
        got = 0
        while True:
            r = self.command({"cmd": "poll"})
            got += len(r.get("messages") or [])
            if not r.get("more"):
                return got

    def close(self):
        self.proc.terminate()
        self.proc.wait(60)


def server_run(opts, relay, work, with_files):
    tag = "files" if with_files else "texts"
    folder = tempfile.mkdtemp(prefix=f"server-{tag}-", dir=work)
    a = Server(opts.server, opts.web, relay, os.path.join(folder, "a"))
    b = Server(opts.server, opts.web, relay, os.path.join(folder, "b"))
    out = {}
    try:
        for s in (a, b):
            s.command({"cmd": "publish_self"})
            s.id = s.command({"cmd": "account_id"})["account_id"]
        a.command({"cmd": "add_contact", "account_id": b.id})
        a.command({"cmd": "send", "peer": b.id, "text": "hello"})
        b.poll()
        b.command({"cmd": "send", "peer": a.id, "text": "hi back"})
        a.poll()
        b.poll()
        time.sleep(2)
        out[f"server, {tag} run, receiver before: RSS (MiB)"] = status_kib(b.proc.pid, "VmRSS")
        taken, last = 0, time.time()
        for i in range(opts.count):
            if with_files:
                data = base64.b64encode(os.urandom(opts.file_mib * 1024 * 1024)).decode()
                a.command({"cmd": "send_attachment", "peer": b.id, "name": f"file-{i:03d}.bin",
                           "mime": "application/octet-stream", "data_b64": data})
            else:
                a.command({"cmd": "send", "peer": b.id, "text": f"{TEXT} #{i}."})
            if time.time() - last >= 1:
                taken += b.poll()
                last = time.time()
        end = time.time() + 300
        while taken < opts.count and time.time() < end:
            taken += b.poll()
            time.sleep(1)
        if taken < opts.count:
            raise RuntimeError(f"server {tag} run: {taken} of {opts.count} came")
        a.poll()  # the receipts
        # The page goes on polling while it is open.
        for _ in range(int(opts.settle)):
            b.poll()
            time.sleep(1)
        out[f"server, {tag} run: receiver RSS (MiB)"] = status_kib(b.proc.pid, "VmRSS")
        out[f"server, {tag} run: receiver peak RSS (MiB)"] = status_kib(b.proc.pid, "VmHWM")
        out[f"server, {tag} run: receiver RSS, anonymous (MiB)"] = status_kib(b.proc.pid, "RssAnon")
        out[f"server, {tag} run: receiver RSS, files mapped (MiB)"] = status_kib(b.proc.pid, "RssFile")
        out[f"server, {tag} run: receiver data folder (MiB)"] = folder_kib(os.path.join(folder, "b"))
        return out
    finally:
        a.close()
        b.close()
        # Each account holds the files twice (data and mirror): hundreds of megabytes.
        shutil.rmtree(folder, ignore_errors=True)


def folder_kib(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total // 1024


SEND_FILE = r"""
const done = arguments[arguments.length - 1];
const [peer, name, size] = [arguments[0], arguments[1], arguments[2]];
const bytes = new Uint8Array(size);
for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(size, at + 65536)));
let bin = "";
for (let at = 0; at < size; at += 32768) bin += String.fromCharCode.apply(null, bytes.subarray(at, at + 32768));
window.__VELSORA_BRIDGE__.invoke('command', {body: JSON.stringify(
  {cmd: 'send_attachment', peer, name, mime: 'application/octet-stream', data_b64: btoa(bin)})})
  .then(v => done(JSON.parse(v).ok === true), () => done(false));
"""


def desktop_run(opts, relay, work, with_files):
    tag = "files" if with_files else "texts"
    a = pair.Account(f"sender-{tag}", relay, work)
    b = pair.Account(f"receiver-{tag}", relay, work)
    out = {}
    try:
        a.start()
        b.start()
        open_both_ways(a, b)
        time.sleep(3)
        _, total = memory(b)
        out[f"desktop, {tag} run, receiver before: with WebKit processes (MiB)"] = total
        a.req("POST", f"/session/{a.session}/timeouts", {"script": 600000})
        for i in range(opts.count):
            if with_files:
                ok = a.script(SEND_FILE, [b.id, f"file-{i:03d}.bin", opts.file_mib * 1024 * 1024],
                              asynchronous=True, timeout=600)
            else:
                r = a.command({"cmd": "send", "peer": b.id, "text": f"{TEXT} #{i}."})
                ok = r is not None and r.get("ok")
            if not ok:
                raise RuntimeError(f"desktop {tag} run: send {i} refused")

        def received():
            r = b.command({"cmd": "history", "peer": a.id, "bytes": False})
            return len(r["result"]["messages"]) if r and r.get("ok") else 0

        # hello, hi back, then the run's.
        if not wait_for(lambda: received() >= opts.count + 2, 600, step=2):
            raise RuntimeError(f"desktop {tag} run: {received() - 2} of {opts.count} came")
        # The thread draws only the rows in view: the last one is what a person sees.
        last = f"file-{opts.count - 1:03d}.bin" if with_files else f"{TEXT} #{opts.count - 1}."
        shown = wait_for(lambda: b.script("return __t.incoming(arguments[0])", [last]), 120, step=1)
        print(f"desktop {tag} run: the last one shown at the receiver: {bool(shown)}", flush=True)
        time.sleep(opts.settle)
        pid = b.program_pid()
        kids = descendants(pid)
        own, total = memory(b)
        out[f"desktop, {tag} run: receiver program (MiB)"] = own
        out[f"desktop, {tag} run: receiver with WebKit processes (MiB)"] = total
        out[f"desktop, {tag} run: receiver with WebKit processes, proportional (MiB)"] = \
            pss_kib(pid) + sum(pss_kib(k) for k in kids)
        out[f"desktop, {tag} run: receiver program peak (MiB)"] = status_kib(pid, "VmHWM")
        out[f"desktop, {tag} run: receiver program, anonymous (MiB)"] = status_kib(pid, "RssAnon")
        out[f"desktop, {tag} run: receiver program, files mapped (MiB)"] = status_kib(pid, "RssFile")
        out[f"desktop, {tag} run: receiver data folder (MiB)"] = folder_kib(os.path.join(b.base, "data"))
        return out
    finally:
        a.close()
        b.close()


def ratio(figures, what):
    t = figures.get(what.replace("{}", "texts"))
    f = figures.get(what.replace("{}", "files"))
    if t and f:
        print(f"{what.replace('{} run', 'files run against texts run')}: {f / t:.2f}×", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs=4)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--file-mib", type=int, default=2)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--server")
    ap.add_argument("--web")
    ap.add_argument("--no-desktop", action="store_true")
    opts = ap.parse_args()
    if opts.server and not opts.web:
        ap.error("--server needs --web")
    work = tempfile.mkdtemp(prefix="vl-receiver-memory-", dir=opts.paths[3] if os.path.isdir(opts.paths[3]) else None)
    svc = subprocess.Popen([pair.SERVICE, "--listen", "127.0.0.1:0", "--hold-seconds", "5"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    figures = {}
    try:
        for with_files in (False, True):
            if opts.server:
                figures.update(server_run(opts, relay, work, with_files))
        for with_files in (False, True):
            if not opts.no_desktop:
                figures.update(desktop_run(opts, relay, work, with_files))
    finally:
        svc.terminate()
        svc.wait(30)
    for k, v in figures.items():
        print(f"{k}: {v / 1024:.1f}", flush=True)
    print(f"({opts.count} files of {opts.file_mib} MiB against {opts.count} texts)", flush=True)
    ratio(figures, "server, {} run: receiver RSS (MiB)")
    ratio(figures, "desktop, {} run: receiver program (MiB)")
    ratio(figures, "desktop, {} run: receiver with WebKit processes (MiB)")
    ratio(figures, "desktop, {} run: receiver with WebKit processes, proportional (MiB)")
    return 0 if figures else 1


if __name__ == "__main__":
    sys.exit(main())
