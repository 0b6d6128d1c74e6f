"""One scenario: a list of operations over a few accounts, run against the real programs, and
the oracle that judges what they hold once everything has settled.

An operation is a small JSON object ({"op": "send", "a": 0, "b": 2, "n": 17}); accounts are
slots 0..N-1 and groups are named by the number of the operation that created them, so that a
shortened list still means the same things. Every expectation is made from what the programs
answered while the list ran, never from the list alone: a send answered with an error, or not
answered at all (a kill), expects nothing, and what was not answered may arrive at most once.
"""
import base64
import collections
import hashlib
import json
import os
import shutil
import signal
import tempfile
import time

from world import (AppAccount, DesktopAccount, Faults, Relay, Timer, b64, file_bytes, scan_alarms, summary)

PAPERCLIP = "\U0001F4CE "
PASSPHRASE = "a passphrase for the explorer's backups"


def text_of(op):
    return "%s%d from p%d" % ("g" if op["op"] == "gsend" else "t", op["n"], op["a"])


def file_name(op):
    return "f%d.bin" % op["n"]


class Slot:
    """One person: the account they use now, and every id they have had (an erase makes a new
    one)."""

    def __init__(self, index):
        self.index = index
        self.acct = None
        self.ids = []
        self.incarnation = 0
        self.username = None
        self.proxy = None

    @property
    def id(self):
        return self.ids[-1] if self.ids else None

    @property
    def name(self):
        return "p%d" % self.index


class Sent:
    def __init__(self, at, sender, sender_id, conv_at_sender, text, recipients, group=None, digest=None):
        self.at = at
        self.sender = sender
        self.sender_id = sender_id
        self.conv_at_sender = conv_at_sender
        self.text = text
        # (slot, the id it had when the message went out, the conversation it belongs to there)
        self.recipients = recipients
        self.group = group
        self.digest = digest


class Group:
    def __init__(self, key, gid, creator, creator_id, invitees, at):
        self.key = key
        self.gid = gid
        self.creator = creator
        self.creator_id = creator_id
        self.invitees = invitees  # [(slot, id)]
        self.at = at
        self.closed_at = None
        self.left = {}  # slot -> op index


class Scenario:
    def __init__(self, bins, accounts, work=None, log=None):
        self.bins = bins
        self.n = accounts
        self.own_work = work is None
        self.work = work or tempfile.mkdtemp(prefix="vl-explore-")
        self.faults = Faults()
        self.relay = None
        self.slots = [Slot(i) for i in range(accounts)]
        self.sent = []
        self.groups = {}
        self.events = []  # (op index, kind, slot a, slot b or group key, extra)
        self.blocked = set()  # (a, b): a blocks b
        self.added = set()  # (id, id): the first has the second as a contact it chose
        self.holding = set()  # (slot, group id): held at the end (filled by check)
        self.listed = set()  # (group id, member id): listed by the creator at the end
        # Sends answered with an error: (text, sender, recipient, its id, the conversation there, error)
        self.refused = []
        self.timers = {}  # frozenset(a, b) -> secs
        self.ops = []  # every operation run, in order
        self.at = 0
        self.log = log or (lambda s: None)
        self.moves = 0
        self.problems = []
        self.trace = bool(os.environ.get("VL_EXPLORE_TRACE"))
        # What the oracle looked at, so that a pass is seen to have checked something.
        self.tally = collections.Counter()

    # ---- programs ----

    def start(self):
        self.relay = Relay(self.bins, self.work, self.faults)
        self.relay.start()
        for s in self.slots:
            # Each account reaches the relay through a network of its own, faulty on request.
            s.proxy = self.bins.proxy(self.relay.url) if self.bins.proxy else None
            self._fresh(s)

    def relay_url(self, s):
        return s.proxy.url if s.proxy else self.relay.url

    def _fresh(self, s):
        s.incarnation += 1
        folder = os.path.join(self.work, "%s-%d" % (s.name, s.incarnation))
        s.acct = AppAccount(self.bins, self.relay_url(s), folder, self.faults, s.name)
        s.acct.start()
        s.ids.append(self._must(s, {"cmd": "account_id"})["account_id"])
        s.acct.id = s.id
        s.username = None
        self._must(s, {"cmd": "publish_self"})

    def _must(self, s, body):
        r = s.acct.command(body)
        if not r or not r.get("ok"):
            raise RuntimeError("%s refused %s: %s" % (s.name, summary(body), r))
        return r.get("result")

    def cmd(self, s, body):
        """A command at s's account: its reply envelope or None."""
        if s.acct is None or (s.acct.kind == "web" and not s.acct.alive()):
            return None
        r = s.acct.command(body)
        if r and not r.get("ok"):
            err = r.get("error") or ""
            if "poisoned" in err or r.get("code") == "save_failed":
                self.faults.add("refused", "%s: %s -> %s" % (s.name, summary(body), err))
        return r

    def ok(self, s, body):
        r = self.cmd(s, body)
        good = r is not None and r.get("ok") is True
        if self.trace:
            self.log("    %s %s -> %s" % (s.name, summary(body), "ok" if good else (r or {}).get("error", "no answer")))
        return good, r

    def close(self):
        for s in self.slots:
            if s.acct is not None:
                s.acct.stop(signal.SIGTERM)
            if s.proxy is not None:
                s.proxy.close()
        if self.relay:
            self.relay.stop(signal.SIGTERM)

    def cleanup(self):
        if self.own_work:
            shutil.rmtree(self.work, ignore_errors=True)

    def check_processes(self):
        self.relay.check_alive()
        for s in self.slots:
            if s.acct is not None:
                s.acct.check_alive()

    # ---- operations ----

    def apply(self, op):
        """Runs one operation; false when it does not apply to the scenario as it stands (a
        group that was never made, an account that moved to a device where it cannot be
        killed), so that a shortened list still runs."""
        kind = op["op"]
        fn = getattr(self, "op_" + kind, None)
        if fn is None:
            return False
        for key in ("a", "b"):
            if key in op and not (0 <= op[key] < self.n):
                return False
        self.at = len(self.ops)
        if self.trace:
            self.log("op %d: %s" % (self.at, json.dumps(op)))
        done = fn(op)
        if done is not False:
            self.ops.append(op)
        self.check_processes()
        return done is not False

    def _pair(self, op):
        a, b = self.slots[op["a"]], self.slots[op["b"]]
        return (a, b) if a is not b else (None, None)

    def op_add(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        how = op.get("how", "id")
        added = False
        if how == "id":
            added, _ = self.ok(a, {"cmd": "add_contact", "account_id": b.id})
        elif how == "pairing":
            good, r = self.ok(b, {"cmd": "pairing_code"})
            if good:
                added, _ = self.ok(a, {"cmd": "add_by_pairing", "code": r["result"]["code"]})
        else:
            if b.username is None:
                name = "p%dn%d" % (b.index, b.incarnation)
                good, _ = self.ok(b, {"cmd": "claim_username", "username": name})
                if good:
                    b.username = name
            if b.username:
                added, _ = self.ok(a, {"cmd": "add_by_username", "username": b.username})
        if added:
            self.added.add((a.id, b.id))

    def op_send(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        text = text_of(op)
        good, r = self.ok(a, {"cmd": "send", "peer": b.id, "text": text})
        if good:
            self.sent.append(Sent(self.at, a.index, a.id, b.id, text, [(b.index, b.id, a.id)]))
        elif r is not None:
            self.refused.append((text, a.index, b.index, b.id, a.id, r.get("error")))

    def op_file(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        data = file_bytes(op["size"], op["n"])
        good, r = self.ok(a, {"cmd": "send_attachment", "peer": b.id, "name": file_name(op),
                              "mime": "application/octet-stream", "data_b64": b64(data)})
        if good:
            self.sent.append(Sent(self.at, a.index, a.id, b.id, PAPERCLIP + file_name(op), [(b.index, b.id, a.id)],
                                  digest=hashlib.sha256(data).hexdigest()))
        elif r is not None:
            self.refused.append((PAPERCLIP + file_name(op), a.index, b.index, b.id, a.id, r.get("error")))

    def op_poll(self, op):
        s = self.slots[op["a"]]
        self.poll_all(s)

    def poll_all(self, s):
        """Polls as the page does: again at once while the answer says there is more. True when
        the account took or changed nothing."""
        quiet = True
        for _ in range(50):
            r = self.cmd(s, {"cmd": "poll"})
            if not r or not r.get("ok"):
                return False
            res = r.get("result") or {}
            if res.get("messages") or res.get("updated"):
                quiet = False
            if not res.get("more"):
                return quiet
        return False

    def op_group(self, op):
        a = self.slots[op["a"]]
        members = [self.slots[m] for m in op["m"] if 0 <= m < self.n and m != op["a"]]
        if not members:
            return False
        good, r = self.ok(a, {"cmd": "create_group", "name": "g%d" % op["n"], "members": [m.id for m in members]})
        if good:
            self.groups[op["n"]] = Group(op["n"], r["result"]["group"], a.index, a.id,
                                         [(m.index, m.id) for m in members], self.at)

    def op_gsend(self, op):
        a = self.slots[op["a"]]
        g = self.groups.get(op["g"])
        if g is None:
            return False
        flags = self.cmd(a, {"cmd": "conversation_flags"})
        meta = ((flags or {}).get("result") or {}).get("groups", {}).get(g.gid) if flags and flags.get("ok") else None
        text = text_of(op)
        good, _ = self.ok(a, {"cmd": "group_send", "group": g.gid, "text": text})
        if good and meta:
            by_id = {}
            for s in self.slots:
                if s.id:
                    by_id[s.id] = s
            recipients = [(by_id[m].index, m, g.gid) for m in meta.get("members", []) if m in by_id and m != a.id]
            self.sent.append(Sent(self.at, a.index, a.id, g.gid, text, recipients, group=g.key))

    def op_leave(self, op):
        a = self.slots[op["a"]]
        g = self.groups.get(op["g"])
        if g is None:
            return False
        good, _ = self.ok(a, {"cmd": "leave_group", "group": g.gid})
        if good:
            if a.index == g.creator and a.id == g.creator_id:
                g.closed_at = self.at
            g.left.setdefault(a.index, self.at)

    def op_block(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        good, _ = self.ok(a, {"cmd": "block", "peer": b.id})
        if good:
            self.blocked.add((a.index, b.index))
            self.events.append((self.at, "block", a.index, b.index, None))

    def op_unblock(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        good, _ = self.ok(a, {"cmd": "unblock", "peer": b.id})
        if good:
            self.blocked.discard((a.index, b.index))
            self.events.append((self.at, "unblock", a.index, b.index, None))

    def op_timer(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        good, _ = self.ok(a, {"cmd": "set_disappearing", "peer": b.id, "secs": op["secs"]})
        if good:
            self.events.append((self.at, "timer", a.index, b.index, op["secs"]))

    def op_clear(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        good, _ = self.ok(a, {"cmd": "clear_history", "peer": b.id})
        if good:
            self.events.append((self.at, "clear", a.index, b.index, None))

    def op_forget(self, op):
        """The whole conversation deleted here only."""
        a, b = self._pair(op)
        if a is None:
            return False
        good, _ = self.ok(a, {"cmd": "delete_conversation", "peer": b.id})
        if good:
            self.events.append((self.at, "clear", a.index, b.index, None))
            # The card goes with the conversation: b is no longer a contact a chose.
            self.added.discard((a.id, b.id))
            self.events.append((self.at, "drop", a.index, b.index, None))

    def op_delete_all(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        good, _ = self.ok(a, {"cmd": "delete_for_everyone", "peer": b.id})
        if good:
            self.events.append((self.at, "delete_all", a.index, b.index, None))
            self.added.discard((a.id, b.id))
            self.events.append((self.at, "drop", a.index, b.index, None))

    def op_read(self, op):
        a, b = self._pair(op)
        if a is None:
            return False
        self.ok(a, {"cmd": "mark_read", "peer": b.id})

    def _web(self, op):
        s = self.slots[op["a"]]
        return s if s.acct is not None and s.acct.kind == "web" else None

    def op_restart(self, op):
        s = self._web(op)
        if s is None:
            return False
        rc = s.acct.stop(signal.SIGTERM)
        if rc != 0:
            self.faults.add("exit", "%s ended with status %s on SIGTERM: %s" % (s.name, rc, s.acct.tail(300)))
        self._restart(s)

    def _restart(self, s):
        try:
            s.acct.start()
        except RuntimeError as e:
            self.faults.add("start", "%s does not start again: %s" % (s.name, e))
            s.acct = None

    def op_kill(self, op):
        s = self._web(op)
        if s is None:
            return False
        s.acct.stop(signal.SIGKILL)
        self._restart(s)

    def op_kill_send(self, op):
        """A send, or a file, with the sender killed a few milliseconds in: answered or not,
        what was answered ok must arrive, and nothing twice."""
        a, b = self._pair(op)
        if a is None or a.acct is None or a.acct.kind != "web":
            return False
        inner = dict(op, op="file" if op.get("size") else "send")
        t = Timer(lambda: self.apply_inner(inner))
        t.start()
        time.sleep(op["delay"] / 1000.0)
        if op.get("victim") == "relay":
            # The relay goes down under the send: an ok answer then means queued, and it
            # still goes out once the relay is back.
            self.relay.stop(signal.SIGKILL)
            t.join()
            self.relay.start()
            return
        a.acct.stop(signal.SIGKILL)
        t.join()
        self._restart(a)

    def apply_inner(self, op):
        return getattr(self, "op_" + op["op"])(op)

    def op_erase(self, op):
        """The person erases this device's account and starts again: a new account, whose
        old id nobody hears from again."""
        s = self._web(op)
        if s is None:
            return False
        s.acct.stop(signal.SIGTERM)
        self.events.append((self.at, "erase", s.index, None, None))
        self.blocked = {p for p in self.blocked if s.index not in p}
        # The faults armed for the old account's requests are not the new one's: its first
        # publish failing is the start card's error to show, not something the oracle judges.
        if s.proxy is not None:
            s.proxy.clear()
        try:
            self._fresh(s)
        except RuntimeError as e:
            self.faults.add("start", "%s does not start fresh: %s" % (s.name, e))
            s.acct = None

    def op_relay(self, op):
        rc = self.relay.stop(signal.SIGKILL if op.get("how") == "kill" else signal.SIGTERM)
        if op.get("how") != "kill" and rc != 0:
            self.faults.add("exit", "the relay ended with status %s on SIGTERM" % rc)
        self.relay.start()

    def op_net(self, op):
        """The network between one account and the relay spoils its next few requests of a
        kind: reset before or after the relay acted, a 5xx in place of the answer, half an
        answer, or no answer for a while."""
        s = self.slots[op["a"]]
        if s.proxy is None:
            return False
        how = {"path": op["path"], "times": op["times"]}
        if op["fault"].startswith("status"):
            how["status"] = op.get("status", 502)
        if op["fault"] == "hang":
            how["hang_seconds"] = op.get("hang", 3)
        s.proxy.arm(op["fault"], **how)
        self.events.append((self.at, "net", s.index, None, op["fault"]))

    def calm(self):
        for s in self.slots:
            if s.proxy is not None:
                s.proxy.clear()

    def op_settle(self, op):
        self.settle()

    def op_move(self, op):
        """A backup exported here and restored on a fresh device, which the person uses from
        then on: it must hold every message and file the backup held."""
        s = self._web(op)
        if s is None or not self.bins.can_move() or self.moves >= 1:
            return False
        self.moves += 1
        good, r = self.ok(s, {"cmd": "backup_export", "passphrase": PASSPHRASE})
        if not good:
            self.faults.add("backup", "%s: backup_export refused: %s" % (s.name, r))
            return
        flags = self.cmd(s, {"cmd": "conversation_flags"}) or {}
        timed = {k for k, v in ((flags.get("result") or {}).get("disappearing") or {}).items() if v}
        # What a timer may take meanwhile is not asked of the restored account, nor what a delete
        # for everyone it has not yet polled takes at its first poll.
        deleted = {i for _, kind, x, y, _ in self.events if kind == "delete_all" and s.index in (x, y)
                   for i in self.slots[y if x == s.index else x].ids}
        held = {h for h in self.holdings(s) if h[0] not in timed and h[0] not in deleted}
        s.acct.stop(signal.SIGTERM)
        self.events.append((self.at, "move", s.index, None, None))
        folder = os.path.join(self.work, "%s-desktop" % s.name)
        try:
            d = DesktopAccount(self.bins, self.relay_url(s), folder, self.faults, s.name)
        except Exception as e:
            self.problems.append("the desktop program did not start: %s" % e)
            s.acct = None
            return
        s.acct = d
        got = d.restore(r["result"]["data_b64"], PASSPHRASE)
        if not got or not got.get("ok"):
            self.faults.add("restore", "%s: the backup does not restore on a fresh device: %s" % (s.name, got))
            # The person goes on with the fresh account the device made: the old id is gone.
            r = d.command({"cmd": "account_id"})
            if r and r.get("ok"):
                s.ids.append(r["result"]["account_id"])
                d.id = s.id
                s.incarnation += 1
            return
        d.id = s.id
        after = self.holdings(s)
        missing = sorted(held - after)
        for conv, text, digest in missing[:10]:
            self.faults.add("restore", "%s: the restored account lacks %s%r in %s" % (
                s.name, "the file " if digest else "", text, conv[:8]))

    def holdings(self, s):
        """What the account holds: (conversation, text, file digest) of every person's message."""
        out = set()
        for conv in self.conversations(s):
            for m in self.history(s, conv):
                if m.get("notice"):
                    continue
                att = m.get("att")
                digest = None
                if att:
                    digest = hashlib.sha256(base64.b64decode(att.get("data_b64") or "")).hexdigest()
                out.add((conv, m.get("text"), digest))
        return out

    def conversations(self, s):
        ids = [i for o in self.slots if o is not s for i in o.ids]
        return ids + [g.gid for g in self.groups.values()]

    def history(self, s, conv):
        r = self.cmd(s, {"cmd": "history", "peer": conv, "bytes": True})
        if r and r.get("ok"):
            return (r.get("result") or {}).get("messages") or []
        return []

    # ---- settling and the oracle ----

    def settle(self, rounds=120):
        """Every account polls until a whole round takes and changes nothing, three times."""
        quiet = 0
        for _ in range(rounds):
            all_quiet = True
            for s in self.slots:
                if s.acct is None:
                    continue
                if not self.poll_all(s):
                    all_quiet = False
            quiet = quiet + 1 if all_quiet else 0
            if quiet >= 3:
                return True
            time.sleep(0.05)
        return False

    def check(self):
        """Every failure the oracle sees, as (kind, detail)."""
        # What a spoiled network did is judged once it is whole again.
        self.calm()
        if not self.settle():
            self.problems.append("the accounts did not settle")
        timers = [e[4] for e in self.events if e[1] == "timer" and e[4]]
        if timers:
            # Disappearing messages of the last timer must be gone once it has run out.
            time.sleep(max(timers) + 1.5)
            self.settle()
        self.check_processes()
        failures = list(self.faults.items)
        views = {}
        for s in self.slots:
            if s.acct is None:
                continue
            views[s.index] = {conv: self.history(s, conv) for conv in self.conversations(s)}
        flags = {}
        for s in self.slots:
            r = self.cmd(s, {"cmd": "conversation_flags"}) if s.acct else None
            flags[s.index] = (r or {}).get("result") or {} if r and r.get("ok") else {}
        # Who holds which group at the end, and whom each creator lists, for the texts of those
        # that never joined.
        self.holding = {(slot, gid) for slot, f in flags.items() for gid in f.get("groups", {})}
        self.listed = {(g.gid, mid) for g in self.groups.values()
                       for mid in flags.get(g.creator, {}).get("groups", {}).get(g.gid, {}).get("members", [])}
        failures += self.check_messages(views)
        failures += self.check_groups(flags, views)
        failures += self.check_timers(views, flags)
        return failures

    def _persons(self, msgs):
        return [m for m in msgs if not m.get("notice")]

    def _excused_pair(self, k, a, b):
        """Why a message between slots a and b sent at op k may rightly be missing, or None."""
        timer = 0
        for at, kind, x, y, extra in self.events:
            pair = {x, y}
            if kind == "timer" and pair == {a, b}:
                # A timer that stood at any moment since the send may have taken it.
                if at < k:
                    timer = extra
                elif extra:
                    return "timer"
            if kind == "erase" and x in (a, b) and at >= k:
                return kind
            if at >= k and kind == "delete_all" and pair == {a, b}:
                return "deleted for everyone"
            if at >= k and kind == "clear" and x == b and y == a:
                return "cleared by the recipient"
        if timer:
            return "timer"
        if self._blocked_since(b, a, k):
            return "blocked by the recipient"
        if (a, b) in self.blocked:
            return "the sender blocks the recipient"
        return None

    def _dropped_since(self, x, y, k):
        """Whether x deleted its conversation with y (and y's card) at some moment from op k on."""
        return any(kind == "drop" and (p, q) == (x, y) and at >= k for at, kind, p, q, _ in self.events)

    def _timed_since(self, x, y, k):
        """Whether a timer stood on the conversation of x and y at some moment from op k on."""
        timer = 0
        for at, kind, p, q, extra in self.events:
            if kind != "timer" or {p, q} != {x, y}:
                continue
            if at < k:
                timer = extra
            elif extra:
                return True
        return bool(timer)

    def _emptied_since(self, x, y, k):
        """Whether x's conversation with y was emptied at some moment from op k on, by either."""
        return any(at >= k and ((kind == "clear" and (p, q) == (x, y)) or (kind == "delete_all" and {p, q} == {x, y}))
                   for at, kind, p, q, _ in self.events)

    def _blocked_since(self, x, y, k):
        """Whether x had y blocked at some moment from op k on."""
        state = False
        for at, kind, p, q, _ in self.events:
            if (p, q) != (x, y) or kind not in ("block", "unblock"):
                continue
            if at < k:
                state = kind == "block"
            elif kind == "block":
                return True
        return state

    def check_messages(self, views):
        failures = []
        # Where each text may be: the conversations of its sender and recipients.
        homes = collections.defaultdict(set)
        for m in self.sent:
            homes[m.text].add((m.sender, m.conv_at_sender))
            for slot, _, conv in m.recipients:
                homes[m.text].add((slot, conv))
        ours = set(homes)
        for slot, convs in views.items():
            for conv, msgs in convs.items():
                counts = collections.Counter(m.get("text") for m in self._persons(msgs))
                for text, n in counts.items():
                    if n > 1 and is_ours(text):
                        failures.append(("duplicate", "p%d holds %r %d times in %s" % (slot, text, n, conv[:8])))
                    if text in ours and (slot, conv) not in homes[text]:
                        failures.append(("misfiled", "p%d shows %r in the conversation %s, where it does not belong"
                                         % (slot, text, conv[:8])))
        for m in self.sent:
            mine = views.get(m.sender, {}).get(m.conv_at_sender, [])
            # Still queued, given up, or possibly not sent: the sender's copy says so.
            told_at_sender = any(x.get("text") == m.text and (x.get("pending") or x.get("failed") or x.get("maybe_sent"))
                                 for x in mine)
            for slot, rid, conv in m.recipients:
                s = self.slots[slot]
                if s.id != rid or slot not in views:
                    continue
                why = self._excused(m, slot)
                if why:
                    self.tally["excused: " + why] += 1
                    continue
                self.tally["deliveries checked"] += 1
                there = [x for x in self._persons(views[slot].get(conv, [])) if x.get("text") == m.text]
                told = told_at_sender or any(x.get("notice") == "system" for x in views[slot].get(conv, []))
                if not there:
                    if not told:
                        failures.append(("lost in group" if m.group is not None else "lost file" if m.digest else "lost",
                                         "%r (op %d, p%d to p%d) never reached p%d; its sender shows no failure"
                                         % (m.text, m.at, m.sender, slot, slot)))
                    continue
                if m.digest:
                    att = there[0].get("att") or {}
                    data = base64.b64decode(att.get("data_b64") or "")
                    if hashlib.sha256(data).hexdigest() != m.digest:
                        failures.append(("file", "%r reached p%d with other bytes (%d of them)" % (m.text, slot, len(data))))
        # A send its sender was told had failed is not then delivered: the person would send
        # it again, and the other would have it twice.
        for text, sender, slot, rid, conv, error in self.refused:
            if self.slots[slot].id != rid or slot not in views:
                continue
            if any(x.get("text") == text for x in self._persons(views[slot].get(conv, []))):
                failures.append(("refused, yet delivered", "%r reached p%d though p%d was told: %s"
                                 % (text, slot, sender, error)))
        # A read marker for a message the reader never had.
        for m in self.sent:
            mine = views.get(m.sender, {}).get(m.conv_at_sender, [])
            if m.group is None and any(x.get("text") == m.text and x.get("read") for x in mine):
                slot, rid, conv = m.recipients[0]
                if self.slots[slot].id == rid and slot in views and not self._excused(m, slot):
                    if not any(x.get("text") == m.text for x in views[slot].get(conv, [])):
                        failures.append(("read", "%r shows read at p%d, and p%d does not hold it"
                                         % (m.text, m.sender, slot)))
        return failures

    def _excused(self, m, slot):
        if self.slots[m.sender].id != m.sender_id:
            return "the sender erased"
        if m.group is None:
            return self._excused_pair(m.at, m.sender, slot)
        g = self.groups[m.group]
        if g.closed_at is not None or slot in g.left:
            return "left or closed"
        # An invitee that dropped its creator's card since the group was made, holds no group and
        # is no longer listed by the creator was not let in (and told the creator so): nothing
        # sent to it was owed.
        if (slot, g.gid) not in self.holding and (g.gid, self.slots[slot].id) not in self.listed and \
                self._dropped_since(slot, g.creator, g.at):
            return "dropped the creator and not in the group"
        for at, kind, x, y, _ in self.events:
            if kind in ("erase", "move") and x in (m.sender, slot, g.creator) and at >= g.at:
                return kind
        for p, q in ((m.sender, slot), (slot, m.sender), (g.creator, slot), (slot, g.creator)):
            if self._blocked_since(p, q, g.at):
                return "blocked"
        return None

    def check_groups(self, flags, views=None):
        failures = []
        for g in self.groups.values():
            c = self.slots[g.creator]
            if c.id != g.creator_id or g.closed_at is not None or g.creator in g.left:
                continue
            if any(kind == "move" and x == g.creator for _, kind, x, _, _ in self.events):
                continue
            cmeta = flags.get(c.index, {}).get("groups", {}).get(g.gid)
            if cmeta is None:
                failures.append(("group", "the creator p%d no longer holds group %d" % (c.index, g.key)))
                continue
            cmembers = set(cmeta.get("members", []))
            self.tally["groups checked"] += 1
            for slot, mid in g.invitees:
                m = self.slots[slot]
                if m.id != mid or slot in g.left:
                    continue
                if any(kind in ("erase", "move") and x == slot for _, kind, x, _, _ in self.events):
                    continue
                # A member that refused the creator, or that the creator still refuses, is not
                # expected to join; a block that was lifted is no refusal.
                mmeta = flags.get(slot, {}).get("groups", {}).get(g.gid)
                if self._blocked_since(slot, g.creator, g.at) or (g.creator, slot) in self.blocked:
                    # Not joining is then right; being listed as joined without the group is not.
                    if mid in cmembers and mmeta is None:
                        failures.append(("listed, not joined", "p%d is listed as a member of group %d by its creator p%d "
                                         "and does not hold the group" % (slot, g.key, g.creator)))
                    continue
                # An invitee that never added its creator holds the invitation until it does:
                # the creator lists it as not yet joined, and its conversation with the creator
                # says that it was invited, unless that conversation was emptied since (by
                # either) or had a timer, either of which takes the line with it as it takes
                # every other. Deleting the conversation drops the creator's card, so an
                # invitee that did is one that has not added it.
                if (mid, g.creator_id) not in self.added and mmeta is None:
                    # An invitation on a pairing card let go since (more codes shown) is told
                    # as a message that could not be opened, as any first message on one is.
                    held = any((x.get("text") or "").startswith(("Invited you to the group",
                                                                 "A message from this person could not be opened"))
                               for x in (views or {}).get(slot, {}).get(g.creator_id, [])) or \
                        self._emptied_since(slot, g.creator, g.at) or self._timed_since(slot, g.creator, g.at)
                    if mid in cmembers:
                        failures.append(("listed, not joined", "p%d is listed as a member of group %d by its creator p%d "
                                         "and does not hold the group" % (slot, g.key, g.creator)))
                    elif not held:
                        failures.append(("not joined", "p%d was invited to group %d by p%d, never added it, and is "
                                         "not told of the invitation" % (slot, g.key, g.creator)))
                    continue
                if mid not in cmembers or mmeta is None:
                    # An invitation written on a pairing card the invitee let go since is told
                    # there as a message that could not be opened, added creator or not: the
                    # creator asks again once the invitee writes to it, so one that wrote after
                    # the line is expected to have joined.
                    seen = (views or {}).get(slot, {}).get(g.creator_id, [])
                    told = [i for i, x in enumerate(seen)
                            if (x.get("text") or "").startswith("A message from this person could not be opened")]
                    if mmeta is None and mid not in cmembers and told and not any(
                            x.get("direction") == "outgoing" for x in seen[told[-1] + 1:]):
                        self.tally["excused: invitation on a card let go"] += 1
                        continue
                    why = "still pending at the creator" if mid in cmeta.get("pending", []) else \
                        "not pending either" if mid not in cmembers else "listed as joined by the creator"
                    # Told apart for routing: an invitee that never added its creator is
                    # one fault, an invitation held back by a block another.
                    was_blocked = (mid, g.creator_id) in self.added and any(
                        kind == "block" and {x, y} == {slot, g.creator} for _, kind, x, y, _ in self.events)
                    failures.append(("not joined after unblock" if was_blocked else "not joined",
                                     "p%d was invited to group %d by p%d and never joined it (%s)"
                                     % (slot, g.key, g.creator, why)))
                    continue
                if set(mmeta.get("members", [])) != cmembers:
                    failures.append(("diverged", "p%d and the creator p%d list group %d's members differently"
                                     % (slot, g.creator, g.key)))
        return failures

    def check_timers(self, views, flags):
        failures = []
        now = time.time()
        for slot, convs in views.items():
            timers = flags.get(slot, {}).get("disappearing", {})
            for conv, msgs in convs.items():
                secs = timers.get(conv)
                if not secs:
                    continue
                for m in self._persons(msgs):
                    if is_ours(m.get("text")) and m.get("ts", 0) > 0 and now - m["ts"] > secs + 2:
                        failures.append(("timer", "p%d still shows %r %d s after it was logged under a %d s timer"
                                         % (slot, m["text"], now - m["ts"], secs)))
        return failures


def is_ours(text):
    if not isinstance(text, str):
        return False
    if text.startswith(PAPERCLIP):
        return True
    head = text.split(" ", 1)[0]
    return len(head) > 1 and head[0] in "tg" and head[1:].isdigit() and " from p" in text


def alarms(scenario):
    """'critical' or 'assert' on any process's standard error."""
    out = []
    paths = [scenario.relay.log_path] if scenario.relay else []
    for s in scenario.slots:
        if s.acct is not None:
            paths.append(s.acct.log_path)
    for root, _, files in os.walk(scenario.work):
        for f in files:
            if f == "stderr.log":
                p = os.path.join(root, f)
                if p not in paths:
                    paths.append(p)
    for p in paths:
        for line in scan_alarms(p):
            out.append(("stderr", "%s: %s" % (os.path.relpath(p, scenario.work), line[:200])))
    return out


def run(bins, accounts, ops, log=None, keep=False):
    """Runs the list on fresh programs; the failures the oracle sees and the operations that
    applied."""
    sc = Scenario(bins, accounts, log=log or (lambda s: print(s, flush=True)))
    failures = []
    try:
        sc.start()
        for op in ops:
            sc.apply(op)
        failures = sc.check()
    except Exception as e:  # a refused set-up is a finding too, never a silent pass
        failures.append(("harness", "%s: %s" % (type(e).__name__, e)))
    finally:
        sc.close()
    failures += alarms(sc)
    if failures and keep:
        print("kept in %s" % sc.work, flush=True)
    else:
        sc.cleanup()
    sc.problems.append("checked: " + ", ".join("%s %d" % kv for kv in sorted(sc.tally.items())))
    return failures, sc.ops, sc.problems


def dumps(ops):
    return "[\n" + ",\n".join("  " + json.dumps(o, ensure_ascii=False) for o in ops) + "\n]"
