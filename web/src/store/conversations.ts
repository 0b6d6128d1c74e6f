// The conversations the page holds, and how they are brought up to date with the least work:
// a conversation is read whole only while its state is unknown (or something beyond new
// messages changed in it), after this side added to it only its newer part is read, and files'
// bytes never stay in it: they go to the file cache, which reads each file once.
import type { CommandApi } from "../api/commandApi";
import type { ChatMessage, ConversationFlags } from "../api/types";
import { isGroupIn, isOwnIdIn, type StoreBox } from "./box";
import type { FileCache } from "./fileCache";
import type { Conversation, MessengerState } from "./state";
import { unreadOf } from "./unread";

// A conversation this side has written in is a working channel both ways, however it began: a
// contact who reached us first must not stay "not connected yet" after we replied.
const hasOutgoing = (messages: ChatMessage[] | undefined) => !!messages?.some((m) => m.direction === "outgoing");

export function upsertIn(conversations: Conversation[], peer: string, patch: Partial<Conversation>): Conversation[] {
  const i = conversations.findIndex((c) => c.peer === peer);
  const before = i < 0 ? { peer, messages: [], connected: false, unread: 0 } : conversations[i]!;
  const merged = { ...before, ...patch };
  if (!merged.connected && hasOutgoing(patch.messages)) merged.connected = true;
  if (i < 0) return [...conversations, merged];
  const next = conversations.slice();
  next[i] = merged;
  return next;
}

/** The highest seq held of a conversation (-1 with none). */
export const lastSeq = (messages: readonly ChatMessage[]) => messages.reduce((top, m) => Math.max(top, m.seq), -1);

/** Messages put in order and without repeats: a read's answer wins over what was held. */
export function mergeMessages(held: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
  const bySeq = new Map<number, ChatMessage>();
  for (const m of held) bySeq.set(m.seq, m);
  for (const m of incoming) bySeq.set(m.seq, m);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

function sameFields<T extends object>(a: T, b: T): boolean {
  const ka = Object.keys(a) as (keyof T)[];
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.hasOwn(b, k) && a[k] === b[k]);
}

/** Whether two reads of one message say the same. */
export function sameMessage(a: ChatMessage, b: ChatMessage): boolean {
  const { att: aa, ...ra } = a;
  const { att: ab, ...rb } = b;
  if (!sameFields(ra, rb)) return false;
  if (aa === ab || (aa == null && ab == null)) return (aa === null) === (ab === null);
  return aa != null && ab != null && sameFields(aa, ab);
}

/** A whole read with every message that says what the held one says kept as the held object,
 * and the held list itself where nothing changed: a receipt in a long conversation then makes
 * views and rows of what it changed only. */
export function keepUnchanged(held: readonly ChatMessage[] | undefined, read: ChatMessage[]): ChatMessage[] {
  if (!held || held.length === 0) return read;
  const bySeq = new Map<number, ChatMessage>();
  for (const m of held) bySeq.set(m.seq, m);
  let all = read.length === held.length;
  const kept = read.map((m, i) => {
    const mine = bySeq.get(m.seq);
    if (mine !== undefined && sameMessage(mine, m)) {
      if (held[i] !== mine) all = false;
      return mine;
    }
    all = false;
    return m;
  });
  return all ? (held as ChatMessage[]) : kept;
}

export function createConversations(api: CommandApi, box: StoreBox, files: FileCache) {
  // The conversations held whole (every message the controller shows of them); the others are
  // read whole when opened.
  const whole = new Set<string>();
  // Whether start read the log: a conversation first heard of afterwards has nothing older.
  let logRead = false;

  const state = () => box.get();
  const held = (peer: string) => state().conversations.find((c) => c.peer === peer)?.messages;
  const has = (peer: string) => held(peer) !== undefined;
  const upsert = (peer: string, patch: Partial<Conversation>) =>
    box.set({ conversations: upsertIn(state().conversations, peer, patch) });

  /** Messages as the store holds them: files' bytes go to the cache. */
  function lean(messages: readonly ChatMessage[]): ChatMessage[] {
    return messages.map((m) => {
      if (typeof m.att?.data_b64 !== "string") return m;
      files.put(m.peer, m.seq, m.att.data_b64);
      const { data_b64, ...att } = m.att;
      return { ...m, att: { ...att, size: att.size ?? Math.floor((data_b64.length * 3) / 4) } };
    });
  }

  /** The whole conversation, without files' bytes. */
  async function readWhole(peer: string): Promise<ChatMessage[]> {
    const messages = lean(await api.history(peer, { bytes: false }));
    whole.add(peer);
    return keepUnchanged(held(peer), messages);
  }

  return {
    held,
    has,
    upsert,
    lean,
    readWhole,
    isWhole: (peer: string) => whole.has(peer),

    /** The messages to show on opening: those held where they are whole, else a whole read. */
    async forOpening(peer: string): Promise<ChatMessage[]> {
      const mine = held(peer);
      return mine !== undefined && whole.has(peer) ? mine : readWhole(peer);
    },

    /** Brings a conversation up to date after this side added to it: only its newer part, where
     * it is held whole; the whole of it otherwise. */
    async refresh(peer: string): Promise<void> {
      const mine = held(peer);
      if (mine === undefined || !whole.has(peer)) {
        upsert(peer, { messages: await readWhole(peer) });
        return;
      }
      // seqs start at 0: with nothing held there is no "after" to give
      const part = mine.length > 0 ? { after: lastSeq(mine), bytes: false } : { bytes: false };
      const newer = lean(await api.history(peer, part));
      upsert(peer, { messages: mergeMessages(held(peer) ?? [], newer) });
    },

    /** The new messages a poll carried for one conversation, merged into what is held. */
    withFresh(peer: string, fresh: readonly ChatMessage[]): ChatMessage[] {
      const mine = held(peer);
      // a conversation first heard of now is whole once the log was read at start
      if (mine === undefined && logRead) whole.add(peer);
      return mergeMessages(mine ?? [], fresh);
    },

    /** The log as start reads it, once and without files' bytes; null when it cannot be read. */
    async readLog(): Promise<ChatMessage[] | null> {
      try {
        return lean(await api.log({ bytes: false }));
      } catch {
        return null;
      }
    },

    // A reload or restart must not hide the chats the controller still holds: every group and
    // every one-to-one conversation with stored messages comes back, with what it holds unread.
    // One read of the log (readLog) fills them all, folded in one pass over its messages and one
    // change of the state; best effort: without the log, a group comes back empty and is read
    // when opened, and a one-to-one conversation shows up with its next message.
    loadStored(flags: ConversationFlags, log: readonly ChatMessage[] | null): void {
      logRead = log !== null;
      const byPeer = new Map<string, ChatMessage[]>();
      const groupPeers = new Set<string>();
      for (const m of log ?? []) {
        const list = byPeer.get(m.peer);
        if (list) list.push(m);
        else byPeer.set(m.peer, [m]);
        if (m.from != null) groupPeers.add(m.peer);
      }
      const now: MessengerState = state();
      const listed = new Set(now.conversations.map((c) => c.peer));
      const added: Conversation[] = [];
      for (const id of Object.keys(flags.groups)) {
        if (listed.has(id)) continue;
        listed.add(id);
        const messages = byPeer.get(id) ?? [];
        added.push({ peer: id, messages, connected: true, unread: unreadOf(messages, flags.readUpto, id) });
        if (logRead) whole.add(id);
      }
      for (const [peer, messages] of byPeer) {
        if (Object.hasOwn(flags.groups, peer) || isGroupIn(now, peer) || groupPeers.has(peer) || isOwnIdIn(now, peer)) continue;
        if (listed.has(peer)) continue;
        listed.add(peer);
        added.push({ peer, messages, connected: hasOutgoing(messages), unread: unreadOf(messages, flags.readUpto, peer) });
        whole.add(peer);
      }
      if (added.length > 0) box.set({ conversations: [...now.conversations, ...added] });
    },

    /** Emptied: held whole, with nothing in it. */
    cleared(peer: string): void {
      files.forget(peer);
      upsert(peer, { messages: [] });
    },

    /** The patch that lets a conversation go (and closes it if it is open). */
    removal(peer: string): Partial<MessengerState> {
      whole.delete(peer);
      files.forget(peer);
      return {
        conversations: state().conversations.filter((c) => c.peer !== peer),
        ...(state().activePeer === peer ? { activePeer: null, activeDecisions: null } : {}),
      };
    },

    /** The bytes of a file of a conversation held without them: read once, then held. */
    fileBytes: (peer: string, seq: number) => files.bytes(peer, seq),
    /** Holds the bytes of a file this side sent: they are not read back. */
    keepSent: (peer: string, seq: number, dataB64: string) => files.put(peer, seq, dataB64),
  };
}

export type Conversations = ReturnType<typeof createConversations>;
