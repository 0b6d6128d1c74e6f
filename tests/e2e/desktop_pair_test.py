#!/usr/bin/env python3
"""Two real desktop programs and one dev service: each program runs in a private desktop
session of its own (XDG folders, X server, session bus, keyring: headless.sh) and is driven
through WebKitWebDriver. The second opens the first's add link (a second launch hands it over;
the page asks before it adds anything), they write both ways
and see delivery and read states, the second restarts and the conversation is still there
and goes on. A screenshot of each window is kept in the artifacts folder.

With --recovery it goes on: the second exports a backup, they write once more, the second
erases this device, restores the backup into the fresh account and talks again both ways;
then an erase for everyone ends the conversation at the first one's.

usage: desktop_pair_test.py <velsora-desktop> <velsora-dev-service> <headless.sh> <artifacts> [--recovery]
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "velsora-desktop", "tests"))
from webdriver import HeadlessSession, program_pid, wait_for  # noqa: E402

from desktop_harness import (Failed, check, failures, print_log_tails, relay_of, require,  # noqa: E402
                             start_service, stop_service)

PROGRAM, SERVICE, HEADLESS, ARTIFACTS = sys.argv[1:5]
RECOVERY = "--recovery" in sys.argv[5:]
SHOT = "desktop-recovery" if RECOVERY else "desktop-pair"


class Done(Exception):
    pass


# axe-core, the browser suite's accessibility checker, run in the program's own web view.
AXE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "node_modules", "axe-core", "axe.min.js")
AXE_RUN = r"""
const done = arguments[arguments.length - 1];
axe.run(document, { resultTypes: ["violations"] }).then(
  (r) => done(r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.impact + " " + v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join("; "))),
  (e) => done(["axe did not run: " + e]));
"""


def accessible(acc, screen):
    """Checks the screen as it stands with axe-core: no serious or critical finding."""
    if not os.path.exists(AXE_SOURCE):
        return check(False, f"{acc.name}: axe-core is installed with the page's packages ({AXE_SOURCE})")
    if not acc.script("return typeof window.axe === 'object'"):
        with open(AXE_SOURCE, encoding="utf-8") as f:
            acc.script(f.read() + "\nreturn true;")
    time.sleep(0.5)  # entrances (a bubble rising, a panel scaling in) end before colours are read
    found = acc.script(AXE_RUN, asynchronous=True, timeout=120)
    return check(found == [], f"{acc.name}: {screen} has no serious or critical accessibility finding ({found})")


# Page-side helpers, defined once per page load.
HELPERS = r"""
window.__t = {
  q: (s) => document.querySelector(s),
  all: (s) => Array.from(document.querySelectorAll(s)),
  type(el, text) {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  },
  myId() {
    const el = document.querySelector('[class*="yourIdVal"]');
    const t = el ? el.textContent.trim() : "";
    return /^[0-9a-f]{64}$/.test(t) ? t : null;
  },
  outgoing(text) {
    const row = this.all("[data-status]").find((r) => r.textContent.includes(text));
    return row ? row.getAttribute("data-status") : null;
  },
  incoming(text) {
    return this.all('[class*="incomingRow"]').some((r) => r.textContent.includes(text));
  },
  texts() {
    return this.all('[class*="incomingRow"], [data-status]').map((r) => r.textContent);
  },
  alert() {
    const a = document.querySelector('[role="alert"]');
    return a ? a.textContent : null;
  },
};
return true;
"""


class Account(HeadlessSession):
    """One desktop program in its own headless session, behind its own WebKitWebDriver."""

    def __init__(self, name, relay, work, tray_host=None):
        # The driver launches the program inside this session, so the program inherits its
        # folders, display, bus and keyring. A tray host, when given, runs on the session's bus
        # as a desktop's panel would.
        tray = f'"{tray_host}" >/dev/null 2>&1 & ' if tray_host else ""
        super().__init__(HEADLESS, relay, os.path.join(work, name + ".log"),
                         envfile=os.path.join(work, name + ".env"), also=tray)
        self.name = name
        require(wait_for(self.alive, 30), f"{name}: WebKitWebDriver is up")
        self.base = self._env().get("VL_HEADLESS_BASE")
        self.id = None
        self.ids = []  # every account this program has had, for the notes of a failed run

    def _env(self):
        return self.session_env()

    def start(self):
        self.start_session(PROGRAM)
        require(wait_for(self.bridge_ready, 60), f"{self.name}: page loaded")
        self.script(HELPERS)
        shown = wait_for(lambda: self.script("return __t.myId()"), 60)
        require(shown is not None, f"{self.name}: the start screen shows the account id")
        self.id = shown
        if shown not in self.ids:
            self.ids.append(shown)
        r = self.command({"cmd": "account_id"})
        check(r is not None and r["result"]["account_id"] == shown, f"{self.name}: the shown id is the controller's")

    def open_link(self, link):
        """A second launch of the program in this session with link, as the desktop hands it a
        clicked velsora: link; it passes the link to the running program and exits 0."""
        env = self._env()
        second = subprocess.run([PROGRAM, link], env=env, capture_output=True, timeout=60)
        check(second.returncode == 0, f"{self.name}: the second launch with the link exits 0 ({second.returncode})")

    def history(self, peer):
        """The controller's messages with peer, or None when it does not answer."""
        r = self.command({"cmd": "history", "peer": peer})
        return r["result"]["messages"] if r and r.get("ok") else None

    def invite_link(self):
        """The link that the page's "Copy invite link" button copies."""
        return self.script(
            "const b = __t.all('button').find(x => x.textContent.trim() === 'Copy invite link');"
            "if (!b) return null;"
            "window.__copied = null;"
            "Object.defineProperty(navigator, 'clipboard', {configurable: true,"
            "  value: {writeText: t => { window.__copied = t; return Promise.resolve(); }}});"
            "b.click(); return true;") and wait_for(lambda: self.script("return window.__copied"), 10)

    def add(self, link):
        # The field's button stays off while the page is busy (it is, just after a reload): a
        # click then would be lost, as a person's would.
        wait_for(lambda: self.script(
            "const el = __t.q('input[aria-label=\"Add someone by any enabled connection method\"]');"
            "const b = el && el.form.querySelector('button[type=submit]');"
            "return !!b && !b.disabled && !el.disabled;"), 30)
        self.script("const el = __t.q('input[aria-label=\"Add someone by any enabled connection method\"]');"
                    "__t.type(el, arguments[0]);"
                    "setTimeout(() => el.form.querySelector('button[type=submit]').click(), 50); return true;", [link])

    def thread_open(self):
        return self.script("return !!__t.q('textarea[aria-label=\"Message\"]')")

    def send(self, text):
        self.script("__t.type(__t.q('textarea[aria-label=\"Message\"]'), arguments[0]); return true;", [text])
        # The button follows the outbound decision; Enter is the composer's other road.
        self.script("setTimeout(() => { const b = __t.q('button[aria-label=\"Send message\"]');"
                    "  if (b && !b.disabled) b.click();"
                    "  else __t.q('textarea[aria-label=\"Message\"]').dispatchEvent("
                    "    new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); }, 50); return true;")

    def open_row(self):
        """Clicks the one conversation in the rail."""
        return self.script("const r = __t.all('button[class*=\"convRow\"]'); if (r.length !== 1) return false;"
                           "r[0].click(); return true;")

    def status_reaches(self, text, want, timeout=60):
        seen = []

        def probe():
            s = self.script("return __t.outgoing(arguments[0])", [text])
            if s and (not seen or seen[-1] != s):
                seen.append(s)
            return s == want

        wait_for(probe, timeout)
        return seen

    def save_screenshot(self, path):
        try:
            self.screenshot(path)
            print(f"note: screenshot {path}", flush=True)
        except Exception as e:  # an artifact, not a check
            print(f"note: no screenshot of {self.name} ({e})", flush=True)

    def program_pid(self):
        return program_pid(PROGRAM, self.base)

    def reload(self):
        """Reloads the page (what the backup panel does after a restore)."""
        self.script("setTimeout(() => location.reload(), 10); return true;")
        time.sleep(1)
        require(wait_for(lambda: self.script("return document.readyState === 'complete' && !window.__t"), 30) is not None,
                f"{self.name}: page reloaded")
        self.script(HELPERS)
        # A reload keeps the open conversation, so the start card with the id is not shown then:
        # the controller says which account the page stands on.
        def shown_or_held():
            shown = self.script("return __t.myId()")
            if shown or not self.thread_open():
                return shown
            r = self.command({"cmd": "account_id"})
            return r["result"]["account_id"] if r and r.get("ok") else None
        self.id = wait_for(shown_or_held, 60)
        if self.id not in self.ids:
            self.ids.append(self.id)

    def _end(self, pid):
        """Ends pid (SIGTERM, as at logout: the snapshot is written on the way out) and the
        session; true when our program no longer runs."""
        if pid:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: self.program_pid() is None, 30)
        self.end_session()
        return self.program_pid() is None

    def erase(self, scope):
        """delete_account: never answered, the program restarts itself into a fresh account.
        The restarted process is not the driver's: it is ended and a new session started."""
        old = self.program_pid()
        self.script("window.__VELSORA_BRIDGE__.invoke('delete_account', {scope: arguments[0]}); return true;", [scope])
        new = wait_for(lambda: (lambda p: p if p and p != old else None)(self.program_pid()), 60)
        check(new is not None, f"{self.name}: the erase ({scope}) restarts the program")
        self._end(new)
        self.start()

    def quit(self):
        """An orderly end of the program."""
        pid = self.program_pid()
        return self._end(pid) and pid is not None

    def close(self):
        if self.session:
            self.quit()
        self.end_headless()


def exchange(sender, receiver, text, receiver_opens):
    """sender writes text; receiver sees it; sender sees it delivered, then read."""
    sender.send(text)
    require(wait_for(lambda: sender.script("return __t.outgoing(arguments[0])", [text]), 30),
            f"{sender.name}: \"{text}\" is in the thread")
    if receiver_opens:
        require(wait_for(receiver.open_row, 60), f"{receiver.name}: the conversation appears in the rail")
    got = wait_for(lambda: receiver.script("return __t.incoming(arguments[0])", [text]), 60)
    require(got, f"{receiver.name}: receives \"{text}\"")
    if not receiver_opens:
        # The page marks a conversation read when it opens, gains focus or becomes visible;
        # here the person comes back to a window that already shows the conversation.
        receiver.script("window.dispatchEvent(new FocusEvent('focus')); return true;")
    seen = sender.status_reaches(text, "read")
    check(seen and seen[-1] == "read", f"{sender.name}: \"{text}\" shows read (states seen: {seen})")
    check("delivered" in seen or seen[:1] == ["read"] or "sent" in seen,
          f"{sender.name}: \"{text}\" went through sent/delivered first ({seen})")


# Attaches a file of bytes arguments[1] (a text) named arguments[0] through the composer.
ATTACH_TEXT = r"""
const input = document.querySelector('input[data-testid="attach-input"]');
if (!input) return false;
const dt = new DataTransfer();
dt.items.add(new File([arguments[1]], arguments[0], { type: "text/plain" }));
input.files = dt.files;
input.dispatchEvent(new Event("change", { bubbles: true }));
return true;
"""


def fake_opener(work):
    """A stand-in for the desktop's folder opener, first on the programs' PATH: it notes each
    call's arguments, one line each, in the file it answers."""
    folder = os.path.join(work, "opener")
    os.makedirs(folder)
    calls = os.path.join(folder, "calls")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '{calls}'\n")
    os.chmod(script, 0o755)
    os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "")
    return calls


def saved_file_folder(sender, receiver, calls):
    """The receiver saves a file that came in and opens the folder that holds it, by keyboard,
    from the saved line; the folder opener hears of nothing but a file this program saved."""
    name = "notes for bob.txt"
    check(sender.script(ATTACH_TEXT, [name, "the saved file's bytes"]), f"{sender.name}: a file is attached")
    got = wait_for(lambda: receiver.script("return __t.incoming(arguments[0])", [name]), 60)
    require(got, f"{receiver.name}: receives {name}")
    receiver.script("__t.all('button').find(x => x.getAttribute('aria-label') === 'Save ' + arguments[0]).click();"
                    "return true;", [name])
    line = wait_for(lambda: receiver.script(
        "const s = __t.all('[role=status]').find(x => x.textContent.includes('saved \u2192 '));"
        "return s ? s.textContent : null;"), 30)
    path = line.split("saved \u2192 ", 1)[1].replace("Show in folder", "") if line else ""
    require(os.path.isfile(path), f"{receiver.name}: the file is saved where the line says ({line})")
    # The folder button follows Save in the Tab order: focused, then pressed as Enter would.
    reached = receiver.script(
        "const save = __t.all('button').find(x => x.getAttribute('aria-label') === 'Save ' + arguments[0]);"
        "const all = __t.all('button, [href], input, textarea, [tabindex]:not([tabindex=\"-1\"])');"
        "const next = all[all.indexOf(save) + 1];"
        "if (!next || next.textContent.trim() !== 'Show in folder') return null;"
        "next.focus(); next.click(); return document.activeElement === next;", [name])
    check(reached is True, f"{receiver.name}: \"Show in folder\" is the next stop after Save ({reached})")
    opened = wait_for(lambda: os.path.exists(calls) and open(calls).read(), 20)
    check(opened == f"1\n{os.path.dirname(path)}\n", f"{receiver.name}: the opener gets the folder alone ({opened!r})")
    # Through the bridge, a path the program did not save opens nothing; nor does a saved file
    # that has gone since.
    refused = receiver.invoke("open_saved_folder", {"path": "/etc/passwd"})
    check(refused == {"ok": False, "e": "not a file this program saved"}, f"{receiver.name}: another path is refused ({refused})")
    os.remove(path)
    gone = receiver.invoke("open_saved_folder", {"path": path})
    check(gone == {"ok": False, "e": "the saved file is no longer there"}, f"{receiver.name}: a removed file is told ({gone})")
    time.sleep(1)
    check(open(calls).read() == opened, f"{receiver.name}: the refused calls started no opener")


def diagnose(x, others):
    """What a failed run leaves to read: the page, and the controller's own record of each
    conversation (direction, state and text of each message) with its receive verdict."""
    try:
        print(f"note: {x.name} shows {x.script('return __t.texts()')} / alert {x.script('return __t.alert()')}", flush=True)
        for y in others:
            for peer in y.ids:
                for m in x.history(peer) or []:
                    state = "pending" if m.get("pending") else "read" if m.get("read") else \
                        "delivered" if m.get("delivered") else "-"
                    print(f"note: {x.name} with {y.name} {peer[:8]}: {m['direction']} {state} {m['text']!r}", flush=True)
                d = x.command({"cmd": "decisions", "peer": peer})
                print(f"note: {x.name} decisions for {y.name} {peer[:8]}: {json.dumps(d)[:600]}", flush=True)
        x.save_screenshot(os.path.join(ARTIFACTS, f"{SHOT}-{x.name}-failed.png"))
    except Exception as e:
        print(f"note: no more from {x.name} ({e})", flush=True)


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-pair-")
    svc, line = start_service(SERVICE, 5)
    accounts = []
    try:
        relay = relay_of(line)
        require(relay is not None, f"dev service is listening ({line})")

        calls = fake_opener(work)
        a = Account("alice", relay, work)
        accounts.append(a)
        b = Account("bob", relay, work)
        accounts.append(b)
        check(a.base != b.base, "the two programs have separate session folders")
        a.start()
        b.start()
        check(a.id != b.id, "two separate accounts")
        keys = [os.path.join(x.base, "data", "keyrings") for x in (a, b)]
        check(all(os.path.isdir(k) for k in keys), "each program keeps its key in its own keyring")

        # Bob opens Alice's add link, as a click on it would hand it to his running program: it
        # asks first, showing her account, and adds her only on Add.
        link = a.invite_link()
        check(bool(link) and link.endswith("/add/#" + a.id), f"alice's invite link ({link})")
        b.open_link("velsora://add/" + a.id)
        asked = wait_for(lambda: b.script("const d = __t.q('[role=dialog][aria-label=\"Add this account?\"]');"
                                          "return d && d.textContent"), 30)
        check(bool(asked) and a.id[:6] + "\u2026" + a.id[-4:] in asked, f"bob: the link asks about alice's account ({asked})")
        check(not b.thread_open() and b.history(a.id) == [], "bob: nothing is added before Add")
        b.save_screenshot(os.path.join(ARTIFACTS, SHOT + "-deep-link-confirm.png"))
        b.script("__t.all('[role=dialog] button').find(x => x.textContent.trim() === 'Add').click(); return true;")
        opened = wait_for(b.thread_open, 60)
        require(opened, f"bob: the conversation with alice opens (error shown: {b.script('return __t.alert()')})")

        exchange(b, a, "hello from bob", receiver_opens=True)
        exchange(a, b, "hello back from alice", receiver_opens=False)

        # Bob restarts: his account and the conversation come back from the snapshot.
        check(b.quit(), "bob: the program ends on SIGTERM")
        snapshot = os.path.join(b.base, "data", "com.velsora.messaging", "velsora-snapshot.bin")
        check(os.path.exists(snapshot), "bob: the snapshot was written")
        old_id = b.id
        b.start()
        check(b.id == old_id, "bob: the same account after the restart")
        texts = [x["text"] for x in b.history(a.id) or []]
        check(texts == ["hello from bob", "hello back from alice"], f"bob: the conversation was kept ({texts})")

        exchange(a, b, "still there, bob?", receiver_opens=True)
        thread = b.script("return __t.texts()")
        check(any("hello from bob" in t for t in thread) and any("hello back from alice" in t for t in thread),
              "bob: the thread shows the messages from before the restart")
        exchange(b, a, "yes, after the restart", receiver_opens=False)

        a.save_screenshot(os.path.join(ARTIFACTS, SHOT + "-alice.png"))
        b.save_screenshot(os.path.join(ARTIFACTS, SHOT + "-bob.png"))
        if not RECOVERY:
            accessible(a, "a conversation")
            accessible(b, "a conversation after a restart")
        # The page's symbols and emoji, drawn by the fonts setup installs: the emoji menu open.
        menu_open = a.script("const b = document.querySelector('button[aria-label=\"Insert emoji\"]');"
                             "if (!b || b.disabled) return false; b.click(); return true;") and wait_for(
            lambda: a.script("return !!document.querySelector('[role=menu][aria-label=Emoji]')"), 10)
        check(menu_open, "alice: the emoji menu opens")
        a.save_screenshot(os.path.join(ARTIFACTS, SHOT + "-alice-emoji.png"))
        a.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")
        check(wait_for(lambda: a.script("return !document.querySelector('[role=menu][aria-label=Emoji]')"), 10),
              "alice: Escape closes the emoji menu")
        if not RECOVERY:
            saved_file_folder(a, b, calls)
            # With a conversation open, the logo leads back to the invite link, its QR code and
            # the own id.
            check(a.script("const b = __t.q('button[aria-label$=\"Home: your invite link, QR code and id\"]');"
                           "if (!b) return false; b.click(); return true;"), "alice: the logo is a button")
            check(wait_for(lambda: a.script("return __t.all('button').some(x => x.textContent.trim() === 'Copy invite link')"
                                            " && __t.myId() === arguments[0]", [a.id]), 10),
                  "alice: the start card with the invite link and the own id is back")
            a.script("const b = __t.all('button').find(x => x.textContent.trim() === 'Show QR'); if (b) b.click(); return true;")
            check(wait_for(lambda: a.script("return !!__t.q('svg[aria-label=\"Invite QR code\"]')"), 10),
                  "alice: and its QR code")
            a.save_screenshot(os.path.join(ARTIFACTS, SHOT + "-alice-start-card.png"))
            accessible(a, "the start card with its QR code")
            raise Done()

        # Bob exports a backup and they go on writing, which moves both sides' sessions past
        # the ones in the backup; then bob erases this device and restores the backup into the
        # fresh account, and the restored account goes on talking.
        passphrase = "a long backup passphrase"
        env = b.command({"cmd": "backup_export", "passphrase": passphrase}) or {}
        require(env.get("ok") is True, f"bob: backup exported ({str(env)[:200]})")
        backup = env["result"]["data_b64"]
        bob_id = b.id
        exchange(a, b, "written after the backup", receiver_opens=False)
        b.erase("local")
        check(b.id != bob_id, "bob: a fresh account after the local erase")
        r = b.invoke("restore_backup", {"dataB64": backup, "passphrase": "not the passphrase"})
        check(r == {"ok": False, "e": "backup could not be opened (wrong passphrase or damaged file)"},
              f"bob: a wrong passphrase is refused ({r})")
        r = b.invoke("restore_backup", {"dataB64": backup, "passphrase": passphrase})
        require(r == {"ok": True, "v": None}, f"bob: backup restored ({r})")
        b.reload()
        check(b.id == bob_id, "bob: the restored account is the one backed up")
        # The restored account speaks first: what alice writes before she has taken its new
        # session is written on the old one, which the restore left behind. The page lists a
        # conversation once a message comes in, so bob opens it by alice's link again.
        b.add(link or a.id)
        require(wait_for(b.thread_open, 60), f"bob: the conversation with alice opens again ({b.script('return __t.alert()')})")
        exchange(b, a, "restored and talking", receiver_opens=False)
        exchange(a, b, "welcome back, bob", receiver_opens=False)

        # An erase for everyone ends the conversation at alice's too; bob starts afresh.
        b.erase("everyone")
        check(b.id != bob_id, "bob: a fresh account after the erase for everyone")
        deleted = "The other person deleted this conversation."

        def alice_history():
            h = a.history(bob_id)
            return None if h is None else [m["text"] for m in h]

        ended = wait_for(lambda: (lambda h: h if h and len(h) == 1 and h[0].endswith(deleted) else None)(alice_history()), 60)
        check(ended is not None, f"alice: the conversation with bob ended ({alice_history()})")
        # Drawn as the conversation's notice, not as a bubble of bob's.
        check(wait_for(lambda: a.script(
            "const log = __t.q('[role=log]'); return !!log && log.textContent.includes(arguments[0])"
            " && !__t.incoming(arguments[0])", [deleted]), 30),
              "alice: the thread shows that bob deleted the conversation")
        a.save_screenshot(os.path.join(ARTIFACTS, SHOT + "-alice-after-erase.png"))
    except (Done, Failed):
        pass
    finally:
        if failures:
            for x in accounts:
                diagnose(x, [y for y in accounts if y is not x])
        for x in accounts:
            x.close()
        stop_service(svc)
        if failures:
            print_log_tails(work, [x.name for x in accounts])

    print(f"{len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
