import { describe, expect, test } from "vitest";
import { BOB, CAROL, deferred, failWith, GROUP, ME, settle, type Handler } from "../test/scriptedApi";
import { historyOf, incoming, storeParts } from "../test/storeParts";
import { createAccountCommands } from "./accountCommands";

function setup(handlers: Record<string, Handler> = {}) {
  const parts = storeParts(handlers);
  return { ...parts, account: createAccountCommands(parts.api, parts.box, parts.held) };
}

async function started(handlers: Record<string, Handler> = {}) {
  const s = setup(handlers);
  await s.account.start();
  return s;
}

describe("start", () => {
  test("reads the id, publishes, loads the flags and only the group conversations", async () => {
    const groups = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [], ended: false } };
    const { state, commands, account } = await started({
      conversation_flags: () => ({ groups, muted: [BOB], read_receipts: false, my_username: "me", aliases: { [BOB]: "bob" } }),
      log: () => ({ messages: [incoming(GROUP, 1, { from: BOB })] }),
    });
    expect(state()).toMatchObject({
      accountId: ME,
      connection: { kind: "ready" },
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
    await account.start();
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
    expect(state().connection).toEqual({ kind: "ready" });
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
    const starting = s.account.start();
    await settle();
    // drawn while the card's publication is still on its way
    expect(s.state()).toMatchObject({ accountId: ME, connection: { kind: "connecting" }, pinned: [BOB], groups });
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
    expect(s.state().connection).toEqual({ kind: "ready" });
    expect(s.state().events.map((e) => e.kind)).toEqual(["ready"]);
  });

  test("a failing publication keeps the list it came after", async () => {
    const { state } = await started({ publish_self: failWith("transport failed: down"), log: () => ({ messages: [incoming(BOB, 1)] }) });
    expect(state()).toMatchObject({ connection: { kind: "failed", error: "transport failed: down", code: null }, accountId: ME });
    expect(state().conversations.map((c) => c.peer)).toEqual([BOB]);
  });

  test("a log that cannot be read leaves start ready without one-to-one conversations", async () => {
    const { state } = await started({ log: failWith("transport failed: down") });
    expect(state()).toMatchObject({ connection: { kind: "ready" }, conversations: [], failure: null });
  });

  test("unreadable flags fall back to defaults and start still succeeds", async () => {
    const { state } = await started({ conversation_flags: failWith("flags broke") });
    expect(state()).toMatchObject({ connection: { kind: "ready" }, readReceipts: true, muted: [], groups: {}, failure: null });
  });

  test.each([
    ["account_id", failWith("transport failed: down"), "transport failed: down"],
    ["publish_self", failWith("client error: bad card"), "client error: bad card"],
    ["account_id", () => Promise.reject(new TypeError("x is undefined")), "unexpected error: x is undefined"],
  ])("a failing %s fails the start with %j", async (cmd, handler, message) => {
    const { state } = await started({ [cmd]: handler });
    expect(state()).toMatchObject({ connection: { kind: "failed", error: message }, failure: null });
  });

  test("the own id is known even when the card cannot be published", async () => {
    const { state } = await started({ publish_self: failWith("transport failed: down") });
    expect(state()).toMatchObject({ connection: { kind: "failed" }, accountId: ME });
  });
});

describe("the account's own settings", () => {
  test("claimUsername keeps the name only when the account holds it", async () => {
    const s = await started({ claim_username: () => ({ status: "taken", username: "bob" }) });
    expect(await s.account.claimUsername(" Bob ")).toEqual({ status: "taken", username: "bob" });
    expect(s.commands("claim_username")).toEqual([{ cmd: "claim_username", username: " Bob " }]);
    expect(s.state().myUsername).toBeNull();
    s.on("claim_username", () => ({ status: "already_owned", username: "bob" }));
    await s.account.claimUsername("bob");
    expect(s.state().myUsername).toBe("bob");
  });

  test("raised actions raise the command layer's message and record nothing", async () => {
    const s = await started({ pairing_code: failWith("pairing broker unreachable"), backup_export: failWith("backup passphrase must be at least 9 characters") });
    await expect(s.account.pairingCode()).rejects.toThrow("pairing broker unreachable");
    await expect(s.account.backupExport("short")).rejects.toThrow("backup passphrase must be at least 9 characters");
    expect(s.state().failure).toBeNull();
  });

  test("read receipts follow what the account was told, and a refusal changes nothing but the error", async () => {
    const s = await started();
    await s.account.setReadReceipts(false);
    expect(s.state().readReceipts).toBe(false);
    s.on("set_read_receipts", failWith("no"));
    await s.account.setReadReceipts(true);
    expect(s.state()).toMatchObject({ readReceipts: false, failure: { text: "no", source: "action" } });
  });
});
