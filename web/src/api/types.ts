// The controller's records as the page reads them.

export type Direction = "incoming" | "outgoing";

export interface Attachment {
  name: string;
  mime: string;
  /** The file's bytes; absent where the conversation was read without them (the page then
   * takes them once, by themselves). */
  data_b64?: string;
  /** The file's size in bytes, where it was read without them. */
  size?: number;
}

export interface ChatMessage {
  direction: Direction;
  peer: string;
  text: string;
  seq: number;
  ts?: number | null;
  delivered?: boolean;
  pending?: boolean;
  read?: boolean;
  /** The relay refused the outgoing message for good: it will not be delivered. */
  failed?: boolean;
  /** An outgoing message given up after the connection broke while it was being handed over:
   * it may or may not have reached the other side. */
  maybe_sent?: boolean;
  att?: Attachment | null;
  from?: string | null;
  /** An incoming message: when its sender wrote it (Unix seconds, never after ts), where the
   * message carried that. */
  written?: number | null;
  /** A notice the core logged itself rather than a message someone wrote: one of a group's
   * (created, joined, left…), that the other person deleted the conversation, that either side
   * changed the disappearing timer, that someone added this account with its pairing code, or a
   * line of the account's own about a person's conversation (what it removed, what it could not
   * open). */
  notice?: "group" | "deleted" | "timer" | "pairing" | "system";
}

export interface GroupMeta {
  name: string;
  creator: string;
  members: string[];
  pending: string[];
  /** The invitees who never wrote to this account: an invitation may wait on their side until
   * they add it. */
  unheard?: string[];
  ended: boolean;
}

export type DecisionStage = "client_bootstrap" | "outbound_send" | "client_receive" | (string & {});

/** The ten flags of a decision view, in the order they are checked and shown. */
export const DECISION_FLAG_KEYS = [
  "accepted",
  "can_open_message_ui",
  "can_start_sync",
  "can_send",
  "can_receive",
  "can_persist_ciphertext",
  "requires_sync",
  "requires_recovery",
  "requires_client_retry",
  "requires_user_action",
] as const;

export type DecisionFlagKey = (typeof DECISION_FLAG_KEYS)[number];

export interface PlatformDecisionView extends Record<DecisionFlagKey, boolean> {
  source: DecisionStage;
  reason_label: string;
  reason_code: number;
  [extra: string]: unknown;
}

export interface Decisions {
  bootstrap: PlatformDecisionView;
  outbound: PlatformDecisionView;
  receive: PlatformDecisionView;
}

/** A narrower read of one conversation (left out, the whole conversation with every file). */
export interface HistoryPart {
  /** Only the messages logged after this seq. */
  after?: number;
  /** Only the message with this seq. */
  seq?: number;
  /** false: attachments without their bytes. */
  bytes?: boolean;
}

export interface PollResult {
  messages: ChatMessage[];
  updated: string[];
  /** More waits at the relay than one poll takes: the next poll comes at once. */
  more?: boolean;
}

export interface ConversationFlags {
  muted: string[];
  blocked: string[];
  verified: string[];
  disappearing: Record<string, number>;
  aliases: Record<string, string>;
  myUsername: string | null;
  groups: Record<string, GroupMeta>;
  pinned: string[];
  readReceipts: boolean;
  /** Per conversation, the seq of the newest incoming message the person was shown. */
  readUpto: Record<string, number>;
}

export type ClaimStatus = "created" | "already_owned" | "taken" | "rejected" | "unavailable";

/** One controller command as the page sends it. */
export type CommandObject = { cmd: string } & Record<string, unknown>;

/** Carries one command and answers the unwrapped "result", or fails with a MessagingError. */
export type Transport = (command: CommandObject) => Promise<unknown>;
