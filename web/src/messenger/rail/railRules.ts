// What the rail's add box and search do with what was typed, as pure decisions.
import type { ConnectionPrefs } from "../../panels/connection/connectionPrefs";
import type { ConversationRow } from "../../store/derived";
import type { Conversation } from "../../store/state";

export type AddAction =
  | { kind: "none" }
  | { kind: "username"; name: string }
  | { kind: "link"; text: string }
  | { kind: "pairing"; code: string }
  | { kind: "notice"; text: string };

export const USERNAMES_OFF = "Usernames are off — turn them on in Settings → Connections.";
export const LINKS_OFF = "Invite link / ID is off — turn it on in Settings → Connections.";
export const NOTHING_ON = "No connect method is enabled — turn one on in Settings → Connections.";

/** A link or an id: long, carrying an address separator, or a run of 16 or more hex digits. */
export function looksLikeLinkOrId(t: string): boolean {
  return t.length >= 32 || /[:/#]/.test(t) || /^[0-9a-fA-F]{16,}$/.test(t);
}

const withoutAt = (t: string) => t.replace(/^@+/, "");

export function addActionFor(text: string, prefs: Pick<ConnectionPrefs, "link" | "pairing" | "username">): AddAction {
  const t = text.trim();
  if (!t) return { kind: "none" };
  if (t.startsWith("@")) return prefs.username ? { kind: "username", name: withoutAt(t) } : { kind: "notice", text: USERNAMES_OFF };
  if (looksLikeLinkOrId(t)) return prefs.link ? { kind: "link", text: t } : { kind: "notice", text: LINKS_OFF };
  if (prefs.pairing) return { kind: "pairing", code: t };
  if (prefs.username) return { kind: "username", name: withoutAt(t) };
  if (prefs.link) return { kind: "link", text: t };
  return { kind: "notice", text: NOTHING_ON };
}

/** The add box's placeholder, or null when no method of the box is on. */
export function addPlaceholder(prefs: Pick<ConnectionPrefs, "link" | "pairing" | "username">): string | null {
  const items = [prefs.link && "id / link", prefs.username && "@username", prefs.pairing && "code"].filter(Boolean);
  return items.length > 0 ? "+ " + items.join(", ") : null;
}

export const searchKey = (text: string) => text.trim().toLowerCase();

/** Messages tab: a name or any message text containing the key. */
export function filterConversations(rows: ConversationRow[], conversations: Conversation[], key: string): ConversationRow[] {
  if (!key) return rows;
  const byPeer = new Map(conversations.map((c) => [c.peer, c]));
  return rows.filter((row) => {
    if (row.person.name.toLowerCase().includes(key)) return true;
    return byPeer.get(row.peer)?.messages.some((m) => (m.text ?? "").toLowerCase().includes(key)) ?? false;
  });
}

/** Contacts tab: one-to-one peers whose name contains the key, by name. */
export function filterContacts(rows: ConversationRow[], groups: Record<string, unknown>, key: string): ConversationRow[] {
  return rows
    .filter((row) => !Object.hasOwn(groups, row.peer))
    .filter((row) => !key || row.person.name.toLowerCase().includes(key))
    .sort((a, b) => a.person.name.localeCompare(b.person.name));
}
