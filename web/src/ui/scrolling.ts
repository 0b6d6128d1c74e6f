// While a list scrolls, its bubbles are drawn without their depth (the outgoing bubbles' shadow
// and the iris ring): a software-painted window paints both again for every row on every scroll
// step, and they were more than half of each frame of a long thread's scroll. At rest the list
// looks as it always does. The mark is set on the first scroll event and taken away a moment
// after the last, so a scroll costs one restyle when it starts and one when it ends, none a frame.
import { useEffect, useState, type RefObject } from "react";

/** How long after the last scroll event the list counts as at rest again. */
export const SCROLL_SETTLE_MS = 150;

/** The attribute that the list carries while it scrolls (the CSS that lightens the rows keys on it). */
export const SCROLLING_ATTR = "data-scrolling";

/** Returns the list's scroll handler, which marks `list` as scrolling until it has rested. */
export function useScrollingMark(list: RefObject<HTMLElement | null>): () => void {
  const [mark] = useState(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const settle = () => {
      timer = null;
      list.current?.removeAttribute(SCROLLING_ATTR);
    };
    return {
      onScroll() {
        const el = list.current;
        if (!el) return;
        if (timer === null) el.setAttribute(SCROLLING_ATTR, "");
        else clearTimeout(timer);
        timer = setTimeout(settle, SCROLL_SETTLE_MS);
      },
      stop() {
        if (timer !== null) clearTimeout(timer);
        settle();
      },
    };
  });
  useEffect(() => () => mark.stop(), [mark]);
  return mark.onScroll;
}
