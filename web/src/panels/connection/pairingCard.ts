// A pairing code on screen is good for one use and about ten minutes: once the account that
// used it first writes (the core logs a notice naming the code), or once its time is up, it
// leaves the card, and the card says which. Adding someone by a code tells its shower nothing
// (the broker only hands the card over, and a look at the code from here would be a use of it):
// the person who read it out knows when it has been typed, so they can put it away at once.
import { useEffect, useState } from "react";
import type { ChatMessage } from "../../api/types";
import { abbreviateId } from "../../display/ids";

/** How long the broker keeps a code. */
export const PAIRING_LIFETIME_MS = 10 * 60_000;

export type PairingEnd = { kind: "used"; peer: string } | { kind: "expired" } | { kind: "hidden" };

/** The conversation whose notice says that code was used, or null. */
export function pairingUsedBy(conversations: ReadonlyArray<{ peer: string; messages: readonly ChatMessage[] }>, code: string): string | null {
  for (const c of conversations) {
    if (c.messages.some((m) => m.notice === "pairing" && m.text.includes(code))) return c.peer;
  }
  return null;
}

export function pairingEndText(end: PairingEnd, code: string): string {
  switch (end.kind) {
    case "used":
      return `Your pairing code ${code} was used by ${abbreviateId(end.peer)}, who has written to you: their conversation is in your list.`;
    case "expired":
      return `Your pairing code ${code} has expired. Show a new one if you still need it.`;
    case "hidden":
      return `Your pairing code ${code} is put away. Whoever used it shows in your list once they write to you.`;
  }
}

export interface PairingCard {
  /** The code to show, while it is good. */
  code: string | null;
  /** Why the last code left the card. */
  ended: string | null;
  show(code: string): void;
  /** Takes the code off the card: its shower knows it was typed. */
  hide(): void;
}

export function usePairingCard(conversations: ReadonlyArray<{ peer: string; messages: readonly ChatMessage[] }>, now: () => number = Date.now): PairingCard {
  const [shown, setShown] = useState<{ code: string; until: number } | null>(null);
  const [ended, setEnded] = useState<{ end: PairingEnd; code: string } | null>(null);
  const usedBy = shown ? pairingUsedBy(conversations, shown.code) : null;

  useEffect(() => {
    if (shown && usedBy !== null) {
      setEnded({ end: { kind: "used", peer: usedBy }, code: shown.code });
      setShown(null);
    }
  }, [shown, usedBy]);
  useEffect(() => {
    if (!shown) return;
    const timer = setTimeout(
      () => {
        setEnded({ end: { kind: "expired" }, code: shown.code });
        setShown(null);
      },
      Math.max(0, shown.until - now()),
    );
    return () => clearTimeout(timer);
  }, [shown, now]);

  return {
    code: shown && usedBy === null ? shown.code : null,
    ended: ended ? pairingEndText(ended.end, ended.code) : null,
    show: (code: string) => {
      setEnded(null);
      setShown({ code, until: now() + PAIRING_LIFETIME_MS });
    },
    hide: () => {
      if (!shown) return;
      setEnded({ end: { kind: "hidden" }, code: shown.code });
      setShown(null);
    },
  };
}
