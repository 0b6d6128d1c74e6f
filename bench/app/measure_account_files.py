#!/usr/bin/env python3
"""What an account's files cost as its files grow (a bench, never a test): accounts of 300
conversations and about 30,500 messages holding 100 MiB (S), 500 MiB (M) or 1.6 GiB (L) of
files, made by each build's own account maker (bench-tools/velsora-bench-account), then driven
through each build's web-mode backend (velsora-app-server) with a peer of its own:

- a send's median, p99 and max over 500 sends (HTTP on loopback included, the same for both);
- a poll taking one 4 MiB file from the peer, over several files, the slowest one included (the
  one after which a checkpoint falls due), and the bytes the backend wrote for them
  (write_bytes of its /proc/PID/io, snapshot, journals, bodies and mirror together), per file;
  for the files no checkpoint came with, the same, and with the share of the next checkpoint
  that the journal records each file added bring (a checkpoint writes the snapshot and the
  mirror's copy; when one falls due is the store's rule, with records of up to 64 KiB counted
  as change sets and larger ones as envelopes);
- meanwhile, another command of a second client of the same backend, asked every 10 ms: its
  median and its longest wait (what a checkpoint those files bring holds of it);
- disk use of the account's two folders against the bytes of the files it holds;
- a start: the bytes it read (rchar of /proc/PID/io, every read call, page cache or not) and
  the time from exec to the first command answered (a list drawn needs the account's state and
  nothing more).

usage: measure_account_files.py make  --build B --work DIR --size S|M|L
       measure_account_files.py run   --build B [--build B2 ...] --work DIR --size S|M|L
          [--sends 500] [--files 8]
`make` leaves the account in DIR/<size>-<n> for the n-th build given (each build's own maker,
so each holds its own form); `run` drives every build's copy in turns and prints the figures
side by side.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

SIZES = {"S": 100 << 20, "M": 500 << 20, "L": 1600 << 20}
FILE_BYTES = 4 << 20


def tag(build):
    return hashlib.sha256(os.path.abspath(build).encode()).hexdigest()[:8]


def service(build):
    p = subprocess.Popen([build + "/bin/velsora-dev-service", "--listen", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().split()[-1]


def make(build, work, size):
    out = os.path.join(work, size + "-" + tag(build))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out + "/data", mode=0o700)
    os.makedirs(out + "/state", mode=0o700)
    key = os.urandom(32)
    with open(out + "/data/device.key", "wb") as f:
        f.write(key)
    os.chmod(out + "/data/device.key", 0o600)
    svc, url = service(build)
    files = SIZES[size] // FILE_BYTES
    t0 = time.time()
    r = subprocess.run([build + "/bench-tools/velsora-bench-account", "--relay", url, "--snapshot",
                        out + "/data/velsora-snapshot.bin", "--mirror", out + "/state/velsora-account.mirror",
                        "--conversations", "299", "--texts", "30000", "--files", str(files),
                        "--file-bytes", str(FILE_BYTES)], input=key.hex() + "\n", text=True,
                       capture_output=True)
    svc.send_signal(signal.SIGTERM)
    svc.wait()
    if r.returncode != 0:
        sys.exit("maker failed: " + r.stderr[-2000:])
    with open(out + "/made.json", "w") as f:
        json.dump({"files": files, "file_bytes": FILE_BYTES, "seconds": time.time() - t0}, f)
    print("made", out, "in %.0f s" % (time.time() - t0), flush=True)


class Backend:
    def __init__(self, build, data, state, relay):
        self.t0 = time.time()
        self.p = subprocess.Popen([build + "/bin/velsora-app-server", "--listen", "127.0.0.1:0", "--data", data,
                                   "--state", state, "--relay", relay], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.base = self.p.stdout.readline().split()[-1]
        self.token = self.p.stdout.readline().strip().split("#token=")[-1]

    def run(self, command):
        req = urllib.request.Request(self.base + "/command", data=json.dumps(command).encode(),
                                     headers={"content-type": "application/json", "x-velsora-token": self.token,
                                              "origin": self.base})
        reply = json.loads(urllib.request.urlopen(req, timeout=600).read())
        if not reply.get("ok"):
            raise RuntimeError(str(command)[:80] + " -> " + str(reply)[:300])
        return reply.get("result")

    def io(self):
        out = {}
        with open("/proc/%d/io" % self.p.pid) as f:
            for line in f:
                k, v = line.split(":")
                out[k] = int(v)
        return out

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait()


def du(paths):
    # A file with two names (a body beside the mirror) takes its room once.
    seen, total = set(), 0
    for path in paths:
        for root, _, names in os.walk(path):
            for n in names:
                st = os.lstat(os.path.join(root, n))
                if (st.st_dev, st.st_ino) in seen:
                    continue
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
    return total


def journal_records(path):
    # The bytes of the journal's records (each its u32 length and that many sealed bytes), those
    # of up to 64 KiB (change sets, a text's envelope) apart from larger ones (a file's pieces).
    small = large = 0
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0, 0
    off = 0
    while off + 4 <= len(data):
        n = int.from_bytes(data[off:off + 4], "little")
        if n == 0 or off + 4 + n > len(data):
            break
        if n + 4 <= 64 << 10:
            small += n + 4
        else:
            large += n + 4
        off += 4 + n
    return small, large


def checkpoint_share(snapshot, small, large):
    # What a file's journal growth brings of the next checkpoint, which writes the snapshot and the
    # mirror's copy: one falls due once the records pass the larger of 4 MiB and half the
    # snapshot, or all of the journal the larger of 64 MiB and twice the snapshot (small records
    # are counted as change sets, large ones as envelopes).
    floor = 4 << 20
    return 2 * snapshot * max(small / max(floor, snapshot / 2), (small + large) / max(16 * floor, 2 * snapshot))


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]


def run_one(build, src, sends, nfiles):
    made = json.load(open(src + "/made.json"))
    work = src + ".run"
    shutil.rmtree(work, ignore_errors=True)
    # cp -a keeps a file's second name a second name.
    subprocess.run(["cp", "-a", src, work], check=True)
    svc, url = service(build)
    fig = {}
    try:
        # A start: exec to the first command answered, and what it read.
        subprocess.run(["sync"])
        a = Backend(build, work + "/data", work + "/state", url)
        a.run({"cmd": "account_id"})
        fig["start: exec -> first command (s)"] = time.time() - a.t0
        fig["start: bytes read (MB)"] = a.io()["rchar"] / 1e6
        a_id = a.run({"cmd": "account_id"})["account_id"]
        a.run({"cmd": "publish_self"})
        os.makedirs(work + "/peer/data", mode=0o700)
        os.makedirs(work + "/peer/state", mode=0o700)
        b = Backend(build, work + "/peer/data", work + "/peer/state", url)
        b_id = b.run({"cmd": "account_id"})["account_id"]
        b.run({"cmd": "publish_self"})
        a.run({"cmd": "add_contact", "account_id": b_id})
        b.run({"cmd": "add_contact", "account_id": a_id})
        times = []
        for i in range(sends):
            t = time.time()
            a.run({"cmd": "send", "peer": b_id, "text": "a send of the bench #%d" % i})
            times.append((time.time() - t) * 1e3)
            if i % 50 == 49:
                b.run({"cmd": "poll"})
        fig["send median (ms)"] = statistics.median(times)
        fig["send p99 (ms)"] = pct(times, 0.99)
        fig["send max (ms)"] = max(times)
        # Files received: each 4 MiB file is polled until it is whole. Meanwhile a second client
        # of the same backend asks for something small (the conversations' flags) again and
        # again: how long it waits shows what the checkpoints those files bring hold.
        polls = []
        other = []
        stop = threading.Event()

        def other_client():
            while not stop.is_set():
                t = time.time()
                a.run({"cmd": "conversation_flags"})
                other.append((time.time() - t) * 1e3)
                time.sleep(0.01)

        watcher = threading.Thread(target=other_client)
        watcher.start()
        w0 = a.io()["write_bytes"]
        data = os.urandom(FILE_BYTES)
        import base64
        b64 = base64.b64encode(data).decode()
        snap = work + "/data/velsora-snapshot.bin"
        journal = work + "/data/velsora-snapshot.journal"
        quiet = []  # (bytes written, small records, large records) of each file no checkpoint came with
        for i in range(nfiles):
            ino = os.stat(snap).st_ino
            j0 = journal_records(journal)
            wf = a.io()["write_bytes"]
            b.run({"cmd": "send_attachment", "peer": a_id, "name": "in-%d.bin" % i,
                   "mime": "application/octet-stream", "data_b64": b64})
            got = False
            for _ in range(50):
                t = time.time()
                r = a.run({"cmd": "poll"})
                polls.append((time.time() - t) * 1e3)
                if any(m.get("att") for m in r.get("messages", [])):
                    got = True
                if got and not r.get("more"):
                    break
            if not got:
                raise RuntimeError("file %d not received" % i)
            if os.stat(snap).st_ino == ino:
                j1 = journal_records(journal)
                quiet.append((a.io()["write_bytes"] - wf, j1[0] - j0[0], j1[1] - j0[1]))
        written = a.io()["write_bytes"] - w0
        stop.set()
        watcher.join()
        fig["poll taking a file: median (ms)"] = statistics.median(polls)
        fig["poll taking a file: max (ms)"] = max(polls)
        fig["another command meanwhile: median (ms)"] = statistics.median(other)
        fig["another command meanwhile: max (ms)"] = max(other)
        fig["bytes written per received file (x its size)"] = written / nfiles / FILE_BYTES
        if quiet:
            q = [sum(x[k] for x in quiet) / len(quiet) for k in range(3)]
            fig["  files without a checkpoint (x)"] = q[0] / FILE_BYTES
            fig["  with its share of checkpoints (x)"] = (
                q[0] + checkpoint_share(os.stat(snap).st_size, q[1], q[2])) / FILE_BYTES
            fig["  journal records per file (KB)"] = (q[1] + q[2]) / 1e3
        fig["checkpoints during the files"] = nfiles - len(quiet)
        a.stop()
        b.stop()
        content = (made["files"] + nfiles) * FILE_BYTES
        fig["disk use / content (x)"] = du([work + "/data", work + "/state"]) / content
        fig["snapshot (MB)"] = os.stat(snap).st_size / 1e6
        # A second start of the account as the run left it.
        a = Backend(build, work + "/data", work + "/state", url)
        a.run({"cmd": "account_id"})
        fig["start after: exec -> first command (s)"] = time.time() - a.t0
        fig["start after: bytes read (MB)"] = a.io()["rchar"] / 1e6
        a.stop()
    finally:
        svc.send_signal(signal.SIGTERM)
        svc.wait()
        shutil.rmtree(work, ignore_errors=True)
    return fig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("stage", choices=["make", "run"])
    ap.add_argument("--build", action="append", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--size", required=True, choices=list(SIZES))
    ap.add_argument("--sends", type=int, default=500)
    ap.add_argument("--files", type=int, default=8)
    args = ap.parse_args()
    if args.stage == "make":
        for b in args.build:
            make(b, args.work, args.size)
        return
    figs = []
    for b in args.build:
        figs.append(run_one(b, os.path.join(args.work, args.size + "-" + tag(b)), args.sends, args.files))
    print("size %s, load %.1f" % (args.size, os.getloadavg()[0]))
    print("%-48s" % "" + "".join("%16s" % os.path.basename(os.path.dirname(os.path.abspath(b)))[:15] for b in args.build))
    keys = []
    for f in figs:
        keys += [k for k in f if k not in keys]
    for k in keys:
        print("%-48s" % k + "".join("%16.2f" % f[k] if k in f else "%16s" % "-" for f in figs))


if __name__ == "__main__":
    main()
