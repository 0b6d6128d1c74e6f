import { expect, test, vi } from "vitest";
import type { ChatMessage } from "../api/types";
import { BOB, CAROL, GROUP, ME, scriptedApi } from "../test/scriptedApi";
import { createStoreBox } from "./box";
import { createConversations } from "./conversations";
import { createFileCache } from "./fileCache";
import { createReceiver } from "./receiveLoop";
import { emptyFlags } from "./state";

const msg = (peer: string, seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "incoming", peer, text: "m" + seq, seq, ...extra });
const NEW_GROUP = "e".repeat(64);
const DELETED_NOTICE = "🗑️ The other person deleted this conversation.";

// What a poll's reply leads to: which further commands cross the bridge. BOB's conversation is
// held whole and open; CAROL's is held whole; GROUP is a group the page knows.
test.each([
  ["a new message in the open conversation", { messages: [msg(BOB, 10)], updated: [] }, ["decisions"]],
  ["a new message in another conversation", { messages: [msg(CAROL, 10)], updated: [] }, []],
  ["a new message in a known group", { messages: [msg(GROUP, 10, { from: CAROL })], updated: [] }, []],
  ["a first message of a group not known yet", { messages: [msg(NEW_GROUP, 10, { from: CAROL })], updated: [] }, ["conversation_flags"]],
  ["a conversation changed beyond new messages", { messages: [], updated: [CAROL] }, ["history", "conversation_flags"]],
  ["a change to an id the page does not hold", { messages: [], updated: ["f".repeat(64)] }, ["conversation_flags"]],
  ["a deletion for everyone", { messages: [msg(CAROL, 10, { text: DELETED_NOTICE, notice: "deleted" })], updated: [] }, ["history"]],
  ["the deletion's words in a message of the peer's", { messages: [msg(CAROL, 10, { text: DELETED_NOTICE })], updated: [] }, []],
  ["a notice of a group not known yet", { messages: [msg(NEW_GROUP, 10, { text: "👥 joined", notice: "group" })], updated: [] }, ["conversation_flags"]],
  ["a group notice's glyph in a message of the peer's", { messages: [msg(CAROL, 10, { text: "👥 joined" })], updated: [] }, []],
  ["nothing", { messages: [], updated: [] }, []],
])("%s", async (_what, reply, further) => {
  const scripted = scriptedApi({
    log: () => ({ messages: [msg(BOB, 0), msg(CAROL, 1), msg(GROUP, 2, { from: BOB })] }),
    poll: () => reply,
    history: (c) => ({ messages: reply.messages.filter((m) => m.peer === c.peer) }),
    conversation_flags: () => ({}),
  });
  const box = createStoreBox(() => 1);
  const held = createConversations(scripted.api, box, createFileCache(async () => ""));
  const groups = { [GROUP]: { name: "T", creator: ME, members: [], pending: [], ended: false } };
  box.set({ accountId: ME, groups, activePeer: BOB });
  held.loadStored({ ...emptyFlags(), groups }, await held.readLog());
  const notify = vi.fn();
  const receiver = createReceiver(scripted.api, box, held, {
    notify,
    hasFocus: () => true,
    loadDecisions: () => void scripted.api.decisions(BOB).catch(() => {}),
  });
  const before = scripted.sent.length;
  await receiver.poll();
  expect(scripted.sent.slice(before).map((c) => c.cmd)).toEqual(["poll", ...further]);
  for (const m of reply.messages) {
    const shown = box.get().conversations.find((c) => c.peer === m.peer)?.messages;
    expect(shown).toContainEqual(m);
  }
});

test("the messages a poll carries join what is held, counted unread unless open", async () => {
  const scripted = scriptedApi({ log: () => ({ messages: [msg(BOB, 0), msg(CAROL, 1)] }) });
  const box = createStoreBox(() => 1);
  const held = createConversations(scripted.api, box, createFileCache(async () => ""));
  box.set({ accountId: ME, activePeer: BOB });
  held.loadStored(emptyFlags(), await held.readLog());
  const receiver = createReceiver(scripted.api, box, held, { notify: () => {}, hasFocus: () => false, loadDecisions: () => {} });
  scripted.on("poll", () => ({ messages: [msg(CAROL, 3), msg(BOB, 4), msg(CAROL, 5)], updated: [] }));
  await receiver.poll();
  expect(box.get().conversations.map((c) => [c.peer, c.messages.map((m) => m.seq), c.unread])).toEqual([
    [BOB, [0, 4], 0],
    // Carol's stored message was never read either: no read position covers it.
    [CAROL, [1, 3, 5], 3],
  ]);
});

test("a conversation read again after a receipt keeps every message the receipt did not change, and the state where none changed", async () => {
  const stored = [msg(BOB, 0), msg(BOB, 1, { direction: "outgoing", delivered: false, att: { name: "a.png", mime: "image/png", size: 3 } }), msg(BOB, 2)];
  let now = stored.map((m) => ({ ...m, att: m.att ? { ...m.att } : m.att }));
  const scripted = scriptedApi({
    log: () => ({ messages: stored }),
    poll: () => ({ messages: [], updated: [BOB] }),
    history: () => ({ messages: now.map((m) => ({ ...m, att: m.att ? { ...m.att } : m.att })) }),
    conversation_flags: () => ({}),
  });
  const box = createStoreBox(() => 1);
  const held = createConversations(scripted.api, box, createFileCache(async () => ""));
  box.set({ accountId: ME, activePeer: BOB });
  held.loadStored(emptyFlags(), await held.readLog());
  const receiver = createReceiver(scripted.api, box, held, { notify: () => {}, hasFocus: () => true, loadDecisions: () => {} });
  const first = box.get().conversations.find((c) => c.peer === BOB)!.messages;

  await receiver.poll();
  expect(box.get().conversations.find((c) => c.peer === BOB)!.messages).toBe(first);

  now = now.map((m) => (m.seq === 1 ? { ...m, delivered: true } : m));
  await receiver.poll();
  const after = box.get().conversations.find((c) => c.peer === BOB)!.messages;
  expect(after.map((m) => m.delivered)).toEqual([undefined, true, undefined]);
  expect(after[0]).toBe(first[0]);
  expect(after[1]).not.toBe(first[1]);
  expect(after[2]).toBe(first[2]);
});
