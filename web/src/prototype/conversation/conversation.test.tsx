import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { defaultScenario, type Scenario } from "../engine/engine";
import { aiReply, mentionsAi, scriptedLinePosition, scriptedLines, seedConversation, WITHHELD_TEXT } from "./script";
import { usePrototypeThread } from "./usePrototypeThread";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function room(patch: Partial<Scenario> = {}) {
  return renderHook(({ scenario }) => usePrototypeThread(scenario), { initialProps: { scenario: { ...defaultScenario, ...patch } } });
}

const later = (ms: number) => {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
};
const lineAt = (pos: number) => scriptedLines[pos % scriptedLines.length]!;

describe("the script", () => {
  test.each([
    ["@AI, summarize this", true],
    ["hey @ai what now", true],
    ["line one\n@ai", true],
    ["mail@ai.example", false],
    ["@aim for it", false],
    ["no mention", false],
  ])("%j mentions the AI: %s", (text, expected) => {
    expect(mentionsAi(text)).toBe(expected);
  });

  test.each([
    ["@ai SUMMARIZE please", /^Summary \(scoped to this grant\): Mira moved the ordering check/],
    ["@ai give me the summary", /^Summary/],
    ["@ai which Code?", /^reason_code is the wire-level integer/],
    ["@ai hello", /^Acknowledged\./],
  ])("the AI answers %j", (text, answer) => {
    expect(aiReply(text)).toMatch(answer);
  });

  test("the seed counts back from now and only the AI message is streamed", () => {
    const seed = seedConversation(1_000_000_000_000);
    expect(seed.map((m) => m.id)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(seed[0]!.ts).toBe(1_000_000_000_000 - 86_400_000 - 28_800_000);
    expect(seed.filter((m) => m.streamed).map((m) => m.author)).toEqual(["ai"]);
    expect(seed[0]!.decision).toBeUndefined();
  });
});

describe("the clock", () => {
  test("brings in the next scripted line every 11 s, carrying on from where a previous room stopped", () => {
    const start = scriptedLinePosition();
    const first = room();
    later(11_000);
    expect(first.result.current.messages.at(-1)).toMatchObject({ id: 101, kind: "incoming", author: lineAt(start).author, text: lineAt(start).text });
    first.unmount();

    const second = room();
    later(10_999);
    expect(second.result.current.messages).toHaveLength(8);
    later(1);
    expect(second.result.current.messages.at(-1)).toMatchObject({ id: 101, text: lineAt(start + 1).text });
  });

  test("does not run while bootstrap keeps the message UI closed, and restarts 11 s after it opens", () => {
    const start = scriptedLinePosition();
    const r = room({ bootstrap: "sync_incomplete" });
    later(60_000);
    expect(r.result.current.messages).toHaveLength(8);
    expect(scriptedLinePosition()).toBe(start);
    r.rerender({ scenario: { ...defaultScenario, bootstrap: "recovery_required" } });
    later(60_000);
    r.rerender({ scenario: defaultScenario });
    later(10_000);
    expect(r.result.current.messages).toHaveLength(8);
    later(1_000);
    expect(r.result.current.messages.at(-1)!.text).toBe(lineAt(start).text);
  });

  test("an ordering gap shows a notice that becomes the scripted message 3 s later", () => {
    const start = scriptedLinePosition();
    const r = room({ receiveMode: "ordering_gap" });
    later(11_000);
    expect(r.result.current.messages.at(-1)).toMatchObject({ id: 101, kind: "gap", decision: { reason_label: "ORDERING_GAP" } });
    expect(r.result.current.retryingGap).toBe(true);
    const ts = r.result.current.messages.at(-1)!.ts;
    later(3_000);
    expect(r.result.current.retryingGap).toBe(false);
    expect(r.result.current.messages.at(-1)).toMatchObject({ id: 101, ts, kind: "incoming", text: lineAt(start).text, decision: { accepted: true } });
  });

  test("switching the receive mode voids a pending gap fill", () => {
    const r = room({ receiveMode: "ordering_gap" });
    later(11_000);
    r.rerender({ scenario: defaultScenario });
    expect(r.result.current.retryingGap).toBe(false);
    later(3_000);
    expect(r.result.current.messages.at(-1)!.kind).toBe("gap");
  });

  test("a rejected sender's line is withheld with its author, and used up all the same", () => {
    const start = scriptedLinePosition();
    const r = room({ senderTrust: "rejected" });
    later(11_000);
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "rejected_inbound", author: lineAt(start).author, text: WITHHELD_TEXT });
    expect(scriptedLinePosition()).toBe(start + 1);
  });
});

describe("sending", () => {
  test("an accepted send is delivered after 900 ms and clears the draft", () => {
    const r = room();
    act(() => r.result.current.setDraft("  hello  "));
    act(() => r.result.current.send());
    expect(r.result.current.draft).toBe("");
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "outgoing", author: "me", text: "hello", status: "sending" });
    later(899);
    expect(r.result.current.messages.at(-1)!.status).toBe("sending");
    later(1);
    expect(r.result.current.messages.at(-1)!.status).toBe("delivered");
  });

  test("white space alone sends nothing", () => {
    const r = room();
    act(() => r.result.current.send("   "));
    expect(r.result.current.messages).toHaveLength(8);
  });

  test("a stale key records the send as withheld and clears the draft, never reaching the first-use hold", () => {
    const r = room({ trust: "stale" });
    act(() => r.result.current.setDraft("held?"));
    act(() => r.result.current.send());
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "send_blocked", text: "held?", decision: { reason_label: "KEY_STALE" } });
    expect(r.result.current.pendingTofu).toBeNull();
    expect(r.result.current.draft).toBe("");
  });

  test("a new device holds the first send: cancel keeps the draft, accept sends it and clears both", () => {
    const r = room({ trust: "unverified" });
    act(() => r.result.current.setDraft("first"));
    act(() => r.result.current.send());
    expect(r.result.current.pendingTofu).toMatchObject({ text: "first", decision: { reason_label: "TOFU_PENDING" } });
    expect(r.result.current.messages).toHaveLength(8);
    act(() => r.result.current.cancelTofu());
    expect(r.result.current.pendingTofu).toBeNull();
    expect(r.result.current.draft).toBe("first");

    act(() => r.result.current.send());
    act(() => r.result.current.acceptTofu());
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "outgoing", text: "first", decision: { reason_label: "TOFU_PENDING" } });
    expect(r.result.current.pendingTofu).toBeNull();
    expect(r.result.current.draft).toBe("");
  });

  test("while a send is held, sending again goes out at once", () => {
    const r = room({ trust: "unverified" });
    act(() => r.result.current.send("one"));
    act(() => r.result.current.send("two"));
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "outgoing", text: "two" });
    expect(r.result.current.pendingTofu).toBeNull();
  });

  test("an @ai request with a grant gets an AI answer 1.8 s later; with a revoked grant it is withheld", () => {
    const r = room();
    act(() => r.result.current.setDraft("@ai summarize"));
    expect(r.result.current.draftMentionsAi).toBe(true);
    act(() => r.result.current.send());
    later(900);
    expect(r.result.current.messages.at(-1)!.status).toBe("delivered");
    later(899);
    expect(r.result.current.messages.at(-1)!.author).toBe("me");
    later(1);
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "incoming", author: "ai", decision: { reason_label: "ACCEPTED" } });
    expect(r.result.current.messages.at(-1)!.text).toMatch(/^Summary/);

    r.rerender({ scenario: { ...defaultScenario, ai: "revoked" } });
    act(() => r.result.current.setDraft("@ai summarize"));
    act(() => r.result.current.send());
    expect(r.result.current.messages.at(-1)).toMatchObject({ kind: "send_blocked", decision: { reason_label: "AI_GRANT_REVOKED" } });
    later(5_000);
    expect(r.result.current.messages.at(-1)!.kind).toBe("send_blocked");
  });

  test("a send's timers do nothing once the room is gone", () => {
    const r = room();
    act(() => r.result.current.send("@ai bye"));
    r.unmount();
    expect(() => later(5_000)).not.toThrow();
  });

  test("retrying a gap twice within 1.2 s sets the flag once and clears it 1.2 s after the first call", () => {
    const r = room();
    act(() => r.result.current.retryGap());
    expect(r.result.current.retryingGap).toBe(true);
    later(600);
    act(() => r.result.current.retryGap());
    later(600);
    expect(r.result.current.retryingGap).toBe(false);
  });
});
