#!/usr/bin/env python3
"""A relay answer that never comes holds no other command: two velsora-app-servers and the dev
service, with a proxy on loopback between one account and the service that passes a poll on to
the relay and then sends nothing back for a while (60 s unless --hang or VL_STALL_SECONDS says
otherwise).

While that poll hangs, the same account's reads, a send and the panels' commands answer within a
second, a second poll waits for the first and nothing else; the hung poll ends as offline; and
once the network answers again every message is in both histories exactly once, after a restart
too. The same for a send whose submit the relay took and whose answer hangs: a read, a second
send and a poll meanwhile answer within a second, and a kill during such a submit loses and
doubles nothing.

usage: stall_test.py <velsora-app-server> <velsora-dev-service> <page folder> [--hang SECONDS]

It prints how long each command waited during the hang.
"""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launch  # noqa: E402
from stalling_proxy import StallingProxy  # noqa: E402

# Far above what these commands take on loopback (milliseconds), far below the hang.
QUICK = 1.0


class Process(launch.Process):
    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
        if self.proc:
            self.proc.wait()
            self.proc.stdout.close()


class Account(launch.AppServer, Process):
    def __init__(self, binary, relay, data, web, log_path):
        super().__init__(launch.app_server_argv(binary, relay, data, web), log_path)

    def command(self, body, timeout=180):
        return self.post_command(body, timeout)

    def timed(self, body):
        started = time.monotonic()
        reply = self.command(body)
        return reply, time.monotonic() - started

    def result(self, body):
        reply = self.command(body)
        if not reply.get("ok"):
            raise RuntimeError("refused: %s -> %s" % (body, reply))
        return reply.get("result")

    def texts(self, peer):
        return [m["text"] for m in self.result({"cmd": "history", "peer": peer})["messages"]
                if m.get("notice") is None]


free_port = launch.free_port


def settle(accounts, done, rounds=100):
    for _ in range(rounds):
        for a in accounts:
            a.command({"cmd": "poll"})
        if done():
            return
        time.sleep(0.05)
    raise RuntimeError("never settled")


failures = []


def check(what, ok):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_for_stall(proxy, past, tries=500):
    """Waits until the proxy holds more than `past` requests; whether it does."""
    for _ in range(tries):
        if len(proxy.stalled) > past:
            return True
        time.sleep(0.01)
    return False


def polled_out(a, b, rounds=5):
    """A few polls at each side, so that nothing the relay still holds is left behind."""
    for _ in range(rounds):
        a.command({"cmd": "poll"})
        b.command({"cmd": "poll"})


def check_each_once(a, b, want, when=""):
    for who, peer in [(a, b.id), (b, a.id)]:
        got = who.texts(peer)
        check("%s%s holds each message once: %s" % ("a" if who is a else "b", when, got),
              sorted(got) == sorted(want))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app_server")
    parser.add_argument("dev_service")
    parser.add_argument("web")
    parser.add_argument("--hang", type=float, default=float(os.environ.get("VL_STALL_SECONDS", "60")))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vl-stall-")
    port = free_port()
    service = Process(launch.dev_service_argv(args.dev_service, port, os.path.join(work, "service.json")),
                      os.path.join(work, "service.log"))
    proxy = None
    a = b = None
    try:
        service.start(1)
        relay = "http://127.0.0.1:%d" % port
        proxy = StallingProxy(relay)
        # Only a's requests go through the proxy.
        a = Account(args.app_server, proxy.url, os.path.join(work, "a"), args.web,
                    os.path.join(work, "a.log"))
        b = Account(args.app_server, relay, os.path.join(work, "b"), args.web,
                    os.path.join(work, "b.log"))
        a.start()
        b.start()
        launch.publish_both(a, b)
        a.result({"cmd": "add_contact", "account_id": b.id})
        a.result({"cmd": "send", "peer": b.id, "text": "hello"})
        settle([a, b], lambda: "hello" in b.texts(a.id))
        b.result({"cmd": "send", "peer": a.id, "text": "hello back"})
        settle([a, b], lambda: "hello back" in a.texts(b.id))

        # Waiting at the relay for a: the hung poll takes it, and its answer never comes back.
        b.result({"cmd": "send", "peer": a.id, "text": "before the hang"})
        proxy.stall_next("/relay/poll/", args.hang)
        hung = {}

        def poll_in(into):
            into["reply"], into["took"] = a.timed({"cmd": "poll"})

        first = threading.Thread(target=poll_in, args=(hung,))
        first.start()
        check("the proxy holds a's poll", wait_for_stall(proxy, 0, tries=200))
        time.sleep(2)

        # All at once, as a page sends them: each is timed from the same moment of the hang.
        probes = [
            ("history", {"cmd": "history", "peer": b.id}),
            ("send", {"cmd": "send", "peer": b.id, "text": "during the hang"}),
            ("account_id", {"cmd": "account_id"}),
            ("conversation_flags", {"cmd": "conversation_flags"}),
            ("decisions", {"cmd": "decisions", "peer": b.id}),
            ("can_send", {"cmd": "can_send", "peer": b.id}),
        ]
        answers = {}

        def probe(name, body):
            answers[name] = a.timed(body)

        threads = [threading.Thread(target=probe, args=p) for p in probes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        waited = {}
        for name, _ in probes:
            reply, took = answers[name]
            waited[name] = took
            check("%s during the hang answers ok within %.0f s (%.3f s)" % (name, QUICK, took),
                  reply.get("ok") is True and took < QUICK)
        # A second poll takes no part of the batch the first one is out for: it waits its turn.
        second = {}
        other = threading.Thread(target=poll_in, args=(second,))
        other.start()
        first.join()
        other.join()
        reply = hung["reply"]
        print("the hung poll ended after %.1f s: %s" % (hung["took"], json.dumps(reply)), flush=True)
        check("the hung poll fails as offline (code unreachable)",
              reply.get("ok") is False and reply.get("code") == "unreachable")
        if args.hang >= 30:
            check("the hung poll is told within 30 s", hung["took"] < 30)
        check("the second poll answers", second["reply"].get("ok") is True)

        # Once the relay answers again, everything is there once at both sides.
        settle([a, b], lambda: "during the hang" in b.texts(a.id) and "before the hang" in a.texts(b.id))
        polled_out(a, b)
        check_each_once(a, b, ["hello", "hello back", "before the hang", "during the hang"])
        # And from its files after a restart.
        a.stop()
        a.start()
        got = a.texts(b.id)
        check("a after a restart holds each message once: %s" % got,
              sorted(got) == sorted(["hello", "hello back", "before the hang", "during the hang"]))

        # The answer to the acknowledgement hangs instead: the batch is kept and taken already
        # (its first request fetches it, its second finds nothing behind it), and a send
        # meanwhile writes the account with it; a kill then loses nothing and doubles nothing.
        b.result({"cmd": "send", "peer": a.id, "text": "before the ack hangs"})
        proxy.stall_next("/relay/poll/", args.hang, skip=2)
        hung = {}
        first = threading.Thread(target=poll_in, args=(hung,))
        first.start()
        check("the proxy holds a's acknowledgement", wait_for_stall(proxy, 1))
        time.sleep(1)
        shown, took = a.timed({"cmd": "history", "peer": b.id})
        check("history while the acknowledgement hangs answers within %.0f s (%.3f s) and shows "
              "what the poll took" % (QUICK, took),
              took < QUICK and "before the ack hangs" in [m["text"] for m in shown["result"]["messages"]])
        sent, took = a.timed({"cmd": "send", "peer": b.id, "text": "while the ack hangs"})
        check("send while the acknowledgement hangs answers ok within %.0f s (%.3f s)" % (QUICK, took),
              sent.get("ok") is True and took < QUICK)
        first.join()
        check("the poll whose acknowledgement hung answers what it took: %s" % json.dumps(hung["reply"]),
              hung["reply"].get("ok") is True
              and [m["text"] for m in hung["reply"]["result"]["messages"]] == ["before the ack hangs"])
        a.stop(signal.SIGKILL)
        a.start()
        settle([a, b], lambda: "while the ack hangs" in b.texts(a.id))

        # Killed while the acknowledgement hangs, after a send wrote the account with the batch:
        # the relay hands the envelope out again, and it is known.
        b.result({"cmd": "send", "peer": a.id, "text": "before the kill"})
        seen = len(proxy.stalled)
        proxy.stall_next("/relay/poll/", args.hang, skip=2)
        hung = {}

        def poll_until_killed():
            try:
                poll_in(hung)
            except OSError:
                hung["reply"] = None

        first = threading.Thread(target=poll_until_killed)
        first.start()
        wait_for_stall(proxy, seen)
        sent, _ = a.timed({"cmd": "send", "peer": b.id, "text": "before the kill, from a"})
        check("send before the kill answers ok", sent.get("ok") is True)
        a.stop(signal.SIGKILL)
        first.join()
        a.start()
        settle([a, b], lambda: "before the kill" in a.texts(b.id)
               and "before the kill, from a" in b.texts(a.id))
        polled_out(a, b)
        every = ["hello", "hello back", "before the hang", "during the hang", "before the ack hangs",
                 "while the ack hangs", "before the kill", "before the kill, from a"]
        check_each_once(a, b, every, " after a kill")

        # A submission whose answer hangs holds no other command either: the message and its
        # envelope are written before the submit, and the account is given over while it waits.
        # A second send to the same person waits behind it in the outbox; a poll meanwhile passes
        # over both.
        proxy.stall_next("/relay/submit", args.hang)
        stalled_send = {}

        def send_in(text, into):
            into["reply"], into["took"] = a.timed({"cmd": "send", "peer": b.id, "text": text})

        seen = len(proxy.stalled)
        sender = threading.Thread(target=send_in, args=("its submit hangs", stalled_send))
        sender.start()
        check("the proxy holds a's submit", wait_for_stall(proxy, seen))
        time.sleep(2)
        # All at once, as a page sends them, each timed from the same moment.
        during = {}
        probes = [("history", {"cmd": "history", "peer": b.id}),
                  ("send", {"cmd": "send", "peer": b.id, "text": "behind the hung submit"}),
                  ("poll", {"cmd": "poll"})]
        threads = [threading.Thread(target=lambda n, body: during.__setitem__(n, a.timed(body)),
                                    args=p) for p in probes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sender.join()
        (_, read_took), (behind, behind_took), (polled, poll_took) = (
            during["history"], during["send"], during["poll"])
        print("a send whose submit hung answered after %.1f s: %s; a history 2 s into it waited "
              "%.3f s, a send %.3f s, a poll %.3f s" % (stalled_send["took"],
                                                        json.dumps(stalled_send["reply"]),
                                                        read_took, behind_took, poll_took),
              flush=True)
        check("a history behind a hung submit answers within %.0f s (%.3f s)" % (QUICK, read_took),
              read_took < QUICK)
        check("a send behind a hung submit answers ok within %.0f s (%.3f s)" % (QUICK, behind_took),
              behind.get("ok") is True and behind_took < QUICK)
        check("a poll behind a hung submit answers ok within %.0f s (%.3f s)" % (QUICK, poll_took),
              polled.get("ok") is True and poll_took < QUICK)
        check("the send whose submit hung answers ok (it stays queued)",
              stalled_send["reply"].get("ok") is True)

        settle([a, b], lambda: all(t in b.texts(a.id)
                                   for t in ["its submit hangs", "behind the hung submit"]))

        # Killed while a submit hangs: the envelope on disk goes again as the same bytes, and the
        # relay's first copy and the second are one message at b.
        proxy.stall_next("/relay/submit", args.hang)
        seen = len(proxy.stalled)
        killed_send = {}

        def send_until_killed():
            try:
                send_in("its submit hangs, then a is killed", killed_send)
            except OSError:
                killed_send["reply"] = None

        sender = threading.Thread(target=send_until_killed)
        sender.start()
        check("the proxy holds a's submit before the kill", wait_for_stall(proxy, seen))
        a.stop(signal.SIGKILL)
        sender.join()
        a.start()
        every += ["its submit hangs", "behind the hung submit", "its submit hangs, then a is killed"]
        settle([a, b], lambda: all(t in b.texts(a.id) for t in every))
        polled_out(a, b)
        check_each_once(a, b, every, " after the hung submits")
        stuck = [m["text"] for m in a.result({"cmd": "history", "peer": b.id})["messages"]
                 if m.get("pending") or m.get("failed") or m.get("maybe_sent")]
        check("none of a's messages is left pending or failed: %s" % stuck, stuck == [])

        print("waited during the hang: " + ", ".join("%s %.3f s" % kv for kv in waited.items()),
              flush=True)
    finally:
        for p in (a, b, service):
            if p is not None:
                p.stop()
        if proxy is not None:
            proxy.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
