import { afterEach, describe, expect, test, vi } from "vitest";
import { coverPlacement, effectiveTheme, hueToHex, initialsOf, PROFILE_KEY, readProfile, readTheme, THEME_KEY, writeTheme } from "./preferences";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("theme", () => {
  test.each([
    ["light", "light"],
    ["dark", "dark"],
    ["auto", "auto"],
    ["blue", "auto"],
    [null, "auto"],
  ])("stored %j reads %j", (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(readTheme()).toBe(expected);
  });

  test("auto follows the system", () => {
    expect(effectiveTheme("auto", true)).toBe("dark");
    expect(effectiveTheme("auto", false)).toBe("light");
    expect(effectiveTheme("light", true)).toBe("light");
  });

  test("storage failures fall back and writes never throw", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(readTheme()).toBe("auto");
    expect(readProfile()).toEqual({ name: "", hue: 265, status: "" });
    expect(() => writeTheme("dark")).not.toThrow();
  });
});

describe("profile", () => {
  test.each([
    [null, { name: "", hue: 265, status: "" }],
    ["not json", { name: "", hue: 265, status: "" }],
    ["null", { name: "", hue: 265, status: "" }],
    ['{"name":"Ann","hue":"12","status":"away"}', { name: "Ann", hue: 265, status: "away" }],
    ['{"name":5,"hue":92,"status":true}', { name: "", hue: 92, status: "" }],
    [
      '{"name":"A","hue":1,"status":"","avatar":"data:image/jpeg;base64,AAAA","color":"#A0b1c2"}',
      { name: "A", hue: 1, status: "", avatar: "data:image/jpeg;base64,AAAA", color: "#A0b1c2" },
    ],
    ['{"avatar":"https://tracker.example/p.png","color":"red"}', { name: "", hue: 265, status: "" }],
    ['{"avatar":"data:image/png;base64,AA\\")"}', { name: "", hue: 265, status: "" }],
  ])("stored %j reads %j", (stored, expected) => {
    if (stored !== null) localStorage.setItem(PROFILE_KEY, stored);
    expect(readProfile()).toEqual(expected);
  });
});

test.each([
  ["", "You"],
  ["   ", "You"],
  ["ann", "AN"],
  ["Ann Marie Smith", "AS"],
  ["  jo   de  ", "JD"],
  ["Ö", "Ö"],
])("initialsOf(%j) = %j", (name, initials) => expect(initialsOf(name)).toBe(initials));

test.each([
  [265, "#7f3eda"],
  [0, "#da3e3e"],
  [120, "#3eda3e"],
  [360, "#da3e3e"],
])("hueToHex(%d) = %s", (hue, hex) => expect(hueToHex(hue)).toBe(hex));

test("a 300 × 100 picture covers the square showing its middle", () => {
  const at = coverPlacement(300, 100);
  expect(at.scale).toBeCloseTo(1.28);
  expect(at.height).toBeCloseTo(128);
  expect(at.width).toBeCloseTo(384);
  expect(at.left).toBeCloseTo(-128);
  expect(at.top).toBeCloseTo(0);
});
