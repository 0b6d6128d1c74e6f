// The demo room's cast: who is in it. The prototype's script and the room-safety preview, which
// the messenger shows too, both draw these people.
import type { AvatarPerson } from "../ui/Avatar";

/** The demo room: where the desktop program's core is worked on. */
export const DEMO_ROOM = "velsora-desktop/core";

export type PersonaId = "me" | "core_dev" | "reviewer" | "ai";

export interface Persona extends AvatarPerson {
  id: PersonaId;
}

export const personas: Readonly<Record<PersonaId, Persona>> = Object.freeze({
  me: { id: "me", name: "You", short: "YOU", hue: 220 },
  core_dev: { id: "core_dev", name: "Mira Okafor", short: "MO", hue: 16 },
  reviewer: { id: "reviewer", name: "Tomas Lindqvist", short: "TL", hue: 152 },
  ai: { id: "ai", name: "Velsora AI", short: "AI", hue: 268, isAi: true },
});

export function isPersonaId(id: string | undefined): id is PersonaId {
  return id !== undefined && Object.hasOwn(personas, id);
}

export const firstName = (id: PersonaId) => personas[id].name.split(" ")[0]!;
