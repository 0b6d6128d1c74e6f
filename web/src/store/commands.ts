// The commands: start, and every action a screen takes. Each sends its command and puts what it
// changed into the state; where it added to a conversation, only that conversation's newer part
// is read (the conversations unit decides how much).
import type { CommandApi } from "../api/commandApi";
import type { ConversationFlags, Decisions } from "../api/types";
import { abbreviateId, extractAccountId } from "../display/ids";
import { CLEAR_ERROR, failurePatch, isGroupIn, isOwnIdIn, type StoreBox } from "./box";
import { lastSeq, upsertIn, type Conversations } from "./conversations";
import { emptyFlags, type Conversation, type MessengerState } from "./state";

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

export function flagsPatch(flags: ConversationFlags): Partial<MessengerState> {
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

export function createCommands(api: CommandApi, box: StoreBox, held: Conversations) {
  let started = false;
  const isGroup = (id: string) => isGroupIn(box.get(), id);
  const isOwnId = (id: string) => isOwnIdIn(box.get(), id);
  const failAction = (e: unknown) => box.set(failurePatch(e, "action"));

  function loadDecisions(peer: string): void {
    api.decisions(peer).then(
      (decisions: Decisions) => {
        if (box.get().activePeer === peer) box.set({ activeDecisions: decisions });
      },
      () => {},
    );
  }

  async function open(peer: string, detail: string): Promise<void> {
    const messages = await held.forOpening(peer);
    box.set({
      conversations: upsertIn(box.get().conversations, peer, { connected: true, messages, unread: 0 }),
      activePeer: peer,
      activeDecisions: null,
    });
    box.event("open", detail);
    loadDecisions(peer);
  }

  // Settled once start has put the stored conversations in the state (or failed before): what
  // needs the network (the card's publication, the poll loop) comes after the list.
  let markListed!: () => void;
  const listed = new Promise<void>((resolve) => {
    markListed = resolve;
  });

  async function readFlags(): Promise<ConversationFlags> {
    try {
      return await api.conversationFlags();
    } catch {
      return emptyFlags();
    }
  }

  async function start(): Promise<void> {
    // Mounting twice (strict mode) must not start twice.
    if (started) return;
    started = true;
    box.set({ status: "connecting", ...CLEAR_ERROR });
    try {
      // What the list shows is read first, all of it from the account on this machine.
      const accountId = await api.accountId();
      const [flags, log] = await Promise.all([readFlags(), held.readLog()]);
      box.set({ accountId, ...flagsPatch(flags) });
      held.loadStored(flags, log);
      markListed();
      // Told beside the rest of the start, which does not wait for it.
      void loadStartNotices();
      await api.publishSelf();
      box.set({ status: "ready" });
      box.event("ready", "session ready · card published");
    } catch (e) {
      box.set({ status: "error", ...failurePatch(e) });
    } finally {
      markListed();
    }
  }

  // Best effort: a backend that knows no such command has nothing to tell.
  async function loadStartNotices(): Promise<void> {
    try {
      const notices = await api.startNotices();
      if (notices.length > 0) box.set({ startNotices: notices });
    } catch {
      // nothing to show
    }
  }

  async function addPeer(text: string): Promise<void> {
    const id = extractAccountId(text);
    if (id === null) return box.set({ error: "Enter a valid account id or invite link.", errorSource: "action" });
    if (isOwnId(id)) return box.set({ error: "That's your own id — paste the other person's.", errorSource: "action" });
    box.set({ busy: true, ...CLEAR_ERROR });
    try {
      await api.addContact(id);
      await open(id, "opened " + abbreviateId(id));
    } catch (e) {
      failAction(e);
    } finally {
      box.set({ busy: false });
    }
  }

  function setActive(peer: string): void {
    if (!held.has(peer)) return;
    box.set({
      conversations: upsertIn(box.get().conversations, peer, { unread: 0 }),
      activePeer: peer,
      activeDecisions: null,
      ...CLEAR_ERROR,
    });
    loadDecisions(peer);
  }

  /** Back to the start card: no conversation open. */
  function closeConversation(): void {
    if (box.get().activePeer === null) return;
    box.set({ activePeer: null, activeDecisions: null });
  }

  /** Sends to the open conversation; answers whether the message went out. */
  async function send(text: string): Promise<boolean> {
    const body = text.trim();
    // The target is fixed now: switching conversations meanwhile must not redirect the refresh.
    const peer = box.get().activePeer;
    if (!body || peer === null) return false;
    const group = isGroup(peer);
    box.set({ busy: true, ...CLEAR_ERROR });
    try {
      if (group) await api.groupSend(peer, body);
      else await api.send(peer, body);
    } catch (e) {
      box.set({ busy: false, ...failurePatch(e, "action") });
      return false;
    }
    try {
      await held.refresh(peer);
    } catch (e) {
      // The message is out; only the view is stale, so the draft must not come back.
      failAction(e);
    }
    box.set({ busy: false });
    box.event("sent", "→ " + abbreviateId(peer));
    loadDecisions(peer);
    return true;
  }

  async function action(work: () => Promise<void>): Promise<void> {
    try {
      await work();
    } catch (e) {
      failAction(e);
    }
  }

  return {
    start,
    /** Settles once start has listed the stored conversations, or failed before it could. */
    listed: () => listed,
    dismissStartNotices: () => box.set({ startNotices: [] }),
    loadDecisions,
    addPeer,
    setActive,
    closeConversation,
    send,
    /** The bytes of a file of a conversation held without them: read once, then held. */
    fileBytes: held.fileBytes,

    deleteConversation: (peer: string) =>
      action(async () => {
        await api.deleteConversation(peer);
        box.set(held.removal(peer));
      }),
    deleteForEveryone: (peer: string) =>
      action(async () => {
        await api.deleteForEveryone(peer);
        box.set(held.removal(peer));
      }),
    clearHistory: (peer: string) =>
      action(async () => {
        await api.clearHistory(peer);
        held.cleared(peer);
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
        box.set({ muted: withPeer(box.get().muted, peer) });
      }),
    unmute: (peer: string) =>
      action(async () => {
        await api.unmute(peer);
        box.set({ muted: withoutPeer(box.get().muted, peer) });
      }),
    block: (peer: string) =>
      action(async () => {
        await api.block(peer);
        box.set({ blocked: withPeer(box.get().blocked, peer) });
      }),
    unblock: (peer: string) =>
      action(async () => {
        await api.unblock(peer);
        box.set({ blocked: withoutPeer(box.get().blocked, peer) });
      }),
    setDisappearing: (peer: string, secs: number) =>
      action(async () => {
        await api.setDisappearing(peer, secs);
        box.set({ disappearing: secs > 0 ? { ...box.get().disappearing, [peer]: secs } : withoutKey(box.get().disappearing, peer) });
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
      if (result.status === "created" || result.status === "already_owned") box.set({ myUsername: result.username });
      return result;
    },

    async addByUsername(name: string, acceptNewAccount = false): Promise<{ account_id: string; tofu: boolean }> {
      const trimmed = name.trim();
      if (!trimmed) throw new Error("Enter a username.");
      const result = await api.addByUsername(trimmed, acceptNewAccount);
      if (isOwnId(result.account_id)) throw new Error("That's your own username.");
      box.set({ aliases: { ...box.get().aliases, [result.account_id]: trimmed.toLowerCase() } });
      await open(result.account_id, "opened " + abbreviateId(result.account_id));
      return result;
    },

    setVerified: (peer: string, on: boolean) =>
      action(async () => {
        if (on) await api.setVerified(peer);
        else await api.unsetVerified(peer);
        box.set({ verified: on ? withPeer(box.get().verified, peer) : withoutPeer(box.get().verified, peer) });
      }),

    async sendAttachment(name: string, mime: string, dataB64: string): Promise<{ pending: boolean }> {
      const peer = box.get().activePeer;
      if (peer === null) throw new Error("Open a conversation first.");
      box.set({ busy: true, ...CLEAR_ERROR });
      let result: { pending: boolean };
      try {
        result = await api.sendAttachment(peer, name, mime, dataB64);
      } catch (e) {
        box.set({ busy: false, ...failurePatch(e, "action") });
        throw e;
      }
      try {
        const before = lastSeq(held.held(peer) ?? []);
        await held.refresh(peer);
        // This side has the file's bytes already: they are held, not read back.
        const sent = (held.held(peer) ?? []).filter((m) => m.seq > before && m.direction === "outgoing" && m.att);
        if (sent.length > 0) held.keepSent(peer, sent[sent.length - 1]!.seq, dataB64);
      } catch (e) {
        failAction(e);
      }
      box.set({ busy: false });
      box.event("sent", "📎 → " + abbreviateId(peer));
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
        box.set({ readReceipts: on });
      }),
    setPinned: (peer: string, on: boolean) =>
      action(async () => {
        await api.setPinned(peer, on);
        box.set({ pinned: on ? withPeer(box.get().pinned, peer) : withoutPeer(box.get().pinned, peer) });
      }),

    async createGroup(name: string, members: string[]): Promise<{ group: string }> {
      const result = await api.createGroup(name, members);
      const group = result.group;
      try {
        box.set({ groups: (await api.conversationFlags()).groups });
      } catch {
        // the group is still opened below; its name arrives with the next flags read
      }
      let messages: Conversation["messages"] = [];
      try {
        messages = await held.readWhole(group);
      } catch {
        // the group exists now: show it empty rather than lose it
      }
      box.set({
        conversations: upsertIn(box.get().conversations, group, { connected: true, messages, unread: 0 }),
        activePeer: group,
        activeDecisions: null,
      });
      box.event("open", "group " + abbreviateId(group) + " created");
      loadDecisions(group);
      return result;
    },

    leaveGroup: (group: string) =>
      action(async () => {
        await api.leaveGroup(group);
        box.set({ groups: withoutKey(box.get().groups, group), ...held.removal(group) });
      }),
  };
}

export type Commands = ReturnType<typeof createCommands>;
