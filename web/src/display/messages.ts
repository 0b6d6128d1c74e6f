import type { Attachment, ChatMessage, PlatformDecisionView } from "../api/types";

export type MessageStatus = "sending" | "read" | "delivered" | "sent" | "failed";

export interface MessageView {
  id: number;
  kind: "outgoing" | "incoming";
  author: "me" | "peer";
  text: string;
  /** When it was written: the sender's time for an incoming message that carried one. */
  ts: number;
  /** An incoming message that came noticeably later than it was written: when it came. */
  arrivedTs?: number;
  status?: MessageStatus;
  att: Attachment | null;
  fromId: string | null;
  /** A notice the core logged itself (see ChatMessage.notice). */
  notice?: "group" | "deleted" | "system";
  decision: { reason_label: string };
}

/** When the page loaded; undated messages are placed after it in seq order. */
export const PAGE_LOAD_TIME = Date.now();

/** A message record as the thread shows it. */
export function toMessageView(message: ChatMessage, loadTime: number = PAGE_LOAD_TIME): MessageView {
  const outgoing = message.direction === "outgoing";
  const logged = typeof message.ts === "number" && message.ts > 0 ? message.ts * 1000 : loadTime + message.seq * 1000;
  const written = !outgoing && typeof message.written === "number" && message.written > 0 ? message.written * 1000 : null;
  const ts = written !== null && written < logged ? written : logged;
  const view: MessageView = {
    id: message.seq,
    kind: outgoing ? "outgoing" : "incoming",
    author: outgoing ? "me" : "peer",
    text: message.text,
    ts,
    att: message.att ?? null,
    fromId: message.from ?? null,
    decision: { reason_label: "ACCEPTED" },
  };
  if (message.notice === "group" || message.notice === "deleted" || message.notice === "system")
    view.notice = message.notice;
  // A minute is the least a person notices on a clock showing seconds.
  if (ts <= logged - 60_000) view.arrivedTs = logged;
  if (outgoing) {
    view.status = message.failed
      ? "failed"
      : message.pending
        ? "sending"
        : message.read
          ? "read"
          : message.delivered
            ? "delivered"
            : "sent";
  }
  return view;
}

/** The preview of a conversation row. */
export function lastMessageText(message: ChatMessage | undefined): string {
  if (!message) return "";
  if (message.text) return message.text;
  if (message.att) return "📎 " + message.att.name;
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
