// The messenger's one observable state and its actions. Every change replaces the state object;
// every step that waited reads the state again afterwards, so results merge into the newest state.
// The store does work in proportion to what changed: a poll's own reply updates the
// conversations it names, a conversation is read whole only while its state is unknown, and
// files' bytes are held once, in the file cache, never in the conversations.
import type { CommandApi } from "../api/commandApi";
import { displayedError } from "../api/errors";
import type { ChatMessage, ConversationFlags, Decisions } from "../api/types";
import { DELETED_NOTICE } from "../display/messages";
import { abbreviateId, extractAccountId } from "../display/ids";
import { notifyNewMessages } from "../platform/notifications";
import { createFileCache, type FileCache } from "./fileCache";
import {
  emptyFlags,
  initialMessengerState,
  MAX_EVENTS,
  type Conversation,
  type EventKind,
  type MessengerState,
} from "./state";

export interface StoreOptions {
  /** Raises the desktop notification of a poll (count, abbreviated first sender). */
  notify?: (count: number, sender: string) => void;
  /** Whether the page has the input focus. */
  hasFocus?: () => boolean;
  now?: () => number;
  /** Where files' bytes are held (by default a cache over the API's one-message read). */
  files?: FileCache;
}

const GROUP_NOTICE_PREFIX = "👥";
/** How the core says that the account's state could not be written. */
export const SAVE_FAILURE_PREFIX = "could not save this account (";

function documentHasFocus(): boolean {
  return typeof document !== "undefined" && document.hasFocus();
}

function withPeer(list: string[], peer: string): string[] {
  return list.includes(peer) ? list : [...list, peer];
}

function withoutPeer(list: string[], peer: string): string[] {
  return list.filter((p) => p !== peer);
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  const next = { ...map };
  delete next[key];
  return next;
}

// A conversation this side has written in is a working channel both ways, however it began: a
// contact who reached us first must not stay "not connected yet" after we replied.
const hasOutgoing = (messages: ChatMessage[] | undefined) => !!messages?.some((m) => m.direction === "outgoing");

/** The highest seq held of a conversation (-1 with none). */
const lastSeq = (messages: readonly ChatMessage[]) => messages.reduce((top, m) => Math.max(top, m.seq), -1);

/** Messages put in order and without repeats: a read's answer wins over what was held. */
function mergeMessages(held: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
  const bySeq = new Map<number, ChatMessage>();
  for (const m of held) bySeq.set(m.seq, m);
  for (const m of incoming) bySeq.set(m.seq, m);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

const peers = (messages: readonly ChatMessage[]) => new Set(messages.map((m) => m.peer));

function upsertIn(conversations: Conversation[], peer: string, patch: Partial<Conversation>): Conversation[] {
  const i = conversations.findIndex((c) => c.peer === peer);
  const before = i < 0 ? { peer, messages: [], connected: false, unread: 0 } : conversations[i]!;
  const merged = { ...before, ...patch };
  if (!merged.connected && hasOutgoing(patch.messages)) merged.connected = true;
  if (i < 0) return [...conversations, merged];
  const next = conversations.slice();
  next[i] = merged;
  return next;
}

/** One peer's entries of every flag list and map, taken from a fresh read of the flags. */
function peerFlagsPatch(state: MessengerState, flags: ConversationFlags, peers: readonly string[]): Partial<MessengerState> {
  const list = (mine: string[], theirs: string[]) => {
    let next = mine.filter((p) => !peers.includes(p));
    for (const p of theirs) if (peers.includes(p) && !next.includes(p)) next = [...next, p];
    return next;
  };
  const map = <T>(mine: Record<string, T>, theirs: Record<string, T>) => {
    const next = { ...mine };
    for (const p of peers) {
      if (Object.hasOwn(theirs, p)) next[p] = theirs[p]!;
      else delete next[p];
    }
    return next;
  };
  return {
    muted: list(state.muted, flags.muted),
    blocked: list(state.blocked, flags.blocked),
    verified: list(state.verified, flags.verified),
    pinned: list(state.pinned, flags.pinned),
    disappearing: map(state.disappearing, flags.disappearing),
    aliases: map(state.aliases, flags.aliases),
  };
}

function flagsPatch(flags: ConversationFlags): Partial<MessengerState> {
  return {
    muted: flags.muted,
    blocked: flags.blocked,
    verified: flags.verified,
    disappearing: flags.disappearing,
    aliases: flags.aliases,
    myUsername: flags.myUsername,
    groups: flags.groups,
    pinned: flags.pinned,
    readReceipts: flags.readReceipts,
  };
}

export function createControllerStore(api: CommandApi, options: StoreOptions = {}) {
  const notify = options.notify ?? ((count, sender) => void notifyNewMessages(count, sender));
  const hasFocus = options.hasFocus ?? documentHasFocus;
  const now = options.now ?? Date.now;

  const files =
    options.files ??
    createFileCache(async (peer, seq) => {
      const [m] = await api.history(peer, { seq });
      const data = m?.att?.data_b64;
      if (typeof data !== "string") throw new Error("that file is no longer here");
      return data;
    });
  // The conversations held whole (every message the controller shows of them); the others are
  // read whole when opened.
  const whole = new Set<string>();
  // Whether start read the log: a conversation first heard of afterwards has nothing older.
  let wholeKnown = false;

  let state: MessengerState = initialMessengerState;
  const listeners: Array<() => void> = [];
  let started = false;
  let polling = false;

  const getState = () => state;

  function subscribe(listener: () => void): () => void {
    listeners.push(listener);
    return () => {
      const i = listeners.indexOf(listener);
      if (i >= 0) listeners.splice(i, 1);
    };
  }

  function set(patch: Partial<MessengerState>): void {
    // Any command may be the one that finds the account cannot be written; the notice stays
    // until a poll (which writes first) goes through again.
    if (typeof patch.error === "string" && patch.error.startsWith(SAVE_FAILURE_PREFIX)) patch = { ...patch, saveFailure: patch.error };
    state = { ...state, ...patch };
    for (const listener of listeners.slice()) listener();
  }

  const isGroup = (id: string) => Object.hasOwn(state.groups, id);
  const hasConversation = (peer: string) => state.conversations.some((c) => c.peer === peer);
  const upsert = (peer: string, patch: Partial<Conversation>) =>
    set({ conversations: upsertIn(state.conversations, peer, patch) });
  const failAction = (e: unknown) => set({ error: displayedError(e), errorSource: "action" });
  const clearError = { error: null, errorSource: undefined } satisfies Partial<MessengerState>;

  function event(kind: EventKind, detail: string): void {
    set({ events: [{ t: now(), kind, detail }, ...state.events].slice(0, MAX_EVENTS) });
  }

  /** Messages as the store holds them: files' bytes go to the cache. */
  function lean(messages: readonly ChatMessage[]): ChatMessage[] {
    return messages.map((m) => {
      if (typeof m.att?.data_b64 !== "string") return m;
      files.put(m.peer, m.seq, m.att.data_b64);
      const { data_b64, ...att } = m.att;
      return { ...m, att: { ...att, size: att.size ?? Math.floor((data_b64.length * 3) / 4) } };
    });
  }

  const heldMessages = (peer: string) => state.conversations.find((c) => c.peer === peer)?.messages;

  /** The whole conversation, without files' bytes. */
  async function readWhole(peer: string): Promise<ChatMessage[]> {
    const messages = lean(await api.history(peer, { bytes: false }));
    whole.add(peer);
    return messages;
  }

  /** Brings a conversation up to date after this side added to it: only its newer part, where
   * it is held whole; the whole of it otherwise. */
  async function refresh(peer: string): Promise<void> {
    const held = heldMessages(peer);
    if (held === undefined || !whole.has(peer)) {
      upsert(peer, { messages: await readWhole(peer) });
      return;
    }
    // seqs start at 0: with nothing held there is no "after" to give
    const part = held.length > 0 ? { after: lastSeq(held), bytes: false } : { bytes: false };
    const newer = lean(await api.history(peer, part));
    upsert(peer, { messages: mergeMessages(heldMessages(peer) ?? [], newer) });
  }

  function loadDecisions(peer: string): void {
    api.decisions(peer).then(
      (decisions: Decisions) => {
        if (state.activePeer === peer) set({ activeDecisions: decisions });
      },
      () => {},
    );
  }

  async function open(peer: string, detail: string): Promise<void> {
    const messages = whole.has(peer) ? (heldMessages(peer) ?? []) : await readWhole(peer);
    set({
      conversations: upsertIn(state.conversations, peer, { connected: true, messages, unread: 0 }),
      activePeer: peer,
      activeDecisions: null,
    });
    event("open", detail);
    loadDecisions(peer);
  }

  const isOwnId = (id: string) => state.accountId !== null && id.toLowerCase() === state.accountId.toLowerCase();

  async function start(): Promise<void> {
    // Mounting twice (strict mode) must not start twice.
    if (started) return;
    started = true;
    set({ status: "connecting", ...clearError });
    try {
      const accountId = await api.accountId();
      await api.publishSelf();
      let flags: ConversationFlags;
      try {
        flags = await api.conversationFlags();
      } catch {
        flags = emptyFlags();
      }
      set({ accountId, status: "ready", ...flagsPatch(flags) });
      await loadStoredConversations(flags);
      event("ready", "session ready · card published");
    } catch (e) {
      set({ status: "error", error: displayedError(e) });
    }
  }

  // A reload or restart must not hide the chats the controller still holds: every group and
  // every one-to-one conversation with stored messages comes back, in the order of its first
  // message. One read of the log (without files' bytes) fills them all; best effort: where it
  // fails, a group comes back empty and is read when opened, and a one-to-one conversation shows
  // up with its next message.
  async function loadStoredConversations(flags: ConversationFlags): Promise<void> {
    let log: ChatMessage[] | null;
    try {
      log = lean(await api.log({ bytes: false }));
    } catch {
      log = null;
    }
    const byPeer = new Map<string, ChatMessage[]>();
    for (const m of log ?? []) {
      const list = byPeer.get(m.peer);
      if (list) list.push(m);
      else byPeer.set(m.peer, [m]);
    }
    wholeKnown = log !== null;
    let conversations = state.conversations;
    for (const id of Object.keys(flags.groups)) {
      if (conversations.some((c) => c.peer === id)) continue;
      conversations = upsertIn(conversations, id, { connected: true, messages: byPeer.get(id) ?? [], unread: 0 });
      if (log !== null) whole.add(id);
    }
    const groupPeers = new Set((log ?? []).filter((m) => m.from != null).map((m) => m.peer));
    for (const [peer, messages] of byPeer) {
      if (isGroup(peer) || groupPeers.has(peer) || isOwnId(peer)) continue;
      if (conversations.some((c) => c.peer === peer)) continue;
      conversations = upsertIn(conversations, peer, { messages, unread: 0 });
      whole.add(peer);
    }
    if (conversations !== state.conversations) set({ conversations });
  }

  async function poll(): Promise<void> {
    if (polling) return;
    polling = true;
    try {
      const result = await api.poll();
      const messages = Array.isArray(result.messages) ? result.messages : [];
      // The conversations changed beyond the messages this reply carries (a receipt, a read
      // marker, a timer, an expiry, a group's change): only those are read again.
      const updated = result.updated;
      const fresh = lean(messages.filter((m) => !state.blocked.includes(m.peer)));

      for (const id of updated) {
        if (hasConversation(id)) upsert(id, { messages: await readWhole(id) });
      }

      // A group this page does not know yet (an invitation) or a notice about one needs the
      // groups' names; a changed one-to-one conversation may carry its peer's own change (a
      // timer they set).
      const touchesGroups =
        updated.some(isGroup) ||
        fresh.some((m) => !isGroup(m.peer) && (m.from != null || (m.text ?? "").startsWith(GROUP_NOTICE_PREFIX)));
      const changedPeers = [...new Set(updated)].filter((p) => !isGroup(p));
      if (touchesGroups || changedPeers.length > 0) {
        try {
          const flags = await api.conversationFlags();
          set({ ...(touchesGroups ? { groups: flags.groups } : {}), ...peerFlagsPatch(state, flags, changedPeers) });
        } catch {
          // the next poll that changes them reads them again
        }
      }

      if (fresh.length > 0) {
        const peers = [...new Set(fresh.map((m) => m.peer))];
        for (const peer of peers) {
          const theirs = fresh.filter((m) => m.peer === peer);
          const held = heldMessages(peer);
          // A deletion for everyone wiped what was held before its notice.
          const wiped = theirs.some((m) => m.direction === "incoming" && !m.att && !m.from && m.text === DELETED_NOTICE);
          let next: ChatMessage[];
          if (wiped) next = await readWhole(peer);
          else {
            next = mergeMessages(heldMessages(peer) ?? [], theirs);
            // a conversation first heard of now is held whole once the log was read at start
            if (held === undefined && wholeKnown) whole.add(peer);
          }
          const before = state.conversations.find((c) => c.peer === peer)?.unread ?? 0;
          const unread = state.activePeer === peer ? 0 : before + theirs.length;
          upsert(peer, { messages: next, unread });
          event("received", "← " + abbreviateId(peer));
        }
        let noted = fresh;
        if (hasFocus()) noted = noted.filter((m) => m.peer !== state.activePeer);
        noted = noted.filter((m) => !state.muted.includes(m.peer));
        if (noted.length > 0) notify(noted.length, abbreviateId(noted[0]!.peer));
      }
      // What the gates of the open conversation say may change with what came from or about it.
      if (state.activePeer !== null && (peers(fresh).has(state.activePeer) || updated.includes(state.activePeer))) {
        loadDecisions(state.activePeer);
      }

      const patch: Partial<MessengerState> = {};
      if (state.disconnected) patch.disconnected = false;
      if (state.saveFailure !== null) patch.saveFailure = null;
      if (state.error !== null && state.errorSource === "poll") Object.assign(patch, clearError);
      if (Object.keys(patch).length > 0) set(patch);
    } catch (e) {
      const text = displayedError(e);
      // An account that cannot be saved is not a lost connection.
      set({ error: text, errorSource: "poll", disconnected: !text.startsWith(SAVE_FAILURE_PREFIX) });
    } finally {
      polling = false;
    }
  }

  async function addPeer(text: string): Promise<void> {
    const id = extractAccountId(text);
    if (id === null) return set({ error: "Enter a valid account id or invite link.", errorSource: "action" });
    if (isOwnId(id)) return set({ error: "That's your own id — paste the other person's.", errorSource: "action" });
    set({ busy: true, ...clearError });
    try {
      await api.addContact(id);
      await open(id, "opened " + abbreviateId(id));
    } catch (e) {
      failAction(e);
    } finally {
      set({ busy: false });
    }
  }

  function setActive(peer: string): void {
    if (!hasConversation(peer)) return;
    set({
      conversations: upsertIn(state.conversations, peer, { unread: 0 }),
      activePeer: peer,
      activeDecisions: null,
      ...clearError,
    });
    loadDecisions(peer);
  }

  /** Back to the start card: no conversation open. */
  function closeConversation(): void {
    if (state.activePeer === null) return;
    set({ activePeer: null, activeDecisions: null });
  }

  /** Sends to the open conversation; answers whether the message went out. */
  async function send(text: string): Promise<boolean> {
    const body = text.trim();
    // The target is fixed now: switching conversations meanwhile must not redirect the refresh.
    const peer = state.activePeer;
    if (!body || peer === null) return false;
    const group = isGroup(peer);
    set({ busy: true, ...clearError });
    try {
      if (group) await api.groupSend(peer, body);
      else await api.send(peer, body);
    } catch (e) {
      set({ busy: false, error: displayedError(e), errorSource: "action" });
      return false;
    }
    try {
      await refresh(peer);
    } catch (e) {
      // The message is out; only the view is stale, so the draft must not come back.
      failAction(e);
    }
    set({ busy: false });
    event("sent", "→ " + abbreviateId(peer));
    loadDecisions(peer);
    return true;
  }

  function removeConversation(peer: string): Partial<MessengerState> {
    whole.delete(peer);
    files.forget(peer);
    return {
      conversations: state.conversations.filter((c) => c.peer !== peer),
      ...(state.activePeer === peer ? { activePeer: null, activeDecisions: null } : {}),
    };
  }

  async function action(work: () => Promise<void>): Promise<void> {
    try {
      await work();
    } catch (e) {
      failAction(e);
    }
  }

  return {
    getState,
    subscribe,
    start,
    poll,
    addPeer,
    setActive,
    closeConversation,
    send,
    /** The bytes of a file of a conversation held without them: read once, then held. */
    fileBytes: (peer: string, seq: number) => files.bytes(peer, seq),

    deleteConversation: (peer: string) =>
      action(async () => {
        await api.deleteConversation(peer);
        set(removeConversation(peer));
      }),
    deleteForEveryone: (peer: string) =>
      action(async () => {
        await api.deleteForEveryone(peer);
        set(removeConversation(peer));
      }),
    clearHistory: (peer: string) =>
      action(async () => {
        await api.clearHistory(peer);
        files.forget(peer);
        upsert(peer, { messages: [] });
      }),

    async safetyNumber(peer: string): Promise<{ digits: string; grouped: string } | null> {
      try {
        return await api.safetyNumber(peer);
      } catch {
        return null;
      }
    },

    mute: (peer: string) =>
      action(async () => {
        await api.mute(peer);
        set({ muted: withPeer(state.muted, peer) });
      }),
    unmute: (peer: string) =>
      action(async () => {
        await api.unmute(peer);
        set({ muted: withoutPeer(state.muted, peer) });
      }),
    block: (peer: string) =>
      action(async () => {
        await api.block(peer);
        set({ blocked: withPeer(state.blocked, peer) });
      }),
    unblock: (peer: string) =>
      action(async () => {
        await api.unblock(peer);
        set({ blocked: withoutPeer(state.blocked, peer) });
      }),
    setDisappearing: (peer: string, secs: number) =>
      action(async () => {
        await api.setDisappearing(peer, secs);
        set({ disappearing: secs > 0 ? { ...state.disappearing, [peer]: secs } : withoutKey(state.disappearing, peer) });
      }),

    pairingCode: () => api.pairingCode(),

    /** Opens the conversation an add link names. A failure is thrown, not set as the page's
     * error: it belongs to the link, not to whichever conversation is open. */
    async openLink(id: string): Promise<void> {
      if (isOwnId(id)) throw new Error("That's your own id — paste the other person's.");
      await api.addContact(id);
      await open(id, "opened " + abbreviateId(id));
    },

    async addByPairing(code: string): Promise<{ account_id: string }> {
      const trimmed = code.trim();
      if (!trimmed) throw new Error("Enter a pairing code.");
      const result = await api.addByPairing(trimmed);
      if (isOwnId(result.account_id)) throw new Error("That code is your own — share it with someone else.");
      await open(result.account_id, "opened " + abbreviateId(result.account_id));
      return result;
    },

    async claimUsername(name: string) {
      const result = await api.claimUsername(name);
      if (result.status === "created" || result.status === "already_owned") set({ myUsername: result.username });
      return result;
    },

    async addByUsername(name: string): Promise<{ account_id: string; tofu: boolean }> {
      const trimmed = name.trim();
      if (!trimmed) throw new Error("Enter a username.");
      const result = await api.addByUsername(trimmed);
      if (isOwnId(result.account_id)) throw new Error("That's your own username.");
      set({ aliases: { ...state.aliases, [result.account_id]: trimmed.toLowerCase() } });
      await open(result.account_id, "opened " + abbreviateId(result.account_id));
      return result;
    },

    setVerified: (peer: string, on: boolean) =>
      action(async () => {
        if (on) await api.setVerified(peer);
        else await api.unsetVerified(peer);
        set({ verified: on ? withPeer(state.verified, peer) : withoutPeer(state.verified, peer) });
      }),

    async sendAttachment(name: string, mime: string, dataB64: string): Promise<{ pending: boolean }> {
      const peer = state.activePeer;
      if (peer === null) throw new Error("Open a conversation first.");
      set({ busy: true, ...clearError });
      let result: { pending: boolean };
      try {
        result = await api.sendAttachment(peer, name, mime, dataB64);
      } catch (e) {
        set({ busy: false, error: displayedError(e), errorSource: "action" });
        throw e;
      }
      try {
        const before = lastSeq(heldMessages(peer) ?? []);
        await refresh(peer);
        // This side has the file's bytes already: they are held, not read back.
        const sent = (heldMessages(peer) ?? []).filter((m) => m.seq > before && m.direction === "outgoing" && m.att);
        if (sent.length > 0) files.put(peer, sent[sent.length - 1]!.seq, dataB64);
      } catch (e) {
        failAction(e);
      }
      set({ busy: false });
      event("sent", "📎 → " + abbreviateId(peer));
      return result;
    },

    backupExport: async (passphrase: string): Promise<string> => (await api.backupExport(passphrase)).data_b64,

    async markRead(peer: string): Promise<void> {
      try {
        await api.markRead(peer);
      } catch {
        // a read marker is best effort; the next one carries the same information
      }
    },

    setReadReceipts: (on: boolean) =>
      action(async () => {
        await api.setReadReceipts(on);
        set({ readReceipts: on });
      }),
    setPinned: (peer: string, on: boolean) =>
      action(async () => {
        await api.setPinned(peer, on);
        set({ pinned: on ? withPeer(state.pinned, peer) : withoutPeer(state.pinned, peer) });
      }),

    async createGroup(name: string, members: string[]): Promise<{ group: string }> {
      const result = await api.createGroup(name, members);
      const group = result.group;
      try {
        set({ groups: (await api.conversationFlags()).groups });
      } catch {
        // the group is still opened below; its name arrives with the next flags read
      }
      let messages: Conversation["messages"] = [];
      try {
        messages = await readWhole(group);
      } catch {
        // the group exists now: show it empty rather than lose it
      }
      set({
        conversations: upsertIn(state.conversations, group, { connected: true, messages, unread: 0 }),
        activePeer: group,
        activeDecisions: null,
      });
      event("open", "group " + abbreviateId(group) + " created");
      loadDecisions(group);
      return result;
    },

    leaveGroup: (group: string) =>
      action(async () => {
        await api.leaveGroup(group);
        set({ groups: withoutKey(state.groups, group), ...removeConversation(group) });
      }),
  };
}

export type ControllerStore = ReturnType<typeof createControllerStore>;
