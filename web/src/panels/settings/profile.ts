// The person the profile editor previews: the same rules wherever the own profile is shown.
import { hueToHex, initialsOf, type Profile } from "../../page/preferences";
import type { AvatarPerson } from "../../ui/Avatar";

export function profilePerson(profile: Profile): AvatarPerson {
  const name = profile.name.trim();
  const person: AvatarPerson = { name: name || "You", short: name ? initialsOf(name) : "Y", hue: profile.hue };
  if (profile.avatar) person.avatar = profile.avatar;
  if (profile.color) person.color = profile.color;
  return person;
}

export const profileTag = (profile: Profile) => profile.status.trim() || "your identity";

export const hueColour = (hue: number) => `hsl(${hue} 68% 55%)`;

/** A preset hue replaces any custom colour. */
export function withHue(profile: Profile, hue: number): Profile {
  const { color: _dropped, ...rest } = profile;
  return { ...rest, hue };
}

export function withoutAvatar(profile: Profile): Profile {
  const { avatar: _dropped, ...rest } = profile;
  return rest;
}

/** What the custom-colour chooser starts from. */
export const customColourValue = (profile: Profile) => profile.color ?? hueToHex(profile.hue);
