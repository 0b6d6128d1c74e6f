// The controller's records as the page reads them.

export type Direction = "incoming" | "outgoing";

export interface Attachment {
  name: string;
  mime: string;
  data_b64: string;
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
  att?: Attachment | null;
  from?: string | null;
}

export interface GroupMeta {
  name: string;
  creator: string;
  members: string[];
  pending: string[];
  ended: boolean;
}

export type DecisionStage = "client_bootstrap" | "outbound_send" | "client_receive" | (string & {});

export interface PlatformDecisionView {
  accepted: boolean;
  can_open_message_ui: boolean;
  can_start_sync: boolean;
  can_send: boolean;
  can_receive: boolean;
  can_persist_ciphertext: boolean;
  requires_sync: boolean;
  requires_recovery: boolean;
  requires_client_retry: boolean;
  requires_user_action: boolean;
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

export interface PollResult {
  messages: ChatMessage[];
  updated: string[];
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
}

export type ClaimStatus = "created" | "already_owned" | "taken" | "rejected" | "unavailable";

/** One controller command as the page sends it. */
export type CommandObject = { cmd: string } & Record<string, unknown>;

/** Carries one command and answers the unwrapped "result", or fails with a MessagingError. */
export type Transport = (command: CommandObject) => Promise<unknown>;
