import { describe, expect, test } from "vitest";
import type { ChatMessage } from "../api/types";
import { listOrder } from "./order";
import type { Conversation } from "./state";

const msg = (seq: number, ts: number | null): ChatMessage => ({ direction: "incoming", peer: "x", text: "", seq, ts });
const conv = (peer: string, ...messages: ChatMessage[]): Conversation => ({ peer, messages, connected: true, unread: 0 });

describe("conversation list order", () => {
  test("most recent activity first; same second by log order; a new empty one on top", () => {
    const list = [
      conv("a", msg(1, 100)),
      conv("b", msg(2, 300)),
      conv("c", msg(3, 200), msg(5, 200)),
      conv("d", msg(4, 200)),
      conv("e"),
    ];
    expect(listOrder(list, []).map((c) => c.peer)).toEqual(["e", "b", "c", "d", "a"]);
  });

  test("the same order whatever order the conversations were loaded in", () => {
    const list = [conv("a", msg(1, 100)), conv("b", msg(2, 100)), conv("c", msg(3, null)), conv("d"), conv("f")];
    const orders = [list, [...list].reverse(), [list[2]!, list[0]!, list[4]!, list[1]!, list[3]!]];
    for (const o of orders) expect(listOrder(o, []).map((c) => c.peer)).toEqual(["d", "f", "b", "a", "c"]);
  });

  test("pinned first, each part by activity", () => {
    const list = [conv("a", msg(1, 100)), conv("b", msg(2, 200)), conv("c", msg(3, 300)), conv("d", msg(4, 400))];
    expect(listOrder(list, ["a", "c"]).map((c) => c.peer)).toEqual(["c", "a", "d", "b"]);
  });

  test("the list given is left as it was", () => {
    const list = [conv("a", msg(1, 100)), conv("b", msg(2, 200))];
    listOrder(list, []);
    expect(list.map((c) => c.peer)).toEqual(["a", "b"]);
  });
});
