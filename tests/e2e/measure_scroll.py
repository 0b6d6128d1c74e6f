#!/usr/bin/env python3
"""Measures a long thread in the desktop program headless (not a test, and not part of any test
run): an account of one contact with 10,000 messages (texts, some files), and for each program
given, in turns on the same account:

- bridge round trips (`account_id`, one after another) from the moment the page's bridge is up
  until the page has had --settle seconds: mean, p95, max;
- the conversation opened, then scrolled up 400 px a frame (a requestAnimationFrame loop
  setting scrollTop) until its first message is drawn at the top, or --bound seconds: the gaps
  between frames (median, p95, max) and whether the top was reached; then back down the same
  way;
- the web process's memory (RSS and PSS of the WebKit web process) with the conversation open,
  at the top, and after scrolling back down (then 5 s later);
- the same engine with 10,000 static rows, scrolled up the same way: the page's document
  replaced by copies of the rows the thread drew (same classes, same style sheets), then by bare
  rows of text (and, between, the copies without the outgoing bubbles' ring, then without
  shadows too, which tells what their painting costs); the ratio of the thread's median frame
  gap to each.

usage: measure_scroll.py <velsora-desktop> [<velsora-desktop>...] --service <velsora-dev-service>
                         --maker <velsora-bench-account> --headless <headless.sh> --work <folder>
                         [--texts 10000] [--files 40] [--file-bytes 20000] [--bound 240]
                         [--settle 10] [--step 400] [--quick] [--no-static] [--probe LABEL=CSS ...]
--quick measures the thread's scroll up alone, for --bound seconds from the bottom (no settling,
no return, no static rows): a short run that tells whether a change of the page helped. Each
--probe then scrolls up again the same way with CSS of its own added to the page (for instance
"no shadows=* { box-shadow: none !important; }"), which tells what a style costs to paint; a
probe "LABEL=js:SCRIPT" runs a script in the page instead. --no-static measures the thread up and
down and the memory after (then 5 s later), without the static rows.
The sessions are headless.sh's (Xvfb): WebKit composites in software there, as on many Linux
desktops. Every program must read the account files the maker writes.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "velsora-desktop", "tests"))
import desktop_pair_test as pair  # noqa: E402
from measure_desktop import descendants, pss_kib, rss_kib  # noqa: E402
from measure_start import Session, loadavg, one_start  # noqa: E402
from webdriver import program_pid, wait_for  # noqa: E402

# Round trips through the bridge until arguments[0] ms after the page's time origin.
SETTLE_TRIPS = r"""
const done = arguments[arguments.length - 1];
const until = arguments[0];
(async () => {
  const out = [];
  while (performance.now() < until) {
    const t = performance.now();
    await window.__VELSORA_BRIDGE__.invoke('command', {body: JSON.stringify({cmd: 'account_id'})});
    out.push(performance.now() - t);
  }
  done(out);
})();
"""

LIST = 'div[role="log"][aria-label="Conversation messages"]'

# Scrolls the element arguments[0] selects by arguments[1] px a frame (negative: up) until
# the place arguments[2] names is reached or arguments[3] ms passed; the gaps between frames in ms.
SCROLL = r"""
const done = arguments[arguments.length - 1];
const el = document.querySelector(arguments[0]);
const step = arguments[1];
const mode = arguments[2];
// The thread's top is its first row drawn at scroll position 0 (no spacer before it).
const finished = (el) => mode === 'bottom' ? el.scrollTop + el.clientHeight >= el.scrollHeight - 2
  : el.scrollTop <= 0 && (mode === 'static' || (!!el.firstElementChild && el.firstElementChild.hasAttribute('data-row-key')));
const bound = arguments[3];
if (!el) { done({error: 'no list'}); return; }
const gaps = [];
const started = performance.now();
let last = null;
let quiet = 0;
const frame = (t) => {
  if (last !== null) gaps.push(t - last);
  last = t;
  if (finished(el)) {
    // Reached: a few frames more, so that what the last step drew is in.
    if (++quiet > 3) { done({gaps, reached: true, ms: performance.now() - started}); return; }
  } else if (performance.now() - started > bound) {
    done({gaps, reached: false, ms: performance.now() - started, top: el.scrollTop}); return;
  } else {
    el.scrollTop = el.scrollTop + step;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

AT_TOP, AT_BOTTOM, STATIC_TOP = "top", "bottom", "static"

# Replaces the document's body with arguments[1] static copies of the thread's drawn rows,
# inside an element of the list's own class and size; the row texts numbered so that no two are
# alike.
STATIC = r"""
const list = document.querySelector(arguments[0]);
const n = arguments[1];
// Each copy in the flow of the holder, as rows between spacers stand: a row the window placed
// itself is taken out of its place.
const rows = Array.from(list.querySelectorAll(':scope > [data-row-key]')).map((r) => {
  const c = r.cloneNode(true);
  c.style.position = 'static';
  c.style.top = '';
  c.style.margin = '0';
  return c.outerHTML;
});
const box = list.getBoundingClientRect();
const holder = document.createElement('div');
holder.className = arguments[2] ? '' : list.className;
holder.setAttribute('role', 'log');
holder.setAttribute('aria-label', 'Static rows');
holder.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;overflow-y:auto;`;
// plain: bare rows of text, no class and no markup of the page's
const plain = arguments[2];
const text = (list.textContent.match(/A line of ordinary length[^#]*/) || ['A line of ordinary length'])[0];
let html = '';
for (let i = 0; i < n; i++)
  html += plain ? `<div style="padding:10px 14px;margin-bottom:10px">${text}#${i}</div>`
    : rows[i % rows.length].replace(/#\d+/, '#' + i);
holder.innerHTML = html;
document.body.replaceChildren(holder);
holder.scrollTop = holder.scrollHeight;
return holder.children.length;
"""


def web_process(pid):
    for c in descendants(pid):
        try:
            with open(f"/proc/{c}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    return c
        except OSError:
            pass
    return None


def web_memory(session, program):
    pid = web_process(program_pid(program, session.base))
    return (rss_kib(pid) / 1024, pss_kib(pid) / 1024) if pid else (0, 0)


def p95(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.95 * (len(s) - 1))))] if s else 0


def frames(label, r, out):
    gaps = r.get("gaps") or [0]
    out[f"{label}: frame gap median (ms)"] = statistics.median(gaps)
    out[f"{label}: frame gap p95 (ms)"] = p95(gaps)
    out[f"{label}: frame gap max (ms)"] = max(gaps)
    out[f"{label}: frames"] = len(gaps)
    out[f"{label}: reached"] = bool(r.get("reached"))
    out[f"{label}: seconds"] = r.get("ms", 0) / 1000


def shot(session, program, opts):
    """What the thread looks like at its bottom, named by the program's folder (before, after)."""
    if not opts.shots:
        return
    os.makedirs(opts.shots, exist_ok=True)
    session.script(f"document.getElementById('vl-bench-style')?.remove(); const el = document.querySelector('{LIST}');"
                   " el.scrollTop = el.scrollHeight; return true;")
    time.sleep(2)
    try:
        session.screenshot(os.path.join(opts.shots, f"desktop-scroll-thread-{os.path.basename(os.path.dirname(program))}.png"))
    except Exception as e:  # a screenshot is no figure: its failure leaves the figures as they are
        print(f"note: no screenshot ({e})", flush=True)


def set_style(session, css):
    session.script("let s = document.getElementById('vl-bench-style');"
                   "if (!s) { s = document.createElement('style'); s.id = 'vl-bench-style'; document.head.appendChild(s); }"
                   "s.textContent = arguments[0]; return true;", [css])


def quick_program(session, program, opts, out):
    """The thread scrolled up from the bottom for --bound seconds, as it is and under each probe."""
    for label, css in [("thread", "")] + [tuple(p.split("=", 1)) for p in opts.probe]:
        if css.startswith("js:"):
            # A probe may change the page by a script instead (an attribute taken off, say).
            session.script(css[3:] + "; return true;")
        else:
            set_style(session, css)
        session.script(f"const el = document.querySelector('{LIST}'); el.scrollTop = el.scrollHeight; return true;")
        time.sleep(3)
        profiler = None
        if opts.perf and label == "thread":
            # What the web process does while the thread scrolls, sampled (perf report reads it).
            pid = web_process(program_pid(program, session.base))
            profiler = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-o", opts.perf, "-p", str(pid), "--",
                                         "sleep", str(max(1, opts.bound - 2))],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = session.script(SCROLL, [LIST, -opts.step, AT_TOP, opts.bound * 1000], asynchronous=True, timeout=opts.bound + 120)
        if profiler is not None:
            profiler.wait(60)
        frames(f"{label}, up", r, out)
        out[f"web process RSS after {label} (MiB)"] = web_memory(session, program)[0]


def one_program(session, program, opts):
    out = {}
    session.start_session(program, timeout=180)
    wait_for(lambda: session.script("return !!window.__VELSORA_BRIDGE__"), 60, step=0.02)
    session.req("POST", f"/session/{session.session}/timeouts", {"script": 1_200_000})
    if not opts.quick:
        trips = session.script(SETTLE_TRIPS, [opts.settle * 1000], asynchronous=True, timeout=600)
        out["settling: round trips"] = len(trips)
        out["settling: round trip mean (ms)"] = statistics.mean(trips) if trips else 0
        out["settling: round trip p95 (ms)"] = p95(trips)
        out["settling: round trip max (ms)"] = max(trips) if trips else 0
    session.script(pair.HELPERS)
    assert wait_for(lambda: session.script("return __t.all('button[class*=\"convRow\"]').length > 0"), 120), "a row"
    session.script("__t.all('button[class*=\"convRow\"]')[0].click(); return true;")
    assert wait_for(lambda: session.script(f"return document.querySelectorAll('{LIST} > [data-row-key]').length > 3"), 120), "rows"
    time.sleep(5)
    out["web process RSS, opened (MiB)"], out["web process PSS, opened (MiB)"] = web_memory(session, program)
    if opts.quick:
        quick_program(session, program, opts, out)
        shot(session, program, opts)
        session.end_session()
        wait_for(lambda: program_pid(program, session.base) is None, 60)
        return out
    r = session.script(SCROLL, [LIST, -opts.step, AT_TOP, opts.bound * 1000], asynchronous=True, timeout=opts.bound + 120)
    frames("thread, up", r, out)
    time.sleep(2)
    out["web process RSS, at the top (MiB)"], out["web process PSS, at the top (MiB)"] = web_memory(session, program)
    r = session.script(SCROLL, [LIST, opts.step, AT_BOTTOM, opts.bound * 1000], asynchronous=True, timeout=opts.bound + 120)
    frames("thread, down", r, out)
    time.sleep(2)
    out["web process RSS, down again (MiB)"], out["web process PSS, down again (MiB)"] = web_memory(session, program)
    time.sleep(5)
    out["web process RSS, 5 s later (MiB)"], out["web process PSS, 5 s later (MiB)"] = web_memory(session, program)
    shot(session, program, opts)
    if opts.no_static:
        session.end_session()
        wait_for(lambda: program_pid(program, session.base) is None, 60)
        return out
    # The page's rows copied (its classes and style sheets); then the same with what each
    # outgoing bubble draws around it left out, to tell what their painting costs; then bare rows.
    variants = (("static copies of the drawn rows", False, ""),
                ("static copies, no ring", False, ".velsora .iris-ring { display: none !important; }"),
                ("static copies, no ring or shadow", False, ".velsora .iris-ring { display: none !important; } "
                                                           "* { box-shadow: none !important; }"),
                ("static bare rows", True, ""))
    for label, plain, style in variants:
        n = session.script(STATIC, [LIST if label == variants[0][0] else 'div[aria-label="Static rows"]',
                                    opts.texts + opts.files, plain])
        set_style(session, style)
        out[f"{label}: rows"] = n
        time.sleep(2)
        r = session.script(SCROLL, ['div[aria-label="Static rows"]', -opts.step, STATIC_TOP, opts.bound * 1000],
                           asynchronous=True, timeout=opts.bound + 120)
        frames(f"{label}, up", r, out)
        out[f"ratio: thread / {label}, median gap"] = (out["thread, up: frame gap median (ms)"]
                                                       / max(out[f"{label}, up: frame gap median (ms)"], 1e-9))
    session.end_session()
    wait_for(lambda: program_pid(program, session.base) is None, 60)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--service", required=True)
    ap.add_argument("--maker", required=True)
    ap.add_argument("--headless", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--texts", type=int, default=10000)
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--file-bytes", type=int, default=20000)
    ap.add_argument("--bound", type=float, default=240)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--step", type=int, default=400)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--probe", action="append", default=[])
    ap.add_argument("--no-static", action="store_true",
                    help="up, down and the memory after, without the static rows (what memory a long scroll keeps)")
    ap.add_argument("--shots", help="a folder for a screenshot of each program's opened thread")
    ap.add_argument("--perf", help="with --quick: perf samples of the web process during the first scroll, to this file")
    opts = ap.parse_args()
    programs = [os.path.realpath(p) for p in opts.programs]
    pair.HEADLESS = opts.headless
    os.makedirs(opts.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-scroll-", dir=opts.work)
    svc = subprocess.Popen([opts.service, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    relay = re.fullmatch(r"listening on (http://\S+)", svc.stdout.readline().strip()).group(1)
    results = []
    session = Session("scroll", relay, work)
    try:
        # The first start makes the device key; the maker then writes the account with it.
        one_start(session, programs[0], programs[0], None, settle=1.0, expect_rows=False)
        key = session.device_key()
        session.forget_account()
        data, state = session.paths()
        t = time.time()
        made = subprocess.run(
            [opts.maker, "--relay", relay, "--snapshot", os.path.join(data, "velsora-snapshot.bin"),
             "--mirror", os.path.join(state, "velsora-account.mirror"), "--texts", str(opts.texts),
             "--files", str(opts.files), "--file-bytes", str(opts.file_bytes)],
            input=key + "\n", capture_output=True, text=True, timeout=3600)
        if made.returncode != 0:
            raise RuntimeError(f"making the account failed: {made.stderr[-2000:]}")
        print(f"account of {opts.texts} texts and {opts.files} files made in {time.time() - t:.0f} s "
              f"(load average {loadavg()})", flush=True)
        for i, program in enumerate(programs):
            print(f"program {i + 1}: {program} (load average {loadavg()})", flush=True)
            figures = one_program(session, program, opts)
            results.append(figures)
            for k, v in figures.items():
                print(f"  {k}: {v:.1f}" if isinstance(v, float) else f"  {k}: {v}", flush=True)
    finally:
        session.close()
        svc.terminate()
        svc.wait(30)

    print("\nside by side (program 1 .. program N):", flush=True)
    for k in results[0]:
        cells = [r.get(k) for r in results]
        shown = [f"{c:.1f}" if isinstance(c, float) else str(c) for c in cells]
        print(f"{k:<48} | " + " | ".join(shown), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
