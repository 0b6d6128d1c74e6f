import { describe, expect, test, vi } from "vitest";
import { MessagingError } from "../api/errors";
import type { ChatMessage, CommandObject } from "../api/types";
import { BOB, CAROL, deepFreeze, deferred, failWith, GROUP, ME, scriptedApi, settle, type Handler } from "../test/scriptedApi";
import { createControllerStore, type StoreOptions } from "./controllerStore";

const DELETED_NOTICE = "🗑️ The other person deleted this conversation.";

const incoming = (peer: string, seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  direction: "incoming",
  peer,
  text: "hello " + seq,
  seq,
  ts: 1_700_000_000,
  ...extra,
});

const decisionView = (label: string) => ({
  accepted: true,
  can_open_message_ui: true,
  can_start_sync: true,
  can_send: true,
  can_receive: true,
  can_persist_ciphertext: true,
  requires_sync: false,
  requires_recovery: false,
  requires_client_retry: false,
  requires_user_action: false,
  source: "outbound_send",
  reason_label: label,
  reason_code: 0,
});
const decisionsFor = (label: string) => ({
  bootstrap: decisionView(label),
  outbound: decisionView(label),
  receive: decisionView(label),
});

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

const historyOf = (table: Record<string, ChatMessage[]>): Handler => (c: CommandObject) => ({
  messages: table[c.peer as string] ?? [],
});

describe("start", () => {
  test("reads the id, publishes, loads the flags and only the group conversations", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [], ended: false } };
    const { state, commands, store } = await started({
      conversation_flags: () => ({ groups, muted: [BOB], read_receipts: false, my_username: "me", aliases: { [BOB]: "bob" } }),
      log: () => ({ messages: [incoming(GROUP, 1, { from: BOB })] }),
    });
    expect(state()).toMatchObject({
      accountId: ME,
      status: "ready",
      muted: [BOB],
      readReceipts: false,
      myUsername: "me",
      aliases: { [BOB]: "bob" },
      groups,
    });
    // Nothing of the group was ever shown (the flags hold no read position for it): it is unread.
    expect(state().conversations).toEqual([
      { peer: GROUP, connected: true, unread: 1, messages: [incoming(GROUP, 1, { from: BOB })] },
    ]);
    // one read of the log, without files' bytes, fills every conversation: no history at all
    expect(commands("log")).toEqual([{ cmd: "log", bytes: false }]);
    expect(commands("history")).toEqual([]);
    expect(state().events).toEqual([{ t: 42, kind: "ready", detail: "session ready · card published" }]);
    // A second start (a double mount) does nothing.
    await store.start();
    expect(commands("account_id")).toHaveLength(1);
  });

  test("lists every stored one-to-one conversation from the log, in the order of its first message", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [], ended: false } };
    const outgoing = (peer: string, seq: number) => incoming(peer, seq, { direction: "outgoing" });
    const OTHER_GROUP = "e".repeat(64);
    const table = {
      [GROUP]: [incoming(GROUP, 1, { from: BOB })],
      [CAROL]: [incoming(CAROL, 2), outgoing(CAROL, 4)],
      [BOB]: [incoming(BOB, 3)],
      // the log still holds a message the history no longer shows (its timer ran out)
      [ME]: [],
    };
    const { state, commands } = await started({
      conversation_flags: () => ({ groups }),
      log: () => ({
        messages: [
          ...table[GROUP]!,
          incoming(CAROL, 2),
          incoming(BOB, 3),
          outgoing(CAROL, 4),
          incoming(OTHER_GROUP, 5, { from: CAROL }),
          incoming(ME, 6),
        ],
      }),
      history: historyOf(table),
    });
    expect(state().status).toBe("ready");
    expect(state().conversations).toEqual([
      { peer: GROUP, connected: true, unread: 1, messages: table[GROUP] },
      // a conversation this side has written in is connected; one only received from is not yet
      { peer: CAROL, connected: true, unread: 0, messages: table[CAROL] },
      { peer: BOB, connected: false, unread: 1, messages: table[BOB] },
    ]);
    expect(commands("log")).toHaveLength(1);
  });

  test("a reload counts as unread what came in after each conversation's read position", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [], ended: false } };
    const table = {
      [GROUP]: [incoming(GROUP, 1, { from: BOB }), incoming(GROUP, 4, { from: BOB }), incoming(GROUP, 6, { from: BOB })],
      [BOB]: [incoming(BOB, 2), incoming(BOB, 3), incoming(BOB, 5)],
    };
    const { state } = await started({
      conversation_flags: () => ({ groups, read_upto: { [GROUP]: 4, [BOB]: 5 } }),
      log: () => ({ messages: [...table[GROUP]!, ...table[BOB]!].sort((x, y) => x.seq - y.seq) }),
      history: historyOf(table),
    });
    expect(state().conversations.map((c) => [c.peer, c.unread])).toEqual([
      [GROUP, 1],
      [BOB, 0],
    ]);
  });

  test("the list is read from the account before anything that needs the network, and does not wait for it", async () => {
    const publish = deferred<null>();
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [], ended: false } };
    const s = setup({
      publish_self: () => publish.promise,
      conversation_flags: () => ({ groups, pinned: [BOB] }),
      log: () => ({ messages: [incoming(BOB, 1), incoming(GROUP, 2, { from: BOB })] }),
    });
    const starting = s.store.start();
    await settle();
    // drawn while the card's publication is still on its way
    expect(s.state()).toMatchObject({ accountId: ME, status: "connecting", pinned: [BOB], groups });
    expect(s.state().conversations.map((c) => [c.peer, c.unread])).toEqual([
      [GROUP, 1],
      [BOB, 1],
    ]);
    const order = s.sent.map((c) => c.cmd);
    expect(order.indexOf("publish_self")).toBeGreaterThan(order.indexOf("log"));
    expect(order.indexOf("publish_self")).toBeGreaterThan(order.indexOf("conversation_flags"));
    expect(s.commands("poll")).toEqual([]);
    publish.resolve(null);
    await starting;
    expect(s.state().status).toBe("ready");
    expect(s.state().events.map((e) => e.kind)).toEqual(["ready"]);
  });

  test("a failing publication keeps the list it came after", async () => {
    const { state } = await started({ publish_self: failWith("transport failed: down"), log: () => ({ messages: [incoming(BOB, 1)] }) });
    expect(state()).toMatchObject({ status: "error", error: "transport failed: down", accountId: ME });
    expect(state().conversations.map((c) => c.peer)).toEqual([BOB]);
  });

  test("a log that cannot be read leaves start ready without one-to-one conversations", async () => {
    const { state } = await started({ log: failWith("transport failed: down") });
    expect(state()).toMatchObject({ status: "ready", conversations: [], error: null });
  });

  test("unreadable flags fall back to defaults and start still succeeds", async () => {
    const { state } = await started({ conversation_flags: failWith("flags broke") });
    expect(state()).toMatchObject({ status: "ready", readReceipts: true, muted: [], groups: {}, error: null });
  });

  test.each([
    ["account_id", failWith("transport failed: down"), "transport failed: down"],
    ["publish_self", failWith("client error: bad card"), "client error: bad card"],
    ["account_id", () => Promise.reject(new TypeError("x is undefined")), "unexpected error: x is undefined"],
  ])("a failing %s ends in status error with %j", async (cmd, handler, message) => {
    const { state } = await started({ [cmd]: handler });
    expect(state()).toMatchObject({ status: "error", error: message });
  });

  test("the own id is known even when the card cannot be published", async () => {
    const { state } = await started({ publish_self: failWith("transport failed: down") });
    expect(state()).toMatchObject({ status: "error", accountId: ME });
  });
});

describe("poll", () => {
  test("an account that cannot be saved is told for as long as it lasts, and is no lost connection", async () => {
    const full = "could not save this account (No space left on device); nothing was taken from the relay";
    const s = await started({ poll: () => Promise.reject(new MessagingError(full, "save_failed")) });
    await s.store.poll();
    expect(s.state().saveFailure).toBe(full);
    expect(s.state().disconnected).toBe(false);
    s.on("poll", () => Promise.reject(new MessagingError("transport failed: relay network error: down")));
    await s.store.poll();
    expect(s.state().saveFailure).toBe(full);
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.state().saveFailure).toBeNull();
  });

  test("an unreachable service is told by the reply's code, which goes with the error it came with", async () => {
    const s = await started({ poll: () => Promise.reject(new MessagingError("transport failed: relay network error: down", "unreachable")) });
    await s.store.poll();
    expect(s.state()).toMatchObject({ disconnected: true, errorSource: "poll", errorCode: "unreachable" });
    // An error of the page's own, set later, carries no code of the earlier one.
    await s.store.addPeer("not an id");
    expect(s.state()).toMatchObject({ error: "Enter a valid account id or invite link.", errorCode: null });
  });

  test("any command may find the account cannot be saved: the reply's code says so, not its words", async () => {
    const text = "could not save this account (Read-only file system)";
    const s = await started({ mute: () => Promise.reject(new MessagingError(text, "save_failed")) });
    await s.store.mute(BOB);
    expect(s.state()).toMatchObject({ saveFailure: text, error: text, errorSource: "action" });
    const fresh = await started({ unmute: failWith(text) });
    await fresh.store.unmute(BOB);
    expect(fresh.state()).toMatchObject({ saveFailure: null, error: text });
    s.on("poll", () => Promise.reject(new MessagingError(text)));
    await s.store.poll();
    expect(s.state().disconnected).toBe(true);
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

  test("error life cycle: a good poll clears a poll error but not an action error", async () => {
    const s = await started({ poll: failWith("transport failed: offline"), block: failWith("no") });
    await s.store.poll();
    expect(s.state()).toMatchObject({ error: "transport failed: offline", errorSource: "poll", disconnected: true });
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.state()).toMatchObject({ error: null, disconnected: false });
    expect(s.state().errorSource).toBeUndefined();

    s.on("poll", failWith("transport failed: offline"));
    await s.store.poll();
    await s.store.block(BOB);
    s.on("poll", () => ({ messages: [], updated: [] }));
    await s.store.poll();
    expect(s.state()).toMatchObject({ error: "no", errorSource: "action", disconnected: false });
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
  test.each([
    ["no id", "hello there", "Enter a valid account id or invite link."],
    ["65 hex digits", "a".repeat(65), "Enter a valid account id or invite link."],
    ["the own id", ME.toUpperCase(), "That's your own id — paste the other person's."],
  ])("addPeer with %s is refused without a command", async (_what, text, message) => {
    const s = await started();
    const sent = s.sent.length;
    await s.store.addPeer(text);
    expect(s.state()).toMatchObject({ error: message, errorSource: "action", busy: false });
    expect(s.sent.length).toBe(sent);
  });

  test("addPeer adds, opens and records the event", async () => {
    const s = await started({ add_contact: () => null, history: historyOf({ [BOB]: [incoming(BOB, 1)] }) });
    await s.store.addPeer(`https://velsora.app/add/#${BOB}`);
    expect(s.commands("add_contact")).toEqual([{ cmd: "add_contact", account_id: BOB }]);
    expect(s.state()).toMatchObject({ activePeer: BOB, busy: false, error: null, activeDecisions: null });
    expect(s.state().conversations).toEqual([{ peer: BOB, connected: true, unread: 0, messages: [incoming(BOB, 1)] }]);
    expect(s.state().events[0]?.detail).toBe("opened bbbbbb…bbbb");
  });

  test("decisions are stored only while their conversation is still open", async () => {
    const pending: Record<string, ReturnType<typeof deferred>> = { [BOB]: deferred(), [CAROL]: deferred() };
    const s = await started({ add_contact: () => null, decisions: (c) => pending[c.peer as string]!.promise });
    await s.store.addPeer(BOB);
    await s.store.addPeer(CAROL);
    pending[BOB]!.resolve(decisionsFor("BOB_VIEW"));
    await settle();
    expect(s.state().activeDecisions).toBeNull();
    pending[CAROL]!.resolve(decisionsFor("CAROL_VIEW"));
    await settle();
    expect(s.state().activeDecisions?.outbound.reason_label).toBe("CAROL_VIEW");
  });

  test("send goes to the peer open when it began, even after a switch, and refreshes that one", async () => {
    const gate = deferred();
    const s = await started({ add_contact: () => null, send: () => gate.promise });
    await s.store.addPeer(BOB);
    await s.store.addPeer(CAROL);
    s.store.setActive(BOB);
    const sending = s.store.send("  hi bob  ");
    s.store.setActive(CAROL);
    gate.resolve(null);
    expect(await sending).toBe(true);
    expect(s.commands("send")).toEqual([{ cmd: "send", peer: BOB, text: "hi bob" }]);
    expect(s.commands("history").at(-1)).toEqual({ cmd: "history", peer: BOB, bytes: false });
    expect(s.state()).toMatchObject({ activePeer: CAROL, busy: false });
    expect(s.state().events[0]?.detail).toBe("→ bbbbbb…bbbb");
  });

  test("send to a group uses group_send; an empty text or no open conversation sends nothing", async () => {
    const groups = { [GROUP]: { name: "T", creator: ME, members: [], pending: [], ended: false } };
    const s = await started({ conversation_flags: () => ({ groups }) });
    expect(await s.store.send("nobody open")).toBe(false);
    s.store.setActive(GROUP);
    expect(await s.store.send("   ")).toBe(false);
    expect(await s.store.send("team!")).toBe(true);
    expect(s.commands("group_send")).toEqual([{ cmd: "group_send", group: GROUP, text: "team!" }]);
    expect(s.commands("send")).toEqual([]);
  });

  test("a failed send reports failure; a failed refresh after a good send does not", async () => {
    const s = await started({ add_contact: () => null, send: failWith("that contact is blocked") });
    await s.store.addPeer(BOB);
    expect(await s.store.send("x")).toBe(false);
    expect(s.state()).toMatchObject({ error: "that contact is blocked", errorSource: "action", busy: false });

    s.on("send", () => null);
    s.on("history", failWith("transport failed: gone"));
    expect(await s.store.send("y")).toBe(true);
    expect(s.state()).toMatchObject({ error: "transport failed: gone", busy: false });
  });

  test("a result merges into the newest state after an interleaved change", async () => {
    const gate = deferred();
    const s = await started({ add_contact: () => null, mute: () => gate.promise });
    await s.store.addPeer(BOB);
    const muting = s.store.mute(CAROL);
    await s.store.setPinned(BOB, true);
    await s.store.block(BOB);
    gate.resolve(null);
    await muting;
    expect(s.state()).toMatchObject({ muted: [CAROL], pinned: [BOB], blocked: [BOB] });
  });

  type Case = [string, (st: ReturnType<typeof setup>["store"]) => Promise<unknown>, Record<string, unknown>];
  const cases: Case[] = [
    ["mute twice", async (st) => (await st.mute(BOB), st.mute(BOB)), { muted: [BOB] }],
    ["unmute", async (st) => (await st.mute(BOB), st.unmute(BOB)), { muted: [] }],
    ["block", (st) => st.block(BOB), { blocked: [BOB] }],
    ["unblock", async (st) => (await st.block(BOB), st.unblock(BOB)), { blocked: [] }],
    ["verify", (st) => st.setVerified(BOB, true), { verified: [BOB] }],
    ["unverify", async (st) => (await st.setVerified(BOB, true), st.setVerified(BOB, false)), { verified: [] }],
    ["pin", (st) => st.setPinned(BOB, true), { pinned: [BOB] }],
    ["disappearing on", (st) => st.setDisappearing(BOB, 3600), { disappearing: { [BOB]: 3600 } }],
    ["disappearing off", async (st) => (await st.setDisappearing(BOB, 60), st.setDisappearing(BOB, 0)), { disappearing: {} }],
    ["read receipts off", (st) => st.setReadReceipts(false), { readReceipts: false }],
  ];
  test.each(cases)("%s", async (_name, act, expected) => {
    const s = await started();
    await act(s.store);
    expect(s.state()).toMatchObject(expected);
  });

  test.each([
    ["mute", (st: ReturnType<typeof setup>["store"]) => st.mute(BOB)],
    ["setVerified", (st: ReturnType<typeof setup>["store"]) => st.setVerified(BOB, true)],
    ["clearHistory", (st: ReturnType<typeof setup>["store"]) => st.clearHistory(BOB)],
    ["deleteConversation", (st: ReturnType<typeof setup>["store"]) => st.deleteConversation(BOB)],
  ])("a failing %s records its message and changes nothing else", async (_name, act) => {
    const s = await started({
      mute: failWith("account id must be 32-byte lowercase hex"),
      set_verified: failWith("account id must be 32-byte lowercase hex"),
      clear_history: failWith("account id must be 32-byte lowercase hex"),
      delete_conversation: failWith("account id must be 32-byte lowercase hex"),
    });
    const before = s.state();
    await act(s.store);
    expect(s.state()).toEqual({ ...before, error: "account id must be 32-byte lowercase hex", errorSource: "action" });
  });

  test("clearHistory of an unknown peer adds an empty conversation; delete removes and closes it", async () => {
    const s = await started({ add_contact: () => null, history: historyOf({ [BOB]: [incoming(BOB, 1)] }) });
    await s.store.clearHistory(CAROL);
    expect(s.state().conversations).toEqual([{ peer: CAROL, connected: false, unread: 0, messages: [] }]);
    await s.store.addPeer(BOB);
    await s.store.clearHistory(BOB);
    expect(s.state().conversations.find((c) => c.peer === BOB)?.messages).toEqual([]);
    await s.store.deleteForEveryone(BOB);
    expect(s.state()).toMatchObject({ activePeer: null, activeDecisions: null });
    expect(s.state().conversations.map((c) => c.peer)).toEqual([CAROL]);
  });

  test("addByUsername sends the trimmed name and records it in lower case", async () => {
    const s = await started({ add_by_username: () => ({ account_id: BOB, tofu: true }) });
    expect(await s.store.addByUsername("  Bob.Smith ")).toEqual({ account_id: BOB, tofu: true });
    expect(s.commands("add_by_username")).toEqual([{ cmd: "add_by_username", username: "Bob.Smith" }]);
    expect(s.state()).toMatchObject({ aliases: { [BOB]: "bob.smith" }, activePeer: BOB });
  });

  test.each([
    ["addByUsername", "   ", "Enter a username."],
    ["addByPairing", "  ", "Enter a pairing code."],
  ] as const)("%s with a blank text raises %j without a command", async (action, text, message) => {
    const s = await started();
    const sent = s.sent.length;
    await expect(s.store[action](text)).rejects.toThrow(message);
    expect(s.sent.length).toBe(sent);
    expect(s.state().error).toBeNull();
  });

  test.each([
    ["addByUsername", "add_by_username", "That's your own username."],
    ["addByPairing", "add_by_pairing", "That code is your own — share it with someone else."],
  ] as const)("%s that answers the own id raises %j", async (action, cmd, message) => {
    const s = await started({ [cmd]: () => ({ account_id: ME }) });
    await expect(s.store[action]("x")).rejects.toThrow(message);
    expect(s.state().activePeer).toBeNull();
  });

  test("claimUsername keeps the name only when the account holds it", async () => {
    const s = await started({ claim_username: () => ({ status: "taken", username: "bob" }) });
    expect(await s.store.claimUsername(" Bob ")).toEqual({ status: "taken", username: "bob" });
    expect(s.commands("claim_username")).toEqual([{ cmd: "claim_username", username: " Bob " }]);
    expect(s.state().myUsername).toBeNull();
    s.on("claim_username", () => ({ status: "already_owned", username: "bob" }));
    await s.store.claimUsername("bob");
    expect(s.state().myUsername).toBe("bob");
  });

  test("raised actions raise the command layer's message and record nothing", async () => {
    const s = await started({ pairing_code: failWith("pairing broker unreachable"), backup_export: failWith("backup passphrase must be at least 9 characters") });
    await expect(s.store.pairingCode()).rejects.toThrow("pairing broker unreachable");
    await expect(s.store.backupExport("short")).rejects.toThrow("backup passphrase must be at least 9 characters");
    expect(s.state().error).toBeNull();
  });

  test("safetyNumber answers null on failure; markRead ignores failures", async () => {
    const s = await started({ safety_number: failWith("no session or contact card for that peer"), mark_read: failWith("x") });
    expect(await s.store.safetyNumber(BOB)).toBeNull();
    await s.store.markRead(BOB);
    expect(s.state().error).toBeNull();
    s.on("safety_number", () => ({ digits: "1".repeat(60), grouped: "11111 ..." }));
    expect(await s.store.safetyNumber(BOB)).toEqual({ digits: "1".repeat(60), grouped: "11111 ..." });
  });

  test("sendAttachment needs an open conversation, records and raises failures", async () => {
    const s = await started({ add_contact: () => null, send_attachment: failWith("attachment is empty or larger than the 4 MiB limit") });
    await expect(s.store.sendAttachment("a", "b", "c")).rejects.toThrow("Open a conversation first.");
    await s.store.addPeer(BOB);
    await expect(s.store.sendAttachment("a.png", "image/png", "aGk=")).rejects.toThrow(
      "attachment is empty or larger than the 4 MiB limit",
    );
    expect(s.state()).toMatchObject({ error: "attachment is empty or larger than the 4 MiB limit", busy: false });
    s.on("send_attachment", () => ({ seq: 9, pending: true }));
    expect(await s.store.sendAttachment("a.png", "image/png", "aGk=")).toEqual({ pending: true });
    expect(s.state()).toMatchObject({ error: null, busy: false });
    expect(s.state().events[0]?.detail).toBe("📎 → bbbbbb…bbbb");
  });

  test("createGroup re-reads the groups, opens the group and records the event", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [BOB], ended: false } };
    const s = await started({ create_group: () => ({ group: GROUP }) });
    s.on("conversation_flags", () => ({ groups }));
    expect(await s.store.createGroup("Team", [BOB])).toEqual({ group: GROUP });
    expect(s.state()).toMatchObject({ groups, activePeer: GROUP, activeDecisions: null });
    expect(s.state().conversations).toEqual([{ peer: GROUP, connected: true, unread: 0, messages: [] }]);
    expect(s.state().events[0]?.detail).toBe("group dddddd…dddd created");

    await s.store.leaveGroup(GROUP);
    expect(s.state()).toMatchObject({ groups: {}, conversations: [], activePeer: null });
  });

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

  test("setActive only opens a known conversation and clears its unread and the error", async () => {
    const s = await started({ poll: () => ({ messages: [incoming(BOB, 1)], updated: [] }), block: failWith("no") });
    s.store.setActive(BOB);
    expect(s.state().activePeer).toBeNull();
    await s.store.poll();
    await s.store.block(CAROL);
    s.store.setActive(BOB);
    expect(s.state()).toMatchObject({ activePeer: BOB, error: null });
    expect(s.state().conversations[0]?.unread).toBe(0);
    expect(s.commands("decisions")).toEqual([{ cmd: "decisions", peer: BOB }]);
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
