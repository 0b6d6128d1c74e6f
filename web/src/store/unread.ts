// How many messages of a conversation the person has not seen, from what the account keeps: the
// newest incoming message it showed them (its read position). A reload or a restart starts from
// this, not from zero.
import type { ChatMessage } from "../api/types";

/** A line the account writes itself about a conversation (what it removed or could not open, a
 * pairing code used): nobody wrote it, so it is nothing to read. */
const ownLine = (m: ChatMessage) => m.notice === "system" || m.notice === "pairing";

/** Incoming messages after the read position and after this account's own newest message (whoever
 * wrote in a conversation had it open), the account's own lines left out. Without a position,
 * every incoming message counts, the one of seq 0 (an account's very first) too. */
export function unreadCount(messages: readonly ChatMessage[], readUpto?: number): number {
  let seen = typeof readUpto === "number" && Number.isFinite(readUpto) ? readUpto : -1;
  for (const m of messages) if (m.direction === "outgoing" && m.seq > seen) seen = m.seq;
  let count = 0;
  for (const m of messages) if (m.direction === "incoming" && m.seq > seen && !ownLine(m)) count++;
  return count;
}

/** The unread count of one conversation, by the read positions conversation_flags gave. */
export function unreadOf(messages: readonly ChatMessage[], readUpto: Record<string, number>, peer: string): number {
  return unreadCount(messages, Object.hasOwn(readUpto, peer) ? readUpto[peer] : undefined);
}
