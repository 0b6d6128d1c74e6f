// @vitest-environment node
import { describe, expect, test } from "vitest";
import { inviteLink } from "../display/ids";
import { qrDrawing } from "./qr";
import { decodeDrawing } from "../test/qrDecode";

describe("qrDrawing", () => {
  test.each([
    ["a", 21],
    ["x".repeat(14), 21],
    ["x".repeat(15), 25],
    ["https://velsora.app/add/#" + "ab".repeat(32), 41],
  ])("%j gives %d modules and a view box with two modules of quiet zone", (value, modules) => {
    const d = qrDrawing(value);
    expect(d.modules).toBe(modules);
    expect(d.viewBox).toBe(`0 0 ${modules + 4} ${modules + 4}`);
  });

  test("the drawn matrix of an invite link decodes back to the link", () => {
    const link = inviteLink("0123456789abcdef".repeat(4));
    expect(decodeDrawing(qrDrawing(link))).toBe(link);
  });

  test("no square is drawn inside the quiet zone", () => {
    const d = qrDrawing("hello");
    const coords = [...d.path.matchAll(/M(\d+) (\d+)/g)].flatMap((m) => [Number(m[1]), Number(m[2])]);
    expect(Math.min(...coords)).toBe(2);
    expect(Math.max(...coords)).toBe(d.modules + 1);
  });
});
