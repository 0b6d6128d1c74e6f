import { describe, expect, test } from "vitest";
import type { ChatMessage } from "../api/types";
import { unreadCount, unreadOf } from "./unread";

const m = (seq: number, direction: ChatMessage["direction"] = "incoming"): ChatMessage => ({ direction, peer: "p", text: "t" + seq, seq });

describe("unread from what the account keeps", () => {
  test.each([
    ["no position: every incoming message", [m(1), m(2)], undefined, 2],
    ["after the position only", [m(1), m(2), m(5)], 2, 1],
    ["the position at the newest", [m(1), m(2)], 2, 0],
    ["an own message after them: they were seen", [m(1), m(2), m(3, "outgoing")], undefined, 0],
    ["only what came after the own message", [m(1), m(3, "outgoing"), m(4), m(6)], 1, 2],
    ["a position past an own message", [m(2, "outgoing"), m(3), m(7)], 3, 1],
    ["nothing held", [], 9, 0],
    // seqs start at 0: an account's first message ever is one of them
    ["no position, the first message ever", [m(0), m(1)], undefined, 2],
    ["the position at seq 0", [m(0), m(1)], 0, 1],
    ["an own message of seq 0 before them", [m(0, "outgoing"), m(1)], undefined, 1],
    ["a position that is not a number", [m(1)], Number.NaN, 1],
    // the account's own lines are nobody's words: a first message after a pairing code is one
    ["a pairing code's line and the first message", [{ ...m(1), notice: "pairing" as const }, m(2)], undefined, 1],
    ["a line of what could not be opened", [{ ...m(1), notice: "system" as const }], undefined, 0],
    ["the other person's timer change still counts", [{ ...m(1), notice: "timer" as const }], undefined, 1],
  ])("%s", (_, messages, position, expected) => {
    expect(unreadCount(messages, position)).toBe(expected);
  });

  test("by the positions conversation_flags gave, never an inherited key", () => {
    const positions = { a: 1 };
    expect(unreadOf([m(1), m(2)], positions, "a")).toBe(1);
    expect(unreadOf([m(1), m(2)], positions, "b")).toBe(2);
    expect(unreadOf([m(0)], positions, "b")).toBe(1);
    expect(unreadOf([m(1)], positions, "constructor")).toBe(1);
  });
});
