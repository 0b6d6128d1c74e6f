import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Bridge, BridgeEvent } from "./core";
import * as autostart from "./autostart";
import * as deepLink from "./deepLink";
import * as notification from "./notification";
import * as processMod from "./process";
import * as updater from "./updater";
import { currentWindow, installDragRegions } from "./window";

interface TestWindow {
  __VELSORA_BRIDGE__?: Bridge;
}
const w = window as unknown as TestWindow;

// A fake bridge answering by command name; records every call.
function fake(answers: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<number, { event: string; fn: (e: BridgeEvent) => void }>();
  let next = 1;
  const bridge: Bridge = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      // The bridge rejects with the error text itself, a string.
      // eslint-disable-next-line @typescript-eslint/only-throw-error
      if (a instanceof Error) throw a.message;
      return a ?? null;
    },
    listen: (event, fn) => {
      handlers.set(next, { event, fn });
      return next++;
    },
    unlisten: (_e, id) => void handlers.delete(id),
  };
  w.__VELSORA_BRIDGE__ = bridge;
  const emit = (event: string, payload: unknown) => {
    for (const [id, h] of [...handlers]) if (h.event === event) h.fn({ event, id, payload });
  };
  return { calls, emit, listeners: () => handlers.size };
}

afterEach(() => {
  delete w.__VELSORA_BRIDGE__;
  vi.unstubAllGlobals();
});

describe("window", () => {
  test("controls call exactly the granted window commands", async () => {
    const f = fake({ "plugin:window|is_maximized": true, "plugin:window|is_visible": false });
    const win = currentWindow();
    await win.minimize();
    await win.toggleMaximize();
    await win.close();
    await win.startDragging();
    expect(await win.isMaximized()).toBe(true);
    expect(await win.isVisible()).toBe(false);
    expect(f.calls.map((c) => c[0])).toEqual([
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
      "plugin:window|start_dragging",
      "plugin:window|is_maximized",
      "plugin:window|is_visible",
    ]);
  });

  test("onResized hands over the size and stops on unlisten", async () => {
    const f = fake();
    const sizes: unknown[] = [];
    const stop = await currentWindow().onResized((s) => sizes.push(s));
    f.emit("vl-shell://resized", { width: 800, height: 600 });
    stop();
    f.emit("vl-shell://resized", { width: 1, height: 1 });
    expect(sizes).toEqual([{ width: 800, height: 600 }]);
    expect(f.listeners()).toBe(0);
  });

  test("drag area: primary press drags, double click toggles, opted-out children and other buttons do not", () => {
    const f = fake();
    document.body.innerHTML = `<header data-vl-drag><span id="t">title</span><button id="b" data-vl-drag="false">x</button></header><main id="m"></main>`;
    const stop = installDragRegions(document);
    const press = (id: string, init: MouseEventInit) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, ...init }));
    press("t", { button: 0, detail: 1 });
    press("t", { button: 2, detail: 1 });
    press("b", { button: 0, detail: 1 });
    press("m", { button: 0, detail: 1 });
    document.getElementById("t")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    document.getElementById("m")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    stop();
    press("t", { button: 0, detail: 1 });
    expect(f.calls.map((c) => c[0])).toEqual(["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]);
  });
});

describe("process, autostart", () => {
  test("each function calls its plugin command", async () => {
    const f = fake({ "plugin:autostart|is_enabled": true });
    await processMod.restart();
    await processMod.exit(3);
    await autostart.enable();
    await autostart.disable();
    expect(await autostart.isEnabled()).toBe(true);
    expect(f.calls).toEqual([
      ["plugin:process|restart", {}],
      ["plugin:process|exit", { code: 3 }],
      ["plugin:autostart|enable", {}],
      ["plugin:autostart|disable", {}],
      ["plugin:autostart|is_enabled", {}],
    ]);
  });

  test("a native refusal reaches the caller as an Error with its text", async () => {
    fake({ "plugin:autostart|enable": new Error("io error: read-only") });
    await expect(autostart.enable()).rejects.toThrow("io error: read-only");
  });
});

describe("updater", () => {
  test.each([
    [null, null],
    [{ version: "0.2.0", notes: "n", date: "2026-01-01" }, { version: "0.2.0", notes: "n", date: "2026-01-01" }],
    [{ version: "0.2.0" }, { version: "0.2.0", notes: null, date: null }],
    [{ version: 2 }, null],
  ])("check answer %j is offered as %j", async (answer, offer) => {
    fake({ "plugin:updater|check": answer });
    expect(await updater.check()).toEqual(offer);
  });

  test("install passes no URL", async () => {
    const f = fake();
    await updater.install();
    expect(f.calls).toEqual([["plugin:updater|download_and_install", {}]]);
  });
});

describe("notification", () => {
  let made: Array<[string, NotificationOptions]> = [];
  beforeEach(() => {
    made = [];
  });
  function stub(permission: NotificationPermission) {
    class FakeNotification {
      static permission = permission;
      static requestPermission = vi.fn(async () => "granted");
      constructor(title: string, options: NotificationOptions) {
        made.push([title, options]);
      }
    }
    vi.stubGlobal("Notification", FakeNotification);
    return FakeNotification;
  }

  test.each([
    ["granted", false, true, 0],
    ["denied", true, false, 0],
    ["default", true, true, 1],
    ["default", false, false, 1],
  ] as const)("permission %s with native %s is %s (asks natively %i times)", async (perm, native, want, asks) => {
    stub(perm);
    const f = fake({ "plugin:notification|is_permission_granted": native });
    expect(await notification.permissionGranted()).toBe(want);
    expect(f.calls.length).toBe(asks);
  });

  test("notify and requestPermission use the web view's interface", async () => {
    const N = stub("default");
    expect(await notification.requestPermission()).toBe("granted");
    expect(N.requestPermission).toHaveBeenCalledOnce();
    notification.notify("Ana", "hello");
    expect(made).toEqual([["Ana", { body: "hello" }]]);
  });
});

describe("deepLink", () => {
  test("current links and later links, ignoring payloads that are no list of texts", async () => {
    const f = fake({ "plugin:deep-link|get_current": ["velsora://add/ab"] });
    expect(await deepLink.currentLinks()).toEqual(["velsora://add/ab"]);
    const got: string[][] = [];
    const stop = await deepLink.onLink((l) => got.push(l));
    f.emit("deep-link://new-url", ["velsora://add/cd"]);
    f.emit("deep-link://new-url", "velsora://add/ef");
    f.emit("deep-link://new-url", []);
    stop();
    f.emit("deep-link://new-url", ["velsora://add/gh"]);
    expect(got).toEqual([["velsora://add/cd"]]);
  });

  test("no current link is null", async () => {
    fake({ "plugin:deep-link|get_current": null });
    expect(await deepLink.currentLinks()).toBeNull();
  });
});
