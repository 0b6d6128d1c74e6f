import type { ErrorCode } from "../api/errors";
import type { ChatMessage, ConversationFlags, Decisions, GroupMeta, PlatformDecisionView } from "../api/types";
import type { MessageView } from "../display/messages";

export interface Conversation {
  peer: string;
  messages: ChatMessage[];
  connected: boolean;
  unread: number;
}

export type EventKind = "ready" | "open" | "sent" | "received";

export interface EventEntry {
  t: number;
  kind: EventKind;
  detail: string;
}

/** How the page reaches its account and the service. Start is "connecting" until it ends
 * "ready", or "failed" for good with its reason. Once ready, a poll that fails for want of the
 * service or the backend makes the connection "lost", with what that poll said, until a poll
 * goes through again. */
export type Connection =
  | { kind: "connecting" }
  | { kind: "ready" }
  | { kind: "lost"; error: string; code: ErrorCode | null }
  | { kind: "failed"; error: string; code: ErrorCode | null };

export type FailureSource = "action" | "poll";

/** A failure told where the person is looking (under the thread, on the start card): an
 * action's, or a poll's that is no lost connection (the account cannot be saved, or start has
 * not ended well). The next action takes it away; the next good poll takes a poll's. */
export interface Failure {
  text: string;
  /** The code the core gave with the text, when it gave one. */
  code: ErrorCode | null;
  source: FailureSource;
}

export interface MessengerState {
  accountId: string | null;
  connection: Connection;
  failure: Failure | null;
  conversations: Conversation[];
  activePeer: string | null;
  /** How many sends and adds of the store's own are under way (while any is, a restart waits). */
  busy: number;
  events: EventEntry[];
  activeDecisions: Decisions | null;
  muted: string[];
  blocked: string[];
  verified: string[];
  pinned: string[];
  disappearing: Record<string, number>;
  aliases: Record<string, string>;
  myUsername: string | null;
  groups: Record<string, GroupMeta>;
  readReceipts: boolean;
  /** Why the account cannot be saved, while that lasts (the core's own error text). */
  saveFailure: string | null;
  /** What the start told of the account's files, as the core wrote it, until dismissed. */
  startNotices: string[];
}

export const MAX_EVENTS = 40;

export const initialMessengerState: MessengerState = Object.freeze({
  accountId: null,
  connection: { kind: "connecting" } as const,
  failure: null,
  conversations: [],
  activePeer: null,
  busy: 0,
  events: [],
  activeDecisions: null,
  muted: [],
  blocked: [],
  verified: [],
  pinned: [],
  disappearing: {},
  aliases: {},
  myUsername: null,
  groups: {},
  readReceipts: true,
  saveFailure: null,
  startNotices: [],
});

/** What start falls back to when the flags cannot be read. */
export function emptyFlags(): ConversationFlags {
  return {
    muted: [],
    blocked: [],
    verified: [],
    disappearing: {},
    aliases: {},
    myUsername: null,
    groups: {},
    pinned: [],
    readReceipts: true,
    readUpto: {},
  };
}

/** The open conversation as the thread and its composer draw it, with the decision views the
 * policy panel shows. */
export interface ThreadModel {
  messages: MessageView[];
  draft: string;
  setDraft(text: string): void;
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
  send(text?: string): void;
}
