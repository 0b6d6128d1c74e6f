import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeHost, type FakeHost } from "../../test/fakeHost";
import { readUpdateLog, RELAUNCH_KEY, AUTO_UPDATE_KEY } from "../../panels/updates/updateOps";
import { UpdateBar, UPDATE_CHECK_INTERVAL } from "./UpdateBar";

const T0 = Date.UTC(2026, 0, 1);

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ now: T0 });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
});
afterEach(() => vi.useRealTimers());

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const kinds = () => readUpdateLog().map((e) => e.kind);
const bar = () => screen.queryByRole("status")?.textContent ?? null;
const returnToWindow = () => act(async () => void document.dispatchEvent(new Event("visibilitychange")));

function mount(host: FakeHost, mayRelaunch = true) {
  const view = render(<UpdateBar host={host} mayRelaunch={mayRelaunch} />);
  return { ...view, setMayRelaunch: (on: boolean) => view.rerender(<UpdateBar host={host} mayRelaunch={on} />) };
}
const offering = (version: string | null) => createFakeHost({ answers: { "updater.check": { value: version === null ? null : { version } } } });

describe("update bar", () => {
  test("outside the shell it never checks and draws nothing", async () => {
    const host = createFakeHost({ inShell: false });
    mount(host);
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL));
    expect(host.calls).toEqual([]);
    expect(bar()).toBeNull();
  });

  test("a build without an update site or key never checks, even inside the shell", async () => {
    const host = offering("1.2.3");
    render(<UpdateBar host={host} configured={false} />);
    await flush();
    await returnToWindow();
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL));
    expect(host.calls).toEqual([]);
    expect(bar()).toBeNull();
    expect(readUpdateLog()).toEqual([]);
  });

  test("with automatic updating off a found update is offered, and installing by hand neither logs nor restarts", async () => {
    localStorage.setItem(AUTO_UPDATE_KEY, "0");
    const host = offering("1.2.3");
    mount(host);
    await flush();
    expect(bar()).toBe("Velsora v1.2.3 is available.Install updateLater");
    expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Install update" }));
    expect(bar()).toBe("Updating Velsora — it will restart to finish…");
    await flush();
    expect(bar()).toContain("Update installed — fully quit Velsora (tray icon → Quit) and reopen to finish.");
    expect(kinds()).toEqual(["launch"]);
    expect(host.callsOf("relaunch")).toHaveLength(0);
  });

  test("a launch install writes the marker, logs install and relaunch, and restarts", async () => {
    const host = offering("1.2.3");
    mount(host);
    await flush();
    expect(kinds()).toEqual(["launch", "launch-install", "launch-relaunch"]);
    expect(JSON.parse(localStorage.getItem(RELAUNCH_KEY)!)).toEqual({ version: "1.2.3", at: T0 });
    expect(host.callsOf("relaunch")).toHaveLength(1);
    expect(bar()).toBe("Updating Velsora — it will restart to finish…");
  });

  test("a relaunch that came back with the same version stops the loop instead of installing again", async () => {
    localStorage.setItem(RELAUNCH_KEY, JSON.stringify({ version: "1.2.3", at: T0 - 120_000 }));
    const host = offering("1.2.3");
    mount(host);
    await flush();
    expect(localStorage.getItem(RELAUNCH_KEY)).toBeNull();
    expect(readUpdateLog().at(-1)).toMatchObject({ kind: "launch-relaunch-noop", state: "error", detail: "relaunch did not apply the update", version: "1.2.3" });
    expect(bar()).toContain("Update couldn't install — try Settings → Updates.");
    expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(0);
    expect(host.callsOf("relaunch")).toHaveLength(0);
  });

  test("a periodic install shows the installed line and does not restart", async () => {
    const host = offering(null);
    mount(host);
    await flush();
    expect(bar()).toBeNull();
    host.answer("updater.check", { value: { version: "2.0.0" } });
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL));
    expect(kinds()).toEqual(["launch", "periodic", "periodic-install"]);
    expect(bar()).toContain("Update installed");
    expect(host.callsOf("relaunch")).toHaveLength(0);
  });

  test.each([
    ["an unreachable channel", { fail: "offline" }, "Couldn't check for updates — The update endpoint could not be reached from this session.Dismiss"],
    ["a failed install", { value: { version: "1.2.3" } }, "Update couldn't install — try Settings → Updates.Dismiss"],
  ])("%s shows its line", async (_what, check, text) => {
    const host = createFakeHost({ answers: { "updater.check": check, "updater.downloadAndInstall": { fail: "disk full" } } });
    mount(host);
    await flush();
    expect(bar()).toBe(text);
  });

  test("returns within 10 minutes check once; the periodic check ignores the spacing; Later ends all checks", async () => {
    const host = offering(null);
    mount(host);
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(599_000));
    await returnToWindow();
    expect(host.callsOf("updater.check")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    await returnToWindow();
    await returnToWindow();
    expect(kinds()).toEqual(["launch", "focus"]);
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL - 601_000));
    expect(kinds()).toEqual(["launch", "focus", "periodic"]);

    localStorage.setItem(AUTO_UPDATE_KEY, "0");
    host.answer("updater.check", { value: { version: "3.0.0" } });
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL));
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(bar()).toBeNull();
    const checks = host.callsOf("updater.check").length;
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL));
    await returnToWindow();
    expect(host.callsOf("updater.check")).toHaveLength(checks);
  });

  test("a current outcome removes a leftover marker", async () => {
    localStorage.setItem(RELAUNCH_KEY, JSON.stringify({ version: "1.0.0", at: T0 - 1_000 }));
    mount(offering(null));
    await flush();
    expect(localStorage.getItem(RELAUNCH_KEY)).toBeNull();
  });

  test("an installed update waits to relaunch until the window allows it", async () => {
    const host = offering("1.2.3");
    const view = mount(host, false);
    await flush();
    expect(kinds()).toEqual(["launch", "launch-install"]);
    expect(host.callsOf("relaunch")).toHaveLength(0);
    expect(localStorage.getItem(RELAUNCH_KEY)).toBeNull();
    view.setMayRelaunch(true);
    await flush();
    expect(kinds()).toEqual(["launch", "launch-install", "launch-relaunch"]);
    expect(host.callsOf("relaunch")).toHaveLength(1);
  });

  test("a check that ends after the window closed changes nothing", async () => {
    const host = createFakeHost();
    let release: (v: unknown) => void = () => {};
    host.answer("updater.check", () => new Promise((r) => (release = r)));
    const view = mount(host);
    await flush();
    view.unmount();
    release({ version: "1.2.3" });
    await flush();
    expect(kinds()).toEqual([]);
    expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(0);
  });
});
