// @vitest-environment node
import { describe, expect, test } from "vitest";
import { conversationPerson } from "../../display/persons";
import type { ConversationRow } from "../../store/derived";
import { addActionFor, addPlaceholder, filterContacts, filterConversations, LINKS_OFF, looksLikeLinkOrId, NOTHING_ON, USERNAMES_OFF } from "./railRules";

const ID = "0123456789abcdef".repeat(4);
const all = { link: true, pairing: true, username: true };
const only = (key: "link" | "pairing" | "username") => ({ link: false, pairing: false, username: false, [key]: true });

describe("add box rules", () => {
  test.each([
    ["   ", all, { kind: "none" }],
    ["@@alice", all, { kind: "username", name: "alice" }],
    ["@alice", only("pairing"), { kind: "notice", text: USERNAMES_OFF }],
    [ID, all, { kind: "link", text: ID }],
    [`  https://velsora.app/add/#${ID} `, all, { kind: "link", text: `https://velsora.app/add/#${ID}` }],
    ["a/b", only("pairing"), { kind: "notice", text: LINKS_OFF }],
    ["0123456789abcdef", only("pairing"), { kind: "notice", text: LINKS_OFF }],
    ["0123456789abcde", only("pairing"), { kind: "pairing", code: "0123456789abcde" }],
    ["blue-tiger-42", all, { kind: "pairing", code: "blue-tiger-42" }],
    ["alice", only("username"), { kind: "username", name: "alice" }],
    ["alice", only("link"), { kind: "link", text: "alice" }],
    ["alice", { link: false, pairing: false, username: false }, { kind: "notice", text: NOTHING_ON }],
  ])("%j with %j", (text, prefs, expected) => {
    expect(addActionFor(text, prefs)).toEqual(expected);
  });

  test.each([
    ["x".repeat(32), true],
    ["x".repeat(31), false],
    ["a:b", true],
    ["a#b", true],
    ["ABCDEF0123456789", true],
    ["ABCDEF012345678", false],
  ])("looksLikeLinkOrId(%j) = %s", (text, expected) => expect(looksLikeLinkOrId(text)).toBe(expected));

  test.each([
    [all, "+ id / link, @username, code"],
    [only("pairing"), "+ code"],
    [{ link: true, pairing: false, username: true }, "+ id / link, @username"],
    [{ link: false, pairing: false, username: false }, null],
  ])("placeholder for %j", (prefs, expected) => expect(addPlaceholder(prefs)).toBe(expected));
});

describe("search", () => {
  const row = (peer: string, alias: string): ConversationRow => ({
    peer,
    person: conversationPerson(peer, alias),
    unread: 0,
    connected: true,
    lastText: "",
    count: 0,
    pinned: false,
    blocked: false,
  });
  const BOB = "b".repeat(64);
  const ANN = "a".repeat(64);
  const GRP = "d".repeat(64);
  const rows = [row(BOB, "bob"), row(ANN, "ann"), { ...row(GRP, ""), person: conversationPerson(GRP, null, "Bobsled team") }];
  const conversations = [
    { peer: BOB, messages: [], connected: true, unread: 0 },
    { peer: ANN, messages: [{ direction: "incoming" as const, peer: ANN, text: "Lunch at NOON?", seq: 1 }], connected: true, unread: 0 },
    { peer: GRP, messages: [], connected: true, unread: 0 },
  ];

  test("the messages tab matches names and message text, ignoring case", () => {
    expect(filterConversations(rows, conversations, "").map((r) => r.peer)).toEqual([BOB, ANN, GRP]);
    expect(filterConversations(rows, conversations, "noon").map((r) => r.peer)).toEqual([ANN]);
    expect(filterConversations(rows, conversations, "bob").map((r) => r.peer)).toEqual([BOB, GRP]);
  });

  test("the contacts tab leaves groups out, matches names only and sorts by name", () => {
    expect(filterContacts(rows, { [GRP]: {} }, "").map((r) => r.person.name)).toEqual(["@ann", "@bob"]);
    expect(filterContacts(rows, { [GRP]: {} }, "noon")).toEqual([]);
  });
});
