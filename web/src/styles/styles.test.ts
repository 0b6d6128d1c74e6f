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
  for (const own of ["--hue", "--vl-iris-angle"]) defined.add(own);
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

test("a still window stops every loop, and the loops step at a calm rate", () => {
  // Every rule that loops an animation for ever is one the still window stops.
  const loops = [...global.matchAll(/\.velsora (\.[a-z-]+) \{[^}]*animation:[^;]*infinite/g)].map((m) => m[1]!);
  expect(loops.sort()).toEqual([".blink", ".iris-ring", ".iris-text"]);
  for (const loop of loops) expect(global).toMatch(new RegExp(`\\[data-vl-still\\] \\${loop}[,\\s{]`));
  expect(global).toMatch(/\[data-vl-still\] \.iris-ring,\s*\[data-vl-still\] \.iris-text \{\s*animation-play-state: paused !important/);
  // A module's own loop carries data-vl-loop so that the same rule reaches it.
  for (const path of cssFiles(SRC)) {
    if (path.endsWith("global.css")) continue;
    const text = readFileSync(path, "utf8");
    if (/animation:[^;]*infinite/.test(text)) expect(path).toMatch(/MessageBubble\.module\.css$/);
  }
  // No loop repaints at the display's rate.
  expect(global).not.toMatch(/animation: vl-(iris-angle|irid) [^;]*linear/);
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
