import { expect, test } from "vitest";
import { BOB, failWith, GROUP, ME, type Handler } from "../test/scriptedApi";
import { incoming, storeParts } from "../test/storeParts";
import { createConversationCommands } from "./conversationCommands";
import { createGroupCommands } from "./groupCommands";

function setup(handlers: Record<string, Handler> = {}) {
  const parts = storeParts({ create_group: () => ({ group: GROUP }), ...handlers });
  const conversation = createConversationCommands(parts.api, parts.box, parts.held);
  parts.box.set({ accountId: ME });
  return { ...parts, groups: createGroupCommands(parts.api, parts.box, parts.held, conversation.show) };
}

const team = { [GROUP]: { name: "Team", creator: ME, members: [ME, BOB], pending: [BOB], ended: false } };

test("createGroup re-reads the groups, opens the group and records the event; leaving lets it go", async () => {
  const s = setup({ conversation_flags: () => ({ groups: team }) });
  expect(await s.groups.createGroup("Team", [BOB])).toEqual({ group: GROUP });
  expect(s.commands("create_group")).toEqual([{ cmd: "create_group", name: "Team", members: [BOB] }]);
  expect(s.state()).toMatchObject({ groups: team, activePeer: GROUP, activeDecisions: null });
  expect(s.state().conversations).toEqual([{ peer: GROUP, connected: true, unread: 0, messages: [] }]);
  expect(s.state().events[0]?.detail).toBe("group dddddd…dddd created");
  expect(s.commands("decisions")).toEqual([{ cmd: "decisions", peer: GROUP }]);

  await s.groups.leaveGroup(GROUP);
  expect(s.state()).toMatchObject({ groups: {}, conversations: [], activePeer: null });
});

test("a group made is opened even when its flags and messages cannot be read yet", async () => {
  const s = setup({ conversation_flags: failWith("down"), history: failWith("down") });
  await s.groups.createGroup("Team", [BOB]);
  expect(s.state()).toMatchObject({ groups: {}, activePeer: GROUP, failure: null });
  expect(s.state().conversations).toEqual([{ peer: GROUP, connected: true, unread: 0, messages: [] }]);
  s.on("history", () => ({ messages: [incoming(GROUP, 0, { from: BOB })] }));
  await s.groups.createGroup("Team", [BOB]);
  expect(s.state().conversations[0]?.messages).toEqual([incoming(GROUP, 0, { from: BOB })]);
});

test("a refused group stays: creating raises, leaving tells", async () => {
  const s = setup({ create_group: failWith("group error: no members"), leave_group: failWith("group error: not a member") });
  await expect(s.groups.createGroup("Team", [])).rejects.toThrow("group error: no members");
  expect(s.state().activePeer).toBeNull();
  s.box.set({ groups: team });
  await s.groups.leaveGroup(GROUP);
  expect(s.state()).toMatchObject({ groups: team, failure: { text: "group error: not a member", source: "action" } });
});
