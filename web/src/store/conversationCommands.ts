// The open conversation and what a screen does to one: opening and closing, sending text and
// files, the read marker, and the conversation's own settings (mute, pin, timer, clearing,
// deleting). Where a command added to a conversation, only its newer part is read.
import type { CommandApi } from "../api/commandApi";
import type { ChatMessage, Decisions } from "../api/types";
import { abbreviateId } from "../display/ids";
import { failurePatch, isGroupIn, NO_FAILURE, type StoreBox } from "./box";
import { actionRunner, oneLessBusy, oneMoreBusy, withoutKey, withoutPeer, withPeer } from "./commandSteps";
import { lastSeq, upsertIn, type Conversations } from "./conversations";

export function createConversationCommands(api: CommandApi, box: StoreBox, held: Conversations) {
  const action = actionRunner(box);

  function loadDecisions(peer: string): void {
    api.decisions(peer).then(
      (decisions: Decisions) => {
        if (box.get().activePeer === peer) box.set({ activeDecisions: decisions });
      },
      () => {},
    );
  }

  /** Makes a conversation the open one, holding these messages. */
  function show(peer: string, messages: ChatMessage[], detail: string): void {
    box.set({
      conversations: upsertIn(box.get().conversations, peer, { connected: true, messages, unread: 0 }),
      activePeer: peer,
      activeDecisions: null,
    });
    box.event("open", detail);
    loadDecisions(peer);
  }

  /** Opens a conversation just added, reading only what is not held yet. */
  async function open(peer: string): Promise<void> {
    show(peer, await held.forOpening(peer), "opened " + abbreviateId(peer));
  }

  function setActive(peer: string): void {
    if (!held.has(peer)) return;
    box.set({
      conversations: upsertIn(box.get().conversations, peer, { unread: 0 }),
      activePeer: peer,
      activeDecisions: null,
      ...NO_FAILURE,
    });
    loadDecisions(peer);
  }

  /** Back to the start card: no conversation open. */
  function closeConversation(): void {
    if (box.get().activePeer === null) return;
    box.set({ activePeer: null, activeDecisions: null });
  }

  // One send to a conversation: busy while it runs, then only that conversation's newer part
  // read. The send's own failure is told and thrown; a failed read afterwards is only told, for
  // the message is out (and a draft must not come back).
  async function sendTo<T>(peer: string, out: () => Promise<T>, detail: string, afterRefresh?: (before: number) => void): Promise<T> {
    box.set({ ...oneMoreBusy(box), ...NO_FAILURE });
    let result: T;
    try {
      result = await out();
    } catch (e) {
      box.set({ ...oneLessBusy(box), ...failurePatch(e) });
      throw e;
    }
    try {
      const before = lastSeq(held.held(peer) ?? []);
      await held.refresh(peer);
      afterRefresh?.(before);
    } catch (e) {
      box.set(failurePatch(e));
    }
    box.set(oneLessBusy(box));
    box.event("sent", detail);
    return result;
  }

  /** Sends to the open conversation; answers whether the message went out. */
  async function send(text: string): Promise<boolean> {
    const body = text.trim();
    // The target is fixed now: switching conversations meanwhile must not redirect the refresh.
    const peer = box.get().activePeer;
    if (!body || peer === null) return false;
    const out = isGroupIn(box.get(), peer) ? () => api.groupSend(peer, body) : () => api.send(peer, body);
    try {
      await sendTo(peer, out, "→ " + abbreviateId(peer));
    } catch {
      return false;
    }
    loadDecisions(peer);
    return true;
  }

  async function sendAttachment(name: string, mime: string, dataB64: string): Promise<{ pending: boolean }> {
    const peer = box.get().activePeer;
    if (peer === null) throw new Error("Open a conversation first.");
    return sendTo(peer, () => api.sendAttachment(peer, name, mime, dataB64), "📎 → " + abbreviateId(peer), (before) => {
      // This side has the file's bytes already: they are held, not read back.
      const sent = (held.held(peer) ?? []).filter((m) => m.seq > before && m.direction === "outgoing" && m.att);
      if (sent.length > 0) held.keepSent(peer, sent[sent.length - 1]!.seq, dataB64);
    });
  }

  return {
    loadDecisions,
    show,
    open,
    setActive,
    closeConversation,
    send,
    sendAttachment,
    /** The bytes of a file of a conversation held without them: read once, then held. */
    fileBytes: held.fileBytes,

    async markRead(peer: string): Promise<void> {
      try {
        await api.markRead(peer);
      } catch {
        // a read marker is best effort; the next one carries the same information
      }
    },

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
    setPinned: (peer: string, on: boolean) =>
      action(async () => {
        await api.setPinned(peer, on);
        box.set({ pinned: on ? withPeer(box.get().pinned, peer) : withoutPeer(box.get().pinned, peer) });
      }),
    setDisappearing: (peer: string, secs: number) =>
      action(async () => {
        await api.setDisappearing(peer, secs);
        box.set({ disappearing: secs > 0 ? { ...box.get().disappearing, [peer]: secs } : withoutKey(box.get().disappearing, peer) });
      }),
  };
}

export type ConversationCommands = ReturnType<typeof createConversationCommands>;
