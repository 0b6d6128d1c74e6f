import { expect, test } from "vitest";
import type { ChatMessage, CommandObject } from "../api/types";
import { BOB, CAROL, deferred, failWith, ME, type Handler } from "../test/scriptedApi";
import { storeParts } from "../test/storeParts";
import { createCommands } from "./commands";

const msg = (seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "outgoing", peer: BOB, text: "m" + seq, seq, ...extra });

function setup(handlers: Record<string, Handler> = {}) {
  const parts = storeParts(handlers);
  return { ...parts, cmds: createCommands(parts.api, parts.box, parts.held) };
}

async function started(handlers: Record<string, Handler> = {}) {
  const s = setup({ add_contact: () => null, ...handlers });
  await s.cmds.start();
  return s;
}

test("opening a conversation held whole reads nothing; a send reads only what is newer", async () => {
  // The controller's log as the commands change it; history answers the narrower reads.
  const table = [msg(0), msg(1)];
  const s = await started({
    log: () => ({ messages: table }),
    send: (c: CommandObject) => void table.push(msg(table.length, { text: c.text as string })),
    history: (c: CommandObject) => ({ messages: table.filter((m) => c.after === undefined || m.seq > (c.after as number)) }),
  });
  expect(s.state().accountId).toBe(ME);
  await s.cmds.addPeer(BOB);
  expect(s.commands("history")).toEqual([]);
  expect(await s.cmds.send("hello")).toBe(true);
  expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, after: 1, bytes: false }]);
  expect(s.state().conversations[0]?.messages.map((m) => m.text)).toEqual(["m0", "m1", "hello"]);
});

test("a result merges into the newest state after an interleaved change", async () => {
  const gate = deferred();
  const s = await started({ mute: () => gate.promise });
  await s.cmds.addPeer(BOB);
  const muting = s.cmds.mute(CAROL);
  await s.cmds.setPinned(BOB, true);
  await s.cmds.block(BOB);
  gate.resolve(null);
  await muting;
  expect(s.state()).toMatchObject({ muted: [CAROL], pinned: [BOB], blocked: [BOB] });
});

test.each([
  ["mute", "mute", (c: Commands) => c.mute(BOB)],
  ["setVerified", "set_verified", (c: Commands) => c.setVerified(BOB, true)],
  ["setReadReceipts", "set_read_receipts", (c: Commands) => c.setReadReceipts(false)],
  ["clearHistory", "clear_history", (c: Commands) => c.clearHistory(BOB)],
  ["deleteConversation", "delete_conversation", (c: Commands) => c.deleteConversation(BOB)],
  ["leaveGroup", "leave_group", (c: Commands) => c.leaveGroup(BOB)],
])("a failing %s records its message and changes nothing else", async (_name, cmd, act) => {
  const s = await started({ [cmd]: failWith("account id must be 32-byte lowercase hex") });
  const before = s.state();
  await act(s.cmds);
  expect(s.state()).toEqual({ ...before, failure: { text: "account id must be 32-byte lowercase hex", code: null, source: "action" } });
});

type Commands = ReturnType<typeof setup>["cmds"];
