// What the thread's rows are, worked out from its messages: a divider before each day's first
// message, the account's own lines as notices, bubbles in runs of one author.
import type { MessageView } from "../../display/messages";
import { senderPerson, type Person } from "../../display/persons";
import { isSameDay } from "../../conversation/labels";

/** How many of the newest outgoing bubbles turn their ring. */
export const TURNING_RINGS = 3;
/** How far apart two messages of one author may be and still read as one run. */
export const RUN_GAP_MS = 5 * 60_000;

export function matchIds(messages: MessageView[], key: string): Set<number> {
  if (!key) return new Set();
  return new Set(messages.filter((m) => m.text.toLowerCase().includes(key)).map((m) => m.id));
}

/** The index of the first message whose bubble turns its ring: only the newest few outgoing
 * bubbles do, or a long conversation would repaint every ring it holds on every step. */
export function firstTurning(messages: readonly MessageView[]): number {
  let first = messages.length;
  for (let i = messages.length - 1, left = TURNING_RINGS; i >= 0 && left > 0; i--) {
    if (messages[i]!.kind === "outgoing") {
      first = i;
      left--;
    }
  }
  return first;
}

/** The id of the newest incoming message, or null. */
export function lastIncomingId(messages: readonly MessageView[]): number | null {
  let last: number | null = null;
  for (const m of messages) if (m.kind === "incoming" && (last === null || m.id > last)) last = m.id;
  return last;
}

/** A line the account logs itself, drawn as a notice row rather than a bubble. */
function isNoticeRow(m: MessageView, isGroup: boolean): boolean {
  return m.notice === "system" || m.notice === "timer" || m.notice === "pairing" || m.notice === "deleted" || (isGroup && m.notice === "group");
}

/** Whether `m` goes on the run of bubbles `prev` is in: the same author, the same day, a few
 * minutes apart, with no notice between. */
export function continuesRun(prev: MessageView, m: MessageView, isGroup: boolean): boolean {
  if (isNoticeRow(prev, isGroup) || isNoticeRow(m, isGroup) || prev.kind !== m.kind) return false;
  if (!isSameDay(prev.ts, m.ts) || Math.abs(m.ts - prev.ts) > RUN_GAP_MS) return false;
  return m.kind === "outgoing" || !isGroup || (prev.fromId !== null && prev.fromId === m.fromId);
}

/** One row of the thread: a day's divider, a notice line or a bubble. */
export type ThreadRow =
  | { key: string; kind: "day"; ts: number }
  | { key: string; kind: "notice"; m: MessageView; highlight: boolean }
  | { key: string; kind: "bubble"; m: MessageView; sender: Person | null; showSender: boolean; continued: boolean; highlight: boolean; recent: boolean };

/** The thread's rows in order: a divider before each day's first message, notices as lines. */
export function threadRows(
  messages: readonly MessageView[],
  matches: ReadonlySet<number>,
  isGroup: boolean,
  firstTurning: number,
  aliases: Record<string, string>,
): ThreadRow[] {
  const rows: ThreadRow[] = [];
  messages.forEach((m, i) => {
    const prev = messages[i - 1];
    if (!prev || !isSameDay(prev.ts, m.ts)) rows.push({ key: "d" + m.id, kind: "day", ts: m.ts });
    const highlight = matches.has(m.id);
    // A deletion for everyone wipes the conversation, so its notice is always the first message.
    const deletedNotice = !isGroup && i === 0 && m.notice === "deleted";
    // The account's own lines about a person's conversation (a timer change, a pairing code used,
    // what it removed or could not open) are never the other person's bubble.
    const ownLine = m.notice === "system" || m.notice === "timer" || m.notice === "pairing";
    if (deletedNotice || ownLine || (isGroup && m.notice === "group")) {
      rows.push({ key: String(m.id), kind: "notice", m, highlight });
      return;
    }
    const sender = isGroup && m.kind === "incoming" && m.fromId ? senderPerson(m.fromId, aliases) : null;
    rows.push({
      key: String(m.id),
      kind: "bubble",
      m,
      sender,
      showSender: sender !== null && prev?.fromId !== m.fromId,
      continued: prev !== undefined && continuesRun(prev, m, isGroup),
      highlight,
      recent: i >= firstTurning,
    });
  });
  return rows;
}
