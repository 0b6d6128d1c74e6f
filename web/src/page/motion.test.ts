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

test("the focus and the resting pointer that a window coming back is handed wake nothing: only a person's input does", () => {
  removers.push(installMotionGate());
  vi.advanceTimersByTime(STILL_AFTER_MS);
  expect(still()).toBe(true);
  const field = document.body.appendChild(document.createElement("input"));
  window.dispatchEvent(new FocusEvent("focus"));
  field.dispatchEvent(new FocusEvent("focus"));
  field.dispatchEvent(new FocusEvent("focusin", { bubbles: true }));
  expect(still()).toBe(true);
  // The window appears under a pointer at rest: a move that went nowhere, once and again.
  const at = (x: number, y: number) => new MouseEvent("pointermove", { bubbles: true, screenX: x, screenY: y, movementX: 0, movementY: 0 });
  document.body.dispatchEvent(at(640, 450));
  document.body.dispatchEvent(at(640, 450));
  expect(still()).toBe(true);
  // Moved by a person: elsewhere, whatever the move says of its distance.
  document.body.dispatchEvent(at(652, 450));
  expect(still()).toBe(false);
  vi.advanceTimersByTime(STILL_AFTER_MS);
  expect(still()).toBe(true);
  field.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true }));
  expect(still()).toBe(false);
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

// An intersection observer whose reports the test makes, as the browser would after a frame.
class FakeObserver {
  static all: FakeObserver[] = [];
  readonly targets = new Set<Element>();
  constructor(private readonly report: IntersectionObserverCallback) {
    FakeObserver.all.push(this);
  }
  observe(el: Element) {
    this.targets.add(el);
  }
  unobserve(el: Element) {
    this.targets.delete(el);
  }
  disconnect() {
    this.targets.clear();
  }
  show(el: Element, isIntersecting: boolean) {
    this.report([{ target: el, isIntersecting } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

test("only rings in view turn: one scrolled away keeps its angle, and a ring the thread dropped is let go", () => {
  FakeObserver.all = [];
  vi.stubGlobal("IntersectionObserver", FakeObserver);
  document.body.innerHTML = '<span class="iris-ring" id="a"></span><span class="iris-ring" id="b"></span><span class="iris-ring still-ring" id="c"></span>';
  const [a, b, c] = ["a", "b", "c"].map((id) => document.getElementById(id)!) as [HTMLElement, HTMLElement, HTMLElement];
  const angle = (el: HTMLElement) => el.style.getPropertyValue("--vl-iris-angle");
  removers.push(installMotionGate(), installMotionClock());
  const observer = FakeObserver.all[0]!;
  vi.advanceTimersByTime(MOTION_STEP_MS);
  // an older bubble's ring is not even watched; until the first report nothing is in view
  expect([...observer.targets]).toEqual([a, b]);
  expect([angle(a), angle(b)]).toEqual(["", ""]);

  observer.show(a, true);
  observer.show(b, false);
  vi.advanceTimersByTime(MOTION_STEP_MS);
  const first = angle(a);
  expect(first).toMatch(/deg$/);
  expect(angle(b)).toBe("");
  vi.advanceTimersByTime(MOTION_STEP_MS);
  expect(angle(a)).not.toBe(first);

  // a scrolls out, b comes in: a stands where it was
  observer.show(a, false);
  observer.show(b, true);
  vi.advanceTimersByTime(MOTION_STEP_MS);
  const held = angle(a);
  vi.advanceTimersByTime(MOTION_STEP_MS * 3);
  expect(angle(a)).toBe(held);
  expect(angle(b)).toMatch(/deg$/);
  expect(angle(c)).toBe("");

  // b ages into a still ring and a leaves the thread: neither is watched any more
  b.classList.add("still-ring");
  a.remove();
  vi.advanceTimersByTime(MOTION_STEP_MS);
  expect(observer.targets.size).toBe(0);
  const aged = angle(b);
  vi.advanceTimersByTime(MOTION_STEP_MS * 3);
  expect(angle(b)).toBe(aged);
});
