// Browser storage that never throws: reads fall back to null, writes are dropped on failure
// (private mode, a full quota or no storage at all must not break a screen). Local storage keeps
// preferences; session storage keeps what must last a reload of this tab only and never reach
// the disk, such as a message being written.

type Kind = "local" | "session";

function store(kind: Kind): Storage | null {
  try {
    if (typeof window === "undefined") return null;
    return kind === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function readStorage(key: string, kind: Kind = "local"): string | null {
  try {
    return store(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string, kind: Kind = "local"): void {
  try {
    store(kind)?.setItem(key, value);
  } catch {
    // ignored: a preference that cannot be kept is simply not kept
  }
}

export function removeStorage(key: string, kind: Kind = "local"): void {
  try {
    store(kind)?.removeItem(key);
  } catch {
    // ignored as above
  }
}
