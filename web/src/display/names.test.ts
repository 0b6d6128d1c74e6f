import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { fileNameShown, nameShown } from "./names";

// The desktop program's own table of the names it saves under: the page shows the same.
const TABLE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "velsora-desktop", "core", "tests", "saved_file_names.json");
const cases = (JSON.parse(readFileSync(TABLE, "utf8")) as { cases: Array<[string, string]> }).cases;

describe("fileNameShown", () => {
  it.each(cases)("%j is shown as %j", (wanted, saved) => {
    expect(fileNameShown(wanted)).toBe(saved);
  });

  it("keeps to the program's lengths in characters and bytes", () => {
    expect(fileNameShown("a".repeat(130))).toBe("a".repeat(120));
    expect(fileNameShown("é".repeat(120))).toBe("é".repeat(120));
    expect(new TextEncoder().encode(fileNameShown("中".repeat(120))).length).toBe(240);
    expect(fileNameShown("a".repeat(119) + ". b")).toBe("a".repeat(119));
    expect(fileNameShown("😀".repeat(70))).toBe("😀".repeat(60));
  });
});

describe("nameShown", () => {
  it.each([
    ["team\u202Epuorg", "teampuorg"],
    ["\u2067@carol\u2069", "@carol"],
    ["two\nlines", "twolines"],
    ["zero\u200Bwidth", "zerowidth"],
    ["  Book club  ", "Book club"],
    ["עברית", "עברית"],
  ])("%j is shown as %j", (name, shown) => {
    expect(nameShown(name)).toBe(shown);
  });
});
