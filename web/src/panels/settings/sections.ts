// The settings hub's sections and its search rules.

export type SectionId = "profile" | "appearance" | "privacy" | "notifications" | "ai" | "account" | "connections" | "updates" | "about";

export interface SettingsSection {
  id: SectionId;
  label: string;
  keywords: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  { id: "profile", label: "Profile", keywords: "name color avatar id account display picture handle" },
  { id: "appearance", label: "Appearance", keywords: "theme dark light mode colour color" },
  { id: "privacy", label: "Privacy & trust", keywords: "encryption security trust safety number block verify policy keys ratchet" },
  { id: "notifications", label: "Notifications", keywords: "alerts sound mute push badge ping" },
  { id: "ai", label: "AI access", keywords: "assistant ai automation agent model" },
  { id: "account", label: "Account & backup", keywords: "backup restore recovery delete data device passphrase export erase wipe" },
  { id: "connections", label: "Connections", keywords: "connect qr link username pairing invite relay add contact" },
  { id: "updates", label: "Updates", keywords: "update version auto-update download install check signed upgrade release" },
  { id: "about", label: "About", keywords: "build version onboarding help license info" },
];

export const searchQuery = (text: string) => text.trim().toLowerCase();

/** The sections a search text shows, in table order; all of them for an empty query. */
export function matchingSections(text: string): SettingsSection[] {
  const q = searchQuery(text);
  if (q === "") return [...SETTINGS_SECTIONS];
  return SETTINGS_SECTIONS.filter((s) => s.label.toLowerCase().includes(q) || s.keywords.includes(q));
}

/** The active section after typing: the first match when the active one no longer matches. */
export function activeAfterSearch(active: SectionId, text: string): SectionId {
  if (searchQuery(text) === "") return active;
  const matches = matchingSections(text);
  const first = matches[0];
  if (first === undefined || matches.some((s) => s.id === active)) return active;
  return first.id;
}
