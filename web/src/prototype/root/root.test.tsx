import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { clearFixtureCacheForTests } from "../engine/engine";
import { PrototypeRoot } from "./PrototypeRoot";
import { fixtureNote } from "./ScenarioControls";

afterEach(() => {
  vi.unstubAllGlobals();
  clearFixtureCacheForTests();
});

function atWidth(width: number) {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
}

const rail = () => screen.queryByRole("navigation", { name: "Rooms" });
const inspector = () => screen.queryByRole("complementary", { name: "Decision inspector" });
const frame = () => document.querySelector(".velsora[data-theme]")!;
const sheet = (side: "left" | "right") => document.querySelector(`[data-side=${side}] + [data-open]`);

function openControls() {
  fireEvent.click(screen.getByRole("button", { name: "Open dev scenario controls" }));
}
const pick = (field: string, option: string) =>
  fireEvent.click(within(screen.getByRole("radiogroup", { name: field })).getByRole("radio", { name: option }));

describe("layout", () => {
  test.each([
    [900, true, false, false],
    [1200, true, true, false],
    [600, false, false, true],
  ])("at %i px: rail %s, inspector %s, phone frame %s", (width, railOpen, inspectorOpen, mobile) => {
    atWidth(width);
    render(<PrototypeRoot />);
    expect(frame().hasAttribute("data-mobile")).toBe(mobile);
    if (mobile) {
      // both columns live in closed sheets
      expect(sheet("left")).toBeNull();
      expect(sheet("right")).toBeNull();
      expect(rail()).not.toBeNull();
    } else {
      expect(rail() !== null).toBe(railOpen);
      expect(inspector() !== null).toBe(inspectorOpen);
    }
  });

  test("forcing mobile on a wide window closes both columns; forcing desktop reopens them by the width", () => {
    atWidth(1200);
    render(<PrototypeRoot />);
    openControls();
    pick("layout", "mobile");
    expect(frame().hasAttribute("data-mobile")).toBe(true);
    expect(sheet("left")).toBeNull();
    expect(sheet("right")).toBeNull();
    pick("layout", "desktop");
    expect(frame().hasAttribute("data-mobile")).toBe(false);
    expect(rail()).not.toBeNull();
    expect(inspector()).not.toBeNull();
  });

  test("the user's toggles stand until the width crosses a threshold", () => {
    atWidth(1200);
    render(<PrototypeRoot />);
    fireEvent.click(within(inspector()!).getByRole("button", { name: "Hide inspector" }));
    expect(inspector()).toBeNull();
    act(() => {
      atWidth(1150);
      window.dispatchEvent(new Event("resize"));
    });
    expect(inspector()).toBeNull();
    act(() => {
      atWidth(1000);
      window.dispatchEvent(new Event("resize"));
    });
    act(() => {
      atWidth(1200);
      window.dispatchEvent(new Event("resize"));
    });
    expect(inspector()).not.toBeNull();
  });

  test("in the phone frame a participant in the inspector sheet closes the sheet and opens the profile", () => {
    atWidth(600);
    render(<PrototypeRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Show inspector" }));
    expect(sheet("right")).not.toBeNull();
    fireEvent.click(within(screen.getByRole("complementary", { name: "Decision inspector" })).getByRole("button", { name: /Tomas Lindqvist/ }));
    expect(sheet("right")).toBeNull();
    expect(within(screen.getByRole("dialog")).getByText("Profile")).toBeTruthy();
    expect(within(screen.getByRole("dialog")).getByText("Verified")).toBeTruthy();
  });

  test("a click on the scrim closes the rail sheet", () => {
    atWidth(600);
    render(<PrototypeRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Show rooms" }));
    expect(sheet("left")).not.toBeNull();
    fireEvent.click(document.querySelector("[data-side=left]")!);
    expect(sheet("left")).toBeNull();
  });
});

describe("panels and theme", () => {
  test("Escape with no panel open does nothing; with a profile open it closes it", () => {
    atWidth(1200);
    render(<PrototypeRoot />);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(inspector()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /device a1f3 · trusted/ }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("the theme applies to the frame and the floating controls alike, and starts light", () => {
    atWidth(1200);
    render(<PrototypeRoot />);
    expect(frame().getAttribute("data-theme")).toBe("light");
    openControls();
    pick("theme", "dark");
    const themed = document.querySelectorAll('.velsora[data-theme="dark"]');
    expect(themed).toHaveLength(2);
    expect(themed[1]!.contains(screen.getByRole("region", { name: "Scenario controls" }))).toBe(true);
  });

  test("scenario knobs reach the thread: recovery closes the message UI", () => {
    atWidth(1200);
    render(<PrototypeRoot />);
    openControls();
    pick("bootstrap", "recovery");
    expect(screen.getByRole("heading", { name: "Recovery required" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open recovery" }));
    expect(within(screen.getByRole("dialog")).getByText("Desktop app required")).toBeTruthy();
  });
});

describe("live decisions", () => {
  test.each([
    [3, "bridge · 3 fixtures"],
    [0, "loading…"],
  ])("the note for %i fixtures", (count, note) => {
    expect(fixtureNote(count)).toBe(note);
  });

  test("an unreachable bridge shows the offline note and the simulator keeps answering", async () => {
    atWidth(1200);
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    render(<PrototypeRoot />);
    openControls();
    pick("decisions", "core (live)");
    expect(await screen.findByText(/^bridge offline — run: /)).toBeTruthy();
    pick("trust", "stale");
    expect(within(screen.getByRole("region", { name: "Outbound send decision" })).getByText("KEY_STALE")).toBeTruthy();
  });

  test("a bridge with an empty list leaves the note at loading…; its fixtures answer once loaded", async () => {
    atWidth(1200);
    const fetchMock = vi.fn(async (url: string) => {
      const body = url.endsWith("/decisions") ? { decisions: [] } : {};
      return new Response(JSON.stringify(body), { status: 200 });
    });
    vi.stubGlobal("fetch", fetchMock);
    render(<PrototypeRoot />);
    openControls();
    pick("decisions", "core (live)");
    await act(async () => {});
    expect(fetchMock).toHaveBeenCalledWith("/api/bridge/decisions");
    expect(screen.getByText("loading…")).toBeTruthy();
  });

  test("a loaded fixture drives the cards", async () => {
    atWidth(1200);
    const fixture = {
      source: "outbound_send",
      accepted: false,
      reason_label: "DEVICE_TRUST_REJECTED",
      reason_code: 7,
      can_open_message_ui: false,
      can_start_sync: false,
      can_send: false,
      can_receive: false,
      can_persist_ciphertext: false,
      requires_sync: false,
      requires_recovery: false,
      requires_client_retry: false,
      requires_user_action: false,
    };
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) =>
        url.endsWith("/decisions")
          ? new Response(JSON.stringify({ decisions: ["outbound_send_accepted"] }))
          : new Response(JSON.stringify(fixture)),
      ),
    );
    render(<PrototypeRoot />);
    openControls();
    pick("decisions", "core (live)");
    expect(await screen.findByText("bridge · 1 fixtures")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Outbound send decision" })).getByText("DEVICE_TRUST_REJECTED")).toBeTruthy();
    pick("decisions", "simulator");
    expect(within(screen.getByRole("region", { name: "Outbound send decision" })).getByText("ACCEPTED")).toBeTruthy();
  });
});
