// One method per controller command the page uses. Arguments go out exactly as given: callers
// (the store) trim and check; this layer only builds the command and reads the result.
import { shellHost, type Host } from "../platform/host";
import { validateDecisions } from "./decisions";
import { MessagingError } from "./errors";
import { shellTransport, shellWaitForDelivery, trimTrailingSlashes, webTransport } from "./transports";
import type {
  ChatMessage,
  ClaimStatus,
  ConversationFlags,
  Decisions,
  GroupMeta,
  HistoryPart,
  PollResult,
  Transport,
} from "./types";

type Result = Record<string, unknown> | null | undefined;

function field<T>(result: unknown, key: string): T {
  return (typeof result === "object" && result !== null ? (result as Record<string, unknown>)[key] : undefined) as T;
}

function list(v: unknown): string[] {
  return Array.isArray(v) ? (v as string[]) : [];
}

function map<T>(v: unknown): Record<string, T> {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, T>) : {};
}

/** The page's names for the "conversation_flags" result, with every absent part filled. */
export function readConversationFlags(result: unknown): ConversationFlags {
  const r = result as Result;
  const username = field<unknown>(r, "my_username");
  const receipts = field<unknown>(r, "read_receipts");
  return {
    muted: list(field(r, "muted")),
    blocked: list(field(r, "blocked")),
    verified: list(field(r, "verified")),
    disappearing: map<number>(field(r, "disappearing")),
    aliases: map<string>(field(r, "aliases")),
    myUsername: typeof username === "string" ? username : null,
    groups: map<GroupMeta>(field(r, "groups")),
    pinned: list(field(r, "pinned")),
    readReceipts: receipts === undefined || receipts === null ? true : receipts === true,
    readUpto: map<number>(field(r, "read_upto")),
  };
}

/** Every command the page sends, with the keys it may send beside "cmd"; the methods below send
 * nothing else (`run` takes only these), and a check against the core's own list of its commands
 * (`commandList.test.ts`, CTest web.commands) finds a name or a key the core does not take. */
export const PAGE_COMMANDS = {
  account_id: [],
  start_notices: [],
  publish_self: [],
  add_contact: ["account_id"],
  can_send: ["peer"],
  send: ["peer", "text"],
  poll: [],
  history: ["peer", "after", "seq", "bytes"],
  log: ["bytes"],
  decisions: ["peer"],
  delete_conversation: ["peer"],
  delete_for_everyone: ["peer"],
  clear_history: ["peer"],
  safety_number: ["peer"],
  mute: ["peer"],
  unmute: ["peer"],
  block: ["peer"],
  unblock: ["peer"],
  conversation_flags: [],
  mark_read: ["peer"],
  set_read_receipts: ["on"],
  set_pinned: ["peer", "on"],
  create_group: ["name", "members"],
  group_send: ["group", "text"],
  leave_group: ["group"],
  set_disappearing: ["peer", "secs"],
  pairing_code: [],
  add_by_pairing: ["code"],
  claim_username: ["username"],
  add_by_username: ["username", "accept_new_account"],
  set_verified: ["peer"],
  unset_verified: ["peer"],
  send_attachment: ["peer", "name", "mime", "data_b64"],
  backup_export: ["passphrase"],
} as const satisfies Record<string, readonly string[]>;

export type PageCommand = keyof typeof PAGE_COMMANDS;
type KeyOf<C extends PageCommand> = (typeof PAGE_COMMANDS)[C][number];
/** The fields a command may carry: only its own keys, none for a command without fields. */
type ArgsOf<C extends PageCommand> = [KeyOf<C>] extends [never] ? Record<string, never> : { [K in KeyOf<C>]?: unknown };

export function createCommandApi(transport: Transport, waitForDelivery: () => Promise<boolean>) {
  const run = <C extends PageCommand>(cmd: C, args?: ArgsOf<C>) => transport({ cmd, ...args });
  const nothing = async <C extends PageCommand>(cmd: C, args?: ArgsOf<C>): Promise<void> => {
    await run(cmd, args);
  };
  return {
    accountId: async (): Promise<string> => field(await run("account_id"), "account_id"),
    /** What the start told of the account's files (one set aside, a damaged journal kept). */
    startNotices: async (): Promise<string[]> =>
      list(field(await run("start_notices"), "notices")).filter((n): n is string => typeof n === "string"),
    publishSelf: () => nothing("publish_self"),
    addContact: (id: string) => nothing("add_contact", { account_id: id }),
    canSend: async (peer: string): Promise<boolean> => field(await run("can_send", { peer }), "can_send"),
    send: (peer: string, text: string) => nothing("send", { peer, text }),
    poll: async (): Promise<PollResult> => {
      const r = await run("poll");
      const updated = field<unknown>(r, "updated");
      const more = (r as { more?: unknown } | null)?.more === true;
      return { messages: field(r, "messages"), updated: Array.isArray(updated) ? (updated as string[]) : [], ...(more ? { more } : {}) };
    },
    history: async (peer: string, part?: HistoryPart): Promise<ChatMessage[]> =>
      field(await run("history", { peer, ...part }), "messages"),
    /** Every stored message of every conversation, in log order; without bytes, only those still
     * shown and their attachments without data. */
    log: async (part?: { bytes?: boolean }): Promise<ChatMessage[]> => {
      const messages = field<unknown>(await run("log", { ...part }), "messages");
      return Array.isArray(messages) ? (messages as ChatMessage[]) : [];
    },
    decisions: async (peer: string): Promise<Decisions> => validateDecisions(await run("decisions", { peer })),
    deleteConversation: (peer: string) => nothing("delete_conversation", { peer }),
    deleteForEveryone: (peer: string) => nothing("delete_for_everyone", { peer }),
    clearHistory: (peer: string) => nothing("clear_history", { peer }),
    safetyNumber: async (peer: string): Promise<{ digits: string; grouped: string }> => {
      const r = await run("safety_number", { peer });
      return { digits: field(r, "digits"), grouped: field(r, "grouped") };
    },
    mute: (peer: string) => nothing("mute", { peer }),
    unmute: (peer: string) => nothing("unmute", { peer }),
    block: (peer: string) => nothing("block", { peer }),
    unblock: (peer: string) => nothing("unblock", { peer }),
    conversationFlags: async (): Promise<ConversationFlags> => readConversationFlags(await run("conversation_flags")),
    markRead: (peer: string) => nothing("mark_read", { peer }),
    setReadReceipts: (on: boolean) => nothing("set_read_receipts", { on }),
    setPinned: (peer: string, on: boolean) => nothing("set_pinned", { peer, on }),
    createGroup: async (name: string, members: string[]): Promise<{ group: string }> => ({
      group: field(await run("create_group", { name, members }), "group"),
    }),
    groupSend: (group: string, text: string) => nothing("group_send", { group, text }),
    leaveGroup: (group: string) => nothing("leave_group", { group }),
    setDisappearing: (peer: string, secs: number) => nothing("set_disappearing", { peer, secs }),
    pairingCode: async (): Promise<{ code: string }> => ({ code: field(await run("pairing_code"), "code") }),
    addByPairing: async (code: string): Promise<{ account_id: string }> => ({
      account_id: field(await run("add_by_pairing", { code }), "account_id"),
    }),
    claimUsername: async (username: string): Promise<{ status: ClaimStatus; username: string }> => {
      const r = await run("claim_username", { username });
      return { status: field(r, "status"), username: field(r, "username") };
    },
    /** With acceptNewAccount, a name that now names another account than the one added under it
     * adds that account (the person compared safety numbers, or is about to). */
    addByUsername: async (username: string, acceptNewAccount = false): Promise<{ account_id: string; tofu: boolean }> => {
      const r = await run("add_by_username", acceptNewAccount ? { username, accept_new_account: true } : { username });
      return { account_id: field(r, "account_id"), tofu: field(r, "tofu") };
    },
    setVerified: (peer: string) => nothing("set_verified", { peer }),
    unsetVerified: (peer: string) => nothing("unset_verified", { peer }),
    sendAttachment: async (peer: string, name: string, mime: string, dataB64: string): Promise<{ pending: boolean }> => {
      const r = await run("send_attachment", { peer, name, mime, data_b64: dataB64 });
      return { pending: field(r, "pending") === true };
    },
    backupExport: async (passphrase: string): Promise<{ data_b64: string }> => ({
      data_b64: field(await run("backup_export", { passphrase }), "data_b64"),
    }),
    waitForDelivery,
  };
}

export type CommandApi = ReturnType<typeof createCommandApi>;

/** The command API over the desktop shell. */
export function createShellApi(host: Host = shellHost): CommandApi {
  return createCommandApi(shellTransport(host), shellWaitForDelivery(host));
}

/**
 * The command API over HTTP to velsora-app-server, each command with the server's token (held
 * here only); web mode never waits for delivery.
 */
export function createWebApi(baseUrl: string, token?: string | null | (() => string | null)): CommandApi {
  const base = trimTrailingSlashes(baseUrl);
  // A getter: the tab can be handed a new token (a restarted backend's address) while it runs.
  const current = typeof token === "function" ? token : () => token;
  return createCommandApi(
    (command) => webTransport(base, command, current()),
    async () => false,
  );
}

/** A command API that sends nothing and fails every command with one message. */
export function createRefusedApi(message: string): CommandApi {
  return createCommandApi(
    async () => {
      throw new MessagingError(message);
    },
    async () => false,
  );
}
