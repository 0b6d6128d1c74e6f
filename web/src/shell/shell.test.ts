import { afterEach, describe, expect, test, vi } from "vitest";
import { hasBridge, invoke, isInShell, type Bridge, type BridgeEvent } from "./core";
import { listen, once } from "./event";

interface TestWindow {
  __VELSORA_BRIDGE__?: Bridge;
  __VELSORA_SHELL__?: unknown;
}
const w = window as unknown as TestWindow;

function fakeBridge() {
  const handlers = new Map<number, { event: string; fn: (e: BridgeEvent) => void }>();
  let next = 1;
  const bridge: Bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      // The bridge rejects with the error text itself, a string.
      // eslint-disable-next-line @typescript-eslint/only-throw-error
      if (cmd === "fails") throw "Command fails not found";
      return { cmd, args };
    }),
    windowLabel: "main",
    listen: (event, fn) => {
      handlers.set(next, { event, fn });
      return next++;
    },
    unlisten: (_event, id) => void handlers.delete(id),
  };
  const emit = (event: string, payload: unknown) => {
    for (const [id, h] of [...handlers]) if (h.event === event) h.fn({ event, id, payload });
  };
  return { bridge, emit, count: () => handlers.size };
}

afterEach(() => {
  delete w.__VELSORA_BRIDGE__;
  delete w.__VELSORA_SHELL__;
});

describe("core", () => {
  test.each([
    [{}, false, false],
    [{ __VELSORA_SHELL__: {} }, true, false],
    [{ __VELSORA_BRIDGE__: fakeBridge().bridge }, true, true],
  ])("globals %j: in shell %s, bridge %s", (globals, inShell, bridge) => {
    Object.assign(w, globals);
    expect(isInShell()).toBe(inShell);
    expect(hasBridge()).toBe(bridge);
  });

  test("invoke passes name and arguments and turns a rejected text into an Error", async () => {
    w.__VELSORA_BRIDGE__ = fakeBridge().bridge;
    expect(await invoke("command", { body: "{}" })).toEqual({ cmd: "command", args: { body: "{}" } });
    expect(await invoke("wait_for_delivery")).toEqual({ cmd: "wait_for_delivery", args: {} });
    await expect(invoke("fails")).rejects.toThrow(new Error("Command fails not found"));
  });

  test("invoke outside the shell fails without touching anything", async () => {
    await expect(invoke("command")).rejects.toThrow("the desktop bridge is not available");
  });
});

describe("event", () => {
  test("listen delivers payloads until unlistened; once fires a single time", async () => {
    const fake = fakeBridge();
    w.__VELSORA_BRIDGE__ = fake.bridge;
    const seen: unknown[] = [];
    const stop = await listen<boolean>("vl:visibility", (p) => seen.push(p));
    const first: unknown[] = [];
    await once("vl:visibility", (p) => first.push(p));
    fake.emit("vl:visibility", false);
    fake.emit("vl:visibility", true);
    fake.emit("other", 1);
    stop();
    stop();
    fake.emit("vl:visibility", false);
    expect(seen).toEqual([false, true]);
    expect(first).toEqual([false]);
    expect(fake.count()).toBe(0);
  });

  test("a bridge that answers an unlisten function is honoured", async () => {
    const off = vi.fn();
    w.__VELSORA_BRIDGE__ = { ...fakeBridge().bridge, listen: () => off };
    (await listen("x", () => {}))();
    expect(off).toHaveBeenCalledTimes(1);
  });
});
