// The receive side: one poll, and what its reply changes. The reply carries the new messages
// (merged into the conversations held, never read again) and the conversations changed beyond
// them (a receipt, a read marker, a timer, an expiry, a group's change), which alone are read
// again; the flags are read only where a changed conversation or an unknown group needs them.
import type { CommandApi } from "../api/commandApi";
import type { ChatMessage, ConversationFlags } from "../api/types";
import { abbreviateId } from "../display/ids";
import { isGroupIn, pollFailurePatch, pollSuccessPatch, type StoreBox } from "./box";
import type { Conversations } from "./conversations";
import type { MessengerState } from "./state";


/** One peer's entries of every flag list and map, taken from a fresh read of the flags. */
export function peerFlagsPatch(state: MessengerState, flags: ConversationFlags, peers: readonly string[]): Partial<MessengerState> {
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

/** A deletion for everyone wiped what was held before its notice. */
const isDeletionNotice = (m: ChatMessage) => m.notice === "deleted";

export interface ReceiverOptions {
  notify: (count: number, sender: string) => void;
  hasFocus: () => boolean;
  /** Reads the open conversation's decisions again. */
  loadDecisions: (peer: string) => void;
}

export function createReceiver(api: CommandApi, box: StoreBox, held: Conversations, options: ReceiverOptions) {
  let polling = false;
  const state = () => box.get();
  const isGroup = (id: string) => isGroupIn(state(), id);

  async function takeUpdated(updated: readonly string[]): Promise<void> {
    for (const id of updated) {
      if (!held.has(id)) continue;
      const messages = await held.readWhole(id);
      // Read again and found as it was (a receipt for a message shown delivered already): the
      // thread is left as it is, not worked out again.
      if (messages !== held.held(id)) held.upsert(id, { messages });
    }
  }

  async function takeFlags(updated: readonly string[], fresh: readonly ChatMessage[]): Promise<void> {
    // A group this page does not know yet (an invitation) or a notice about one needs the
    // groups' names; a changed one-to-one conversation may carry its peer's own change (a timer
    // they set).
    const touchesGroups =
      updated.some(isGroup) ||
      fresh.some((m) => !isGroup(m.peer) && (m.from != null || m.notice === "group"));
    const changedPeers = [...new Set(updated)].filter((p) => !isGroup(p));
    if (!touchesGroups && changedPeers.length === 0) return;
    try {
      const flags = await api.conversationFlags();
      box.set({ ...(touchesGroups ? { groups: flags.groups } : {}), ...peerFlagsPatch(state(), flags, changedPeers) });
    } catch {
      // the next poll that changes them reads them again
    }
  }

  async function takeFresh(fresh: readonly ChatMessage[]): Promise<void> {
    if (fresh.length === 0) return;
    for (const peer of new Set(fresh.map((m) => m.peer))) {
      const theirs = fresh.filter((m) => m.peer === peer);
      const messages = theirs.some(isDeletionNotice) ? await held.readWhole(peer) : held.withFresh(peer, theirs);
      const before = state().conversations.find((c) => c.peer === peer)?.unread ?? 0;
      const unread = state().activePeer === peer ? 0 : before + theirs.length;
      held.upsert(peer, { messages, unread });
      box.event("received", "← " + abbreviateId(peer));
    }
    let noted = fresh;
    if (options.hasFocus()) noted = noted.filter((m) => m.peer !== state().activePeer);
    noted = noted.filter((m) => !state().muted.includes(m.peer));
    if (noted.length > 0) options.notify(noted.length, abbreviateId(noted[0]!.peer));
  }

  /** One poll; true when more waits at the relay than it took. */
  async function poll(): Promise<boolean> {
    if (polling) return false;
    polling = true;
    let more = false;
    try {
      const result = await api.poll();
      more = result.more === true;
      const messages = Array.isArray(result.messages) ? result.messages : [];
      const updated = result.updated;
      const fresh = held.lean(messages.filter((m) => !state().blocked.includes(m.peer)));

      await takeUpdated(updated);
      await takeFlags(updated, fresh);
      await takeFresh(fresh);
      // What the gates of the open conversation say may change with what came from or about it.
      const active = state().activePeer;
      if (active !== null && (fresh.some((m) => m.peer === active) || updated.includes(active))) options.loadDecisions(active);

      const patch = pollSuccessPatch(state());
      if (patch !== null) box.set(patch);
    } catch (e) {
      box.set(pollFailurePatch(state(), e));
    } finally {
      polling = false;
    }
    return more;
  }

  return { poll };
}
