// The loops that drive all network activity of the page. Each loop instance has its own stop
// flag, so a double mount (strict mode) leaves exactly one loop running.

export const SHELL_CYCLE_MS = 1_000;
export const WEB_POLL_MS = 1_500;

interface Pollable {
  /** True when more waits at the relay than the poll took. */
  poll(): Promise<boolean | void>;
}

// A long backlog comes in polls of a bounded size, each answered as it is taken: the next one
// goes at once while more waits (at most this many in a row, so that a relay that always says
// so still leaves room for the rest of the loop).
const MORE_IN_A_ROW = 64;

async function pollWhileMore(store: Pollable, stopped: () => boolean): Promise<void> {
  for (let i = 0; i < MORE_IN_A_ROW && !stopped(); i++) {
    if ((await store.poll()) !== true) return;
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Inside the shell: poll, then the shell's long delivery wait, then the rest of the second.
 * A wait that reports a delivery is followed by a poll at once (at most once a second, so that
 * a wait that keeps answering at once still only paces the loop). Runs whether the window is
 * shown or hidden, so messages arrive while it sits in the tray.
 */
export function runShellPollLoop(
  store: Pollable,
  waitForDelivery: () => Promise<boolean>,
  now: () => number = Date.now,
): () => void {
  let stopped = false;
  void (async () => {
    let hurried = -Infinity;
    while (!stopped) {
      const began = now();
      await pollWhileMore(store, () => stopped);
      if (stopped) break;
      let arrived = false;
      try {
        arrived = (await waitForDelivery()) === true;
      } catch {
        // the wait only paces the loop
      }
      if (stopped) break;
      if (arrived && now() - hurried >= SHELL_CYCLE_MS) {
        hurried = now();
        continue;
      }
      const left = SHELL_CYCLE_MS - (now() - began);
      if (left > 0) await sleep(left);
    }
  })();
  return () => {
    stopped = true;
  };
}

/** In web mode: a poll every 1,500 ms while visible, and one at once on becoming visible. */
export function runWebPollLoop(store: Pollable, doc: Document = document): () => void {
  let stopped = false;
  const pollIfVisible = () => {
    if (!doc.hidden) void pollWhileMore(store, () => stopped || doc.hidden);
  };
  const timer = setInterval(pollIfVisible, WEB_POLL_MS);
  doc.addEventListener("visibilitychange", pollIfVisible);
  return () => {
    stopped = true;
    clearInterval(timer);
    doc.removeEventListener("visibilitychange", pollIfVisible);
  };
}
