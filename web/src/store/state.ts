import type { ErrorCode } from "../api/errors";
import type { ChatMessage, ConversationFlags, Decisions, GroupMeta, PlatformDecisionView } from "../api/types";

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

export type StoreStatus = "connecting" | "ready" | "error";
export type ErrorSource = "action" | "poll";

export interface MessengerState {
  accountId: string | null;
  status: StoreStatus;
  error: string | null;
  errorSource?: ErrorSource;
  /** The code the core gave with `error`, when it gave one. */
  errorCode?: ErrorCode | null;
  disconnected: boolean;
  conversations: Conversation[];
  activePeer: string | null;
  busy: boolean;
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
  status: "connecting",
  error: null,
  disconnected: false,
  conversations: [],
  activePeer: null,
  busy: false,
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

/** The object the composer and the thread draw from; the design prototype builds the same shape. */
export interface ThreadModel<M> {
  messages: M[];
  draft: string;
  setDraft(text: string): void;
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
  pendingTofu: { text: string; decision: PlatformDecisionView } | null;
  acceptTofu(): void;
  cancelTofu(): void;
  retryGap(): void;
  retryingGap: boolean;
  draftMentionsAi: boolean;
  send(text?: string): void;
}
