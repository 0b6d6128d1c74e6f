// The loops that drive all network activity of the page. Each loop instance has its own stop
// flag, so a double mount (strict mode) leaves exactly one loop running.

export const SHELL_CYCLE_MS = 1_000;
export const WEB_POLL_MS = 1_500;

interface Pollable {
  poll(): Promise<void>;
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
      await store.poll();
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
  const pollIfVisible = () => {
    if (!doc.hidden) void store.poll();
  };
  const timer = setInterval(pollIfVisible, WEB_POLL_MS);
  doc.addEventListener("visibilitychange", pollIfVisible);
  return () => {
    clearInterval(timer);
    doc.removeEventListener("visibilitychange", pollIfVisible);
  };
}
