import { expect, test } from "vitest";
import type { ChatMessage, CommandObject } from "../api/types";
import { BOB, CAROL, deferred, failWith, GROUP, ME, settle, type Handler } from "../test/scriptedApi";
import { historyOf, incoming, storeParts } from "../test/storeParts";
import { createConversationCommands } from "./conversationCommands";
import { emptyFlags } from "./state";

function setup(handlers: Record<string, Handler> = {}) {
  const parts = storeParts(handlers);
  parts.box.set({ accountId: ME });
  return { ...parts, conversation: createConversationCommands(parts.api, parts.box, parts.held) };
}

type Commands = ReturnType<typeof setup>["conversation"];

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
const decisionsFor = (label: string) => ({ bootstrap: decisionView(label), outbound: decisionView(label), receive: decisionView(label) });

test("decisions are stored only while their conversation is still open", async () => {
  const pending: Record<string, ReturnType<typeof deferred>> = { [BOB]: deferred(), [CAROL]: deferred() };
  const s = setup({ decisions: (c) => pending[c.peer as string]!.promise });
  await s.conversation.open(BOB);
  await s.conversation.open(CAROL);
  pending[BOB]!.resolve(decisionsFor("BOB_VIEW"));
  await settle();
  expect(s.state().activeDecisions).toBeNull();
  pending[CAROL]!.resolve(decisionsFor("CAROL_VIEW"));
  await settle();
  expect(s.state().activeDecisions?.outbound.reason_label).toBe("CAROL_VIEW");
});

test("setActive only opens a known conversation and clears its unread and the error", async () => {
  const s = setup();
  s.conversation.setActive(BOB);
  expect(s.state().activePeer).toBeNull();
  s.held.upsert(BOB, { messages: [incoming(BOB, 1)], unread: 1 });
  s.box.set({ failure: { text: "no", code: null, source: "action" } });
  s.conversation.setActive(BOB);
  expect(s.state()).toMatchObject({ activePeer: BOB, failure: null });
  expect(s.state().conversations[0]?.unread).toBe(0);
  expect(s.commands("decisions")).toEqual([{ cmd: "decisions", peer: BOB }]);
  s.conversation.closeConversation();
  expect(s.state()).toMatchObject({ activePeer: null, activeDecisions: null });
});

test("send goes to the peer open when it began, even after a switch, and refreshes that one", async () => {
  const gate = deferred();
  const s = setup({ send: () => gate.promise });
  await s.conversation.open(BOB);
  await s.conversation.open(CAROL);
  s.conversation.setActive(BOB);
  const sending = s.conversation.send("  hi bob  ");
  s.conversation.setActive(CAROL);
  gate.resolve(null);
  expect(await sending).toBe(true);
  expect(s.commands("send")).toEqual([{ cmd: "send", peer: BOB, text: "hi bob" }]);
  expect(s.commands("history").at(-1)).toEqual({ cmd: "history", peer: BOB, bytes: false });
  expect(s.state()).toMatchObject({ activePeer: CAROL, busy: 0 });
  expect(s.state().events[0]?.detail).toBe("→ bbbbbb…bbbb");
});

test("send to a group uses group_send; an empty text or no open conversation sends nothing", async () => {
  const groups = { [GROUP]: { name: "T", creator: ME, members: [], pending: [], ended: false } };
  const s = setup();
  s.box.set({ groups });
  s.held.loadStored({ ...emptyFlags(), groups }, []);
  expect(await s.conversation.send("nobody open")).toBe(false);
  s.conversation.setActive(GROUP);
  expect(await s.conversation.send("   ")).toBe(false);
  expect(await s.conversation.send("team!")).toBe(true);
  expect(s.commands("group_send")).toEqual([{ cmd: "group_send", group: GROUP, text: "team!" }]);
  expect(s.commands("send")).toEqual([]);
});

test("a failed send reports failure; a failed refresh after a good send does not", async () => {
  const s = setup({ send: failWith("that contact is blocked") });
  await s.conversation.open(BOB);
  expect(await s.conversation.send("x")).toBe(false);
  expect(s.state()).toMatchObject({ failure: { text: "that contact is blocked", source: "action" }, busy: 0 });

  s.on("send", () => null);
  s.on("history", failWith("transport failed: gone"));
  expect(await s.conversation.send("y")).toBe(true);
  expect(s.state()).toMatchObject({ failure: { text: "transport failed: gone" }, busy: 0 });
});

test("the store stays busy while any of its sends is under way", async () => {
  const file = deferred();
  const s = setup({ send_attachment: () => file.promise, send: () => null });
  await s.conversation.open(BOB);
  const attaching = s.conversation.sendAttachment("a.png", "image/png", "aGk=");
  expect(await s.conversation.send("hi")).toBe(true);
  // the file is still on its way: a restart now would cut it off
  expect(s.state().busy).toBe(1);
  file.resolve({ seq: 1 });
  await attaching;
  expect(s.state().busy).toBe(0);
});

test("sendAttachment needs an open conversation, records and raises failures", async () => {
  const s = setup({ send_attachment: failWith("attachment is empty or larger than the 4 MiB limit") });
  await expect(s.conversation.sendAttachment("a", "b", "c")).rejects.toThrow("Open a conversation first.");
  await s.conversation.open(BOB);
  await expect(s.conversation.sendAttachment("a.png", "image/png", "aGk=")).rejects.toThrow("attachment is empty or larger than the 4 MiB limit");
  expect(s.state()).toMatchObject({ failure: { text: "attachment is empty or larger than the 4 MiB limit" }, busy: 0 });
  s.on("send_attachment", () => ({ seq: 9, pending: true }));
  expect(await s.conversation.sendAttachment("a.png", "image/png", "aGk=")).toEqual({ pending: true });
  expect(s.state()).toMatchObject({ failure: null, busy: 0 });
  expect(s.state().events[0]?.detail).toBe("📎 → bbbbbb…bbbb");
});

test("a file this side sends is held as sent: its bytes are never read back", async () => {
  // The controller's log as the send changes it; history answers the narrower reads.
  const table: ChatMessage[] = [];
  const s = setup({
    send_attachment: (c: CommandObject) =>
      void table.push({ direction: "outgoing", peer: BOB, seq: table.length, text: "📎 a.png", att: { name: c.name as string, mime: c.mime as string, data_b64: c.data_b64 as string } }),
    history: (c: CommandObject) => ({
      messages: table
        .filter((m) => (c.after === undefined || m.seq > (c.after as number)) && (c.seq === undefined || m.seq === c.seq))
        .map((m) => (c.bytes === false && m.att ? { ...m, att: { name: m.att.name, mime: m.att.mime, size: 1 } } : m)),
    }),
  });
  await s.conversation.open(BOB);
  await s.conversation.sendAttachment("a.png", "image/png", "QUJD");
  const sent = s.state().conversations[0]?.messages[0];
  expect(sent?.att).toEqual({ name: "a.png", mime: "image/png", size: 1 });
  expect(await s.conversation.fileBytes(BOB, sent!.seq)).toBe("QUJD");
  expect(s.commands("history").filter((c) => c.seq !== undefined)).toEqual([]);
});

test("clearHistory of an unknown peer adds an empty conversation; delete removes and closes it", async () => {
  const s = setup({ history: historyOf({ [BOB]: [incoming(BOB, 1)] }) });
  await s.conversation.clearHistory(CAROL);
  expect(s.state().conversations).toEqual([{ peer: CAROL, connected: false, unread: 0, messages: [] }]);
  await s.conversation.open(BOB);
  await s.conversation.clearHistory(BOB);
  expect(s.state().conversations.find((c) => c.peer === BOB)?.messages).toEqual([]);
  await s.conversation.deleteForEveryone(BOB);
  expect(s.state()).toMatchObject({ activePeer: null, activeDecisions: null });
  expect(s.state().conversations.map((c) => c.peer)).toEqual([CAROL]);
  await s.conversation.deleteConversation(CAROL);
  expect(s.state().conversations).toEqual([]);
});

test.each([
  ["mute twice", async (c: Commands) => (await c.mute(BOB), c.mute(BOB)), { muted: [BOB] }],
  ["unmute", async (c: Commands) => (await c.mute(BOB), c.unmute(BOB)), { muted: [] }],
  ["pin", (c: Commands) => c.setPinned(BOB, true), { pinned: [BOB] }],
  ["unpin", async (c: Commands) => (await c.setPinned(BOB, true), c.setPinned(BOB, false)), { pinned: [] }],
  ["disappearing on", (c: Commands) => c.setDisappearing(BOB, 3600), { disappearing: { [BOB]: 3600 } }],
  ["disappearing off", async (c: Commands) => (await c.setDisappearing(BOB, 60), c.setDisappearing(BOB, 0)), { disappearing: {} }],
])("%s", async (_name, act, expected) => {
  const s = setup();
  await act(s.conversation);
  expect(s.state()).toMatchObject(expected);
});

test("markRead ignores failures", async () => {
  const s = setup({ mark_read: failWith("x") });
  await s.conversation.markRead(BOB);
  expect(s.commands("mark_read")).toEqual([{ cmd: "mark_read", peer: BOB }]);
  expect(s.state().failure).toBeNull();
});
