import { describe, expect, test } from "vitest";
import { offsetsOf, windowOf } from "./windowing";

/** The window by walking every row from the first: what a search must find. */
function walked(heights: number[], gap: number, top: number, view: number, overscan: number, fromEnd: boolean) {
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

describe("windowOf", () => {
  // A small generator of its own, so that a failure can be run again.
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;

  test("finds the rows that a walk over every row finds, anywhere in lists of any length", () => {
    for (const n of [0, 1, 2, 3, 17, 400]) {
      const heights = Array.from({ length: n }, () => (next() < 0.2 ? 0 : 20 + Math.floor(next() * 300)));
      for (const gap of [0, 10]) {
        const offsets = offsetsOf(heights, gap);
        const total = offsets[n]!;
        const tops = [0, 1, total / 3, total - 1, total, total + 500, ...Array.from({ length: 20 }, () => Math.floor(next() * total))];
        for (const top of tops)
          for (const view of [1, 64, 800])
            for (const overscan of [0, 8])
              for (const fromEnd of [false, true])
                expect(windowOf(offsets, top, view, overscan, fromEnd), JSON.stringify({ n, gap, top, view, overscan, fromEnd })).toEqual(
                  walked(heights, gap, top, view, overscan, fromEnd),
                );
      }
    }
  });

  test("a row's offset is the rows before it, each with its gap", () => {
    expect(Array.from(offsetsOf([5, 0, 7], 2))).toEqual([0, 7, 9, 18]);
  });
});
