import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeHost } from "../../test/fakeHost";
import {
  appendUpdateLog,
  AUTO_UPDATE_EVENT,
  AUTO_UPDATE_KEY,
  checkForUpdate,
  describeUpdateError,
  installUpdate,
  MANIFEST_URL,
  markRelaunch,
  pendingRelaunchVersion,
  probeUpdateManifest,
  readAutoUpdate,
  readUpdateLog,
  RELAUNCH_KEY,
  relaunchApp,
  writeAutoUpdate,
} from "./updateOps";
import { UpdatesPanel } from "./UpdatesPanel";

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

const answer = (status: number, body: unknown = {}) =>
  vi.fn(async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status }));

describe("update operations", () => {
  test.each([
    ["Request failed: 404", "No latest.json is hosted yet, so the app falls back to manual signed downloads."],
    ["release Not Found", "No latest.json is hosted yet, so the app falls back to manual signed downloads."],
    ["you are offline", "The update endpoint could not be reached from this session."],
    ["TypeError: Failed to fetch", "The update endpoint could not be reached from this session."],
    ["Network unreachable", "The update endpoint could not be reached from this session."],
    ["signature mismatch", "signature mismatch"],
    ["", "The update check did not complete."],
  ])("a failure %j reads %j", (message, detail) => {
    expect(describeUpdateError(new Error(message))).toBe(detail);
  });

  test("a failure that is not an Error reads as its text, or as the plain fallback", () => {
    expect(describeUpdateError("Request failed: 404")).toBe("No latest.json is hosted yet, so the app falls back to manual signed downloads.");
    expect([{ code: 7 }, null, undefined].map(describeUpdateError)).toEqual(Array(3).fill("The update check did not complete."));
  });

  test.each([
    [null, true],
    ["1", true],
    ["0", false],
    ["true", false],
  ])("auto-update stored as %j reads %s", (stored, on) => {
    if (stored !== null) localStorage.setItem(AUTO_UPDATE_KEY, stored);
    expect(readAutoUpdate()).toBe(on);
  });

  test("writing auto-update stores it and announces the value", () => {
    const heard = vi.fn();
    window.addEventListener(AUTO_UPDATE_EVENT, heard);
    expect(writeAutoUpdate(false)).toBe(false);
    window.removeEventListener(AUTO_UPDATE_EVENT, heard);
    expect(localStorage.getItem(AUTO_UPDATE_KEY)).toBe("0");
    expect((heard.mock.calls[0]![0] as CustomEvent).detail).toBe(false);
  });

  test("the log keeps the last 8 entries and an unreadable log reads empty", () => {
    for (let i = 1; i <= 9; i++) appendUpdateLog({ at: i, kind: "periodic", state: "current", detail: "" });
    expect(readUpdateLog().map((e) => e.at)).toEqual([2, 3, 4, 5, 6, 7, 8, 9]);
    localStorage.setItem("velsora.updateLog", "{not json");
    expect(readUpdateLog()).toEqual([]);
  });

  test.each([
    ["written 299,999 ms ago", { version: "1.2.3", at: 1_000_000 - 299_999 }, "1.2.3"],
    ["written 300,000 ms ago", { version: "1.2.3", at: 1_000_000 - 300_000 }, null],
    ["with a text time", { version: "1.2.3", at: "999999" }, null],
    ["with an empty version", { version: "", at: 999_999 }, null],
  ])("a relaunch marker %s: pending %j", (_what, marker, pending) => {
    localStorage.setItem(RELAUNCH_KEY, JSON.stringify(marker));
    expect(pendingRelaunchVersion(1_000_000)).toBe(pending);
  });

  test("markRelaunch writes the version and the time", () => {
    markRelaunch("2.0.0", 5);
    expect(JSON.parse(localStorage.getItem(RELAUNCH_KEY)!)).toEqual({ version: "2.0.0", at: 5 });
  });

  test("check and install inside the shell go through the updater only", async () => {
    const host = createFakeHost({ answers: { "updater.check": { value: { version: "1.2.3" } } } });
    expect(await checkForUpdate(host)).toMatchObject({ state: "available", title: "Update available — v1.2.3", version: "1.2.3", manifestUrl: MANIFEST_URL });
    expect(await installUpdate(host)).toMatchObject({ state: "available", title: "Update installed", version: "1.2.3" });
    expect(host.calls.map((c) => c.op)).toEqual(["updater.check", "updater.check", "updater.downloadAndInstall"]);

    host.answer("updater.check", { value: null });
    expect(await checkForUpdate(host)).toMatchObject({ state: "current", title: "Velsora is current" });
    expect(await installUpdate(host)).toMatchObject({ state: "current", detail: "No newer signed version is available to install." });
    expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(1);

    host.answer("updater.check", { fail: "offline" });
    expect(await checkForUpdate(host)).toMatchObject({ state: "dormant", title: "Update channel dormant", detail: "The update endpoint could not be reached from this session." });
    host.answer("updater.check", { value: { version: "1.2.3" } });
    host.answer("updater.downloadAndInstall", { fail: "signature did not verify" });
    expect(await installUpdate(host)).toMatchObject({ state: "error", title: "Update install failed", detail: "signature did not verify" });
  });

  test("outside the shell nothing reaches the host", async () => {
    const host = createFakeHost({ inShell: false });
    expect(await checkForUpdate(host)).toMatchObject({ state: "browser", title: "Desktop updater unavailable in browser" });
    expect(await installUpdate(host)).toMatchObject({ state: "browser", detail: "Updates install only inside the Velsora desktop app." });
    await relaunchApp(host);
    expect(host.calls).toEqual([]);
    await expect(relaunchApp(createFakeHost({ answers: { relaunch: { fail: "x" } } }))).resolves.toBeUndefined();
  });

  test.each([
    [answer(404), { state: "dormant", title: "No update manifest hosted" }],
    [answer(503), { state: "error", title: "Manifest check failed", detail: "The update endpoint returned HTTP 503." }],
    [answer(200, { version: "0.1.46" }), { state: "available", title: "Update manifest is live", version: "0.1.46" }],
    [answer(200, { version: 46 }), { state: "available", title: "Update manifest is live" }],
    [answer(200, "not json"), { state: "error", title: "Manifest check unavailable" }],
    [vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))), { state: "error", detail: "The update endpoint could not be reached from this session." }],
  ])("the manifest probe %#", async (fetcher, expected) => {
    const result = await probeUpdateManifest(fetcher);
    expect(result).toMatchObject(expected);
    // Only a text version is advertised.
    expect(result.version).toBe("version" in expected ? expected.version : undefined);
    expect(fetcher).toHaveBeenCalledWith(MANIFEST_URL, { cache: "no-store" });
  });
});

const statusDot = () => document.querySelector("[class*=statusRow] span")!.getAttribute("style") ?? "";
const button = (name: string) => screen.getByRole("button", { name });

describe("Updates panel", () => {
  test("a 404 manifest shows the dormant channel with a warning dot", async () => {
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={createFakeHost({ inShell: false })} fetcher={answer(404)} />);
    expect(screen.getByText("Checking update channel")).toBeTruthy();
    await waitFor(() => expect(screen.getByText("No update manifest hosted")).toBeTruthy());
    expect(statusDot()).toContain("--vl-warn");
    expect(screen.getByText("Updater").parentElement!.textContent).toContain("dormant");
  });

  test("outside the shell there is no startup section and Check now gives the browser outcome", async () => {
    const fetcher = answer(200, { version: "0.1.46" });
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={createFakeHost({ inShell: false })} fetcher={fetcher} />);
    await waitFor(() => expect(screen.getByText("Update manifest is live")).toBeTruthy());
    expect(screen.getByText("Updater").parentElement!.textContent).toContain("live");
    expect(screen.queryByText("Startup")).toBeNull();
    fireEvent.click(button("Check now"));
    await waitFor(() => expect(screen.getByText("Desktop updater unavailable in browser")).toBeTruthy());
    expect(statusDot()).toContain("--vl-bad");
    // The probe ran once, from the page.
    expect(fetcher).toHaveBeenCalledTimes(1);
  });

  test("a found update offers its install, which uses the updater and does not relaunch", async () => {
    const host = createFakeHost({ answers: { "updater.check": { value: { version: "1.2.3" } }, "autostart.isEnabled": { value: false } } });
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={host} fetcher={answer(404)} />);
    expect(screen.queryByRole("button", { name: /^Install v/ })).toBeNull();
    fireEvent.click(button("Check now"));
    await waitFor(() => expect(button("Install v1.2.3 & restart")).toBeTruthy());
    expect(screen.getByText("Version").parentElement!.textContent).toContain("1.2.3");
    fireEvent.click(button("Install v1.2.3 & restart"));
    expect(button("Installing…")).toHaveProperty("disabled", true);
    expect(button("Checking…")).toHaveProperty("disabled", true);
    await waitFor(() => expect(screen.getByText("Update installed")).toBeTruthy());
    expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(1);
    expect(host.callsOf("relaunch")).toHaveLength(0);
    // Installed: nothing is left to install, so nothing downloads a second time.
    expect(screen.queryByRole("button", { name: /^Install v/ })).toBeNull();
    fireEvent.click(button("Check now"));
    await waitFor(() => expect(button("Check now")).toHaveProperty("disabled", false));
    expect(screen.queryByRole("button", { name: /^Install v/ })).toBeNull();
    expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(1);
  });

  test("a build without an update site or key says so, probes nothing and offers no check", async () => {
    const fetcher = answer(200, { version: "9.9.9" });
    const host = createFakeHost({ answers: { "updater.check": { value: { version: "1.2.3" } }, "autostart.isEnabled": { value: false } } });
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={host} fetcher={fetcher} configured={false} />);
    expect(screen.getByText("Updates are not configured for this build")).toBeTruthy();
    expect(statusDot()).toContain("--vl-warn");
    expect(screen.queryByRole("button", { name: "Check now" })).toBeNull();
    expect(screen.queryByText("Update automatically at launch")).toBeNull();
    expect(screen.getByText("Launch at login")).toBeTruthy();
    expect(screen.getByText("Updater").parentElement!.textContent).toContain("not configured");
    await act(async () => {});
    expect(fetcher).not.toHaveBeenCalled();
    expect(host.callsOf("updater.check")).toHaveLength(0);
  });

  test.each([
    ["null", null],
    ["a number", 7],
    ["a text state", { at: 1, kind: "launch", state: 42, detail: "" }],
    ["an object detail", { at: 1, kind: "launch", state: "error", detail: { why: "x" } }],
    ["a numeric version", { at: 1, kind: "launch", state: "available", detail: "", version: 123 }],
    ["no time", { kind: "launch", state: "current", detail: "" }],
    ["an unknown state", { at: 1, kind: "launch", state: "exploded", detail: "" }],
  ])("a stored log entry that is %s is left out, and the panel still draws", async (_what, bad) => {
    localStorage.setItem("velsora.updateLog", JSON.stringify([bad, { at: 2, kind: "focus", state: "current", detail: "" }]));
    expect(readUpdateLog()).toEqual([{ at: 2, kind: "focus", state: "current", detail: "" }]);
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={createFakeHost({ inShell: false })} fetcher={answer(404)} />);
    const cards = screen.getByText("Recent activity").parentElement!.querySelectorAll("[class*=monoCard]");
    expect([...cards].map((c) => c.textContent)).toEqual(["focus → current"]);
    await act(async () => {});
  });

  test("the startup switches: auto-update flips storage; launch at login points to its one switch", async () => {
    const host = createFakeHost({ answers: { "autostart.isEnabled": { value: false } } });
    const openPanel = vi.fn();
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={host} fetcher={answer(404)} openPanel={openPanel} />);
    const card = (title: string) => within(screen.getByText(title).closest("div[class*=card]") as HTMLElement);
    fireEvent.click(card("Update automatically at launch").getByRole("button", { name: "On" }));
    expect(localStorage.getItem(AUTO_UPDATE_KEY)).toBe("0");
    card("Update automatically at launch").getByRole("button", { name: "Off" });

    // A second switch for the same setting drifted from the first: this card only leads there.
    fireEvent.click(card("Launch at login").getByRole("button", { name: "Open Notifications" }));
    expect(openPanel).toHaveBeenCalledWith("notifications");
    await act(async () => {});
    expect(host.callsOf("autostart.enable")).toHaveLength(0);
    expect(host.callsOf("autostart.isEnabled")).toHaveLength(0);
  });

  test("recent activity lists the log newest first", async () => {
    appendUpdateLog({ at: 1, kind: "launch", state: "current", detail: "" });
    appendUpdateLog({ at: 2, kind: "launch-install", state: "error", detail: "no space", version: "1.2.3" });
    render(<UpdatesPanel mobile={false} onClose={() => {}} host={createFakeHost({ inShell: false })} fetcher={answer(404)} />);
    const cards = screen.getByText("Recent activity").parentElement!.querySelectorAll("[class*=monoCard]");
    expect([...cards].map((c) => c.textContent)).toEqual(["launch-install → error (v1.2.3)no space", "launch → current"]);
    await act(async () => {});
  });
});
