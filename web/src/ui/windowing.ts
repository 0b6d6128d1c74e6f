// Long lists drawn only where they are seen: of a list of any length, the rows in the scrolled
// view (and a few on either side) are rendered, and two spacers stand for the rest, sized by the
// rows' measured heights (an estimate until a row has been drawn once), so the scroll bar and
// the scroll position cover every row. A row scrolled or stepped to is rendered then.
import { useLayoutEffect, useReducer, useRef, useState, type RefObject } from "react";

export interface WindowOptions {
  /** The rows' stable keys in order (a row keeps its measured height under its key). Pass the
   * same array while the rows are the same: a new array is compared with the last, row by row. */
  keys: readonly string[];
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

/** Where each row of a list of `heights` (each followed by `gap`) starts: offsets[i] is the top of
 * row i, offsets[n] the list's whole length. */
export function offsetsOf(heights: ArrayLike<number>, gap: number): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i]! + heights[i]! + gap;
  return offsets;
}

/** The first i in [lo, hi) for which `past(i)` holds (past is false, then true), or hi. */
function firstWhere(lo: number, hi: number, past: (i: number) => boolean): number {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (past(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** What of a list whose rows start at `offsets` (offsetsOf) a view at `top` of `view` px shows,
 * with `overscan` rows either side; fromEnd: the view is the end of the list. A search, not a
 * walk: a scroll step costs the same in a list of ten rows and one of ten thousand. */
export function windowOf(offsets: ArrayLike<number>, top: number, view: number, overscan: number, fromEnd: boolean) {
  const n = offsets.length - 1;
  const total = offsets[n]!;
  let start: number;
  let end = n;
  if (fromEnd) {
    // the last rows that fill the view
    start = Math.max(0, firstWhere(0, n + 1, (i) => total - offsets[i]! < view) - 1);
  } else {
    // the first row that ends below the top, then the first that starts below the view
    start = firstWhere(0, n, (i) => offsets[i + 1]! > top);
    if (start === n && n > 0) start = n - 1;
    end = firstWhere(start, n, (i) => offsets[i]! >= top + view);
  }
  start = Math.max(0, start - overscan);
  end = Math.min(n, end + overscan);
  return { start, end, before: offsets[start]!, after: total - offsets[end]! };
}

/** The rows' heights and where each starts, for one list of keys. Measuring a row changes them
 * in place: a scroll step through rows never drawn allocates nothing of the list's length. */
interface Layout {
  keys: readonly string[];
  estimate: number;
  gap: number;
  heights: Float64Array;
  offsets: Float64Array;
  /** Row index by key, made when a row is first measured. */
  index: Map<string, number> | null;
}

function layoutOf(keys: readonly string[], estimate: number, gap: number, measured: Map<string, number>): Layout {
  const heights = new Float64Array(keys.length);
  const kept = new Map<string, number>();
  for (let i = 0; i < keys.length; i++) {
    const h = measured.get(keys[i]!);
    if (h !== undefined) kept.set(keys[i]!, h);
    heights[i] = h ?? estimate;
  }
  // Heights of rows no longer in the list (another conversation, messages gone) are let go.
  if (kept.size !== measured.size) {
    measured.clear();
    for (const [k, h] of kept) measured.set(k, h);
  }
  return { keys, estimate, gap, heights, offsets: offsetsOf(heights, gap), index: null };
}

/** The window of the list `list` (its direct children with a data-row-key are the rows). */
export function useListWindow(list: RefObject<HTMLElement | null>, options: WindowOptions): ListWindow {
  const { keys, estimate, gap, overscan = 8 } = options;
  const measured = useRef(new Map<string, number>());
  // Draws the window again; the scroll position itself is held in topRef.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [view, setView] = useState(0);
  const optionsRef = useRef(options);
  useLayoutEffect(() => {
    optionsRef.current = options;
  });

  // Laid out anew only when the rows changed, not on a scroll step or a measurement.
  const laid = useRef<Layout | null>(null);
  const was = laid.current;
  if (!was || was.estimate !== estimate || was.gap !== gap || (was.keys !== keys && !sameKeys(was.keys, keys))) {
    laid.current = layoutOf(keys, estimate, gap, measured.current);
  } else if (was.keys !== keys) {
    was.keys = keys;
  }
  const offsets = laid.current!.offsets;
  const shownRef = useRef({ start: 0, end: 0 });
  // The scroll position as last seen: a step that changed nothing drawn is noted here only.
  const topRef = useRef(0);
  const shown = windowOf(offsets, topRef.current, view > 0 ? view : UNLAID_VIEW, overscan, options.atEnd?.() ?? false);

  useLayoutEffect(() => {
    shownRef.current = shown;
  });

  // Each rendered row's height, read after it is laid out. A measurement changes the offsets in
  // place; the window is drawn again only when what it should hold changed (the spacers stand
  // for rows outside it, whose heights a row inside cannot change).
  const measure = () => {
    const el = list.current;
    const at = laid.current;
    if (!el || !at) return;
    let changed = false;
    let first = -1;
    // A row above the view that turns out taller or shorter than it was taken for moves what is
    // in view: the scroll position moves with it, so the view stays where it was.
    let shift = 0;
    const top = el.scrollTop;
    let viewTop: number | null = null;
    for (const row of el.querySelectorAll<HTMLElement>(":scope > [data-row-key]")) {
      const h = row.offsetHeight;
      const key = row.dataset.rowKey!;
      const was = measured.current.get(key);
      if (h > 0 && Math.abs((was ?? -1) - h) > 0.5) {
        viewTop ??= el.getBoundingClientRect().top;
        if (row.getBoundingClientRect().bottom <= viewTop) shift += h - (was ?? at.estimate);
        measured.current.set(key, h);
        changed = true;
        at.index ??= new Map(at.keys.map((k, i) => [k, i]));
        const i = at.index.get(key);
        if (i !== undefined) {
          at.heights[i] = h;
          if (first < 0 || i < first) first = i;
        }
      }
    }
    if (first >= 0) for (let i = first; i < at.heights.length; i++) at.offsets[i + 1] = at.offsets[i]! + at.heights[i]! + at.gap;
    const o = optionsRef.current;
    const atEnd = o.atEnd?.() ?? false;
    if (shift !== 0 && !atEnd) scrollElement(el, top + shift);
    const height = el.clientHeight;
    if (height !== view) setView(height);
    if (!changed) return;
    topRef.current = el.scrollTop;
    const next = windowOf(at.offsets, topRef.current, height > 0 ? height : UNLAID_VIEW, o.overscan ?? 8, atEnd);
    if (next.start !== shownRef.current.start || next.end !== shownRef.current.end) redraw();
    o.onMeasured?.();
  };
  useLayoutEffect(measure);

  // A row that grows after it was drawn (an image decoded, a fold opened) is measured again. One
  // observer for the list's life; each render it takes up the rows just drawn and lets go of those
  // gone, so a long scroll neither observes every row anew nor keeps rows it no longer shows.
  const measureRef = useRef(measure);
  measureRef.current = measure;
  const watcher = useRef<{ el: HTMLElement; watch: ResizeObserver; rows: Set<Element> } | null>(null);
  useLayoutEffect(() => {
    const el = list.current;
    if (typeof ResizeObserver === "undefined") return;
    if (watcher.current && watcher.current.el !== el) {
      watcher.current.watch.disconnect();
      watcher.current = null;
    }
    if (!el) return;
    if (!watcher.current) {
      const watch = new ResizeObserver(() => measureRef.current());
      watch.observe(el);
      watcher.current = { el, watch, rows: new Set() };
    }
    const w = watcher.current;
    const now = new Set<Element>(el.querySelectorAll(":scope > [data-row-key]"));
    for (const row of w.rows) if (!now.has(row)) w.watch.unobserve(row);
    for (const row of now) if (!w.rows.has(row)) w.watch.observe(row);
    w.rows = now;
  });
  useLayoutEffect(
    () => () => {
      watcher.current?.watch.disconnect();
      watcher.current = null;
    },
    [],
  );

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    // A step that leaves the same rows in the window draws nothing.
    const o = optionsRef.current;
    const next = windowOf(laid.current?.offsets ?? offsets, el.scrollTop, view > 0 ? view : UNLAID_VIEW, o.overscan ?? 8, o.atEnd?.() ?? false);
    topRef.current = el.scrollTop;
    if (next.start !== shownRef.current.start || next.end !== shownRef.current.end) redraw();
  };

  const scrollToIndex = (i: number) => {
    const el = list.current;
    const at = laid.current;
    if (!el || !at || i < 0 || i >= at.keys.length) return;
    const y = at.offsets[i]!;
    const h = at.heights[i]!;
    const height = el.clientHeight > 0 ? el.clientHeight : UNLAID_VIEW;
    let next = el.scrollTop;
    if (y < next) next = y;
    else if (y + h > next + height) next = y + h - height;
    scrollElement(el, next);
    // Set here too: the scroll event comes later, and not at all where nothing scrolled.
    topRef.current = next;
    redraw();
  };

  return { ...shown, scrollToIndex, onScroll };
}

function sameKeys(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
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
