import { describe, expect, test } from "vitest";
import type { ChatMessage, CommandObject } from "../api/types";
import { BOB, CAROL, failWith, GROUP, ME, scriptedApi, type Handler } from "../test/scriptedApi";
import { createStoreBox } from "./box";
import { createConversations, lastSeq, mergeMessages } from "./conversations";
import { createFileCache } from "./fileCache";
import { fileReader } from "./controllerStore";
import { emptyFlags } from "./state";

const msg = (peer: string, seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "incoming", peer, text: "m" + seq, seq, ...extra });
const team = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [], ended: false } };

function setup(handlers: Record<string, Handler> = {}) {
  const scripted = scriptedApi(handlers);
  const box = createStoreBox(() => 1);
  const files = createFileCache(fileReader(scripted.api));
  const held = createConversations(scripted.api, box, files);
  box.set({ accountId: ME });
  return { ...scripted, box, files, held };
}

test("messages merge in seq order without repeats, and a read's answer wins", () => {
  const merged = mergeMessages([msg(BOB, 3), msg(BOB, 1)], [msg(BOB, 2), msg(BOB, 3, { delivered: true })]);
  expect(merged.map((m) => [m.seq, m.delivered ?? false])).toEqual([
    [1, false],
    [2, false],
    [3, true],
  ]);
  expect(lastSeq(merged)).toBe(3);
  expect(lastSeq([])).toBe(-1);
});

describe("start", () => {
  test("one read of the log without bytes brings back every group and one-to-one conversation", async () => {
    const s = setup({
      log: () => ({
        messages: [msg(CAROL, 0), msg(GROUP, 1, { from: BOB }), msg(BOB, 2), msg(ME, 3), msg(CAROL, 4, { direction: "outgoing" })],
      }),
    });
    s.box.set({ groups: team });
    s.held.loadStored({ ...emptyFlags(), groups: team }, await s.held.readLog());
    expect(s.box.get().conversations.map((c) => [c.peer, c.messages.map((m) => m.seq), c.connected])).toEqual([
      [GROUP, [1], true],
      [CAROL, [0, 4], true],
      [BOB, [2], false],
    ]);
    expect(s.sent).toEqual([{ cmd: "log", bytes: false }]);
    // held whole: opening reads nothing more
    for (const peer of [GROUP, CAROL, BOB]) expect(s.held.isWhole(peer)).toBe(true);
    expect(await s.held.forOpening(CAROL)).toHaveLength(2);
    expect(s.commands("history")).toEqual([]);
  });

  test("with the log unreadable, a group comes back empty and is read whole when opened", async () => {
    const s = setup({ log: failWith("down"), history: () => ({ messages: [msg(GROUP, 7)] }) });
    s.box.set({ groups: team });
    s.held.loadStored({ ...emptyFlags(), groups: team }, await s.held.readLog());
    expect(s.box.get().conversations).toEqual([{ peer: GROUP, connected: true, unread: 0, messages: [] }]);
    expect(s.held.isWhole(GROUP)).toBe(false);
    expect(await s.held.forOpening(GROUP)).toEqual([msg(GROUP, 7)]);
    expect(s.commands("history")).toEqual([{ cmd: "history", peer: GROUP, bytes: false }]);
    // a conversation first heard of from a poll is not taken for whole either
    s.held.withFresh(BOB, [msg(BOB, 8)]);
    expect(s.held.isWhole(BOB)).toBe(false);
  });
});

describe("refresh", () => {
  const table = [msg(BOB, 0), msg(BOB, 1), msg(BOB, 2, { direction: "outgoing" })];
  const answer: Handler = (c: CommandObject) => ({ messages: table.filter((m) => c.after === undefined || m.seq > (c.after as number)) });

  test.each([
    ["held whole: only what came after the newest held", [msg(BOB, 0), msg(BOB, 1)], true, { after: 1, bytes: false }],
    ["held whole but empty: no after to give", [], true, { bytes: false }],
    ["not held whole: the whole conversation", [msg(BOB, 1)], false, { bytes: false }],
  ])("%s", async (_what, mine, isWhole, part) => {
    const s = setup({ log: () => ({ messages: isWhole ? mine : [] }), history: answer });
    s.held.loadStored(emptyFlags(), await s.held.readLog());
    if (!isWhole || mine.length === 0) s.held.upsert(BOB, { messages: mine });
    await s.held.refresh(BOB);
    expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, ...part }]);
    expect(s.held.held(BOB)?.map((m) => m.seq)).toEqual([0, 1, 2]);
  });
});

test("files' bytes go to the cache, never into the conversations, and are read once", async () => {
  const data = "QUJD".repeat(10);
  const s = setup({ history: (c: CommandObject) => ({ messages: [msg(BOB, c.seq as number, { att: { name: "f", mime: "x/y", data_b64: data } })] }) });
  const [kept] = s.held.lean([msg(BOB, 1, { att: { name: "f", mime: "x/y", data_b64: data } })]);
  expect(kept?.att).toEqual({ name: "f", mime: "x/y", size: 30 });
  expect(await s.held.fileBytes(BOB, 1)).toBe(data);
  expect(s.commands("history")).toEqual([]);
  expect(await s.held.fileBytes(BOB, 2)).toBe(data);
  expect(await s.held.fileBytes(BOB, 2)).toBe(data);
  expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, seq: 2 }]);
  // letting the conversation go lets its files go
  s.held.upsert(BOB, { messages: [] });
  s.box.set(s.held.removal(BOB));
  expect(s.files.held()).toBe(0);
});
