// @vitest-environment node
import { describe, expect, test } from "vitest";
import { METHOD_CALLS, PEER as P } from "../test/commandCalls";
import { createFakeHost } from "../test/fakeHost";
import { createCommandApi, createRefusedApi, createShellApi, readConversationFlags } from "./commandApi";
import { validateDecisions } from "./decisions";
import { MessagingError } from "./errors";
import { SHELL_CALL_FAILED, SHELL_NON_JSON } from "./transports";
import type { CommandObject } from "./types";

function recording(result: unknown = null) {
  const sent: CommandObject[] = [];
  const api = createCommandApi(
    async (c) => {
      sent.push(c);
      return result;
    },
    async () => true,
  );
  return { api, sent };
}

describe("each method sends its command", () => {
  test.each(METHOD_CALLS)("%s", async (_name, call, expected) => {
    const { api, sent } = recording({});
    await call(api).catch(() => {});
    expect(sent).toEqual([expected]);
  });

  test("an add by username that accepts the account a name now names says so; otherwise nothing of it is sent", async () => {
    const { api, sent } = recording({ account_id: "b", tofu: true });
    await api.addByUsername("bob", true);
    await api.addByUsername("bob", false);
    expect(sent).toEqual([
      { cmd: "add_by_username", username: "bob", accept_new_account: true },
      { cmd: "add_by_username", username: "bob" },
    ]);
  });

  test("every method has its row, and waitForDelivery is the given one", async () => {
    const { api } = recording();
    const called = new Set<string>(METHOD_CALLS.map(([name]) => name));
    expect(Object.keys(api).filter((m) => m !== "waitForDelivery" && !called.has(m))).toEqual([]);
    expect(await api.waitForDelivery()).toBe(true);
  });
});

describe("results and their defaults", () => {
  test("poll passes messages through and defaults updated", async () => {
    const messages = [{ seq: 1 }];
    expect(await recording({ messages }).api.poll()).toEqual({ messages, updated: [] });
    expect(await recording({ messages, updated: ["x"] }).api.poll()).toEqual({ messages, updated: ["x"] });
    expect(await recording({ messages, more: true }).api.poll()).toEqual({ messages, updated: [], more: true });
  });

  test("flags with only groups fill everything else", () => {
    const groups = { [P]: { name: "G", creator: P, members: [], pending: [], ended: false } };
    expect(readConversationFlags({ groups })).toEqual({
      muted: [],
      blocked: [],
      verified: [],
      disappearing: {},
      aliases: {},
      myUsername: null,
      groups,
      pinned: [],
      readReceipts: true,
      readUpto: {},
    });
    expect(readConversationFlags({ read_receipts: false, my_username: "me", read_upto: { [P]: 7 } })).toMatchObject({
      readReceipts: false,
      myUsername: "me",
      readUpto: { [P]: 7 },
    });
    expect(readConversationFlags({ read_upto: [7] }).readUpto).toEqual({});
    expect(readConversationFlags(null).readReceipts).toBe(true);
  });

  test.each([
    [{ seq: 3, pending: true }, true],
    [{ seq: 3 }, false],
    [null, false],
  ])("sendAttachment of %j is pending %s", async (result, pending) => {
    expect(await recording(result).api.sendAttachment(P, "n", "m", "")).toEqual({ pending });
  });

  test("start notices keep only their lines", async () => {
    expect(await recording({ notices: ["one", 2, null, "two"] }).api.startNotices()).toEqual(["one", "two"]);
    expect(await recording(null).api.startNotices()).toEqual([]);
  });

  test("a missing field is absent, not an error", async () => {
    expect(await recording({}).api.accountId()).toBeUndefined();
    expect(await recording(null).api.addByUsername("x")).toEqual({ account_id: undefined, tofu: undefined });
  });

  test("the refused API sends nothing and fails every command with its message", async () => {
    const api = createRefusedApi("nope");
    await expect(api.poll()).rejects.toEqual(new MessagingError("nope"));
    expect(await api.waitForDelivery()).toBe(false);
  });
});

describe("decision check", () => {
  const view = (over: Record<string, unknown> = {}) => ({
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
    reason_label: "ACCEPTED",
    reason_code: 0,
    ...over,
  });
  const good = { bootstrap: view(), outbound: view(), receive: view() };

  test.each([
    [null, "decisions: not an object"],
    ["text", "decisions: not an object"],
    [{ ...good, bootstrap: null }, "decisions.bootstrap: not an object"],
    [{ ...good, outbound: { ...view(), reason_code: "3" } }, "decisions.outbound.reason_code: not a finite number"],
    [{ ...good, outbound: view({ reason_code: Infinity }) }, "decisions.outbound.reason_code: not a finite number"],
    [
      { bootstrap: view({ can_send: undefined, source: 1 }), outbound: null, receive: null },
      "decisions.bootstrap.can_send: not a boolean",
    ],
    [{ ...good, receive: view({ accepted: 1, can_send: "no" }) }, "decisions.receive.accepted: not a boolean"],
    [{ ...good, receive: view({ source: null }) }, "decisions.receive.source: not a string"],
    [{ ...good, receive: view({ reason_label: 5 }) }, "decisions.receive.reason_label: not a string"],
  ])("%j fails with %j", (result, message) => {
    expect(() => validateDecisions(result)).toThrow(new MessagingError(message));
  });

  test("a good result keeps exactly the three views, extra keys untouched", async () => {
    const extra = { ...good, bootstrap: view({ note: "kept" }), other: 1 };
    const { api, sent } = recording(extra);
    const checked = await api.decisions(P);
    expect(sent).toEqual([{ cmd: "decisions", peer: P }]);
    expect(Object.keys(checked)).toEqual(["bootstrap", "outbound", "receive"]);
    expect(checked.bootstrap.note).toBe("kept");
    expect(checked.outbound).toBe(extra.outbound);
  });

  test("the check errors are MessagingErrors", async () => {
    await expect(recording({}).api.decisions(P)).rejects.toBeInstanceOf(MessagingError);
  });
});

describe("shell transport", () => {
  test("the body travels as JSON text and the result is unwrapped", async () => {
    const host = createFakeHost({ answers: { command: { value: '{"ok":true,"result":{"account_id":"x"}}' } } });
    expect(await createShellApi(host).accountId()).toBe("x");
    expect(host.callsOf("command")).toEqual([{ body: '{"cmd":"account_id"}' }]);
  });

  test.each([
    [{ fail: "command task failed: boom" }, SHELL_CALL_FAILED + "command task failed: boom"],
    [{ value: "not json" }, SHELL_NON_JSON],
    [{ value: { ok: true } }, SHELL_NON_JSON],
    [{ value: '{"ok":false,"error":"that contact is blocked"}' }, "that contact is blocked"],
    [{ value: '{"ok":false}' }, "command failed"],
    [{ value: '{"ok":"yes","result":1}' }, "command failed"],
  ])("answer %j raises %j", async (answer, message) => {
    const host = createFakeHost({ answers: { command: answer } });
    const error = await createShellApi(host).publishSelf().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(MessagingError);
    expect((error as Error).message).toBe(message);
    expect((error as Error).name).toBe("MessagingError");
  });

  test.each([
    [{ value: true }, true],
    [{ value: false }, false],
    [{ value: "true" }, false],
    [{ fail: "wait task failed: x" }, false],
  ])("waitForDelivery answer %j gives %s", async (answer, expected) => {
    const host = createFakeHost({ answers: { wait_for_delivery: answer } });
    expect(await createShellApi(host).waitForDelivery()).toBe(expected);
    expect(host.callsOf("wait_for_delivery")).toHaveLength(1);
  });
});
