// The page's own preferences in local storage: reads fall back to defaults, writes never throw.
import { readStorage, writeStorage } from "../platform/storage";

export const THEME_KEY = "velsora.theme";
export const PROFILE_KEY = "velsora.profile";

export type ThemeChoice = "light" | "dark" | "auto";

export function readTheme(): ThemeChoice {
  const stored = readStorage(THEME_KEY);
  return stored === "light" || stored === "dark" ? stored : "auto";
}

export function writeTheme(theme: ThemeChoice): void {
  writeStorage(THEME_KEY, theme);
}

/** The theme actually drawn. */
export function effectiveTheme(choice: ThemeChoice, prefersDark: boolean): "light" | "dark" {
  return choice === "auto" ? (prefersDark ? "dark" : "light") : choice;
}

export interface Profile {
  name: string;
  hue: number;
  status: string;
  avatar?: string;
  color?: string;
}

/** The nine preset avatar hues; the first is the default. */
export const AVATAR_HUES: readonly number[] = [265, 222, 192, 158, 128, 92, 38, 12, 322];
export const DEFAULT_HUE = 265;

const DATA_URL = /^data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=]+$/i;
const HEX_COLOUR = /^#[0-9a-f]{6}$/i;

export function defaultProfile(): Profile {
  return { name: "", hue: DEFAULT_HUE, status: "" };
}

/** Each stored field is kept only when it has the right kind. */
export function readProfile(): Profile {
  const raw = readStorage(PROFILE_KEY);
  if (raw === null) return defaultProfile();
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return defaultProfile();
  }
  if (typeof parsed !== "object" || parsed === null) return defaultProfile();
  const p = parsed as Record<string, unknown>;
  const profile: Profile = {
    name: typeof p.name === "string" ? p.name : "",
    hue: typeof p.hue === "number" && Number.isFinite(p.hue) ? p.hue : DEFAULT_HUE,
    status: typeof p.status === "string" ? p.status : "",
  };
  if (typeof p.avatar === "string" && DATA_URL.test(p.avatar)) profile.avatar = p.avatar;
  if (typeof p.color === "string" && HEX_COLOUR.test(p.color)) profile.color = p.color;
  return profile;
}

export function writeProfile(profile: Profile): void {
  writeStorage(PROFILE_KEY, JSON.stringify(profile));
}

/** Avatar initials of a display name. */
export function initialsOf(name: string): string {
  const pieces = name.trim().split(/\s+/).filter((p) => p !== "");
  const first = pieces[0];
  if (first === undefined) return "You";
  if (pieces.length === 1) return [...first].slice(0, 2).join("").toUpperCase();
  const last = pieces[pieces.length - 1]!;
  return ([...first][0]! + [...last][0]!).toUpperCase();
}

/** The colour of an avatar hue at saturation 68 % and lightness 55 %, as "#rrggbb". */
export function hueToHex(hue: number): string {
  const c = 0.9 * 0.68;
  const x = c * (1 - Math.abs(((hue / 60) % 2) - 1));
  const sector = Math.floor((((hue % 360) + 360) % 360) / 60) % 6;
  const table: Array<[number, number, number]> = [
    [c, x, 0],
    [x, c, 0],
    [0, c, x],
    [0, x, c],
    [x, 0, c],
    [c, 0, x],
  ];
  const rgb = table[sector]!;
  return "#" + rgb.map((v) => Math.round((v + 0.244) * 255).toString(16).padStart(2, "0")).join("");
}

export const AVATAR_SIZE = 128;

/** Where a picture of the given size is drawn so that it covers the square, centred. */
export function coverPlacement(width: number, height: number, size: number = AVATAR_SIZE) {
  const scale = Math.max(size / width, size / height);
  return {
    scale,
    left: (size - width * scale) / 2,
    top: (size - height * scale) / 2,
    width: width * scale,
    height: height * scale,
  };
}

/** A picked picture as a 128 × 128 JPEG data URL covering the square, or null. */
export async function resizeAvatar(file: Blob): Promise<string | null> {
  try {
    const bitmap = await createImageBitmap(file);
    try {
      const canvas = document.createElement("canvas");
      canvas.width = AVATAR_SIZE;
      canvas.height = AVATAR_SIZE;
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      const at = coverPlacement(bitmap.width, bitmap.height);
      ctx.drawImage(bitmap, at.left, at.top, at.width, at.height);
      return canvas.toDataURL("image/jpeg", 0.85);
    } finally {
      bitmap.close();
    }
  } catch {
    return null;
  }
}
