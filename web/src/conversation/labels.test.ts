// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { MessageStatus } from "../display/messages";
import { dayLabel, formatTimerShort, isSameDay, outgoingStatusText, timeLabel } from "./labels";

// The suite runs in a fixed zone east of UTC; dates here are local.
const at = (y: number, mo: number, d: number, h = 12, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
const NOW = at(2026, 3, 10, 0, 30);

describe("day and time labels", () => {
  test("23:59 and 00:01 of the next day are different days; one day is one day", () => {
    expect(isSameDay(at(2026, 3, 8, 23, 59), at(2026, 3, 9, 0, 1))).toBe(false);
    expect(isSameDay(at(2026, 3, 9, 0, 1), at(2026, 3, 9, 23, 59))).toBe(true);
    expect(isSameDay(0, at(2026, 3, 9))).toBe(false);
  });

  test.each([
    [at(2026, 3, 10, 0, 5), "Today"],
    [at(2026, 3, 9, 23, 50), "Yesterday"],
    [at(2026, 3, 8, 23, 50), "Mar 8"],
    [at(2025, 1, 1), "Jan 1 2025"],
  ])("dayLabel(%d)", (ts, expected) => {
    expect(dayLabel(ts, NOW)).toBe(expected);
  });

  test("timeLabel has seconds today and the day with hours:minutes otherwise", () => {
    expect(timeLabel(at(2026, 3, 10, 0, 5, 7), NOW)).toBe("00:05:07");
    expect(timeLabel(at(2026, 3, 9, 9, 4, 7), NOW)).toBe("Yesterday · 09:04");
  });
});

test.each<[MessageStatus | undefined, string]>([
  ["sending", "… sending"],
  ["read", "✓✓ read"],
  ["delivered", "✓ delivered"],
  ["failed", "✕ not delivered"],
  ["maybe", "⚠ may have been sent"],
  ["sent", "● sent"],
  [undefined, "● sent"],
])("status %s reads %j", (status, text) => expect(outgoingStatusText(status)).toBe(text));

test.each([
  [0, "off"],
  [90, "2m"],
  [3_600, "1h"],
  [5_400, "2h"],
  [86_400, "1d"],
  [129_600, "2d"],
  [604_800, "7d"],
])("formatTimerShort(%d) = %s", (secs, text) => expect(formatTimerShort(secs)).toBe(text));
