import { afterEach, describe, expect, test, vi } from "vitest";
import { readKept, withDraft, withoutGone, writeKept } from "./drafts";

const ME = "A".repeat(64);

afterEach(() => {
  sessionStorage.clear();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("what a reload keeps", () => {
  test("the open conversation and the drafts, in session storage only, per account", () => {
    writeKept(ME, { open: "b", drafts: { b: "half a sentence", c: "another" } });
    expect(readKept(ME)).toEqual({ open: "b", drafts: { b: "half a sentence", c: "another" } });
    expect(readKept(ME.toLowerCase()).open).toBe("b");
    expect(readKept("f".repeat(64))).toEqual({ open: null, drafts: {} });
    expect(localStorage.length).toBe(0);
    expect(JSON.stringify(Object.entries(sessionStorage))).toContain("half a sentence");
    // Nothing to keep leaves nothing behind.
    writeKept(ME, { open: null, drafts: {} });
    expect(sessionStorage.length).toBe(0);
  });

  test.each([["not json"], ["null"], ['{"open":3,"drafts":[1]}'], ['{"drafts":{"b":2,"c":"","d":"x"}}']])("a kept text %s reads as what it holds of use", (raw) => {
    sessionStorage.setItem("velsora.session." + ME.toLowerCase(), raw);
    const kept = readKept(ME);
    expect(kept.open).toBeNull();
    expect(kept.drafts).toEqual(raw.includes('"d":"x"') ? { d: "x" } : {});
  });

  test("storage that fails keeps nothing and never throws", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => writeKept(ME, { open: "b", drafts: {} })).not.toThrow();
    expect(readKept(ME).open).toBeNull();
  });

  test("a draft is set per conversation, an empty one goes, and so do those of conversations gone", () => {
    const one = withDraft({}, "b", "hi");
    expect(one).toEqual({ b: "hi" });
    expect(withDraft(one, "b", "hi")).toBe(one);
    expect(withDraft(withDraft(one, "c", "yo"), "b", "")).toEqual({ c: "yo" });
    const d = { b: "1", c: "2" };
    expect(withoutGone(d, ["b", "c", "e"], ["c"])).toEqual({ c: "2" });
    expect(withoutGone(d, [], ["b"])).toBe(d);
  });
});
