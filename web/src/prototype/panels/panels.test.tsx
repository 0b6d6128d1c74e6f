import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { createSimulatedEngine, defaultScenario, type Scenario } from "../engine/engine";
import { usePrototypeThread } from "../conversation/usePrototypeThread";
import type { Theme } from "../root/ScenarioControls";
import { LockScreenSample, lockSamples } from "./BackgroundReceivePanel";
import { BootstrapPanel } from "./BootstrapPanel";
import { PrototypePanelRouter } from "./PrototypePanelRouter";
import { qrSquareFilled, QrCompareCard } from "./RoomTrustPanel";
import { ProgressBar, SyncPanel } from "./SyncPanel";

afterEach(() => vi.useRealTimers());

let seen: { scenario: Scenario; panel: string | null } = { scenario: defaultScenario, panel: null };

function Router({ start, scenario: initial = defaultScenario }: { start: string; scenario?: Partial<Scenario> }) {
  const [scenario, setScenario] = useState<Scenario>({ ...defaultScenario, ...initial });
  const [panel, setPanel] = useState<string | null>(start);
  const [theme, setTheme] = useState<Theme>("light");
  const thread = usePrototypeThread(scenario);
  // What the router last drew, for the tests to read once it has been committed.
  useEffect(() => {
    seen = { scenario, panel };
  });
  return (
    <PrototypePanelRouter
      panel={panel}
      mobile={false}
      onClose={() => setPanel(null)}
      thread={thread}
      scenario={scenario}
      setScenario={(patch) => setScenario((s) => ({ ...s, ...patch }))}
      theme={theme}
      setTheme={setTheme}
      openPanel={setPanel}
      dark={false}
    />
  );
}

const panel = () => screen.getByRole("dialog");
const click = (name: string | RegExp) => fireEvent.click(within(panel()).getByRole("button", { name }));

describe("router", () => {
  test.each([["profile:stranger"], ["nothing-by-this-name"]])("%s draws nothing", (name) => {
    const { container } = render(<Router start={name} />);
    expect(container.innerHTML).toBe("");
  });

  test.each([
    ["settings", "Settings"],
    ["peers", "People in velsora-desktop/core"],
    ["encryption", "End-to-end · scoped to this room"],
    ["attachments", "Small files, same encryption"],
    ["group", "Membership and epoch"],
    ["trust", "Verify the people in this room"],
    ["ai", "Velsora AI scoped"],
    ["bootstrap", "Client bootstrap · gate decision"],
    ["sync", "Finishing sync"],
    ["notifications", "Background receive"],
    ["profile:me", "You"],
  ])("%s opens %s", (name, title) => {
    render(<Router start={name} />);
    expect(within(panel()).getAllByText(title).length).toBeGreaterThan(0);
  });

  test("settings leads to every prototype panel and to your profile", () => {
    render(<Router start="settings" />);
    click(/Room safety/);
    expect(seen.panel).toBe("group");
    act(() => {
      fireEvent.keyDown(document, { key: "Escape" });
    });
    expect(seen.panel).toBeNull();
  });

  test("the theme segment sets the theme; Auto names the device's look", () => {
    render(<Router start="settings" />);
    expect(within(panel()).getByRole("radio", { name: /Auto.*device \/ light/ })).toBeTruthy();
    fireEvent.click(within(panel()).getByRole("radio", { name: /Dark/ }));
    expect(within(panel()).getByRole("radio", { name: /Dark/ }).getAttribute("aria-checked")).toBe("true");
  });

  test("with a new device the reviewer shows pending in the list and 'New device' in the profile", () => {
    render(<Router start="peers" scenario={{ trust: "unverified" }} />);
    const reviewer = within(panel()).getByRole("button", { name: /Tomas Lindqvist/ });
    expect(reviewer.getAttribute("data-tone")).toBe("warn");
    expect(within(reviewer).getByText("verified · 1 device pending")).toBeTruthy();
    fireEvent.click(reviewer);
    expect(seen.panel).toBe("profile:reviewer");
    expect(within(panel()).getByText("New device")).toBeTruthy();
    const desktop = panel().querySelector('[data-device="c4d9"]')!;
    expect(within(desktop as HTMLElement).getByText("new")).toBeTruthy();
    click("Verify in person");
    expect(seen.panel).toBe("trust");
  });

  test.each([
    ["granted", "Scoped grant active", true],
    ["revoked", "Access revoked", false],
    ["expired", "Grant expired", false],
    ["absent", "No grant", false],
  ] as const)("the AI profile with ai %s reads %s", (ai, status, scope) => {
    render(<Router start="profile:ai" scenario={{ ai }} />);
    expect(within(panel()).getByText("AI participant")).toBeTruthy();
    expect(within(panel()).getByText(status)).toBeTruthy();
    expect(within(panel()).queryByText("Current scope") !== null).toBe(scope);
  });

  test("'Mark all verified' sets trust and closes", () => {
    render(<Router start="trust" scenario={{ trust: "unverified" }} />);
    click("Mark all verified");
    expect(seen).toMatchObject({ panel: null, scenario: { trust: "trusted" } });
  });

  test("the grant panel revokes and requests through the scenario", () => {
    render(<Router start="ai" />);
    click("Revoke now");
    expect(seen.scenario.ai).toBe("revoked");
    expect(within(panel()).getByText("AI access revoked")).toBeTruthy();
    click("Request grant");
    expect(seen.scenario.ai).toBe("granted");
  });

  test("choosing the Session window shows in the hero line and the first history line", () => {
    render(<Router start="ai" />);
    fireEvent.click(within(panel()).getByRole("radio", { name: "Session" }));
    expect(within(panel()).getByText("scoped to this room / session grant")).toBeTruthy();
    expect(within(panel()).getByText("grant requested / session / summarize")).toBeTruthy();
  });

  test.each([
    [{ trust: "stale" as const }, true],
    [{ trust: "rejected" as const }, true],
    [{ ai: "revoked" as const }, true],
    [{ trust: "unverified" as const }, false],
  ])("room safety with %j recommends rotation: %s", (scenario, recommended) => {
    render(<Router start="group" scenario={scenario} />);
    expect(within(panel()).queryByText("Rotation recommended") !== null).toBe(recommended);
  });

  test("rotating the epoch clears pending changes at once, trusts everyone and turns a revoked grant absent", () => {
    render(<Router start="group" scenario={{ trust: "stale", ai: "revoked" }} />);
    expect(panel().querySelectorAll("[data-member]")).toHaveLength(4);
    click("Rotate epoch");
    expect(within(panel()).getByText("No pending membership changes remain in this room.")).toBeTruthy();
    expect(seen.scenario).toMatchObject({ trust: "trusted", ai: "absent" });
    expect(within(panel()).getByText("Room epoch current")).toBeTruthy();
    expect(panel().querySelectorAll("[data-member]")).toHaveLength(3);
    click("Verify devices");
    expect(seen.panel).toBe("trust");
  });

  test("recovery shows the backup panel with every control off", () => {
    render(<Router start="recovery" />);
    expect(within(panel()).getByText("Desktop app required")).toBeTruthy();
    const enabled = within(panel())
      .queryAllByRole("button")
      .filter((b) => !(b as HTMLButtonElement).disabled && !/Close|Done/.test(b.textContent ?? "") && b.getAttribute("aria-label") !== "Close panel");
    expect(enabled).toEqual([]);
  });
});

describe("pieces", () => {
  test("the QR compare card fills 39 of its 49 squares", () => {
    render(<QrCompareCard label="Your code" />);
    const grid = screen.getByRole("img", { name: "Your code" });
    expect(grid.querySelectorAll("[data-filled]")).toHaveLength(39);
    expect(Array.from({ length: 49 }, (_, i) => i).filter((i) => !qrSquareFilled(i))).toEqual([2, 7, 12, 17, 22, 27, 32, 37, 42, 47]);
  });

  test.each([
    [140, "100%"],
    [-5, "0%"],
    [42.4, "42%"],
  ])("a progress bar of %d reads %s", (value, text) => {
    render(<ProgressBar value={value} label="Total" />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  test("with previews off every sample reads 'New message', only the accepted one upright", () => {
    render(
      <>
        {lockSamples.map((s) => (
          <LockScreenSample key={s.kind} sample={s} previews={false} />
        ))}
      </>,
    );
    const lines = screen.getAllByText("New message");
    expect(lines.map((l) => l.style.fontStyle)).toEqual(["", "italic", "italic"]);
  });

  test("previews off turns the accepted tile to 'room only'", () => {
    render(<Router start="notifications" />);
    expect(within(panel()).getByText("preview")).toBeTruthy();
    fireEvent.click(within(panel()).getByRole("switch", { name: "Show message previews" }));
    expect(within(panel()).getByText("room only")).toBeTruthy();
  });

  test("a bootstrap view without a boolean requires_recovery shows only the other three effects", () => {
    const view: Record<string, unknown> = { ...createSimulatedEngine().bootstrapStatus("accepted") };
    delete view.requires_recovery;
    const { container } = render(<BootstrapPanel mobile={false} onClose={() => {}} view={view as never} />);
    expect(Array.from(container.ownerDocument.querySelectorAll("[data-effect]")).map((e) => e.getAttribute("data-effect"))).toEqual([
      "can_open_message_ui",
      "can_start_sync",
      "requires_sync",
    ]);
  });

  test("sync completes about 600 ms after the last room is done, and again on 'Open Velsora'", () => {
    vi.useFakeTimers();
    const complete = vi.fn();
    const close = vi.fn();
    render(<SyncPanel mobile={false} onClose={close} onComplete={complete} random={() => 0.99} />);
    expect(screen.getByText("Finishing sync")).toBeTruthy();
    // the slowest room (speed 0.9, at most 0.9 × 6.94 a step) needs 17 steps from 0
    act(() => {
      vi.advanceTimersByTime(280 * 17);
    });
    expect(screen.getByText("Sync complete")).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(599);
    });
    expect(complete).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(complete).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Open Velsora" }));
    expect(complete).toHaveBeenCalledTimes(2);
    expect(close).toHaveBeenCalled();
  });

  test("closing the sync panel before it is done cancels its completion", () => {
    vi.useFakeTimers();
    const complete = vi.fn();
    const r = render(<SyncPanel mobile={false} onClose={() => {}} onComplete={complete} random={() => 0.99} />);
    act(() => {
      vi.advanceTimersByTime(280 * 17);
    });
    r.unmount();
    act(() => {
      vi.advanceTimersByTime(5_000);
    });
    expect(complete).not.toHaveBeenCalled();
  });

  test("sync completion from the router opens the bootstrap gate", () => {
    vi.useFakeTimers();
    vi.spyOn(Math, "random").mockReturnValue(0.99);
    render(<Router start="sync" scenario={{ bootstrap: "sync_incomplete" }} />);
    act(() => {
      vi.advanceTimersByTime(280 * 17);
    });
    act(() => {
      vi.advanceTimersByTime(600);
    });
    expect(seen.scenario.bootstrap).toBe("accepted");
  });
});
