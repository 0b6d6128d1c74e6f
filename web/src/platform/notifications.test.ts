import { afterEach, describe, expect, test } from "vitest";
import { createFakeHost } from "../test/fakeHost";
import { isLaunchAtLoginEnabled, notificationBody, notifyNewMessages, NOTIFICATIONS_KEY, readNotificationsEnabled, setLaunchAtLogin, writeNotificationsEnabled } from "./notifications";

afterEach(() => localStorage.clear());

test.each([
  [null, true],
  ["1", true],
  ["false", true],
  ["0", false],
])("stored switch %j means on: %s", (stored, on) => {
  if (stored !== null) localStorage.setItem(NOTIFICATIONS_KEY, stored);
  expect(readNotificationsEnabled()).toBe(on);
});

test.each([
  [1, "New encrypted message from bbbbbb…bbbb"],
  [3, "3 new encrypted messages"],
])("count %d reads %j", (count, body) => expect(notificationBody(count, "bbbbbb…bbbb")).toBe(body));

describe("notifyNewMessages", () => {
  test("asks permission once per page life and sends only the count or sender", async () => {
    const host = createFakeHost({
      answers: { "notification.isPermissionGranted": { value: false }, "notification.requestPermission": { value: "granted" } },
    });
    await notifyNewMessages(1, "bbbbbb…bbbb", host);
    await notifyNewMessages(2, "x", host);
    expect(host.callsOf("notification.requestPermission")).toHaveLength(1);
    expect(host.callsOf("notification.send")).toEqual([
      { title: "Velsora", body: "New encrypted message from bbbbbb…bbbb" },
      { title: "Velsora", body: "2 new encrypted messages" },
    ]);
  });

  test.each([
    ["a count of 0", 0, true, null],
    ["outside the shell", 1, false, null],
    ["the switch off", 1, true, "0"],
  ])("%s raises nothing", async (_what, count, inShell, stored) => {
    if (stored !== null) writeNotificationsEnabled(false);
    const host = createFakeHost({ inShell, answers: { "notification.isPermissionGranted": { value: true } } });
    await notifyNewMessages(count, "x", host);
    expect(host.callsOf("notification.send")).toHaveLength(0);
  });

  test("a refusal is remembered and failures are swallowed", async () => {
    const host = createFakeHost({
      answers: { "notification.isPermissionGranted": { value: false }, "notification.requestPermission": { value: "denied" } },
    });
    await notifyNewMessages(1, "x", host);
    await notifyNewMessages(1, "x", host);
    expect(host.callsOf("notification.isPermissionGranted")).toHaveLength(1);
    expect(host.callsOf("notification.send")).toHaveLength(0);

    const broken = createFakeHost({ answers: { "notification.isPermissionGranted": { value: true }, "notification.send": { fail: "x" } } });
    await expect(notifyNewMessages(1, "x", broken)).resolves.toBeUndefined();
  });
});

test("launch at login reads back the plugin's answer and degrades to off", async () => {
  const host = createFakeHost({ answers: { "autostart.isEnabled": { value: true } } });
  expect(await setLaunchAtLogin(true, host)).toBe(true);
  expect(host.calls.map((c) => c.op)).toEqual(["autostart.enable", "autostart.isEnabled"]);
  expect(await isLaunchAtLoginEnabled(createFakeHost({ inShell: false }))).toBe(false);
  expect(await setLaunchAtLogin(false, createFakeHost({ answers: { "autostart.disable": { fail: "no" } } }))).toBe(false);
});
