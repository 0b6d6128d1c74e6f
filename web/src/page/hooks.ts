import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { effectiveTheme, readProfile, readTheme, writeProfile, writeTheme, type Profile, type ThemeChoice } from "./preferences";

/** Below this width the messenger uses its one-column layout (759 is narrow, 760 is not). */
export const NARROW_WIDTH = 760;

/** The panel kinds the messenger's panel router opens. */
export const PANEL_KINDS = [
  "trust",
  "ai",
  "updates",
  "attachments",
  "notifications",
  "recovery",
  "group",
  "policy",
  "onboarding",
  "connection",
] as const;

export type PanelKind = (typeof PANEL_KINDS)[number];

export function isPanelKind(kind: string): kind is PanelKind {
  return (PANEL_KINDS as readonly string[]).includes(kind);
}

export const isNarrow = (width: number) => width < NARROW_WIDTH;

const DARK_QUERY = "(prefers-color-scheme: dark)";

function darkQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

export function usePrefersDark(): boolean {
  const [dark, setDark] = useState(() => darkQuery()?.matches ?? false);
  useEffect(() => {
    const query = darkQuery();
    if (!query) return;
    const onChange = () => setDark(query.matches);
    onChange();
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  return dark;
}

export function useOnline(): boolean {
  const [online, setOnline] = useState(() => (typeof navigator === "undefined" ? true : navigator.onLine));
  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
    return () => {
      window.removeEventListener("online", update);
      window.removeEventListener("offline", update);
    };
  }, []);
  return online;
}

export function useEscapeKey(handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") latest.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

export const INITIAL_LAYOUT_WIDTH = 1280;

/** The window's inner width: `initial` (1280 unless given) until measured after mounting, then
 * following resizes. */
export function useLayoutWidth(initial: number = INITIAL_LAYOUT_WIDTH): number {
  const [width, setWidth] = useState(initial);
  useEffect(() => {
    const measure = () => setWidth(window.innerWidth);
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);
  return width;
}

/** The attribute on the document's root for the frames in which the theme changes. */
export const THEME_SWITCH_ATTRIBUTE = "data-vl-theme-switch";

/** Whenever `theme` changes, no transition runs for the next two frames: surfaces that ease
 * their colours would otherwise show the old theme beside the new one for a moment. */
export function useInstantThemeSwitch(theme: string): void {
  const first = useRef(true);
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const root = document.documentElement;
    root.setAttribute(THEME_SWITCH_ATTRIBUTE, "");
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => root.removeAttribute(THEME_SWITCH_ATTRIBUTE));
    });
    return () => {
      cancelAnimationFrame(frame);
      root.removeAttribute(THEME_SWITCH_ATTRIBUTE);
    };
  }, [theme]);
}

/** The theme chosen (kept in storage) and whether what is drawn is dark; a switch is instant. */
export function useTheme(): { theme: ThemeChoice; setTheme: (choice: ThemeChoice) => void; dark: boolean } {
  const [theme, setThemeChoice] = useState<ThemeChoice>(readTheme);
  const dark = effectiveTheme(theme, usePrefersDark()) === "dark";
  useInstantThemeSwitch(dark ? "dark" : "light");
  const setTheme = (choice: ThemeChoice) => {
    setThemeChoice(choice);
    writeTheme(choice);
  };
  return { theme, setTheme, dark };
}

/** The user's own profile, kept in this device's storage. */
export function useProfile(): [Profile, (next: Profile) => void] {
  const [profile, setProfileState] = useState(readProfile);
  const setProfile = (next: Profile) => {
    setProfileState(next);
    writeProfile(next);
  };
  return [profile, setProfile];
}
