// The window's glow (`.shimmer-bg`) stops at the edges of the thread's list. The list is opaque,
// yet a scroll step repaints everything under its box, and nine gradients under it cost a
// software-composited window about half of every frame of a long thread's scroll; cut away
// there, the glow is not drawn again while the list scrolls.
import { createContext, useContext, useLayoutEffect, type RefObject } from "react";

/** The window's glow element; absent (the prototype, a component alone in a test): no hole. */
export const GlowContext = createContext<RefObject<HTMLElement | null> | null>(null);

const EDGES = ["l", "t", "r", "b"] as const;

/** Keeps the glow cut away under `listRef`'s element while it is mounted and as it is resized. */
export function useGlowHole(listRef: RefObject<HTMLElement | null>): void {
  const glowRef = useContext(GlowContext);
  useLayoutEffect(() => {
    const list = listRef.current;
    const glow = glowRef?.current;
    if (!list || !glow) return;
    const place = () => {
      const l = list.getBoundingClientRect();
      const g = glow.getBoundingClientRect();
      const at = [l.left - g.left, l.top - g.top, l.right - g.left, l.bottom - g.top];
      EDGES.forEach((e, i) => glow.style.setProperty(`--vl-hole-${e}`, `${at[i]}px`));
      glow.setAttribute("data-hole", "");
    };
    place();
    // The list does not move without being resized: it has the height the head, the strip and
    // the composer leave it, and the width the rail and the inspector leave.
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    watch?.observe(list);
    watch?.observe(glow);
    return () => {
      watch?.disconnect();
      glow.removeAttribute("data-hole");
      EDGES.forEach((e) => glow.style.removeProperty(`--vl-hole-${e}`));
    };
  }, [listRef, glowRef]);
}
