#!/usr/bin/env python3
"""The real program under a headless session (run inside headless.sh): the page loads from
the embedded assets, a "command" goes through the shell, the device key lands in the real
keyring, snapshot and mirror are written at exit and restored at the next start, a second
launch hands its link over and exits 0 (the page asks before an add link adds anything, and
says when a link is no invite), an unreadable snapshot is set aside, and a broken
secret store refuses the start with its text. A tray host reads the tray item over and over
while the program runs with GLib's criticals fatal; with a host a close hides the window,
without one (no watcher, or a watcher with no host) a close quits after persisting.

usage: program_test.py <velsora-desktop> <artifacts folder> <tray_host>
"""
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

from webdriver import Driver, free_port, program_pid, wait_for

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]
TRAY_HOST = sys.argv[3]
DATA = os.path.join(os.environ["XDG_DATA_HOME"], "com.velsora.messaging")
STATE = os.path.join(os.environ["XDG_STATE_HOME"], "com.velsora.messaging")
SNAPSHOT = os.path.join(DATA, "velsora-snapshot.bin")
MIRROR = os.path.join(STATE, "velsora-account.mirror")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Program(Driver):
    """WebKitWebDriver in this headless session, launching our program."""

    def __init__(self):
        super().__init__(free_port())
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.alive, 20)

    def start(self, args=()):
        self.start_session(PROGRAM, args, timeout=90)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def running_program():
    """Our program in this headless session, or None."""
    return program_pid(PROGRAM, os.environ.get("VL_HEADLESS_BASE", ""))


def x_screenshot(path):
    """Saves the X screen as a PNG (libX11 through ctypes; no image tools needed)."""
    import ctypes
    import struct
    import zlib

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    d = x.XOpenDisplay(None)
    w, h = x.XDisplayWidth(d, 0), x.XDisplayHeight(d, 0)
    img = x.XGetImage(d, x.XDefaultRootWindow(d), 0, 0, w, h, 0xFFFFFFFF, 2).contents
    stride = img.bytes_per_line
    raw = ctypes.string_at(img.data, stride * h)
    rows = b"".join(b"\0" + bytes(v for px in range(w) for v in (raw[y * stride + px * 4 + 2], raw[y * stride + px * 4 + 1],
                                                             raw[y * stride + px * 4])) for y in range(h))

    def chunk(t, data):
        return struct.pack(">I", len(data)) + t + data + struct.pack(">I", zlib.crc32(t + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TrayHost:
    """A tray watcher (and host, unless no_host) on this session's bus; its report lines."""

    def __init__(self, no_host=False):
        self.lines = []
        self.proc = subprocess.Popen([TRAY_HOST, *(["--no-host"] if no_host else [])],
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        check(wait_for(lambda: "watcher ready" in self.lines, 20), "tray watcher is on the bus")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def report(self, item):
        return wait_for(lambda: next((x for x in self.lines if x.startswith(f"item {item}:")), None), 60)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def account_id(driver):
    r = driver.invoke("command", {"body": json.dumps({"cmd": "account_id"})})
    check(r["ok"], f"command answers: {r}")
    env = json.loads(r["v"])
    return env["result"]["account_id"]


def orderly_quit(driver):
    pid = running_program()
    # An orderly end of the loop (SIGTERM is the desktop's logout) persists twice.
    if pid:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: running_program() is None, 30)
    driver.end_session()
    check(running_program() is None, "program ended after SIGTERM")


def gdbus(dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", *args],
                          capture_output=True, text=True, timeout=20)


def events(driver, n):
    return wait_for(lambda: (lambda s: s if len(s) >= n else None)(driver.script("return window.__seen")), 10)


def dialog_text(driver, title):
    """The text of the page's open dialog of that title, or None."""
    return driver.script("const d = document.querySelector(`[role=dialog][aria-label=\"${arguments[0]}\"]`);"
                         "return d ? d.textContent : null;", [title])


def press(driver, title, button):
    return driver.script("const d = document.querySelector(`[role=dialog][aria-label=\"${arguments[0]}\"]`);"
                         "const b = d && Array.from(d.querySelectorAll('button')).find(x => x.textContent.trim() === arguments[1]);"
                         "if (!b) return false; b.click(); return true;", [title, button])


def check_link_dialogs(driver, own):
    """A link handed to the program asks before anything is added, and one that is no invite
    says so: nothing is acted on without the person."""
    check(wait_for(lambda: dialog_text(driver, "Your own invite link"), 20) is not None,
          "the own add link is told as the own")
    press(driver, "Your own invite link", "OK")
    other = "1a" * 32
    subprocess.run([PROGRAM, "velsora://add/" + other.upper()], capture_output=True, timeout=30)
    asked = wait_for(lambda: dialog_text(driver, "Add this account?"), 20)
    check(asked is not None and "1a1a1a\u20261a1a" in asked and "1a1a 1a1a" in asked,
          f"an add link shows the account's short id and fingerprint ({asked})")
    no_card = {"ok": False, "error": "no session or contact card for that peer"}
    check(driver.command({"cmd": "safety_number", "peer": other}) == no_card, "nothing is added before Add")
    try:  # an artifact, not a check
        time.sleep(0.5)
        x_screenshot(os.path.join(ARTIFACTS, "desktop-deep-link-confirm.png"))
    except Exception as e:
        print(f"note: no screenshot ({e})", flush=True)
    press(driver, "Add this account?", "Cancel")
    check(wait_for(lambda: dialog_text(driver, "Add this account?") is None, 10) and
          driver.command({"cmd": "safety_number", "peer": other}) == no_card, "Cancel adds nothing")
    for link in ("velsora://add/nothex", "velsora://add/1234", "velsora://settings"):
        subprocess.run([PROGRAM, link], capture_output=True, timeout=30)
        told = wait_for(lambda: dialog_text(driver, "Not an invite link"), 20)
        check(told is not None and link in told, f"{link} is told as no invite ({told})")
        press(driver, "Not an invite link", "OK")


def start_page(driver, args=()):
    driver.start(args)
    wait_for(lambda: driver.script("return !!window.__VELSORA_BRIDGE__ && document.readyState === 'complete'"), 30)
    driver.script("window.__seen = [];"
                  "window.__VELSORA_BRIDGE__.listen('deep-link://new-url', e => __seen.push(['link', e.payload]));"
                  "window.__VELSORA_BRIDGE__.listen('vl:visibility', e => __seen.push(['vis', e.payload]));")


DOWNLOADS = os.path.join(os.environ["HOME"], "Downloads")


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    os.makedirs(DOWNLOADS, exist_ok=True)
    os.environ["XDG_DOWNLOAD_DIR"] = DOWNLOADS
    # A window manager, so that the window maps, maximises and paints for the screenshot.
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A reference-count fault of the tray aborts the program instead of going unnoticed.
    os.environ["G_DEBUG"] = "fatal-criticals"
    tray = TrayHost()
    driver = Program()
    try:
        # First start: the page loads from the app scheme and reaches the controller.
        driver.start()
        ready = wait_for(lambda: driver.script(
            "return document.readyState === 'complete' && !!window.__VELSORA_BRIDGE__ && location.href"), 30)
        check(ready == "vlapp://localhost/index.html", f"page loaded from the app scheme ({ready})")
        first = account_id(driver)
        report = tray.report(f"org.kde.StatusNotifierItem-{running_program()}-1")
        check(report is not None and report.endswith(" rounds ok"), f"the tray host reads the item again and again ({report})")
        time.sleep(1.5)  # let the page paint
        try:  # an artifact, not a check
            x_screenshot(os.path.join(ARTIFACTS, "desktop-window.png"))
        except Exception as e:
            print(f"note: no screenshot ({e})", flush=True)
        check(len(first) == 64, "account id through the shell command \"command\"")
        bad = driver.invoke("Command", {"body": "{}"})
        check(not bad["ok"] and bad["e"] == "Command Command not found", f"unknown name is refused ({bad})")
        bad = driver.invoke("command", {"body": {"cmd": "poll"}})
        check(not bad["ok"] and "body" in bad["e"], f"a body that is no string is refused ({bad})")
        bad = driver.invoke("plugin:window|show", {})
        check(not bad["ok"] and bad["e"] == "Command plugin:window|show not allowed by ACL", "ACL refuses window show")
        env = json.loads(driver.invoke("command", {"body": ""})["v"])
        check(env == {"ok": False, "error": "malformed or unknown command"}, "empty body answers the fixed envelope")
        entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", "com.velsora.messaging.desktop")
        check(os.path.exists(entry) and "MimeType=x-scheme-handler/velsora;" in open(entry).read(),
              "link scheme registered by a desktop entry")

        # File save: cleaned name, never replacing, 0600.
        saved = [driver.invoke("save_file", {"name": "../../notes.txt", "dataB64": "aGk="}) for _ in range(2)]
        want = [os.path.join(DOWNLOADS, "notes.txt"), os.path.join(DOWNLOADS, "notes (1).txt")]
        check([r.get("v") for r in saved] == want, f"save_file answers the paths ({saved})")
        if os.path.exists(want[1]):
            check(read(want[1]) == b"hi" and mode(want[1]) == 0o600, "saved file holds the bytes, mode 0600")
        bad = driver.invoke("save_file", {"name": "x", "dataB64": "aGk=\n"})
        check(bad == {"ok": False, "e": "invalid file data"}, f"bad base64 refused ({bad})")
        # Only the top frame's private relay can post to the native side: the page's own world
        # has no handler, and neither has a frame, even a same-origin one (about:blank is not
        # stopped by frame-src), so no message can claim the top frame without being from it.
        direct = driver.script("const h = window.webkit && window.webkit.messageHandlers;"
                               "return typeof (h && h.vlshell);")
        check(direct == "undefined", f"the page's world has no native handler ({direct})")
        framed = driver.script("const f = document.createElement('iframe'); document.body.appendChild(f);"
                               "const w = f.contentWindow; const h = w.webkit && w.webkit.messageHandlers;"
                               "const seen = {handler: typeof (h && h.vlshell), bridge: !!w.__VELSORA_BRIDGE__};"
                               "f.remove(); return seen;")
        check(framed == {"handler": "undefined", "bridge": False}, f"a frame reaches no native handler ({framed})")
        check(driver.invoke("plugin:app|name", {}).get("ok") is True, "the bridge still answers the top frame")
        # Large answers (a history with attachments is one) reach the page whole, again and
        # again, and the program goes on.
        pid = running_program()
        big = "x" * 400_000
        answers = [driver.invoke(big, {}) for _ in range(8)]
        check(all(r == {"ok": False, "e": f"Command {big} not found"} for r in answers) and running_program() == pid,
              "large answers arrive whole and the program goes on")
        # The page reaches nothing but its own assets: a live loopback server stays out of reach.
        probe = driver.script("const done = arguments[arguments.length - 1];"
                              "fetch(arguments[0]).then(() => done('reached'), () => done('blocked'));",
                              [f"http://127.0.0.1:{driver.port}/status"], asynchronous=True)
        check(probe == "blocked", f"loopback request from the page is blocked ({probe})")
        # Launch at login: a desktop file starting the program hidden.
        auto = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "com.velsora.messaging.desktop")
        driver.invoke("plugin:autostart|enable", {})
        enabled = driver.invoke("plugin:autostart|is_enabled", {}).get("v")
        check(enabled is True and '"--minimized"' in open(auto).read(), "autostart enabled with --minimized")
        driver.invoke("plugin:autostart|disable", {})
        check(driver.invoke("plugin:autostart|is_enabled", {}).get("v") is False and not os.path.exists(auto),
              "autostart disabled")
        # The update channel: the default endpoint is not reachable here, and says why.
        up = driver.invoke("plugin:updater|check", {})
        check(not up["ok"] and (up["e"].startswith("network error: ") or up["e"].startswith("update request failed: ")),
              f"update check fails with its cause ({up})")
        key = subprocess.run(["secret-tool", "lookup", "service", "com.velsora.messaging", "account", "device-root"],
                             capture_output=True)
        check(key.returncode == 0 and len(key.stdout) == 32, "device key stored in the keyring (32 bytes)")

        # A second launch hands its link to the first and exits 0.
        driver.script("window.__seen = [];"
                      "window.__VELSORA_BRIDGE__.listen('deep-link://new-url', e => __seen.push(['link', e.payload]));"
                      "window.__VELSORA_BRIDGE__.listen('vl:visibility', e => __seen.push(['vis', e.payload]));")
        # With a tray host a close only hides the window; the program stays.
        driver.invoke("plugin:window|close", {})
        seen = events(driver, 1)
        check(seen == [["vis", False]], f"close hides and tells the page ({seen})")
        check(driver.invoke("plugin:window|is_visible", {}).get("v") is False, "window hidden after close")
        driver.script("window.__seen = [];")
        second = subprocess.run([PROGRAM, "velsora://add/" + first], capture_output=True, timeout=30)
        check(second.returncode == 0, f"second launch exits 0 ({second.returncode}, {second.stderr!r})")
        seen = wait_for(lambda: (lambda s: s if len(s) >= 2 else None)(driver.script("return window.__seen")), 10)
        check(seen == [["link", ["velsora://add/" + first]], ["vis", True]], f"link then visibility reach the page ({seen})")
        current = driver.invoke("plugin:deep-link|get_current", {})
        check(current.get("v") == ["velsora://add/" + first], f"current link ({current})")
        check_link_dialogs(driver, first)

        orderly_quit(driver)
        check(os.path.exists(SNAPSHOT) and os.path.exists(MIRROR), "snapshot and mirror written at exit")
        if os.path.exists(SNAPSHOT) and os.path.exists(MIRROR):
            check(mode(SNAPSHOT) == 0o600 and mode(MIRROR) == 0o600, "snapshot and mirror are 0600")
            check(read(SNAPSHOT) == read(MIRROR), "mirror equals snapshot")
            check(mode(DATA) == 0o700, "data folder is 0700")

        # The window and the page come first. With the account's file still being read (the
        # snapshot made a FIFO that nobody writes to yet), the page loads and paints, and a
        # command sent meanwhile waits for the account, then is answered from it (from the
        # mirror: the FIFO is no file to restore from, and is set aside). A start that finds
        # the link scheme registered as it should be rewrites nothing of it.
        kept = read(SNAPSHOT)
        mimeapps = os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list")
        listed = os.stat(mimeapps)
        os.remove(SNAPSHOT)
        os.mkfifo(SNAPSHOT, 0o600)
        released = threading.Event()

        def release():
            # Blocks until the program opens the FIFO to read it; a build that reads it before
            # its window is up is released here late, so that the test goes on and fails.
            if not released.is_set():
                released.set()
                os.close(os.open(SNAPSHOT, os.O_WRONLY))

        timer = threading.Timer(45, release)
        timer.daemon = True
        timer.start()
        start_page(driver)
        painted = wait_for(lambda: driver.script(
            "return performance.getEntriesByName('first-contentful-paint').length > 0"), 20)
        check(painted and not released.is_set(), "the page paints while the account's file is still being read")
        driver.script("window.__answer = null; window.__VELSORA_BRIDGE__.invoke('command', {body: JSON.stringify("
                      "{cmd: 'account_id'})}).then(v => { window.__answer = v; }, e => { window.__answer = 'rejected: ' + e; });"
                      "return true;")
        time.sleep(1)
        check(released.is_set() or driver.script("return window.__answer") is None, "a command waits while the account opens")
        threading.Thread(target=release, daemon=True).start()
        answer = wait_for(lambda: driver.script("return window.__answer"), 30)
        got = json.loads(answer) if answer and not answer.startswith("rejected") else {}
        check(got.get("result", {}).get("account_id") == first, f"the waiting command is answered from the account ({answer})")
        after = os.stat(mimeapps)
        check((after.st_ino, after.st_mtime_ns) == (listed.st_ino, listed.st_mtime_ns),
              "a start with the link scheme in place leaves mimeapps.list alone")
        orderly_quit(driver)
        check(os.path.isfile(SNAPSHOT) and read(SNAPSHOT) != kept, "the account is written again at exit")

        # Second start, minimised: the account comes back from the snapshot.
        before = read(SNAPSHOT)
        start_page(driver, ["--minimized"])
        check(account_id(driver) == first, "second start restores the same account")
        check(driver.invoke("plugin:window|is_visible", {}).get("v") is False, "--minimized starts hidden")
        # The tray, at the D-Bus level: a left click (Activate) shows, the menu quits.
        pid = running_program()
        item = f"org.kde.StatusNotifierItem-{pid}-1"
        layout = gdbus(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        check("'Open Velsora'" in layout.stdout and "'Quit Velsora'" in layout.stdout and
              layout.stdout.index("Open Velsora") < layout.stdout.index("Quit Velsora"), f"tray menu ({layout.stdout.strip()})")
        props = gdbus(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Id")
        check("velsora-tray" in props.stdout, f"tray id ({props.stdout.strip()})")
        gdbus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
        seen = events(driver, 1)
        check(seen == [["vis", True]], f"left click shows the window ({seen})")
        gdbus(item, "/MenuBar", "com.canonical.dbusmenu.Event", "2", "clicked", "<int32 0>", "0")
        ended = wait_for(lambda: running_program() is None, 30)
        driver.end_session()
        check(ended, "tray \"Quit Velsora\" ends the program")
        # The journal holds every change already: a quit writes nothing more.
        check(read(SNAPSHOT) == before, "quit wrote nothing the files already held")

        # Without a tray host nothing could bring a hidden window back: a close quits, after
        # the snapshot is written.
        tray.stop()
        for no_host in (False, True):
            watcher = TrayHost(no_host=True) if no_host else None
            what = "a watcher without a host" if no_host else "no watcher"
            before = read(SNAPSHOT)
            start_page(driver)
            check(account_id(driver) == first, f"{what}: the account is there")
            try:
                driver.invoke("plugin:window|close", {})
            except Exception:
                pass  # the program may end before it answers
            ended = wait_for(lambda: running_program() is None, 30)
            driver.end_session()
            check(ended, f"{what}: closing the window quits")
            check(read(SNAPSHOT) == before, f"{what}: the quit wrote nothing the files already held")
            if watcher:
                watcher.stop()

        # Erase: the key and the files go, the program restarts into a fresh account.
        old_key = subprocess.run(["secret-tool", "lookup", "service", "com.velsora.messaging", "account", "device-root"],
                                 capture_output=True).stdout
        old_snapshot = read(SNAPSHOT)
        start_page(driver)
        old_pid = running_program()
        try:
            driver.script("window.__VELSORA_BRIDGE__.invoke('delete_account', {scope: 'local'}); return 1")
        except Exception:
            pass
        new_pid = wait_for(lambda: (lambda p: p if p and p != old_pid else None)(running_program()), 30)
        check(new_pid is not None, "erase restarts the program")
        new_key = wait_for(lambda: subprocess.run(["secret-tool", "lookup", "service", "com.velsora.messaging", "account",
                                                   "device-root"], capture_output=True).stdout, 20)
        check(len(new_key) == 32 and new_key != old_key, "the restart made a new device key")
        check(not os.path.exists(SNAPSHOT) or read(SNAPSHOT) != old_snapshot, "the erased snapshot is gone")
        check(not os.path.exists(os.path.join(DATA, "velsora-snapshot.unreadable")), "no set-aside file after the erase")
        if new_pid:
            os.kill(new_pid, signal.SIGTERM)
            wait_for(lambda: running_program() is None, 30)
        driver.end_session()
    finally:
        if driver.session:
            driver.end_session()
        driver.close()
        if tray.proc.poll() is None:
            tray.stop()
        wm.terminate()
        wm.wait(10)

    # An unreadable snapshot is set aside and the mirror's account takes its place and is written back at once.
    check(os.path.exists(MIRROR), "the mirror is there")
    with open(SNAPSHOT, "wb") as f:
        f.write(b"this is not a sealed snapshot at all, not under any key")
    proc = subprocess.Popen([PROGRAM], stderr=subprocess.PIPE, text=True)
    # The account opens beside the window and the tray, whose own notices may come first.
    line = ""
    for _ in range(5):
        line = proc.stderr.readline()
        if line.startswith("velsora-desktop: snapshot"):
            break
    aside = os.path.join(DATA, "velsora-snapshot.unreadable")
    check(line.strip() == f"velsora-desktop: snapshot unreadable under the current key \u2014 preserved at {aside}; "
          "self-healed from the durable mirror", f"set-aside notice ({line.strip()})")
    check(os.path.exists(aside), "unreadable snapshot moved aside")
    check(wait_for(lambda: os.path.exists(SNAPSHOT), 30), "the healed account written at once")
    proc.send_signal(signal.SIGTERM)
    check(proc.wait(30) == 0, "SIGTERM ends with exit code 0")

    # A secret store that fails refuses the start and touches nothing.
    before = read(SNAPSHOT)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    refused = subprocess.run([PROGRAM], capture_output=True, text=True, env=env, timeout=60)
    check(refused.returncode != 0, f"start refused (exit {refused.returncode})")
    check("cannot read the device key from the OS keychain: keychain backend error: " in refused.stderr and
          "Refusing to start fresh and overwrite your existing Velsora account." in refused.stderr,
          f"refusal text ({refused.stderr.strip()})")
    check(read(SNAPSHOT) == before, "snapshot untouched by the refused start")

    print(f"{len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
