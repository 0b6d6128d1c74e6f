// @vitest-environment node
// The page's folders are floors: code imports only from the floors below its own (and from its
// own folder). Tests may reach higher, to render what they check; nothing in the bundle reaches
// the test support.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, normalize, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));

// Lowest first; folders on one floor do not import each other.
const FLOORS: readonly (readonly string[])[] = [
  ["shell", "ui"],
  ["platform"],
  ["api"],
  ["display", "vocab"],
  ["page"],
  ["store", "conversation"],
  ["panels"],
  ["messenger", "prototype"],
  ["AppRoot.tsx"],
  ["main.tsx"],
];
// Reached only from the entry (the global sheet and the bundled fonts).
const ENTRY_ONLY = new Set(["styles"]);
const TEST_SUPPORT = "test";

function floorOf(top: string): number {
  return FLOORS.findIndex((names) => names.includes(top));
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(e.name) ? [p] : [];
  });
}

function isTest(file: string): boolean {
  return /\.test\.(ts|tsx)$/.test(file) || relative(SRC, file).split(sep)[0] === TEST_SUPPORT;
}

// Every relative specifier a file imports, statically, dynamically or for its effects.
function importsOf(text: string): string[] {
  const out: string[] = [];
  const re = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["'](\.{1,2}\/[^"']*)["']/g;
  for (let m = re.exec(text); m; m = re.exec(text)) out.push(m[1] ?? "");
  return out;
}

// The top folder (or top-level file, without its extension resolved) a path in src/ lies in.
function topOf(pathInSrc: string): string {
  const first = pathInSrc.split(sep)[0] ?? "";
  if (pathInSrc.includes(sep)) return first;
  if (first === "AppRoot" || first === "main") return `${first}.tsx`;
  return first;
}

function violations(): string[] {
  const found: string[] = [];
  for (const file of sources(SRC)) {
    if (isTest(file)) continue;
    const from = topOf(relative(SRC, file));
    for (const spec of importsOf(readFileSync(file, "utf8"))) {
      const target = relative(SRC, normalize(join(dirname(file), spec)));
      if (target.startsWith("..")) {
        found.push(`${relative(SRC, file)} reaches outside src: ${spec}`);
        continue;
      }
      const to = topOf(target);
      if (to === from) continue;
      const where = `${relative(SRC, file)} imports ${spec}`;
      if (to === TEST_SUPPORT) found.push(`${where} (test support)`);
      else if (ENTRY_ONLY.has(to)) {
        if (from !== "main.tsx") found.push(`${where} (only the entry loads it)`);
      } else if (floorOf(from) < 0 || floorOf(to) < 0) found.push(`${where} (a folder on no floor)`);
      else if (floorOf(to) >= floorOf(from)) found.push(`${where} (not a floor below)`);
    }
  }
  return found;
}

describe("the page's floors", () => {
  it("import only downward, and the bundle never reaches the test support", () => {
    expect(violations()).toEqual([]);
  });

  it("are told apart by the check (an upward import and a sibling import are caught)", () => {
    expect(importsOf(`import { a } from "../store/x";\nconst m = import("./y");\nimport "../styles/g.css";`)).toEqual([
      "../store/x",
      "./y",
      "../styles/g.css",
    ]);
    expect(floorOf("store")).toBeGreaterThan(floorOf("api"));
    expect(floorOf("store")).toBe(floorOf("conversation"));
    expect(topOf(join("messenger", "rail", "Rail.tsx"))).toBe("messenger");
    expect(topOf("AppRoot")).toBe("AppRoot.tsx");
  });
});
