// The decorative loops (the iris ring, the moving iridescent text, the blinking cursor) run only
// while someone is at the window: after a spell without input the document carries
// data-vl-still and the style sheet stops them where they stand; the next input starts them
// again. Entrances (a bubble rising in) are not loops and are never held back by this.

export const STILL_ATTRIBUTE = "data-vl-still";
/** How long the loops keep running after the last input. */
export const STILL_AFTER_MS = 8_000;

const INPUT_EVENTS = ["pointerdown", "pointermove", "keydown", "wheel", "touchstart", "focusin"] as const;

/** Installed once before the first render; answers the function that removes it again. */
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
  for (const name of INPUT_EVENTS) doc.addEventListener(name, wake, { capture: true, passive: true });
  wake();
  return () => {
    for (const name of INPUT_EVENTS) doc.removeEventListener(name, wake, { capture: true });
    if (timer !== null) clearTimeout(timer);
    root.removeAttribute(STILL_ATTRIBUTE);
  };
}
