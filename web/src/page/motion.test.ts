import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { installMotionClock, installMotionGate, MOTION_STEP_MS, STILL_AFTER_MS, STILL_ATTRIBUTE } from "./motion";
import { setHiddenAttribute } from "./visibility";

const still = () => document.documentElement.hasAttribute(STILL_ATTRIBUTE);
const removers: Array<() => void> = [];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const remove of removers.splice(0)) remove();
  setHiddenAttribute(false);
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

test("the loops stop after the still spell and every kind of input starts them again", () => {
  removers.push(installMotionGate());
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

function loops() {
  document.body.innerHTML =
    '<span class="iris-ring"></span><span class="iris-ring still-ring"></span><b class="iris-text">x</b><i class="blink"></i>';
  const [ring, stillRing] = [...document.querySelectorAll<HTMLElement>(".iris-ring")];
  const irid = document.querySelector<HTMLElement>(".iris-text")!;
  const blink = document.querySelector<HTMLElement>(".blink")!;
  const look = () => [ring!.style.getPropertyValue("--vl-iris-angle"), stillRing!.style.getPropertyValue("--vl-iris-angle"), irid.style.backgroundPosition, blink.style.opacity];
  return { look };
}

// The clock hears of the document's attributes through a mutation observer: a microtask.
const observed = () => Promise.resolve();

test("the clock moves the loops a step at a time, and stands still while still or hidden", async () => {
  const { look } = loops();
  removers.push(installMotionGate(), installMotionClock());
  vi.advanceTimersByTime(MOTION_STEP_MS);
  const first = look();
  expect(first[0]).toMatch(/deg$/);
  expect(first[1]).toBe(""); // an older bubble's ring is not turned
  vi.advanceTimersByTime(MOTION_STEP_MS);
  const second = look();
  expect(second[0]).not.toBe(first[0]);
  expect(second[2]).not.toBe(first[2]);
  // the cursor blinks
  const opacities = new Set<string>();
  for (let i = 0; i < 4; i++) {
    vi.advanceTimersByTime(MOTION_STEP_MS);
    opacities.add(look()[3]!);
  }
  expect([...opacities].sort()).toEqual(["", "0"]);

  // nobody at the window: nothing moves, the cursor stays lit, and no timer is left running
  vi.advanceTimersByTime(STILL_AFTER_MS);
  await observed();
  const resting = look();
  expect(resting[3]).toBe("");
  expect(vi.getTimerCount()).toBe(0);
  vi.advanceTimersByTime(MOTION_STEP_MS * 8);
  expect(look()).toEqual(resting);
  // input starts them again; a hidden window stops them at once
  document.body.dispatchEvent(new Event("pointermove", { bubbles: true }));
  await observed();
  vi.advanceTimersByTime(MOTION_STEP_MS);
  expect(look()[0]).not.toBe(resting[0]);
  setHiddenAttribute(true);
  await observed();
  const hidden = look();
  vi.advanceTimersByTime(MOTION_STEP_MS * 8);
  expect(look()).toEqual(hidden);
});

test("under reduced motion the clock never moves them", () => {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: q.includes("reduce"), addEventListener() {}, removeEventListener() {} }));
  const { look } = loops();
  const before = look();
  removers.push(installMotionGate(), installMotionClock());
  vi.advanceTimersByTime(MOTION_STEP_MS * 8);
  expect(look()).toEqual(before);
});

test("removed, the gate leaves the loops running and listens no more", () => {
  installMotionGate()();
  vi.advanceTimersByTime(STILL_AFTER_MS * 2);
  expect(still()).toBe(false);
});
