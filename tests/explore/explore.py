#!/usr/bin/env python3
"""The explorer: random scenarios of ordinary use over a few accounts and one dev service, each
judged by the oracle once everything has settled; a failing scenario is shortened to the few
operations that still fail the same way and kept as a regression case.

usage:
  explore.py BINARIES run SECONDS SEED [--findings DIR]   scenarios for as long as asked
  explore.py BINARIES seeds SEED... [--ops N]              one scenario per seed (CI)
  explore.py BINARIES replay CASE...                       the regression cases (CI)
  explore.py BINARIES shrink (--case FILE | --seed S [--ops N]) [--kind K]
BINARIES: --app-server BIN --dev-service BIN --web DIR [--desktop BIN --headless SH]

A case is a JSON file under regressions/: {"accounts", "kind", "ops", ...}. known.json lists
the faults not yet fixed: their cases are expected to fail (a replay that passes says so loudly,
so that the entry can be taken off), and what each names under "avoid" is not drawn by the fixed
seeds until then.
"""
import argparse
import json
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario import dumps, run  # noqa: E402
from world import Binaries  # noqa: E402

FILE_SIZES = [(1, 3), (200, 4), (5000, 3), (70000, 2), (400000, 2), (1500000, 1), (4 * 1024 * 1024, 1)]


class Generator:
    """Draws operations the way people use the program: mostly writing, reading and polling,
    now and then the rarer things. It keeps a rough picture of who knows whom so that most
    operations are ones a person could do; the rest are tried too (a file to a stranger, a
    group with someone not yet added), as people try them."""

    def __init__(self, rng, accounts, can_move, avoid=(), network=None):
        self.avoid = set(avoid)
        # Network faults come from a stream of their own, so that a tree with the faulty
        # network draws the same other operations for a seed as one without it.
        self.network = network
        # Who added whom (and so holds the other's card), and who took part in a file.
        self.added = [set() for _ in range(accounts)]
        self.filed = set()
        self.codes = [0] * accounts  # pairing codes each account has shown
        self.inbox = [set() for _ in range(accounts)]  # who wrote, until the next poll
        self.rng = rng
        self.n = accounts
        self.serial = 0
        self.knows = [set() for _ in range(accounts)]
        self.groups = []  # (key, creator, members)
        self.blocked = set()
        self.moved = set()
        self.can_move = can_move

    def next_n(self):
        self.serial += 1
        return self.serial

    def pair(self, known=True):
        talkers = [x for x in range(self.n) if self.knows[x]]
        if known and talkers and self.rng.random() < 0.9:
            a = self.rng.choice(talkers)
            return a, self.rng.choice(sorted(self.knows[a]))
        a = self.rng.randrange(self.n)
        b = self.rng.choice([x for x in range(self.n) if x != a])
        return a, b

    def share_group(self, a, b):
        return any({a, b} <= set(m) | {c} for _, c, m in self.groups)

    def op(self):
        r = self.rng
        kinds = {"send": 28, "poll": 14, "file": 5, "add": 8, "group": 4, "gsend": 10 if self.groups else 0,
                 "leave": 1 if self.groups else 0, "block": 1.5, "unblock": 3 if self.blocked else 0, "timer": 1,
                 "clear": 1, "forget": 0.5, "delete_all": 0.6, "read": 4, "restart": 2, "kill": 2, "kill_send": 2, "erase": 0.4,
                 "relay": 1, "move": 0.6 if self.can_move and not self.moved else 0, "settle": 3}
        while True:
            kind = r.choices(list(kinds), list(kinds.values()))[0]
            op = self.op_of(kind)
            if op is not None:
                break
        op["n"] = self.next_n()
        if kind == "group":
            self.groups.append((op["n"], op["a"], op["m"]))
        return op

    def op_of(self, kind):
        r = self.rng
        if kind in ("send", "read", "clear", "forget", "delete_all"):
            a, b = self.pair()
            if kind in ("forget", "delete_all") and "delete-in-group" in self.avoid and self.share_group(a, b):
                return None
            op = {"op": kind, "a": a, "b": b}
            if kind == "send" and b in self.knows[a]:
                # Once the message is in, the other can answer it.
                self.inbox[b].add(a)
        elif kind == "file":
            a, b = self.pair(known=r.random() < 0.9)
            if "files-without-card" in self.avoid and b not in self.added[a]:
                return None
            self.filed.update((a, b))
            size = r.choices([s for s, _ in FILE_SIZES], [w for _, w in FILE_SIZES])[0]
            op = {"op": "file", "a": a, "b": b, "size": max(1, int(size * r.uniform(0.5, 1.0)))}
        elif kind == "add":
            a, b = self.pair(known=False)
            how = r.choices(["id", "pairing", "username"], [3, 2, 1])[0]
            if how == "pairing" and "many-pairing-codes" in self.avoid:
                if self.codes[b] >= 2:
                    how = "id"
            if how == "pairing":
                self.codes[b] += 1
            op = {"op": "add", "a": a, "b": b, "how": how}
            self.knows[a].add(b)
            self.added[a].add(b)
        elif kind == "poll":
            op = {"op": "poll", "a": r.randrange(self.n)}
            self.knows[op["a"]] |= self.inbox[op["a"]]
            self.inbox[op["a"]] = set()
        elif kind == "group":
            a = r.randrange(self.n)
            pool = sorted(self.knows[a]) or [x for x in range(self.n) if x != a]
            members = r.sample(pool, min(len(pool), r.randint(1, 5)))
            if r.random() < 0.15:
                members.append(r.choice([x for x in range(self.n) if x != a]))
            if "invites-to-non-contacts" in self.avoid:
                members = [m for m in members if a in self.added[m] and m in self.added[a]]
            if "invite-while-blocked" in self.avoid:
                members = [m for m in members if (a, m) not in self.blocked and (m, a) not in self.blocked]
            if not members:
                return None
            op = {"op": "group", "a": a, "m": sorted(set(members))}
        elif kind in ("gsend", "leave"):
            key, creator, members = r.choice(self.groups)
            a = creator if r.random() < 0.5 or not members else r.choice(members)
            op = {"op": kind, "a": a, "g": key}
        elif kind in ("block", "unblock"):
            if kind == "unblock":
                a, b = r.choice(sorted(self.blocked))
                self.blocked.discard((a, b))
            else:
                a, b = self.pair()
                if "block-in-group" in self.avoid and self.share_group(a, b):
                    return None
                self.blocked.add((a, b))
            op = {"op": kind, "a": a, "b": b}
        elif kind == "timer":
            a, b = self.pair()
            op = {"op": "timer", "a": a, "b": b, "secs": r.choice([0, 3, 5])}
        elif kind in ("restart", "kill", "erase", "move"):
            choices = [x for x in range(self.n) if x not in self.moved]
            if not choices:
                return None
            if kind == "move" and "restore-with-files" in self.avoid:
                choices = [x for x in choices if x not in self.filed]
                if not choices:
                    return None
            a = r.choice(choices)
            op = {"op": kind, "a": a}
            if kind == "erase":
                self.knows[a] = set()
                self.added[a] = set()
                self.inbox[a] = set()
                for k in self.knows + self.added + self.inbox:
                    k.discard(a)
                self.blocked = {p for p in self.blocked if a not in p}
            if kind == "move":
                self.moved.add(a)
        elif kind == "kill_send":
            a, b = self.pair()
            if a in self.moved:
                return None
            op = {"op": "kill_send", "a": a, "b": b, "delay": r.choice([0, 1, 3, 6, 10, 20, 50])}
            if r.random() < 0.3:
                op["victim"] = "relay"
            if r.random() < 0.3 and not ("files-without-card" in self.avoid and b not in self.added[a]):
                op["size"] = r.choice([300, 20000, 450000])
                self.filed.update((a, b))
        elif kind == "relay":
            op = {"op": "relay", "how": r.choice(["term", "kill"])}
        else:
            op = {"op": "settle"}
            for x in range(self.n):
                self.knows[x] |= self.inbox[x]
                self.inbox[x] = set()
        return op

    def scenario(self, length):
        # People meet before they talk: the first few operations add contacts.
        ops = []
        for _ in range(self.rng.randint(1, 2 * self.n)):
            op = self.op_of("add")
            op["n"] = self.next_n()
            ops.append(op)
        drawn = len(ops)
        while drawn < length:
            if self.network is not None and self.network.random() < 0.06:
                ops.append(self.net_op())
            ops.append(self.op())
            drawn += 1
        return ops

    def net_op(self):
        r = self.network
        fault = r.choices(["reset_before", "reset_after", "status_before", "status_after", "truncate", "hang"],
                          [2, 3, 1, 3, 2, 1])[0]
        op = {"op": "net", "a": r.randrange(self.n), "fault": fault,
              "path": r.choices(["/relay/submit", "/relay/poll", "/directory/", "/"], [4, 2, 1, 1])[0],
              "times": r.randint(1, 3)}
        if fault.startswith("status"):
            op["status"] = r.choice([500, 502, 503])
        return op


def generate(seed, can_move, length=None, avoid=(), network=False):
    rng = random.Random(seed)
    accounts = rng.randint(4, 6)
    length = length or rng.randint(20, 80)
    net = random.Random("network %d" % seed) if network else None
    return accounts, Generator(rng, accounts, can_move, avoid, net).scenario(length)


KNOWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "known.json")


def known_avoid():
    return {a for fault in known_faults() for a in fault.get("avoid", [])}


def known_faults():
    """The faults not yet fixed: each with its regression cases and what the fixed seeds do not
    draw until it is fixed."""
    with open(KNOWN) as f:
        return json.load(f)["faults"]


def kinds(failures):
    return {k for k, _ in failures}


def shrink(bins, accounts, ops, target, budget_s, say):
    """ops shortened, by halves first and then one at a time, to a list that still fails with
    a failure of the kind target (runs are real, so a step that fails otherwise is not taken);
    with the number of runs and the failures of the last list that failed."""
    deadline = time.monotonic() + budget_s
    runs = 0
    last = None
    chunk = max(1, len(ops) // 2)
    while chunk >= 1 and time.monotonic() < deadline:
        i = 0
        removed = False
        while i < len(ops) and time.monotonic() < deadline:
            trial = ops[:i] + ops[i + chunk:]
            if not trial:
                i += chunk
                continue
            failures, _, _ = run(bins, accounts, trial)
            runs += 1
            if target in kinds(failures):
                ops = trial
                last = failures
                removed = True
                say("  shrink: %d operations still fail (%s)" % (len(ops), target))
            else:
                i += chunk
        if not removed:
            chunk //= 2
    return ops, runs, last


def write_case(path, case):
    """A case as a person reads it: its fields, then one operation a line."""
    head = json.dumps({k: v for k, v in case.items() if k != "ops"}, indent=1, ensure_ascii=False)
    ops = ",\n".join("  " + json.dumps(o, ensure_ascii=False) for o in case["ops"])
    with open(path, "w") as f:
        f.write(head[:-2] + ',\n "ops": [\n' + ops + "\n ]\n}\n")


def print_failures(failures):
    for kind, detail in failures[:20]:
        print("  %s: %s" % (kind, detail), flush=True)
    if len(failures) > 20:
        print("  ... and %d more" % (len(failures) - 20), flush=True)


def cmd_run(bins, args):
    """Scenarios until the time is up; each failure shrunk and written to the findings."""
    deadline = time.monotonic() + args.seconds
    rng = random.Random(args.seed)
    scenarios = operations = failed = 0
    started = time.monotonic()
    os.makedirs(args.findings, exist_ok=True)
    print("explore: run seed %d, %.0f s, findings in %s" % (args.seed, args.seconds, args.findings), flush=True)
    first_seen = {}
    shrunk = set()
    # Time spent running scenarios, without the shrinking of what they found.
    searching = 0.0
    while time.monotonic() < deadline:
        seed = rng.randrange(1 << 30)
        accounts, ops = generate(seed, bins.can_move(), network=bool(bins.proxy))
        t0 = time.monotonic()
        failures, done, problems = run(bins, accounts, ops, keep=args.keep)
        searching += time.monotonic() - t0
        scenarios += 1
        operations += len(done)
        print("scenario %d: seed %d, %d accounts, %d operations, %.0f s, %s" % (
            scenarios, seed, accounts, len(done), time.monotonic() - t0,
            "%d failures" % len(failures) if failures else "ok"), flush=True)
        for p in problems:
            print("  note: %s" % p, flush=True)
        if not failures:
            continue
        failed += 1
        print_failures(failures)
        found_after = time.monotonic() - started
        for k in sorted(kinds(failures)):
            if k not in first_seen:
                first_seen[k] = searching
                print("first %s after %.0f s of search, %.0f s in all, scenario %d (seed %d)"
                      % (k, searching, found_after, scenarios, seed), flush=True)
        # A harness that could not run is told, never shrunk.
        fresh = [k for k, _ in failures if k not in shrunk and k != "harness"]
        if not fresh:
            # A kind already shrunk this run: the search goes on to find others.
            continue
        target = fresh[0]
        shrunk.add(target)
        short, runs, last = shrink(bins, accounts, done, target, args.shrink_seconds, lambda s: print(s, flush=True))
        case = {"accounts": accounts, "kind": target, "found": "scenario seed %d (run seed %d) after %.0f s of search" % (
            seed, args.seed, searching), "detail": [d for k, d in (last or failures) if k == target][:3], "ops": short}
        path = os.path.join(args.findings, "%s-%d.json" % (target.replace(" ", "-").replace(",", ""), seed))
        write_case(path, case)
        print("shrunk to %d operations in %d runs (%s), kept as %s:\n%s" % (len(short), runs, target, path, dumps(short)),
              flush=True)
    for k, t in sorted(first_seen.items(), key=lambda kv: kv[1]):
        print("found %s first after %.0f s of search" % (k, t), flush=True)
    print("%d scenarios, %d operations, %d failures" % (scenarios, operations, failed), flush=True)
    return 1 if failed else 0


def cmd_seeds(bins, args):
    """One scenario per seed, without shrinking: the fixed part of CI."""
    failed = passed = 0
    avoid = known_avoid() if args.avoid_known else set()
    if avoid:
        print("not drawn while their faults are known: %s" % ", ".join(sorted(avoid)), flush=True)
    if not bins.can_move():
        print("no desktop program or WebKitWebDriver: no backup is restored on a fresh device", flush=True)
    if not bins.proxy:
        print("no faulty network in this tree (tests/e2e/faulty_proxy.py): the network stays whole", flush=True)
    for seed in args.seeds:
        accounts, ops = generate(seed, bins.can_move() and not args.no_move, args.ops, avoid, bool(bins.proxy))
        failures, done, problems = run(bins, accounts, ops)
        if failures:
            failed += 1
            print("seed %d: %d failures; the operations:\n%s" % (seed, len(failures), dumps(done)), flush=True)
            print_failures(failures)
        else:
            passed += 1
            print("seed %d: %d operations ok" % (seed, len(done)), flush=True)
        for p in problems:
            print("  %s" % p, flush=True)
    print("%d passed, %d failed" % (passed, failed), flush=True)
    return 1 if failed else 0


def cmd_shrink(bins, args):
    """A case, or a seed's scenario, shortened to what still fails the same way."""
    if args.case:
        with open(args.case) as f:
            case = json.load(f)
        accounts, ops = case["accounts"], case["ops"]
    else:
        accounts, ops = generate(args.seed, bins.can_move(), args.ops, known_avoid() if args.avoid_known else (), bool(bins.proxy))
    failures, done, _ = run(bins, accounts, ops)
    if not failures:
        print("it does not fail", flush=True)
        return 1
    print_failures(failures)
    target = args.kind or failures[0][0]
    short, runs, last = shrink(bins, accounts, done, target, args.shrink_seconds, lambda s: print(s, flush=True))
    print_failures(last or failures)
    print("shrunk to %d operations in %d runs (%s), %d accounts:\n%s" % (len(short), runs, target, accounts, dumps(short)),
          flush=True)
    return 0


def cmd_replay(bins, args):
    failed = passed = skipped = 0
    known_cases = {}
    for fault in known_faults():
        for c in fault.get("cases", []):
            known_cases[c] = fault["name"]
    for path in args.cases:
        with open(path) as f:
            case = json.load(f)
        name = os.path.basename(path)
        # A case whose operations this machine cannot run would pass without showing anything.
        lack = None
        if any(o["op"] == "net" for o in case["ops"]) and not bins.proxy:
            lack = "the faulty network, which this tree does not have"
        if any(o["op"] == "move" for o in case["ops"]) and not bins.can_move():
            lack = "the desktop program and WebKitWebDriver"
        if lack:
            skipped += 1
            print("%s: skipped, it needs %s" % (name, lack), flush=True)
            continue
        failures, done, _ = run(bins, case["accounts"], case["ops"])
        known = known_cases.get(name)
        if known:
            if case["kind"] in kinds(failures):
                passed += 1
                print("%s: fails as known (%s)" % (name, known), flush=True)
            elif failures:
                # A known case that fails otherwise is a finding of its own.
                failed += 1
                print("%s: fails, but not as known (%s)" % (name, known), flush=True)
                print_failures(failures)
            else:
                # Not an error: a fix may have landed; the mark should then come off.
                passed += 1
                print("%s: KNOWN FAULT NO LONGER FAILS - take its \"known\" mark off (%s)" % (name, known),
                      flush=True)
        elif failures:
            failed += 1
            print("%s: fails" % name, flush=True)
            print_failures(failures)
        else:
            passed += 1
            print("%s: ok (%d operations)" % (name, len(done)), flush=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped), flush=True)
    return 1 if failed else 0


def main():
    # A run stopped with SIGTERM unwinds like an interrupt, so that each scenario still ends
    # the programs it started and removes its folders.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    p = argparse.ArgumentParser()
    p.add_argument("--app-server", required=True)
    p.add_argument("--dev-service", required=True)
    p.add_argument("--web", required=True)
    p.add_argument("--desktop")
    p.add_argument("--headless")
    p.add_argument("--no-network", action="store_true", help="no faulty network, even where the tree has one")
    sub = p.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("seconds", type=float)
    r.add_argument("seed", type=int)
    r.add_argument("--findings", default=os.path.join(os.getcwd(), "explore-findings"))
    r.add_argument("--shrink-seconds", type=float, default=300)
    r.add_argument("--keep", action="store_true")
    s = sub.add_parser("seeds")
    s.add_argument("seeds", type=int, nargs="+")
    s.add_argument("--ops", type=int, default=40)
    s.add_argument("--no-move", action="store_true")
    s.add_argument("--avoid-known", action="store_true")
    k = sub.add_parser("shrink")
    k.add_argument("--case")
    k.add_argument("--seed", type=int)
    k.add_argument("--ops", type=int)
    k.add_argument("--kind")
    k.add_argument("--avoid-known", action="store_true")
    k.add_argument("--shrink-seconds", type=float, default=600)
    x = sub.add_parser("replay")
    x.add_argument("cases", nargs="+")
    args = p.parse_args()
    bins = Binaries(args.app_server, args.dev_service, args.web, args.desktop, args.headless, not args.no_network)
    return {"run": cmd_run, "seeds": cmd_seeds, "shrink": cmd_shrink, "replay": cmd_replay}[args.what](bins, args)


if __name__ == "__main__":
    sys.exit(main())
