// Which ways of finding each other this device offers. Kept in local storage and announced to the
// rest of the page with a window event, so the start screen follows the panel at once.
import { useEffect, useState } from "react";
import { readStorage, writeStorage } from "../../platform/storage";

export const CONNECTION_PREFS_KEY = "velsora.connectionPrefs";
export const CONNECTION_PREFS_EVENT = "velsora-connprefs";

export interface ConnectionPrefs {
  qr: boolean;
  link: boolean;
  safetyVerify: boolean;
  pairing: boolean;
  username: boolean;
}

export type ConnectionMethod = keyof ConnectionPrefs;

export const CONNECTION_METHODS: readonly ConnectionMethod[] = ["qr", "link", "safetyVerify", "pairing", "username"];

export function defaultConnectionPrefs(): ConnectionPrefs {
  return { qr: true, link: true, safetyVerify: true, pairing: true, username: true };
}

/** Each stored boolean is kept; a missing or mistyped field, or unreadable storage, is the default. */
export function readConnectionPrefs(): ConnectionPrefs {
  const prefs = defaultConnectionPrefs();
  const raw = readStorage(CONNECTION_PREFS_KEY);
  if (raw === null) return prefs;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return prefs;
  }
  if (typeof parsed !== "object" || parsed === null) return prefs;
  const stored = parsed as Record<string, unknown>;
  for (const key of CONNECTION_METHODS) {
    if (typeof stored[key] === "boolean") prefs[key] = stored[key];
  }
  return prefs;
}

/** Re-reads storage first, so a write from another part of the page since is not undone. */
export function writeConnectionPref(key: ConnectionMethod, value: boolean): ConnectionPrefs {
  const next = { ...readConnectionPrefs(), [key]: value };
  writeStorage(CONNECTION_PREFS_KEY, JSON.stringify(next));
  try {
    window.dispatchEvent(new CustomEvent(CONNECTION_PREFS_EVENT, { detail: next }));
  } catch {
    // no window to tell: the record is still the answer
  }
  return next;
}

/** The record an event carries, if it is a whole one. */
export function prefsFromEvent(event: Event): ConnectionPrefs | null {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "object" || detail === null) return null;
  const d = detail as Record<string, unknown>;
  return CONNECTION_METHODS.every((k) => typeof d[k] === "boolean") ? (d as unknown as ConnectionPrefs) : null;
}

/** The ways offered, following every change the rest of the page makes to them. */
export function useConnectionPrefs(): ConnectionPrefs {
  const [prefs, setPrefs] = useState(readConnectionPrefs);
  useEffect(() => {
    const onChange = (e: Event) => setPrefs(prefsFromEvent(e) ?? readConnectionPrefs());
    window.addEventListener(CONNECTION_PREFS_EVENT, onChange);
    return () => window.removeEventListener(CONNECTION_PREFS_EVENT, onChange);
  }, []);
  return prefs;
}
