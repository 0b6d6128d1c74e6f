import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { installMotionGate, STILL_AFTER_MS, STILL_ATTRIBUTE } from "./motion";

const still = () => document.documentElement.hasAttribute(STILL_ATTRIBUTE);
let remove: () => void = () => {};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  remove();
  vi.useRealTimers();
});

test("the loops stop after the still spell and every kind of input starts them again", () => {
  remove = installMotionGate();
  expect(still()).toBe(false);
  vi.advanceTimersByTime(STILL_AFTER_MS - 1);
  expect(still()).toBe(false);
  vi.advanceTimersByTime(1);
  expect(still()).toBe(true);
  const inputs: Event[] = [
    new KeyboardEvent("keydown", { key: "a", bubbles: true }),
    new Event("pointermove", { bubbles: true }),
    new Event("pointerdown", { bubbles: true }),
    new Event("wheel", { bubbles: true }),
    new FocusEvent("focusin", { bubbles: true }),
  ];
  for (const input of inputs) {
    document.body.dispatchEvent(input);
    expect(still(), input.type).toBe(false);
    // input keeps them going: the spell counts from the latest input
    vi.advanceTimersByTime(STILL_AFTER_MS / 2);
    document.body.dispatchEvent(new Event("pointermove", { bubbles: true }));
    vi.advanceTimersByTime(STILL_AFTER_MS - 1);
    expect(still()).toBe(false);
    vi.advanceTimersByTime(1);
    expect(still()).toBe(true);
  }
});

test("removed, the gate leaves the loops running and listens no more", () => {
  installMotionGate()();
  vi.advanceTimersByTime(STILL_AFTER_MS * 2);
  expect(still()).toBe(false);
});
