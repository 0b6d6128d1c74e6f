// Sticking to the bottom: a thread follows its newest message until the person scrolls up, and
// again once they are back at the bottom, open another conversation or send something.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { MessageView } from "../../display/messages";
import { isNearBottom } from "../../ui/panelKit/PanelKit";

export interface BottomHold {
  /** Whether the list follows its newest message now. */
  held(): boolean;
  /** Takes the list to its bottom if it follows it (smoothly: what was just sent slides in). */
  toBottom(smooth: boolean): void;
  /** The list's scroll handler. */
  onScroll(el: HTMLElement): void;
  /** Holds the bottom from now on. */
  hold(): void;
}

/** The hold of the list `list`: one object for the list's life, reading only what it holds. */
export function useBottomHold(list: RefObject<HTMLElement | null>): BottomHold {
  const [hold] = useState(() => {
    let stick = true;
    let lastTop = 0;
    const api: BottomHold = {
      held: () => stick,
      hold: () => {
        stick = true;
      },
      toBottom(smooth) {
        const el = list.current;
        if (!el || !stick) return;
        if (!smooth || typeof el.scrollTo !== "function") el.scrollTop = el.scrollHeight;
        else el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
      },
      onScroll(el) {
        // Only the person scrolling up lets go of the bottom: the list's own smooth scroll
        // passes through positions far from the bottom and must not count as that.
        if (isNearBottom(el.scrollHeight, el.scrollTop, el.clientHeight)) stick = true;
        else if (el.scrollTop < lastTop) stick = false;
        lastTop = el.scrollTop;
      },
    };
    return api;
  });
  return hold;
}

/** Keeps the bottom in view as the conversation changes: on opening, when the person sends
 * (wherever they had scrolled to), and when the list's own height changes. */
export function useFollowNewest(list: RefObject<HTMLElement | null>, bottom: BottomHold, peer: string, messages: readonly MessageView[]) {
  const lastPeer = useRef<string | null>(null);
  const newest = messages.length > 0 ? messages[messages.length - 1]! : null;
  const newestOwn = newest !== null && newest.kind === "outgoing" ? newest.id : null;
  const lastOwn = useRef<number | null>(null);
  useLayoutEffect(() => {
    const switched = lastPeer.current !== peer;
    lastPeer.current = peer;
    const sent = !switched && newestOwn !== null && newestOwn !== lastOwn.current;
    lastOwn.current = newestOwn;
    if (switched || sent) bottom.hold();
    bottom.toBottom(!switched);
  }, [messages.length, peer, newestOwn, bottom]);
  // A banner that comes or goes makes the list shorter or taller: the bottom stays in view.
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => bottom.toBottom(false));
    watch.observe(el);
    return () => watch.disconnect();
  }, [list, bottom]);
}
