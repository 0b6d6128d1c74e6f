import { expect, test } from "vitest";
import { BOB, failWith, ME, type Handler } from "../test/scriptedApi";
import { historyOf, incoming, storeParts } from "../test/storeParts";
import { ADD_REFUSALS, createContactCommands } from "./contactCommands";
import { createConversationCommands } from "./conversationCommands";

function setup(handlers: Record<string, Handler> = {}) {
  const parts = storeParts({ add_contact: () => null, ...handlers });
  const conversation = createConversationCommands(parts.api, parts.box, parts.held);
  parts.box.set({ accountId: ME });
  return { ...parts, contacts: createContactCommands(parts.api, parts.box, conversation.open) };
}

test.each([
  ["no id", "hello there", ADD_REFUSALS.notAnId],
  ["65 hex digits", "a".repeat(65), ADD_REFUSALS.notAnId],
  ["the own id", ME.toUpperCase(), ADD_REFUSALS.ownId],
])("addPeer with %s is refused without a command", async (_what, text, message) => {
  const s = setup();
  await s.contacts.addPeer(text);
  expect(s.state()).toMatchObject({ failure: { text: message, code: null, source: "action" }, busy: 0 });
  expect(s.sent).toEqual([]);
});

test("addPeer adds, opens and records the event", async () => {
  const s = setup({ history: historyOf({ [BOB]: [incoming(BOB, 1)] }) });
  await s.contacts.addPeer(`https://velsora.app/add/#${BOB}`);
  expect(s.commands("add_contact")).toEqual([{ cmd: "add_contact", account_id: BOB }]);
  expect(s.state()).toMatchObject({ activePeer: BOB, busy: 0, failure: null, activeDecisions: null });
  expect(s.state().conversations).toEqual([{ peer: BOB, connected: true, unread: 0, messages: [incoming(BOB, 1)] }]);
  expect(s.state().events[0]?.detail).toBe("opened bbbbbb…bbbb");
});

test("a conversation not known yet is read whole once, on opening", async () => {
  const s = setup();
  await s.contacts.openLink(BOB);
  await s.contacts.openLink(BOB);
  expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, bytes: false }]);
});

test("addByUsername sends the trimmed name and records it in lower case", async () => {
  const s = setup({ add_by_username: () => ({ account_id: BOB, tofu: true }) });
  expect(await s.contacts.addByUsername("  Bob.Smith ")).toEqual({ account_id: BOB, tofu: true });
  expect(s.commands("add_by_username")).toEqual([{ cmd: "add_by_username", username: "Bob.Smith" }]);
  expect(s.state()).toMatchObject({ aliases: { [BOB]: "bob.smith" }, activePeer: BOB });
});

test.each([
  ["addByUsername", "   ", ADD_REFUSALS.noUsername],
  ["addByPairing", "  ", ADD_REFUSALS.noCode],
] as const)("%s with a blank text raises %j without a command", async (action, text, message) => {
  const s = setup();
  await expect(s.contacts[action](text)).rejects.toThrow(message);
  expect(s.sent).toEqual([]);
  expect(s.state().failure).toBeNull();
});

test.each([
  ["addByUsername", "add_by_username", ADD_REFUSALS.ownUsername],
  ["addByPairing", "add_by_pairing", ADD_REFUSALS.ownCode],
  ["openLink", "add_contact", ADD_REFUSALS.ownId],
] as const)("%s that names the own id raises %j and opens nothing", async (action, cmd, message) => {
  const s = setup({ [cmd]: () => ({ account_id: ME }) });
  await expect(s.contacts[action](action === "openLink" ? ME : "x")).rejects.toThrow(message);
  expect(s.state().activePeer).toBeNull();
});

test.each([
  ["block", (c: Contacts) => c.block(BOB), { blocked: [BOB] }],
  ["block twice", async (c: Contacts) => (await c.block(BOB), c.block(BOB)), { blocked: [BOB] }],
  ["unblock", async (c: Contacts) => (await c.block(BOB), c.unblock(BOB)), { blocked: [] }],
  ["verify", (c: Contacts) => c.setVerified(BOB, true), { verified: [BOB] }],
  ["unverify", async (c: Contacts) => (await c.setVerified(BOB, true), c.setVerified(BOB, false)), { verified: [] }],
])("%s", async (_name, act, expected) => {
  const s = setup();
  await act(s.contacts);
  expect(s.state()).toMatchObject(expected);
});

test("safetyNumber answers null on failure", async () => {
  const s = setup({ safety_number: failWith("no session or contact card for that peer") });
  expect(await s.contacts.safetyNumber(BOB)).toBeNull();
  expect(s.state().failure).toBeNull();
  s.on("safety_number", () => ({ digits: "1".repeat(60), grouped: "11111 ..." }));
  expect(await s.contacts.safetyNumber(BOB)).toEqual({ digits: "1".repeat(60), grouped: "11111 ..." });
});

type Contacts = ReturnType<typeof setup>["contacts"];
