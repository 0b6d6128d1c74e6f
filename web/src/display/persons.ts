import { abbreviateLongId, idHue } from "./ids";
import { nameShown } from "./names";

/** A display record of someone shown with an avatar. */
export interface Person {
  id: string;
  name: string;
  short: string;
  hue: number;
  isAi?: boolean;
  avatar?: string;
  color?: string;
  /** A group's conversation: drawn with the group mark, so a group named like a contact ("@carol")
   * never reads as that contact's conversation. */
  group?: boolean;
}

/** The person of a conversation row: group name, else "@" alias, else the shortened id. A
 * group's name is its creator's choice: it is shown on one line without direction controls or
 * zero-width characters, and a name left empty is the group's shortened id. */
export function conversationPerson(id: string, alias?: string | null, groupName?: string | null): Person {
  const shortId = id.slice(0, 6) + "…" + id.slice(-4);
  if (groupName != null) {
    const shown = nameShown(groupName);
    const name = shown !== "" ? shown : shortId;
    return { id, name, short: [...name].slice(0, 2).join("").toUpperCase(), hue: idHue(id), group: true };
  }
  const name = alias ? "@" + alias : shortId;
  return { id, name, short: [...(alias ? alias : id)].slice(0, 2).join("").toUpperCase(), hue: idHue(id) };
}

/** The people of several conversations, each told apart from the others: where two of one kind
 * carry the same name (a username that changed hands, two groups named alike), each of those
 * names is followed by the start of its id. */
export function distinctPersons(persons: readonly Person[]): Person[] {
  const seen = new Map<string, number>();
  const key = (p: Person) => (p.group ? "g:" : "c:") + p.name.toLowerCase();
  for (const p of persons) seen.set(key(p), (seen.get(key(p)) ?? 0) + 1);
  return persons.map((p) => ((seen.get(key(p)) ?? 0) > 1 ? { ...p, name: p.name + " · " + p.id.slice(0, 6) } : p));
}

/** The sender of an incoming group message. */
export function senderPerson(id: string, aliases: Record<string, string>): Person {
  const alias = Object.hasOwn(aliases, id) ? aliases[id] : undefined;
  return {
    id,
    name: alias ? "@" + alias : abbreviateLongId(id),
    short: [...(alias ? alias : id)].slice(0, 2).join("").toUpperCase(),
    hue: idHue(id),
  };
}

/** The own persona, shared with the design prototype. */
export const mePerson: Person = Object.freeze({ id: "me", name: "You", short: "YOU", hue: 220 });
