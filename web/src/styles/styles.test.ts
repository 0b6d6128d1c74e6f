// @vitest-environment node
// The sheet's own consistency: both themes define the same tokens, and every token a module
// uses exists, so a theme switch restyles everything and no colour silently falls back.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";

const SRC = join(__dirname, "..");
const global = readFileSync(join(__dirname, "global.css"), "utf8");

function block(selector: string): string {
  const start = global.indexOf(selector + " {");
  expect(start).toBeGreaterThanOrEqual(0);
  return global.slice(start, global.indexOf("\n}", start));
}

const tokensOf = (css: string) => new Set([...css.matchAll(/^\s*(--[a-z0-9-]+):/gm)].map((m) => m[1]!));

function cssFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cssFiles(path);
    return name.endsWith(".css") ? [path] : [];
  });
}

test("light and dark define the same tokens", () => {
  const light = tokensOf(block(".velsora"));
  const dark = tokensOf(block('.velsora[data-theme="dark"]'));
  expect([...dark].sort()).toEqual([...light].sort());
  expect(light.size).toBe(43);
});

test("every token a style or component uses is defined", () => {
  const defined = tokensOf(block(".velsora"));
  // set by components or as the registered property
  for (const own of ["--hue", "--vl-iris-angle", "--vl-hole-l", "--vl-hole-t", "--vl-hole-r", "--vl-hole-b"]) defined.add(own);
  const sources = [...cssFiles(SRC), join(SRC, "ui/Spinner.tsx"), join(SRC, "ui/tones.ts")];
  const missing = sources.flatMap((path) =>
    [...readFileSync(path, "utf8").matchAll(/var\((--[a-z0-9-]+)/g)]
      .map((m) => m[1]!)
      .filter((t) => !defined.has(t))
      .map((t) => `${path.slice(SRC.length)}: ${t}`),
  );
  expect(missing).toEqual([]);
});

test("motion stops for reduced motion and freezes while hidden", () => {
  expect(global).toMatch(/@media \(prefers-reduced-motion: reduce\)[\s\S]*animation-duration: 0\.001ms !important/);
  expect(global).toMatch(/\[data-vl-hidden\] \*::after[\s\S]*animation-play-state: paused !important/);
});

test("no style loops an animation for ever: the page's motion clock moves the loops", () => {
  // A running CSS loop keeps a software-composited window drawing at the display's rate.
  const looping = [join(SRC, "styles/global.css"), ...cssFiles(SRC)].filter((path) => /animation:[^;]*infinite/.test(readFileSync(path, "utf8")));
  expect(looping).toEqual([]);
  expect(global).toMatch(/@property --vl-iris-angle/);
});

test("every font stack falls back to the colour emoji face and the symbol face", () => {
  // Symbols in labels and buttons (lock, gear, paperclip, ⓘ, emoji) need faces that have them;
  // on the desktop machine those are Debian's colour emoji and symbol fonts (scripts/setup).
  const stacks = cssFiles(SRC).flatMap((path) =>
    [...readFileSync(path, "utf8").matchAll(/font(?:-family)?:([^;{}]*);/g)]
      .map((m) => m[1]!.replace(/\s+/g, " ").trim())
      .filter((v) => /(sans-serif|monospace)/.test(v))
      .map((v) => ({ path: path.slice(SRC.length), v })),
  );
  expect(stacks.length).toBeGreaterThan(5);
  expect(stacks.filter((s) => !s.v.endsWith('"Noto Color Emoji", Symbola'))).toEqual([]);
});
