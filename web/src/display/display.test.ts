// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { ChatMessage } from "../api/types";
import { abbreviateId, abbreviateLongId, extractAccountId, idHue, INVITE_SITE, inviteLink } from "./ids";
import { lastMessageText, PENDING_DECISION_VIEW, toMessageView } from "./messages";
import { conversationPerson, senderPerson } from "./persons";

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
    { alias: "bob", group: "Book club", name: "Book club", short: "BO" },
    { alias: "bob", group: undefined, name: "@bob", short: "BO" },
    { alias: "", group: "", name: "012345…cdef", short: "01" },
    { alias: undefined, group: undefined, name: "012345…cdef", short: "01" },
  ])("conversationPerson with alias $alias and group $group", ({ alias, group, name, short }) => {
    expect(conversationPerson(ID, alias, group)).toEqual({ id: ID, name, short, hue: idHue(ID) });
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
