import { describe, expect, test, vi } from "vitest";
import { MessagingError } from "../api/errors";
import type { ChatMessage, CommandObject } from "../api/types";
import { BOB, CAROL, deepFreeze, deferred, failWith, GROUP, ME, scriptedApi, type Handler } from "../test/scriptedApi";
import { historyOf, incoming } from "../test/storeParts";
import { ADD_REFUSALS } from "./contactCommands";
import { createControllerStore, type StoreOptions } from "./controllerStore";

const DELETED_NOTICE = "🗑️ The other person deleted this conversation.";

/** A store over a scripted API whose every state is deep-frozen, so an in-place edit throws. */
function setup(handlers: Record<string, Handler> = {}, options: StoreOptions = {}) {
  const scripted = scriptedApi(handlers);
  const notify = vi.fn();
  const store = createControllerStore(scripted.api, { notify, hasFocus: () => false, now: () => 42, ...options });
  deepFreeze(store.getState());
  store.subscribe(() => deepFreeze(store.getState()));
  return { ...scripted, store, notify, state: () => store.getState() };
}

async function started(handlers: Record<string, Handler> = {}, options: StoreOptions = {}) {
  const s = setup(handlers, options);
  await s.store.start();
  return s;
}

describe("poll", () => {
  test("an account that cannot be saved is told for as long as it lasts, and is no lost connection", async () => {
    const full = "could not save this account (No space left on device); nothing was taken from the relay";
    const s = await started({ poll: () => Promise.reject(new MessagingError(full, "save_failed")) });
    await s.store.poll();
    expect(s.state()).toMatchObject({ saveFailure: full, connection: { kind: "ready" }, failure: { text: full, code: "save_failed", source: "poll" } });
    s.on("poll", () => Promise.reject(new MessagingError("transport failed: relay network error: down")));
    await s.store.poll();
    expect(s.state()).toMatchObject({ saveFailure: full, connection: { kind: "lost" }, failure: null });
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.state()).toMatchObject({ saveFailure: null, connection: { kind: "ready" } });
  });

  test("an unreachable service is told by the reply's code, which goes with the error it came with", async () => {
    const s = await started({ poll: () => Promise.reject(new MessagingError("transport failed: relay network error: down", "unreachable")) });
    await s.store.poll();
    expect(s.state().connection).toEqual({ kind: "lost", error: "transport failed: relay network error: down", code: "unreachable" });
    // An error of the page's own, set later, carries no code of the earlier one.
    await s.store.addPeer("not an id");
    expect(s.state()).toMatchObject({ failure: { text: ADD_REFUSALS.notAnId, code: null }, connection: { kind: "lost", code: "unreachable" } });
  });

  test("any command may find the account cannot be saved: the reply's code says so, not its words", async () => {
    const text = "could not save this account (Read-only file system)";
    const s = await started({ mute: () => Promise.reject(new MessagingError(text, "save_failed")) });
    await s.store.mute(BOB);
    expect(s.state()).toMatchObject({ saveFailure: text, failure: { text, code: "save_failed", source: "action" } });
    const fresh = await started({ unmute: failWith(text) });
    await fresh.store.unmute(BOB);
    expect(fresh.state()).toMatchObject({ saveFailure: null, failure: { text, code: null } });
    s.on("poll", () => Promise.reject(new MessagingError(text)));
    await s.store.poll();
    expect(s.state().connection).toMatchObject({ kind: "lost", error: text });
  });

  test("two simultaneous polls send one command, and the mark clears however it ends", async () => {
    const gate = deferred();
    const s = await started({ poll: () => gate.promise });
    const first = s.store.poll();
    const second = s.store.poll();
    await second;
    expect(s.commands("poll")).toHaveLength(1);
    gate.reject(new MessagingError("transport failed: x"));
    await first;
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.commands("poll")).toHaveLength(2);
  });

  test("drops blocked peers, counts unread, and refreshes only known updated conversations", async () => {
    const s = await started({
      poll: () => ({
        messages: [incoming(BOB, 1), incoming(CAROL, 2), incoming(BOB, 3)],
        updated: [BOB, CAROL, GROUP],
      }),
      history: historyOf({ [BOB]: [incoming(BOB, 1), incoming(BOB, 3)] }),
      conversation_flags: () => ({ blocked: [CAROL] }),
    });
    await s.store.poll();
    expect(s.state().conversations).toEqual([
      { peer: BOB, connected: false, unread: 2, messages: [incoming(BOB, 1), incoming(BOB, 3)] },
    ]);
    // updated ids without a conversation were skipped; BOB's messages came with the poll itself
    expect(s.commands("history")).toEqual([]);
    expect(s.notify).toHaveBeenCalledWith(2, "bbbbbb…bbbb");
    expect(s.state().events[0]).toEqual({ t: 42, kind: "received", detail: "← bbbbbb…bbbb" });

    // BOB's conversation changed beyond the new message (a receipt, say): it is read again,
    // without files' bytes, and the new message joins it
    s.on("poll", () => ({ messages: [incoming(BOB, 4)], updated: [BOB] }));
    await s.store.poll();
    expect(s.state().conversations[0]?.unread).toBe(3);
    expect(s.state().conversations[0]?.messages.map((m) => m.seq)).toEqual([1, 3, 4]);
    expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, bytes: false }]);
  });

  test("three messages from two unmuted peers while unfocused raise one notification", async () => {
    const s = await started({
      poll: () => ({ messages: [incoming(CAROL, 1), incoming(BOB, 2), incoming(CAROL, 3)], updated: [] }),
    });
    await s.store.poll();
    expect(s.notify).toHaveBeenCalledTimes(1);
    expect(s.notify).toHaveBeenCalledWith(3, "cccccc…cccc");
    expect(s.state().conversations.map((c) => [c.peer, c.unread])).toEqual([
      [CAROL, 2],
      [BOB, 1],
    ]);
  });

  test.each([
    { focus: true, muted: [], expected: [1, "cccccc…cccc"] },
    { focus: false, muted: [], expected: [2, "bbbbbb…bbbb"] },
    { focus: false, muted: [BOB], expected: [1, "cccccc…cccc"] },
    { focus: true, muted: [CAROL], expected: null },
  ])("notification with focus $focus and muted $muted", async ({ focus, muted, expected }) => {
    const s = await started(
      {
        conversation_flags: () => ({ muted }),
        poll: () => ({ messages: [], updated: [] }),
        add_contact: () => null,
      },
      { hasFocus: () => focus },
    );
    await s.store.addPeer(BOB); // BOB is open
    s.on("poll", () => ({ messages: [incoming(BOB, 1), incoming(CAROL, 2)], updated: [] }));
    await s.store.poll();
    if (expected) expect(s.notify).toHaveBeenCalledWith(...expected);
    else expect(s.notify).not.toHaveBeenCalled();
    // the open conversation never counts unread
    expect(s.state().conversations.find((c) => c.peer === BOB)?.unread).toBe(0);
  });

  test.each([
    ["a message with a sender", { messages: [incoming(BOB, 1, { from: CAROL })], updated: [] }],
    ["a group notice", { messages: [incoming(BOB, 1, { text: "👥 joined", notice: "group" })], updated: [] }],
    ["an updated group", { messages: [], updated: [GROUP] }],
  ])("%s re-reads the groups", async (_what, result) => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [], pending: [], ended: false } };
    const s = await started({ conversation_flags: () => ({ groups }), poll: () => result });
    const before = s.commands("conversation_flags").length;
    await s.store.poll();
    expect(s.commands("conversation_flags").length).toBe(before + 1);
  });

  test("a message in a group the page knows reads nothing more: its changes come as updates", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [], pending: [], ended: false } };
    const s = await started({ conversation_flags: () => ({ groups }), poll: () => ({ messages: [incoming(GROUP, 1, { from: BOB })], updated: [] }) });
    const before = s.sent.length;
    await s.store.poll();
    expect(s.sent.slice(before).map((c) => c.cmd)).toEqual(["poll"]);
    expect(s.state().conversations[0]?.messages).toEqual([incoming(GROUP, 1, { from: BOB })]);
  });

  test("plain one-to-one traffic reads its peer's flags and leaves the groups alone", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [], pending: [], ended: false } };
    const s = await started({ conversation_flags: () => ({ groups, disappearing: { [CAROL]: 60 }, muted: [CAROL] }) });
    // Later flags: BOB set a timer, CAROL's entries changed too but CAROL's conversation did not.
    s.on("conversation_flags", () => ({ groups: {}, disappearing: { [BOB]: 3600 }, muted: [BOB], pinned: [BOB] }));
    s.on("poll", () => ({ messages: [incoming(BOB, 1)], updated: [BOB] }));
    await s.store.poll();
    expect(s.commands("conversation_flags")).toHaveLength(2);
    expect(s.state()).toMatchObject({ groups, disappearing: { [CAROL]: 60, [BOB]: 3600 }, muted: [CAROL, BOB], pinned: [BOB] });

    // An update alone (the peer switched the timer off) follows as well; a quiet poll reads nothing.
    s.on("conversation_flags", () => ({}));
    s.on("poll", () => ({ messages: [], updated: [BOB] }));
    await s.store.poll();
    expect(s.state().disappearing).toEqual({ [CAROL]: 60 });
    expect(s.state().muted).toEqual([CAROL]);
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.commands("conversation_flags")).toHaveLength(3);
  });

  test("error life cycle: a good poll gives back the connection but leaves an action's failure", async () => {
    const s = await started({ poll: failWith("transport failed: offline"), block: failWith("no") });
    await s.store.poll();
    expect(s.state()).toMatchObject({ connection: { kind: "lost", error: "transport failed: offline" }, failure: null });
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.state()).toMatchObject({ connection: { kind: "ready" }, failure: null });

    s.on("poll", failWith("transport failed: offline"));
    await s.store.poll();
    await s.store.block(BOB);
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.state()).toMatchObject({ failure: { text: "no", source: "action" }, connection: { kind: "ready" } });
  });

  test("the event list keeps the newest 40", async () => {
    let seq = 0;
    const s = await started({ poll: () => ({ messages: [incoming(BOB, ++seq)], updated: [] }) });
    for (let i = 0; i < 41; i++) await s.store.poll();
    expect(s.state().events).toHaveLength(40);
    expect(s.state().events.every((e) => e.kind === "received")).toBe(true);
  });
});

describe("actions", () => {
  test("a conversation that began with the peer's message is connected once this side has written in it", async () => {
    const s = await started({ poll: () => ({ messages: [incoming(BOB, 1)], updated: [] }), send: () => null });
    s.on("history", () => ({ messages: [incoming(BOB, 1)] }));
    await s.store.poll();
    expect(s.state().conversations[0]?.connected).toBe(false);
    s.store.setActive(BOB);
    s.on("history", () => ({ messages: [incoming(BOB, 1), { ...incoming(BOB, 2), direction: "outgoing" }] }));
    expect(await s.store.send("hi bob")).toBe(true);
    expect(s.state().conversations[0]?.connected).toBe(true);
  });

});

test("listeners are called synchronously in subscription order and can unsubscribe", async () => {
  const s = setup();
  const order: string[] = [];
  const stopA = s.store.subscribe(() => order.push("a"));
  s.store.subscribe(() => order.push("b"));
  const before = s.state();
  await s.store.start();
  expect(order.slice(0, 2)).toEqual(["a", "b"]);
  expect(s.state()).not.toBe(before);
  stopA();
  order.length = 0;
  await s.store.block(BOB);
  expect(order).toEqual(["b"]);
  expect(s.store.getState()).toBe(s.store.getState());
});

describe("one step per change", () => {
  const FILE = "Zm9v".repeat(1000); // 3,000 bytes of file
  const withFile = (seq: number) =>
    incoming(BOB, seq, { text: "📎 a.png", att: { name: "a.png", mime: "image/png", data_b64: FILE } });
  const lean = (m: ChatMessage) => ({ ...m, att: { name: "a.png", mime: "image/png", size: 3000 } });

  test("a poll with one new message updates the store from its own reply: no history, at most one more call", async () => {
    const held = [incoming(BOB, 0), incoming(BOB, 1, { direction: "outgoing" })];
    const s = await started({ log: () => ({ messages: held }), decisions: () => new Promise(() => {}) });
    s.store.setActive(BOB);
    const before = s.sent.length;
    s.on("poll", () => ({ messages: [incoming(BOB, 2, { text: "new" })], updated: [] }));
    await s.store.poll();
    const after = s.sent.slice(before).map((c) => c.cmd);
    expect(after[0]).toBe("poll");
    expect(after.slice(1)).not.toContain("history");
    expect(after.length - 1).toBeLessThanOrEqual(1);
    expect(s.state().conversations[0]?.messages).toEqual([...held, incoming(BOB, 2, { text: "new" })]);
    // a message in a conversation not open, nothing else: the poll is the only call
    const again = s.sent.length;
    s.on("poll", () => ({ messages: [incoming(CAROL, 3)], updated: [] }));
    await s.store.poll();
    expect(s.sent.slice(again).map((c) => c.cmd)).toEqual(["poll"]);
    expect(s.state().conversations.map((c) => [c.peer, c.unread])).toEqual([
      [BOB, 0],
      [CAROL, 1],
    ]);
  });

  test("a file's bytes cross once: a refresh of a conversation with files does not carry them again", async () => {
    const s = await started({
      log: () => ({ messages: [lean(withFile(0))] }),
      add_contact: () => null,
      send: () => null,
      // a backend that honours the narrower reads: the newer part, one message, without bytes
      history: (c: CommandObject) => {
        const all = [withFile(0), incoming(BOB, 1, { direction: "outgoing", text: "hi" })];
        const picked = all.filter((m) => (c.after === undefined || m.seq > (c.after as number)) && (c.seq === undefined || m.seq === c.seq));
        return { messages: c.bytes === false ? picked.map((m) => (m.att ? lean(m) : m)) : picked };
      },
    });
    await s.store.addPeer(BOB);
    expect(await s.store.send("hi")).toBe(true);
    // the conversation was held whole from the log: opening read nothing, the send only what is newer
    expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, after: 0, bytes: false }]);
    expect(JSON.stringify(s.state())).not.toContain(FILE.slice(0, 64));
    // the picture's bytes are read once, however often they are shown
    expect(await s.store.fileBytes(BOB, 0)).toBe(FILE);
    expect(await s.store.fileBytes(BOB, 0)).toBe(FILE);
    expect(s.commands("history").slice(1)).toEqual([{ cmd: "history", peer: BOB, seq: 0 }]);
    // a change beyond new messages reads the conversation again, still without the bytes
    s.on("poll", () => ({ messages: [], updated: [BOB] }));
    await s.store.poll();
    expect(s.commands("history").at(-1)).toEqual({ cmd: "history", peer: BOB, bytes: false });
    expect(await s.store.fileBytes(BOB, 0)).toBe(FILE);
    expect(s.commands("history")).toHaveLength(3);
  });

  test("a file a poll carries is held in the file cache, not in the conversation", async () => {
    const s = await started({ poll: () => ({ messages: [withFile(5)], updated: [] }) });
    await s.store.poll();
    expect(s.state().conversations[0]?.messages).toEqual([lean(withFile(5))]);
    expect(await s.store.fileBytes(BOB, 5)).toBe(FILE);
    expect(s.commands("history")).toEqual([]);
  });

  test("a deletion for everyone reads the conversation again instead of adding its notice", async () => {
    const s = await started({ log: () => ({ messages: [incoming(BOB, 0), incoming(BOB, 1)] }) });
    const notice = incoming(BOB, 2, { text: DELETED_NOTICE, notice: "deleted" });
    s.on("history", () => ({ messages: [notice] }));
    s.on("poll", () => ({ messages: [notice], updated: [] }));
    await s.store.poll();
    expect(s.state().conversations[0]?.messages).toEqual([notice]);
  });
});
