import { expect, test } from "vitest";
import type { ChatMessage, CommandObject } from "../api/types";
import { BOB, ME, scriptedApi } from "../test/scriptedApi";
import { createStoreBox } from "./box";
import { createCommands } from "./commands";
import { createConversations } from "./conversations";
import { createFileCache } from "./fileCache";
import { fileReader } from "./controllerStore";

const msg = (seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "outgoing", peer: BOB, text: "m" + seq, seq, ...extra });

function setup(log: ChatMessage[]) {
  // The controller's log as the commands change it; history answers the narrower reads.
  const table = [...log];
  const scripted = scriptedApi({
    log: () => ({ messages: table }),
    add_contact: () => null,
    send: (c: CommandObject) => void table.push(msg(table.length, { text: c.text as string })),
    send_attachment: (c: CommandObject) =>
      void table.push(msg(table.length, { text: "📎 " + (c.name as string), att: { name: c.name as string, mime: c.mime as string, data_b64: c.data_b64 as string } })),
    history: (c: CommandObject) => ({
      messages: table
        .filter((m) => (c.after === undefined || m.seq > (c.after as number)) && (c.seq === undefined || m.seq === c.seq))
        .map((m) => (c.bytes === false && m.att ? { ...m, att: { name: m.att.name, mime: m.att.mime, size: 1 } } : m)),
    }),
  });
  const box = createStoreBox(() => 1);
  const held = createConversations(scripted.api, box, createFileCache(fileReader(scripted.api)));
  const cmds = createCommands(scripted.api, box, held);
  return { ...scripted, box, held, cmds };
}

test("opening a conversation held whole reads nothing; a send reads only what is newer", async () => {
  const s = setup([msg(0), msg(1)]);
  await s.cmds.start();
  expect(s.box.get().accountId).toBe(ME);
  await s.cmds.addPeer(BOB);
  expect(s.commands("history")).toEqual([]);
  expect(await s.cmds.send("hello")).toBe(true);
  expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, after: 1, bytes: false }]);
  expect(s.box.get().conversations[0]?.messages.map((m) => m.text)).toEqual(["m0", "m1", "hello"]);
});

test("a file this side sends is held as sent: its bytes are never read back", async () => {
  const s = setup([]);
  await s.cmds.start();
  await s.cmds.addPeer(BOB);
  await s.cmds.sendAttachment("a.png", "image/png", "QUJD");
  const sent = s.box.get().conversations[0]?.messages[0];
  expect(sent?.att).toEqual({ name: "a.png", mime: "image/png", size: 1 });
  expect(await s.cmds.fileBytes(BOB, sent!.seq)).toBe("QUJD");
  expect(s.commands("history").filter((c) => c.seq !== undefined)).toEqual([]);
});

test("a conversation not known yet is read whole once, on opening", async () => {
  const s = setup([]);
  s.on("log", () => {
    throw new Error("down");
  });
  await s.cmds.start();
  await s.cmds.openLink(BOB);
  await s.cmds.openLink(BOB);
  expect(s.commands("history")).toEqual([{ cmd: "history", peer: BOB, bytes: false }]);
});
