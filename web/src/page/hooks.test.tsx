import { act, renderHook } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { INITIAL_LAYOUT_WIDTH, isNarrow, isPanelKind, NARROW_WIDTH, PANEL_KINDS, THEME_SWITCH_ATTRIBUTE, useEscapeKey, useInstantThemeSwitch, useLayoutWidth, useOnline, usePrefersDark } from "./hooks";

test("the narrow layout starts below 760", () => {
  expect([isNarrow(759), isNarrow(760), NARROW_WIDTH]).toEqual([true, false, 760]);
  expect(PANEL_KINDS).toHaveLength(10);
  expect([isPanelKind("trust"), isPanelKind("settings")]).toEqual([true, false]);
});

test("the width is 1280 until measured, then follows resizes", () => {
  let seen: number[] = [];
  Object.defineProperty(window, "innerWidth", { configurable: true, value: 700 });
  renderHook(() => {
    const w = useLayoutWidth();
    seen.push(w);
    return w;
  });
  expect(seen[0]).toBe(INITIAL_LAYOUT_WIDTH);
  expect(seen.at(-1)).toBe(700);
  seen = [];
  act(() => {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 900 });
    window.dispatchEvent(new Event("resize"));
  });
  expect(seen.at(-1)).toBe(900);
});

test("online follows the window's events; Escape calls the handler", () => {
  const { result } = renderHook(() => useOnline());
  act(() => {
    Object.defineProperty(navigator, "onLine", { configurable: true, value: false });
    window.dispatchEvent(new Event("offline"));
  });
  expect(result.current).toBe(false);
  act(() => {
    Object.defineProperty(navigator, "onLine", { configurable: true, value: true });
    window.dispatchEvent(new Event("online"));
  });
  expect(result.current).toBe(true);

  const handler = vi.fn();
  const { unmount } = renderHook(() => useEscapeKey(handler));
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
  unmount();
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
  expect(handler).toHaveBeenCalledTimes(1);
});

test("the dark preference follows the colour-scheme query", () => {
  let listener: (() => void) | undefined;
  const query = {
    matches: false,
    addEventListener: (_: string, fn: () => void) => (listener = fn),
    removeEventListener: vi.fn(),
  };
  const matchMedia = vi.fn(() => query);
  vi.stubGlobal("matchMedia", matchMedia);
  const { result, unmount } = renderHook(() => usePrefersDark());
  expect(result.current).toBe(false);
  act(() => {
    query.matches = true;
    listener?.();
  });
  expect(result.current).toBe(true);
  expect(matchMedia).toHaveBeenCalledWith("(prefers-color-scheme: dark)");
  unmount();
  expect(query.removeEventListener).toHaveBeenCalled();
  vi.unstubAllGlobals();
});

test("a theme change holds every transition for two frames, the first render none", () => {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", () => {});
  try {
    const root = document.documentElement;
    const { rerender } = renderHook(({ theme }) => useInstantThemeSwitch(theme), { initialProps: { theme: "light" } });
    expect(root.hasAttribute(THEME_SWITCH_ATTRIBUTE)).toBe(false);
    rerender({ theme: "dark" });
    expect(root.hasAttribute(THEME_SWITCH_ATTRIBUTE)).toBe(true);
    frames.shift()!(0);
    expect(root.hasAttribute(THEME_SWITCH_ATTRIBUTE)).toBe(true);
    frames.shift()!(0);
    expect(root.hasAttribute(THEME_SWITCH_ATTRIBUTE)).toBe(false);
  } finally {
    vi.unstubAllGlobals();
  }
});
