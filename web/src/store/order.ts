// The order of the conversation list: most recent activity first, the same before and after a
// reload. Activity is the newest message's time, then its place in the log, so that two messages
// of one second keep their order; a conversation without messages was just opened and comes
// first. Ties (none in practice) fall back on the id.
import type { Conversation } from "./state";

function newest(c: Conversation): { ts: number; seq: number } | null {
  const m = c.messages[c.messages.length - 1];
  if (m === undefined) return null;
  let seq = m.seq;
  let ts = typeof m.ts === "number" ? m.ts : 0;
  for (const x of c.messages) {
    if (x.seq > seq) seq = x.seq;
    if (typeof x.ts === "number" && x.ts > ts) ts = x.ts;
  }
  return { ts, seq };
}

export function byRecentActivity(a: Conversation, b: Conversation): number {
  return byActivity(a.peer, newest(a), b.peer, newest(b));
}

function byActivity(ap: string, x: { ts: number; seq: number } | null, bp: string, y: { ts: number; seq: number } | null): number {
  if (x === null || y === null) {
    if (x !== y) return x === null ? -1 : 1;
  } else if (x.ts !== y.ts) {
    return y.ts - x.ts;
  } else if (x.seq !== y.seq) {
    return y.seq - x.seq;
  }
  return ap < bp ? -1 : ap > bp ? 1 : 0;
}

/** The conversations in list order, pinned first (each part by activity). Each conversation's
 * activity is read once, not at every comparison: a long list sorts in the time of its size. */
export function listOrder(conversations: readonly Conversation[], pinned: readonly string[]): Conversation[] {
  const isPinned = new Set(pinned);
  const keyed = conversations.map((c) => ({ c, pin: isPinned.has(c.peer) ? 0 : 1, last: newest(c) }));
  keyed.sort((a, b) => a.pin - b.pin || byActivity(a.c.peer, a.last, b.c.peer, b.last));
  return keyed.map((k) => k.c);
}
