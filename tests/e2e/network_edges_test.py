#!/usr/bin/env python3
"""What the relay answered is what the person is told: two velsora-app-server accounts talk to
the dev service through a faulty proxy of our own (faulty_proxy.py), which spoils the answer to
one submit of each send: a reset before or after the relay acted, a 500, a 502 before or after,
a truncated answer, a hang. For a direct text, a file and a group text each, once both sides
settle: every send answered ok arrives exactly once and is not pending; every one answered with
an error is absent at the receiver or shown at the sender as "may have been sent"; nothing is
pending for ever.

usage: network_edges_test.py <velsora-app-server> <velsora-dev-service> <page folder>
                             [--hang-seconds S]

VL_NETWORK_EDGES_HANG stands in for --hang-seconds (3 unless set; 60 is the real thing).
"""
import argparse
import base64
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faulty_proxy import FaultyProxy  # noqa: E402
from kill_loop_test import Account, Service, free_port  # noqa: E402

PAPERCLIP = "\U0001F4CE "


def rows(hang):
    return [
        ("reset before the relay", "reset_before", {}),
        ("reset after the relay", "reset_after", {}),
        ("500 before the relay", "status_before", {"status": 500}),
        ("502 before the relay", "status_before", {"status": 502}),
        ("502 after the relay", "status_after", {"status": 502}),
        ("truncated answer", "truncate", {}),
        ("%g-s hang after the relay" % hang, "hang", {"hang_seconds": hang}),
    ]


def poll_all(account):
    for _ in range(20):
        reply = account.result({"cmd": "poll"})
        if not reply.get("more"):
            return


def records(account, conv, text):
    return [m for m in account.result({"cmd": "history", "peer": conv})["messages"]
            if m["direction"] == "outgoing" and m["text"] == text]


def copies(account, conv, text):
    return sum(1 for m in account.result({"cmd": "history", "peer": conv})["messages"]
               if m["direction"] == "incoming" and m["text"] == text)


def settle(a, b, done, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        poll_all(a)
        poll_all(b)
        if done():
            return True
        time.sleep(0.2)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app_server")
    parser.add_argument("dev_service")
    parser.add_argument("web")
    parser.add_argument("--hang-seconds", type=float, default=float(os.environ.get("VL_NETWORK_EDGES_HANG", "3")))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vl-network-edges-")
    port = free_port()
    service = Service(args.dev_service, port, os.path.join(work, "service", "state.json"),
                      os.path.join(work, "service.log"))
    proxy = None
    a = b = None
    problems = []
    try:
        service.start()
        proxy = FaultyProxy("http://127.0.0.1:%d" % port)
        a = Account(args.app_server, proxy.url, os.path.join(work, "a"), args.web, os.path.join(work, "a.log"))
        b = Account(args.app_server, proxy.url, os.path.join(work, "b"), args.web, os.path.join(work, "b.log"))
        a.start()
        b.start()
        a.id = a.result({"cmd": "account_id"})["account_id"]
        b.id = b.result({"cmd": "account_id"})["account_id"]
        a.result({"cmd": "publish_self"})
        b.result({"cmd": "publish_self"})
        a.result({"cmd": "add_contact", "account_id": b.id})
        b.result({"cmd": "add_contact", "account_id": a.id})
        group = a.result({"cmd": "create_group", "name": "edges", "members": [b.id]})["group"]
        if not settle(a, b, lambda: any("You joined" in m["text"] for m in
                                        b.result({"cmd": "history", "peer": group})["messages"])):
            raise RuntimeError("B never joined the group")

        serial = 0
        for kind in ("text", "file", "group text"):
            for row, fault, how in rows(args.hang_seconds):
                serial += 1
                text = "%s %d: %s" % (kind, serial, row)
                if kind == "text":
                    body = {"cmd": "send", "peer": b.id, "text": text}
                    at_a, at_b, shown = b.id, a.id, text
                elif kind == "file":
                    name = "file-%d.bin" % serial
                    body = {"cmd": "send_attachment", "peer": b.id, "name": name,
                            "mime": "application/octet-stream",
                            "data_b64": base64.b64encode(text.encode() * 20).decode()}
                    at_a, at_b, shown = b.id, a.id, PAPERCLIP + name
                else:
                    body = {"cmd": "group_send", "group": group, "text": text}
                    at_a, at_b, shown = group, group, text
                proxy.clear()
                proxy.arm(fault, method="POST", path="/relay/submit", route=b.id, times=1, **how)
                reply = a.command(body)
                proxy.clear()
                answered_ok = bool(reply and reply.get("ok"))

                def settled():
                    mine = records(a, at_a, shown)
                    if any(m.get("pending") for m in mine):
                        return False
                    return not answered_ok or copies(b, at_b, shown) >= 1

                settle(a, b, settled)
                poll_all(b)
                mine = records(a, at_a, shown)
                got = copies(b, at_b, shown)
                label = "%s, %s (answered %s)" % (kind, row, "ok" if answered_ok else (reply or {}).get("error"))
                if any(m.get("pending") for m in mine):
                    problems.append("%s: still pending at the sender" % label)
                if answered_ok:
                    if got != 1:
                        problems.append("%s: the receiver has %d copies" % (label, got))
                    if len(mine) != 1:
                        problems.append("%s: the sender's history holds it %d times" % (label, len(mine)))
                    elif got == 1 and (mine[0].get("failed") or mine[0].get("maybe_sent")):
                        problems.append("%s: arrived, but the sender is told otherwise" % label)
                elif got > 1 or (got == 1 and not any(m.get("maybe_sent") for m in mine)):
                    problems.append("%s: answered with an error, yet the receiver has %d copies and the sender "
                                    "does not say it may have been sent" % (label, got))
                print("%-45s %-30s receiver copies %d, sender %s" % (
                    kind + ", " + row, "ok" if answered_ok else "error", got,
                    [{k: m.get(k) for k in ("pending", "failed", "maybe_sent") if m.get(k)} for m in mine]),
                    flush=True)
    finally:
        for x in (a, b):
            if x:
                x.kill()
        if proxy:
            proxy.close()
        service.kill()
        if not problems:
            shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("FAIL: " + p)
    print("network edges: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
