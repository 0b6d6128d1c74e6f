// What a reload of the tab keeps of the window: the open conversation and each conversation's
// unsent text. Both live in session storage, per account: a draft is message text, and session
// storage is held in memory for the tab, never written to disk like local storage.
import { readStorage, removeStorage, writeStorage } from "../platform/storage";

export type Drafts = Record<string, string>;

const key = (account: string) => `velsora.session.${account.toLowerCase()}`;

interface Kept {
  open: string | null;
  drafts: Drafts;
}

export function readKept(account: string): Kept {
  const none: Kept = { open: null, drafts: {} };
  const raw = readStorage(key(account), "session");
  if (raw === null) return none;
  try {
    const v: unknown = JSON.parse(raw);
    if (typeof v !== "object" || v === null) return none;
    const { open, drafts } = v as { open?: unknown; drafts?: unknown };
    const kept: Drafts = {};
    if (typeof drafts === "object" && drafts !== null && !Array.isArray(drafts)) {
      for (const [peer, text] of Object.entries(drafts)) if (typeof text === "string" && text !== "") kept[peer] = text;
    }
    return { open: typeof open === "string" ? open : null, drafts: kept };
  } catch {
    return none;
  }
}

export function writeKept(account: string, kept: Kept): void {
  if (kept.open === null && Object.keys(kept.drafts).length === 0) removeStorage(key(account), "session");
  else writeStorage(key(account), JSON.stringify(kept), "session");
}

/** The drafts with one conversation's text set (an empty text is no draft). */
export function withDraft(drafts: Drafts, peer: string, text: string): Drafts {
  if ((drafts[peer] ?? "") === text) return drafts;
  const next = { ...drafts };
  if (text === "") delete next[peer];
  else next[peer] = text;
  return next;
}

/** The drafts without those of conversations that are gone (deleted, left). */
export function withoutGone(drafts: Drafts, before: readonly string[], after: readonly string[]): Drafts {
  const gone = before.filter((p) => !after.includes(p) && Object.hasOwn(drafts, p));
  if (gone.length === 0) return drafts;
  const next = { ...drafts };
  for (const p of gone) delete next[p];
  return next;
}
