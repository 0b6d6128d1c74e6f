// The messenger's one observable state and its actions. Every change replaces the state object;
// every step that waited reads the state again afterwards, so results merge into the newest state.
import type { CommandApi } from "../api/commandApi";
import { displayedError } from "../api/errors";
import type { ConversationFlags, Decisions } from "../api/types";
import { abbreviateId, extractAccountId } from "../display/ids";
import { notifyNewMessages } from "../panels/notifications/notifications";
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
}

const GROUP_NOTICE_PREFIX = "👥";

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

function upsertIn(conversations: Conversation[], peer: string, patch: Partial<Conversation>): Conversation[] {
  const i = conversations.findIndex((c) => c.peer === peer);
  if (i < 0) return [...conversations, { peer, messages: [], connected: false, unread: 0, ...patch }];
  const next = conversations.slice();
  next[i] = { ...conversations[i]!, ...patch };
  return next;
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

  async function refresh(peer: string): Promise<void> {
    const messages = await api.history(peer);
    upsert(peer, { messages });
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
    const messages = await api.history(peer);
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
      for (const id of Object.keys(flags.groups)) {
        if (hasConversation(id)) continue;
        const messages = await api.history(id);
        upsert(id, { connected: true, messages, unread: 0 });
      }
      event("ready", "session ready · card published");
    } catch (e) {
      set({ status: "error", error: displayedError(e) });
    }
  }

  async function poll(): Promise<void> {
    if (polling) return;
    polling = true;
    try {
      const result = await api.poll();
      const messages = Array.isArray(result.messages) ? result.messages : [];
      const updated = result.updated;
      const fresh = messages.filter((m) => !state.blocked.includes(m.peer));

      for (const id of updated) {
        if (hasConversation(id)) await refresh(id);
      }

      const touchesGroups =
        updated.some(isGroup) ||
        fresh.some((m) => isGroup(m.peer) || m.from != null || (m.text ?? "").startsWith(GROUP_NOTICE_PREFIX));
      if (touchesGroups) {
        try {
          const flags = await api.conversationFlags();
          set({ groups: flags.groups });
        } catch {
          // the next group activity reads them again
        }
      }

      if (fresh.length > 0) {
        const peers = [...new Set(fresh.map((m) => m.peer))];
        for (const peer of peers) {
          const history = await api.history(peer);
          const count = fresh.filter((m) => m.peer === peer).length;
          const before = state.conversations.find((c) => c.peer === peer)?.unread ?? 0;
          const unread = state.activePeer === peer ? 0 : before + count;
          upsert(peer, { messages: history, unread });
          event("received", "← " + abbreviateId(peer));
        }
        let noted = fresh;
        if (hasFocus()) noted = noted.filter((m) => m.peer !== state.activePeer);
        noted = noted.filter((m) => !state.muted.includes(m.peer));
        if (noted.length > 0) notify(noted.length, abbreviateId(noted[0]!.peer));
        if (state.activePeer !== null) loadDecisions(state.activePeer);
      }

      const patch: Partial<MessengerState> = {};
      if (state.disconnected) patch.disconnected = false;
      if (state.error !== null && state.errorSource === "poll") Object.assign(patch, clearError);
      if (Object.keys(patch).length > 0) set(patch);
    } catch (e) {
      set({ error: displayedError(e), errorSource: "poll", disconnected: true });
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
    send,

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
        await refresh(peer);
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
        messages = await api.history(group);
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
