// Long lists drawn only where they are seen: of a list of any length, the rows in the scrolled
// view (and a few on either side) are rendered, and two spacers stand for the rest, sized by the
// rows' measured heights (an estimate until a row has been drawn once), so the scroll bar and
// the scroll position cover every row. A row scrolled or stepped to is rendered then.
import { useLayoutEffect, useRef, useState, type RefObject } from "react";

export interface WindowOptions {
  count: number;
  /** A stable key of row i: a row keeps its measured height under it. */
  keyOf: (i: number) => string;
  /** The height of a row not yet drawn, in px. */
  estimate: number;
  /** The space between two rows (the list's gap), in px. */
  gap: number;
  /** Rows rendered beyond the view on either side. */
  overscan?: number;
  /** Read at every render: while true the window is the end of the list (a thread that follows
   * its newest message), whatever the scroll position says. */
  atEnd?: () => boolean;
  /** After rows were measured anew (a row grew or shrank). */
  onMeasured?: () => void;
}

export interface ListWindow {
  /** Rows [start, end) are rendered, between a spacer of `before` px and one of `after` px. */
  start: number;
  end: number;
  before: number;
  after: number;
  /** Brings row i into view (rendering it) the least distance. */
  scrollToIndex(i: number): void;
  /** The list's scroll handler. */
  onScroll(): void;
}

/** The view's height when the list has none yet (not laid out). */
const UNLAID_VIEW = 800;

/** What of a list of `heights` (each followed by `gap`) a view at `top` of `view` px shows, with
 * `overscan` rows either side; fromEnd: the view is the end of the list. */
export function windowOf(heights: readonly number[], gap: number, top: number, view: number, overscan: number, fromEnd: boolean) {
  const n = heights.length;
  let start = 0;
  let end = n;
  if (fromEnd) {
    let filled = 0;
    start = n;
    while (start > 0 && filled < view) filled += heights[--start]! + gap;
  } else {
    let y = 0;
    while (start < n && y + heights[start]! + gap <= top) y += heights[start++]! + gap;
    if (start === n && n > 0) start = n - 1;
    end = start;
    while (end < n && y < top + view) y += heights[end++]! + gap;
  }
  start = Math.max(0, start - overscan);
  end = Math.min(n, end + overscan);
  let before = 0;
  for (let i = 0; i < start; i++) before += heights[i]! + gap;
  let after = 0;
  for (let i = end; i < n; i++) after += heights[i]! + gap;
  return { start, end, before, after };
}

/** The window of the list `list` (its direct children with a data-row-key are the rows). */
export function useListWindow(list: RefObject<HTMLElement | null>, options: WindowOptions): ListWindow {
  const { count, keyOf, estimate, gap, overscan = 8 } = options;
  const measured = useRef(new Map<string, number>());
  const [top, setTop] = useState(0);
  const [view, setView] = useState(0);
  const [, setVersion] = useState(0);
  const optionsRef = useRef(options);
  useLayoutEffect(() => {
    optionsRef.current = options;
  });

  const heights: number[] = new Array<number>(count);
  for (let i = 0; i < count; i++) heights[i] = measured.current.get(keyOf(i)) ?? estimate;
  const shown = windowOf(heights, gap, top, view > 0 ? view : UNLAID_VIEW, overscan, options.atEnd?.() ?? false);

  // Each rendered row's height, read after it is laid out; a row that changed redraws the window.
  const measure = () => {
    const el = list.current;
    if (!el) return;
    let changed = false;
    // A row above the view that turns out taller or shorter than it was taken for moves what is
    // in view: the scroll position moves with it, so the view stays where it was.
    let shift = 0;
    const top = el.scrollTop;
    const viewTop = el.getBoundingClientRect().top;
    for (const row of el.querySelectorAll<HTMLElement>(":scope > [data-row-key]")) {
      const h = row.offsetHeight;
      const key = row.dataset.rowKey!;
      const was = measured.current.get(key);
      if (h > 0 && Math.abs((was ?? -1) - h) > 0.5) {
        if (row.getBoundingClientRect().bottom <= viewTop) shift += h - (was ?? optionsRef.current.estimate);
        measured.current.set(key, h);
        changed = true;
      }
    }
    if (shift !== 0 && !(optionsRef.current.atEnd?.() ?? false)) scrollElement(el, top + shift);
    if (el.clientHeight !== view) setView(el.clientHeight);
    if (changed) {
      setVersion((v) => v + 1);
      optionsRef.current.onMeasured?.();
    }
  };
  useLayoutEffect(measure);

  // A row that grows after it was drawn (an image decoded, a fold opened) is measured again.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => measure());
    watch.observe(el);
    for (const row of el.querySelectorAll<HTMLElement>(":scope > [data-row-key]")) watch.observe(row);
    return () => watch.disconnect();
  });

  const onScroll = () => {
    const el = list.current;
    if (el) setTop(el.scrollTop);
  };

  const scrollToIndex = (i: number) => {
    const el = list.current;
    const o = optionsRef.current;
    if (!el || i < 0 || i >= o.count) return;
    let y = 0;
    for (let k = 0; k < i; k++) y += (measured.current.get(o.keyOf(k)) ?? o.estimate) + o.gap;
    const h = measured.current.get(o.keyOf(i)) ?? o.estimate;
    const height = el.clientHeight > 0 ? el.clientHeight : UNLAID_VIEW;
    let next = el.scrollTop;
    if (y < next) next = y;
    else if (y + h > next + height) next = y + h - height;
    scrollElement(el, next);
    // Set here too: the scroll event comes later, and not at all where nothing scrolled.
    setTop(next);
  };

  return { ...shown, scrollToIndex, onScroll };
}

function scrollElement(el: HTMLElement, top: number): void {
  el.scrollTop = top;
}

/** The keys that step from row `at` of `count`: the row to go to, or null for any other key. */
export function steppedRow(key: string, at: number, count: number, page: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, at + 1);
    case "ArrowUp":
      return Math.max(0, at - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "PageDown":
      return Math.min(count - 1, at + page);
    case "PageUp":
      return Math.max(0, at - page);
    default:
      return null;
  }
}
