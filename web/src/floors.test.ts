// @vitest-environment node
// The page's folders are floors: code imports only from the floors below its own (and from its
// own folder). Tests may reach higher, to render what they check; nothing in the bundle reaches
// the test support. The README's list of folders says the same.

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
// Folders the rest of the page reaches through one file only: the desktop bridge is known to
// the host adapter alone.
const ONLY_THROUGH: Readonly<Record<string, string>> = { shell: join("platform", "host.ts") };

interface Source {
  /** The file's path in src/. */
  path: string;
  text: string;
}

function floorOf(top: string): number {
  return FLOORS.findIndex((names) => names.includes(top));
}

function sources(dir: string): Source[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(e.name) ? [{ path: relative(SRC, p), text: readFileSync(p, "utf8") }] : [];
  });
}

function isTest(pathInSrc: string): boolean {
  return /\.test\.(ts|tsx)$/.test(pathInSrc) || pathInSrc.split(sep)[0] === TEST_SUPPORT;
}

// Every relative specifier a file imports: statically, dynamically, for its effects, or as the
// patterns of a glob import (its "!" exclusions take nothing in).
function importsOf(text: string): string[] {
  const out: string[] = [];
  const re = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["'](\.{1,2}\/[^"']*)["']/g;
  for (let m = re.exec(text); m; m = re.exec(text)) out.push(m[1] ?? "");
  const glob = /\bimport\.meta\.glob\s*\(\s*(\[[^\]]*\]|["'][^"']*["'])/g;
  for (let m = glob.exec(text); m; m = glob.exec(text)) {
    for (const p of (m[1] ?? "").matchAll(/["'](\.{1,2}\/[^"']*)["']/g)) out.push(p[1] ?? "");
  }
  return out;
}

// The top folder (or top-level file, without its extension resolved) a path in src/ lies in.
function topOf(pathInSrc: string): string {
  const first = pathInSrc.split(sep)[0] ?? "";
  if (pathInSrc.includes(sep)) return first;
  if (first === "AppRoot" || first === "main") return `${first}.tsx`;
  return first;
}

function violations(files: readonly Source[]): string[] {
  const found: string[] = [];
  for (const { path, text } of files) {
    if (isTest(path)) continue;
    const from = topOf(path);
    if (floorOf(from) < 0 && !ENTRY_ONLY.has(from)) found.push(`${path} is on no floor`);
    for (const specifier of importsOf(text)) {
      const target = normalize(join(dirname(path), specifier));
      if (target.startsWith("..")) {
        found.push(`${path} reaches outside src: ${specifier}`);
        continue;
      }
      const to = topOf(target);
      if (to === from) continue;
      const where = `${path} imports ${specifier}`;
      if (to === TEST_SUPPORT) found.push(`${where} (test support)`);
      else if (ENTRY_ONLY.has(to)) {
        if (from !== "main.tsx") found.push(`${where} (only the entry loads it)`);
      } else if (floorOf(from) < 0 || floorOf(to) < 0) found.push(`${where} (a folder on no floor)`);
      else if (floorOf(to) >= floorOf(from)) found.push(`${where} (not a floor below)`);
      else if (Object.hasOwn(ONLY_THROUGH, to) && ONLY_THROUGH[to] !== path) found.push(`${where} (reached only through ${ONLY_THROUGH[to]})`);
    }
  }
  return found;
}

describe("the page's floors", () => {
  it("import only downward, and the bundle never reaches the test support", () => {
    expect(violations(sources(SRC))).toEqual([]);
  });

  it("are told apart by the check", () => {
    const file = (path: string, text: string): Source => ({ path: join(...path.split("/")), text });
    expect(
      violations([
        file("api/up.ts", `import { a } from "../store/box";`),
        file("store/sibling.ts", `import type { B } from "../conversation/labels";`),
        file("panels/x/deep.tsx", `const m = import("../../messenger/Rail");`),
        file("ui/glob.ts", `const all = import.meta.glob(["../ui/*.ts", "!../panels/*.ts", "../page/*.ts"]);`),
        file("api/bridge.ts", `import { invoke } from "../shell/core";`),
        file("page/sheet.ts", `import "../styles/global.css";`),
        file("messenger/helper.ts", `import { scripted } from "../test/scriptedApi";`),
        file("vocab/outside.ts", `import data from "../../package.json";`),
        file("extra/new.ts", `export const x = 1;`),
        // Allowed: downward, within a folder, the host adapter's bridge, the entry's sheet, tests.
        file("store/down.ts", `import { a } from "../api/commandApi";\nimport { b } from "./box";`),
        file("platform/host.ts", `import * as core from "../shell/core";\nconst l = import.meta.glob(["../shell/*.ts", "!../shell/core.ts"]);`),
        file("main.tsx", `import { AppRoot } from "./AppRoot";\nimport "./styles/global.css";`),
        file("ui/ui.test.tsx", `import { MessengerWindow } from "../messenger/MessengerWindow";`),
      ]),
    ).toEqual([
      "api/up.ts imports ../store/box (not a floor below)",
      "store/sibling.ts imports ../conversation/labels (not a floor below)",
      "panels/x/deep.tsx imports ../../messenger/Rail (not a floor below)",
      "ui/glob.ts imports ../page/*.ts (not a floor below)",
      "api/bridge.ts imports ../shell/core (reached only through platform/host.ts)",
      "page/sheet.ts imports ../styles/global.css (only the entry loads it)",
      "messenger/helper.ts imports ../test/scriptedApi (test support)",
      "vocab/outside.ts reaches outside src: ../../package.json",
      "extra/new.ts is on no floor",
    ]);
  });

  it("are the ones the README lists, in its order", () => {
    const readme = readFileSync(join(SRC, "..", "README.md"), "utf8");
    const list = readme.slice(readme.indexOf("Folders, from the ground up"));
    const floors = [...list.matchAll(/^(\d+)\. (.*(?:\n {3}.*)*)/gm)].map((m) => [...(m[2] ?? "").matchAll(/`([\w.-]+)\/?`/g)].map((n) => n[1]));
    // Each numbered line names its floor's folders first; what follows in brackets are files.
    expect(floors.map((names) => names.filter((n) => floorOf(n ?? "") >= 0))).toEqual(FLOORS);
  });
});
