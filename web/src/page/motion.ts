// The decorative loops (the iris ring, the moving iridescent text, the blinking cursor) are not
// CSS animations: under software compositing any running animation keeps the web process
// drawing frames at the display's rate, a whole core for a ring turning a degree a frame. A
// clock here moves them instead, a few steps a second, by setting each looping element's own
// style (only those repaint), and only while someone is at a shown window: after a spell
// without input the document carries data-vl-still, and with it, while the window is hidden or
// under reduced motion, the clock stops and the loops stand where they are (the cursor lit).
// Of the rings, only those in view turn: one scrolled out of the thread keeps its angle until
// it comes back (an intersection observer tells which; without one, every ring turns).
// Entrances (a bubble rising in) stay CSS animations: they end by themselves.
import { HIDDEN_ATTRIBUTE } from "./visibility";

export const STILL_ATTRIBUTE = "data-vl-still";
/** How long the loops keep going after the last input. */
export const STILL_AFTER_MS = 8_000;
/** One step of the loops: four a second. */
export const MOTION_STEP_MS = 250;
/** A full turn of the ring, a full sweep of the iridescent text, a blink of the cursor. */
export const RING_TURN_MS = 22_000;
export const IRID_SWEEP_MS = 17_000;
export const BLINK_MS = 1_000;

/** What the clock moves: rings that turn (older bubbles keep theirs still), the iridescent
 * text, the cursor. */
const RINGS = ".iris-ring:not(.still-ring)";
const IRID = ".iris-text";
const BLINKS = ".blink";

// A focus alone is no input: the window coming back from the tray or from behind another hands
// the focus back without anyone at it yet (a Tab or a click that moves it is a key or a pointer).
const INPUT_EVENTS = ["pointerdown", "keydown", "wheel", "touchstart"] as const;
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

/** Sets data-vl-still after the still spell; any input clears it. Answers the remover. */
export function installMotionGate(doc: Document = document, stillAfterMs: number = STILL_AFTER_MS): () => void {
  const root = doc.documentElement;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const still = () => {
    timer = null;
    root.setAttribute(STILL_ATTRIBUTE, "");
  };
  const wake = () => {
    // Pointer moves come many a second: only the first after a still spell touches the document.
    if (root.hasAttribute(STILL_ATTRIBUTE)) root.removeAttribute(STILL_ATTRIBUTE);
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(still, stillAfterMs);
  };
  // A window that appears under a resting pointer (back from the tray) is handed a pointer move
  // that went nowhere: only a move to somewhere else is someone at the window.
  let at: { x: number; y: number } | null = null;
  const moved = (e: Event) => {
    const { screenX: x, screenY: y, movementX, movementY } = e as PointerEvent;
    if (typeof x !== "number" || typeof y !== "number") return wake();
    const went = at === null ? movementX !== 0 || movementY !== 0 : at.x !== x || at.y !== y;
    at = { x, y };
    if (went) wake();
  };
  for (const name of INPUT_EVENTS) doc.addEventListener(name, wake, { capture: true, passive: true });
  doc.addEventListener("pointermove", moved, { capture: true, passive: true });
  wake();
  return () => {
    for (const name of INPUT_EVENTS) doc.removeEventListener(name, wake, { capture: true });
    doc.removeEventListener("pointermove", moved, { capture: true });
    if (timer !== null) clearTimeout(timer);
    root.removeAttribute(STILL_ATTRIBUTE);
  };
}

/** Which turning rings are in view. Rings are taken in as the clock meets them and let go once
 * they leave the document or stop turning, so that the observer holds no bubble the thread has
 * dropped. */
function ringsInView(doc: Document): { turning(): HTMLElement[]; stop(): void } {
  const Observer = doc.defaultView?.IntersectionObserver;
  if (typeof Observer !== "function") return { turning: () => [...doc.querySelectorAll<HTMLElement>(RINGS)], stop() {} };
  const watched = new Set<Element>();
  const inView = new Set<Element>();
  const observer = new Observer((entries) => {
    for (const e of entries) {
      if (e.isIntersecting) inView.add(e.target);
      else inView.delete(e.target);
    }
  });
  return {
    turning() {
      for (const el of watched) {
        if (!el.isConnected || !el.matches(RINGS)) {
          observer.unobserve(el);
          watched.delete(el);
          inView.delete(el);
        }
      }
      const out: HTMLElement[] = [];
      for (const el of doc.querySelectorAll<HTMLElement>(RINGS)) {
        if (!watched.has(el)) {
          // Not in view until the observer says so: its first report comes with the next frame.
          watched.add(el);
          observer.observe(el);
        } else if (inView.has(el)) out.push(el);
      }
      return out;
    },
    stop() {
      observer.disconnect();
      watched.clear();
      inView.clear();
    },
  };
}

/** Moves the loops while the window is shown, someone is at it and motion is welcome. */
export function installMotionClock(doc: Document = document): () => void {
  const root = doc.documentElement;
  const view = doc.defaultView;
  const reduced = view && typeof view.matchMedia === "function" ? view.matchMedia(REDUCED_MOTION) : null;
  const rings = ringsInView(doc);
  let timer: ReturnType<typeof setInterval> | null = null;
  let elapsed = 0;

  function step(): void {
    elapsed += MOTION_STEP_MS;
    const angle = ((elapsed % RING_TURN_MS) / RING_TURN_MS) * 360;
    const sweep = ((elapsed % IRID_SWEEP_MS) / IRID_SWEEP_MS) * 300;
    const lit = elapsed % BLINK_MS < BLINK_MS / 2;
    for (const el of rings.turning()) el.style.setProperty("--vl-iris-angle", angle.toFixed(1) + "deg");
    for (const el of doc.querySelectorAll<HTMLElement>(IRID)) el.style.backgroundPosition = sweep.toFixed(1) + "% 50%";
    for (const el of doc.querySelectorAll<HTMLElement>(BLINKS)) el.style.opacity = lit ? "" : "0";
  }

  function update(): void {
    const run = !root.hasAttribute(HIDDEN_ATTRIBUTE) && !root.hasAttribute(STILL_ATTRIBUTE) && !reduced?.matches;
    if (run && timer === null) timer = setInterval(step, MOTION_STEP_MS);
    if (!run && timer !== null) {
      clearInterval(timer);
      timer = null;
      for (const el of doc.querySelectorAll<HTMLElement>(BLINKS)) el.style.opacity = "";
    }
  }

  const watch = new MutationObserver(update);
  watch.observe(root, { attributes: true, attributeFilter: [HIDDEN_ATTRIBUTE, STILL_ATTRIBUTE] });
  reduced?.addEventListener?.("change", update);
  update();
  return () => {
    watch.disconnect();
    reduced?.removeEventListener?.("change", update);
    if (timer !== null) clearInterval(timer);
    timer = null;
    rings.stop();
  };
}
