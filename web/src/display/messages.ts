import { fileNameShown } from "./names";
import type { Attachment, ChatMessage, PlatformDecisionView } from "../api/types";

export type MessageStatus = "sending" | "read" | "delivered" | "sent" | "failed" | "maybe";

export interface MessageView {
  id: number;
  kind: "outgoing" | "incoming";
  author: "me" | "peer";
  text: string;
  /** The time it is shown at and placed by: when it was written, or for an incoming message
   * whose sender's word on that is far from its arrival, when it arrived. */
  ts: number;
  /** An incoming message that came noticeably later than it was written: when it came. */
  arrivedTs?: number;
  /** An incoming message shown at its arrival: when its sender says it was written. */
  writtenTs?: number;
  status?: MessageStatus;
  att: Attachment | null;
  fromId: string | null;
  /** A notice the core logged itself (see ChatMessage.notice). */
  notice?: NonNullable<ChatMessage["notice"]>;
  decision: { reason_label: string };
}

/** When the page loaded; undated messages are placed after it in seq order. */
export const PAGE_LOAD_TIME = Date.now();

/** How far before its arrival a sender's word on when it wrote a message is still taken as the
 * message's time: a delay of a few minutes is a slow network; more is a clock that is wrong or a
 * claim that is not true, and the arrival is what this side knows. */
export const CLAIM_TRUSTED_MS = 5 * 60_000;
/** A minute is the least a person notices on a clock showing seconds. */
const NOTICED_MS = 60_000;

export interface ShownTime {
  ts: number;
  arrivedTs?: number;
  writtenTs?: number;
}

/** When an incoming message is shown (all in ms). `written` is what its sender says, `floor`
 * the time taken for that sender's previous message here: a claim is never later than the
 * arrival nor earlier than the sender's own message before it. Answers the shown times and
 * the claim as taken, which is the next message's floor. */
export function shownTime(arrival: number, written: number | null, floor: number | null): { shown: ShownTime; taken: number } {
  if (written === null) return { shown: { ts: arrival }, taken: arrival };
  let claim = Math.min(written, arrival);
  if (floor !== null && claim < floor) claim = Math.min(floor, arrival);
  if (claim < arrival - CLAIM_TRUSTED_MS) return { shown: { ts: arrival, writtenTs: claim }, taken: claim };
  return { shown: claim <= arrival - NOTICED_MS ? { ts: claim, arrivedTs: arrival } : { ts: claim }, taken: claim };
}

function loggedAt(message: ChatMessage, loadTime: number): number {
  return typeof message.ts === "number" && message.ts > 0 ? message.ts * 1000 : loadTime + message.seq * 1000;
}

function claimOf(message: ChatMessage): number | null {
  return message.direction === "incoming" && typeof message.written === "number" && message.written > 0 ? message.written * 1000 : null;
}

/** A conversation's messages as the thread shows them, in order: each sender's claims are
 * held to the order its messages came in. */
export function toMessageViews(messages: readonly ChatMessage[], loadTime: number = PAGE_LOAD_TIME): MessageView[] {
  const last = new Map<string, number>();
  return messages.map((m) => {
    if (m.direction !== "incoming" || m.notice !== undefined) return viewOf(m, loadTime, null);
    const sender = m.from ?? m.peer;
    const floor = last.get(sender) ?? null;
    const held = views.get(m);
    if (held && held.loadTime === loadTime && held.floor === floor) {
      last.set(sender, held.taken);
      return held.view;
    }
    const { shown, taken } = shownTime(loggedAt(m, loadTime), claimOf(m), floor);
    last.set(sender, taken);
    const view = toMessageView(m, loadTime, shown);
    views.set(m, { loadTime, floor, taken, view });
    return view;
  });
}

// The view of a message record the store still holds is the one made before: a poll that adds a
// message to a long conversation makes one view, not one for every message, and a row drawn
// from an unchanged view is not drawn again. Records are never edited, so a record is its view.
const views = new WeakMap<ChatMessage, { loadTime: number; floor: number | null; taken: number; view: MessageView }>();

function viewOf(m: ChatMessage, loadTime: number, floor: null): MessageView {
  const held = views.get(m);
  if (held && held.loadTime === loadTime && held.floor === floor) return held.view;
  const view = toMessageView(m, loadTime);
  views.set(m, { loadTime, floor, taken: 0, view });
  return view;
}

/** A message record as the thread shows it; `shown` the times its place among the others gave. */
export function toMessageView(message: ChatMessage, loadTime: number = PAGE_LOAD_TIME, shown?: ShownTime): MessageView {
  const outgoing = message.direction === "outgoing";
  const logged = loggedAt(message, loadTime);
  const times = outgoing ? { ts: logged } : (shown ?? shownTime(logged, claimOf(message), null).shown);
  const view: MessageView = {
    id: message.seq,
    kind: outgoing ? "outgoing" : "incoming",
    author: outgoing ? "me" : "peer",
    text: message.text,
    ts: times.ts,
    att: message.att ?? null,
    fromId: message.from ?? null,
    decision: { reason_label: "ACCEPTED" },
  };
  if (
    message.notice === "group" ||
    message.notice === "deleted" ||
    message.notice === "timer" ||
    message.notice === "pairing" ||
    message.notice === "system"
  )
    view.notice = message.notice;
  if (times.arrivedTs !== undefined) view.arrivedTs = times.arrivedTs;
  if (times.writtenTs !== undefined) view.writtenTs = times.writtenTs;
  if (outgoing) {
    view.status = message.failed
      ? "failed"
      : message.pending
        ? "sending"
        : message.read
          ? "read"
          : message.delivered
            ? "delivered"
            : message.maybe_sent
              ? "maybe"
              : "sent";
  }
  return view;
}

/** The preview of a conversation row. */
export function lastMessageText(message: ChatMessage | undefined): string {
  if (!message) return "";
  // A file's line names it as the bubble does, under the name it will be saved as.
  if (message.att && (!message.text || message.text === "📎 " + message.att.name)) return "📎 " + fileNameShown(message.att.name);
  if (message.text) return message.text;
  return "";
}

/** Stands in for a decision view that has not been loaded yet. */
export const PENDING_DECISION_VIEW: PlatformDecisionView = Object.freeze({
  source: "outbound_send",
  accepted: false,
  reason_code: -1,
  reason_label: "DECISION_PENDING",
  can_open_message_ui: false,
  can_start_sync: false,
  can_send: false,
  can_receive: false,
  can_persist_ciphertext: false,
  requires_sync: false,
  requires_recovery: false,
  requires_client_retry: true,
  requires_user_action: false,
});
