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
  /** The rows are placed by the list (each at `offset(i)`, out of the flow, under one sizer of
   * `total` px) rather than between spacers. A row above the view that turns out taller or
   * shorter than it was taken for then moves the rows above it, not the view: nothing in view
   * moves or is painted again, and the scroll position is left alone. */
  placed?: boolean;
}

export interface ListWindow {
  /** Rows [start, end) are rendered, between a spacer of `before` px and one of `after` px. */
  start: number;
  end: number;
  before: number;
  after: number;
  /** Placed rows: where row i starts, and the rows' whole length (without the last gap's). */
  offset(i: number): number;
  total: number;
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
  // Placed rows: how far the rows drawn stand from where the offsets put them. Rows above the
  // view measured anew change the offsets of every row after them; the drift takes that up, so
  // that the rows in view keep their place. It goes back to 0 (the view moved by it once) before
  // the first row is drawn, where the list must start at its top.
  const drift = useRef(0);
  const pendingTop = useRef<number | null>(null);
  const follow = useRef(false);
  const was = laid.current;
  if (!was || was.estimate !== estimate || was.gap !== gap || (was.keys !== keys && !sameKeys(was.keys, keys))) {
    // Another list, or rows gone from before the window: the rows drawn are placed afresh.
    if (!was || was.keys[0] !== keys[0] || keys.length < was.keys.length) drift.current = 0;
    laid.current = layoutOf(keys, estimate, gap, measured.current);
  } else if (was.keys !== keys) {
    was.keys = keys;
  }
  const offsets = laid.current!.offsets;
  const placed = options.placed === true;
  const driftNow = placed ? drift.current : 0;
  const shownRef = useRef({ start: 0, end: 0 });
  // The scroll position as last seen: a step that changed nothing drawn is noted here only.
  const topRef = useRef(0);
  const shown = windowOf(offsets, topRef.current - driftNow, view > 0 ? view : UNLAID_VIEW, overscan, options.atEnd?.() ?? false);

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
    const o = optionsRef.current;
    const atEnd = o.atEnd?.() ?? false;
    const isPlaced = o.placed === true;
    if (pendingTop.current !== null) {
      scrollElement(el, pendingTop.current);
      pendingTop.current = null;
    }
    const top = el.scrollTop;
    const viewNow = el.clientHeight > 0 ? el.clientHeight : UNLAID_VIEW;
    // The first row in view: what lies before it may change without the view moving.
    const anchor = windowOf(at.offsets, top - (isPlaced ? drift.current : 0), viewNow, 0, false).start;
    const anchorAt = at.offsets[anchor] ?? 0;
    let first = -1;
    for (const row of el.querySelectorAll<HTMLElement>(":scope > [data-row-key]")) {
      const h = row.offsetHeight;
      const key = row.dataset.rowKey!;
      if (h <= 0 || Math.abs((measured.current.get(key) ?? -1) - h) <= 0.5) continue;
      measured.current.set(key, h);
      at.index ??= new Map(at.keys.map((k, i) => [k, i]));
      const i = at.index.get(key);
      if (i !== undefined) {
        at.heights[i] = h;
        if (first < 0 || i < first) first = i;
      }
    }
    const changed = first >= 0;
    if (changed) for (let i = first; i < at.heights.length; i++) at.offsets[i + 1] = at.offsets[i]! + at.heights[i]! + at.gap;
    const shift = (at.offsets[anchor] ?? 0) - anchorAt;
    let moved = false;
    if (isPlaced) {
      if (!atEnd) drift.current -= shift;
      // The list starts at its top: before its first row is drawn, or the rows drawn would stand
      // below an empty space or above the list's start, the drift goes and the view moves by it.
      const start = windowOf(at.offsets, el.scrollTop - drift.current, viewNow, o.overscan ?? 8, atEnd).start;
      if (drift.current !== 0 && !atEnd && (start === 0 || at.offsets[start]! + drift.current < 0)) {
        // The sizer grows with the drift only when drawn again: the view moves once it is.
        pendingTop.current = Math.max(0, el.scrollTop - drift.current);
        drift.current = 0;
        moved = true;
      }
    } else if (shift !== 0 && !atEnd) {
      // Spacers: a row above the view that changed moves what is in view, and the view with it.
      scrollElement(el, top + shift);
    }
    const height = el.clientHeight;
    if (height !== view) setView(height);
    // Placed rows are where the sizer says only once drawn again: what follows a measurement
    // (the bottom held) waits for that.
    const followNow = follow.current;
    follow.current = false;
    if (!changed && !moved) {
      if (followNow) o.onMeasured?.();
      return;
    }
    topRef.current = pendingTop.current ?? el.scrollTop;
    const next = windowOf(at.offsets, topRef.current - (isPlaced ? drift.current : 0), height > 0 ? height : UNLAID_VIEW, o.overscan ?? 8, atEnd);
    if (isPlaced) {
      // Placed rows after one measured anew stand elsewhere now: they are drawn again.
      follow.current = true;
      redraw();
      return;
    }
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
    const d = o.placed === true ? drift.current : 0;
    const next = windowOf(laid.current?.offsets ?? offsets, el.scrollTop - d, view > 0 ? view : UNLAID_VIEW, o.overscan ?? 8, o.atEnd?.() ?? false);
    topRef.current = el.scrollTop;
    if (next.start !== shownRef.current.start || next.end !== shownRef.current.end) redraw();
  };

  const scrollToIndex = (i: number) => {
    const el = list.current;
    const at = laid.current;
    if (!el || !at || i < 0 || i >= at.keys.length) return;
    const y = at.offsets[i]! + (optionsRef.current.placed === true ? drift.current : 0);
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

  const offset = (i: number) => (laid.current?.offsets[i] ?? 0) + driftNow;
  const total = Math.max(0, offsets[offsets.length - 1]! - gap + driftNow);
  return { ...shown, before: shown.before + driftNow, offset, total, scrollToIndex, onScroll };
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
