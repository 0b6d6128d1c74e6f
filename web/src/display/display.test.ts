// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { ChatMessage } from "../api/types";
import { abbreviateId, abbreviateLongId, extractAccountId, idHue, INVITE_SITE, inviteLink } from "./ids";
import { CLAIM_TRUSTED_MS, lastMessageText, PENDING_DECISION_VIEW, shownTime, toMessageView, toMessageViews } from "./messages";
import { conversationPerson, distinctPersons, senderPerson } from "./persons";

const ID = "0123456789abcdef".repeat(4);

describe("id shortening", () => {
  test.each([
    ["", ""],
    ["abcdefghijkl", "abcdefghijkl"],
    ["abcdefghijklm", "abcdef…jklm"],
    [ID, "012345…cdef"],
  ])("abbreviateId(%j) = %j", (id, expected) => expect(abbreviateId(id)).toBe(expected));

  test.each([
    ["abcdefghijklmnop", "abcdefghijklmnop"],
    ["abcdefghijklmnopq", "abcdef…nopq"],
  ])("abbreviateLongId(%j) = %j", (id, expected) => expect(abbreviateLongId(id)).toBe(expected));

  test.each([
    ["ff00", 360],
    ["00ff", 0],
    ["80", 181],
    ["", 0],
    ["zz", 0],
  ])("idHue(%j) = %d", (id, hue) => expect(idHue(id)).toBe(hue));
});

describe("persons", () => {
  test.each([
    { alias: "bob", group: "Book club", name: "Book club", short: "BO", isGroup: true },
    { alias: "bob", group: undefined, name: "@bob", short: "BO", isGroup: false },
    { alias: "", group: "", name: "012345…cdef", short: "01", isGroup: true },
    { alias: undefined, group: undefined, name: "012345…cdef", short: "01", isGroup: false },
    // A group's name is the creator's choice: nothing in it reorders or hides what follows.
    { alias: undefined, group: "\u202Edrowssap", name: "drowssap", short: "DR", isGroup: true },
    { alias: undefined, group: "\u200B\u2066", name: "012345…cdef", short: "01", isGroup: true },
    { alias: undefined, group: "@carol", name: "@carol", short: "@C", isGroup: true },
  ])("conversationPerson with alias $alias and group $group", ({ alias, group, name, short, isGroup }) => {
    expect(conversationPerson(ID, alias, group)).toEqual({ id: ID, name, short, hue: idHue(ID), ...(isGroup ? { group: true } : {}) });
  });

  test("two conversations of one kind and name are told apart by their ids; a group and a contact by the group's mark", () => {
    const other = "fedcba9876543210".repeat(4);
    const shown = distinctPersons([conversationPerson(ID, "carol"), conversationPerson(other, "carol"), conversationPerson("ab".repeat(32), null, "@carol")]);
    expect(shown.map((p) => p.name)).toEqual(["@carol · 012345", "@carol · fedcba", "@carol"]);
    expect(shown[2]!.group).toBe(true);
    expect(distinctPersons([conversationPerson(ID, "carol"), conversationPerson(other, "dave")]).map((p) => p.name)).toEqual(["@carol", "@dave"]);
  });

  test("senderPerson uses the alias, else the long abbreviation", () => {
    expect(senderPerson(ID, { [ID]: "carol" })).toMatchObject({ name: "@carol", short: "CA" });
    expect(senderPerson(ID, {})).toMatchObject({ name: "012345…cdef", short: "01", hue: 1 });
    expect(senderPerson("toString", {})).toMatchObject({ name: "toString" });
  });
});

describe("message views", () => {
  const base: ChatMessage = { direction: "outgoing", peer: ID, text: "hi", seq: 5, ts: 0 };

  test.each([
    [{ pending: true, read: true, delivered: true }, "sending"],
    [{ failed: true, pending: true }, "failed"],
    [{ maybe_sent: true }, "maybe"],
    // A receipt says it arrived after all.
    [{ maybe_sent: true, delivered: true }, "delivered"],
    [{ read: true, delivered: true }, "read"],
    [{ delivered: true }, "delivered"],
    [{}, "sent"],
  ])("outgoing %j shows %s", (flags, status) => {
    expect(toMessageView({ ...base, ...flags }).status).toBe(status);
  });

  test("incoming messages have no status and keep their sender", () => {
    const view = toMessageView({ ...base, direction: "incoming", from: ID, att: null });
    expect(view).toMatchObject({ kind: "incoming", author: "peer", fromId: ID, att: null });
    expect(view.status).toBeUndefined();
    expect(view.decision).toEqual({ reason_label: "ACCEPTED" });
  });

  test.each([
    [0, 5, 1_000_000 + 5_000],
    [undefined, 2, 1_000_000 + 2_000],
    [-3, 1, 1_000_000 + 1_000],
    [1_700_000_000, 9, 1_700_000_000_000],
  ])("ts %s with seq %d is placed at %d", (ts, seq, expected) => {
    expect(toMessageView({ ...base, ts, seq }, 1_000_000).ts).toBe(expected);
  });

  // An incoming message shows when it was written where it carried that, and when it came if that
  // was a minute or more later; never a time after its arrival, and never for an outgoing one.
  test.each([
    ["incoming", 1_700_000_000, 1_699_999_900, 1_699_999_900_000, 1_700_000_000_000],
    ["incoming", 1_700_000_000, 1_699_999_990, 1_699_999_990_000, undefined],
    ["incoming", 1_700_000_000, 1_700_000_500, 1_700_000_000_000, undefined],
    ["incoming", 1_700_000_000, null, 1_700_000_000_000, undefined],
    ["incoming", 1_700_000_000, 0, 1_700_000_000_000, undefined],
    ["outgoing", 1_700_000_000, 1_699_999_000, 1_700_000_000_000, undefined],
  ] as const)("%s logged at %d, written %s: shown %d, arrived %s", (direction, ts, written, shown, arrived) => {
    const view = toMessageView({ ...base, direction, ts, written });
    expect(view.ts).toBe(shown);
    expect(view.arrivedTs).toBe(arrived);
  });

  // The written-time rule: what a sender says of when it wrote is held between its own previous
  // message here and the arrival, and beyond a few minutes before the arrival it is only the
  // secondary time.
  const T = 1_700_000_000_000;
  const MIN = 60_000;
  test.each([
    ["no claim: the arrival", T, null, null, { ts: T }, T],
    ["a claim seconds before", T, T - 10_000, null, { ts: T - 10_000 }, T - 10_000],
    ["a claim two minutes before: the arrival second", T, T - 2 * MIN, null, { ts: T - 2 * MIN, arrivedTs: T }, T - 2 * MIN],
    ["a claim just within the few minutes", T, T - CLAIM_TRUSTED_MS, null, { ts: T - CLAIM_TRUSTED_MS, arrivedTs: T }, T - CLAIM_TRUSTED_MS],
    ["a claim just beyond them: the arrival first", T, T - CLAIM_TRUSTED_MS - 1, null, { ts: T, writtenTs: T - CLAIM_TRUSTED_MS - 1 }, T - CLAIM_TRUSTED_MS - 1],
    ["a claim of 1970", T, 1_000, null, { ts: T, writtenTs: 1_000 }, 1_000],
    ["a claim after the arrival is the arrival", T, T + 5 * MIN, null, { ts: T }, T],
    ["earlier than the sender's message before: moved up to it", T, T - 3 * MIN, T - MIN, { ts: T - MIN, arrivedTs: T }, T - MIN],
    ["1970 after a message of a minute ago: moved up to it", T, 1_000, T - MIN, { ts: T - MIN, arrivedTs: T }, T - MIN],
    ["moved up, yet still far from the arrival", T, 1_000, T - 10 * MIN, { ts: T, writtenTs: T - 10 * MIN }, T - 10 * MIN],
    ["a floor after the arrival (a clock set back) stops at the arrival", T, T - MIN, T + MIN, { ts: T }, T],
    ["later than the message before: as it is", T, T - 30_000, T - MIN, { ts: T - 30_000 }, T - 30_000],
  ] as const)("%s", (_, arrival, written, floor, shown, taken) => {
    expect(shownTime(arrival, written, floor)).toEqual({ shown, taken });
  });

  test("each sender's claims keep the order its messages came in, in a group too", () => {
    const at = (seq: number, ts: number, written: number, from?: string): ChatMessage => ({
      direction: "incoming",
      peer: ID,
      text: "m" + seq,
      seq,
      ts,
      written,
      ...(from ? { from } : {}),
    });
    const s = T / 1000;
    const views = toMessageViews([
      at(1, s, s - 30, "aa"),
      at(2, s + 60, 1, "aa"), // claims 1970 after a message of half a minute before
      at(3, s + 60, s + 50, "bb"), // another member's clock is its own
      { direction: "outgoing", peer: ID, text: "mine", seq: 4, ts: s + 61 },
      at(5, s + 3_600, s - 7_200, "aa"), // an hour later claiming two hours before: the arrival
    ]);
    expect(views.map((v) => [v.ts, v.arrivedTs, v.writtenTs])).toEqual([
      [T - 30_000, undefined, undefined],
      [T - 30_000, T + 60_000, undefined],
      [T + 50_000, undefined, undefined],
      [T + 61_000, undefined, undefined],
      [T + 3_600_000, undefined, T - 30_000],
    ]);
  });

  test("a record held again keeps its view; a view whose sender's earlier claim changed is made anew", () => {
    const s = T / 1000;
    const at = (seq: number, ts: number, written: number): ChatMessage => ({ direction: "incoming", peer: ID, text: "m" + seq, seq, ts, written });
    const mine: ChatMessage = { direction: "outgoing", peer: ID, text: "mine", seq: 3, ts: s + 70 };
    const held = [at(1, s, s - 30), at(2, s + 60, 1), mine];
    const first = toMessageViews(held);
    const next = toMessageViews([...held, at(4, s + 80, s + 75)]);
    expect(next.slice(0, 3).every((v, i) => v === first[i])).toBe(true);
    // the first message read again with another claim: the second is held to the new one
    const reread = toMessageViews([at(1, s, s - 10), held[1]!, mine]);
    expect(reread.map((v) => v.ts)).toEqual([T - 10_000, T - 10_000, T + 70_000]);
    expect(reread[2]).toBe(first[2]);
    expect(toMessageViews(held, T + 5)[2]).not.toBe(first[2]);
  });

  test.each([
    [{ text: "hello" }, "hello"],
    [{ text: "", att: { name: "a.png", mime: "image/png", data_b64: "" } }, "📎 a.png"],
    [{ text: "" }, ""],
  ])("lastMessageText(%j) = %j", (fields, expected) => {
    expect(lastMessageText({ ...base, ...fields })).toBe(expected);
  });

  test("an empty conversation previews as nothing", () => {
    expect(lastMessageText(undefined)).toBe("");
  });

  test("the pending decision asks for a retry and allows nothing", () => {
    expect(PENDING_DECISION_VIEW).toMatchObject({
      reason_label: "DECISION_PENDING",
      reason_code: -1,
      accepted: false,
      can_send: false,
      requires_client_retry: true,
    });
  });
});

describe("extractAccountId", () => {
  const upper = ID.toUpperCase();
  test.each([
    [ID, ID],
    [`  ${upper}  `, ID],
    [`https://velsora.app/add/#${ID}`, ID],
    [`velsora://add/${ID}`, ID],
    [`my id is (${ID}), thanks`, ID],
    [`x${ID}`, ID],
    [ID.slice(1), null],
    [ID + "0", null],
    ["0" + ID, null],
    [`${ID.slice(1)} and ${ID}`, ID],
    ["", null],
    [null, null],
  ])("in %j finds %j", (text, expected) => expect(extractAccountId(text)).toBe(expected));
});

test("inviteLink ends in /add/# and the lower-case id", () => {
  expect(inviteLink(` ${ID.toUpperCase()} `)).toBe(INVITE_SITE.replace(/\/+$/, "") + "/add/#" + ID);
  expect(inviteLink(ID)).toMatch(/^https:\/\/[^/]+\/add\/#[0-9a-f]{64}$/);
});
