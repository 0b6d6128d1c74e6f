import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, test } from "vitest";
import { createFakeHost } from "../../test/fakeHost";
import { BOB, CAROL, failWith } from "../../test/scriptedApi";
import { routedPanel } from "../../test/routedPanel";
import { NOTIFICATIONS_KEY } from "../../platform/notifications";

beforeEach(() => localStorage.clear());

const toggle = (name: string) => screen.getByRole("switch", { name });
const flags = (extra: object) => ({ conversation_flags: () => ({ muted: [BOB, CAROL], aliases: { [CAROL]: "carol" }, read_receipts: true, ...extra }) });

describe("Notifications panel", () => {
  test("muted conversations show their names and each unmutes its own, once the store has it", async () => {
    const { s, store } = routedPanel("notifications", flags({}), createFakeHost({ inShell: false }));
    await act(() => store.start());
    expect(screen.getByText("bbbbbb…bbbb")).toBeTruthy();
    // A known alias is shown instead of the shortened id.
    expect(screen.getByText("@carol")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Unmute" })).toHaveLength(2);
    fireEvent.click(within(screen.getByText("bbbbbb…bbbb").closest("div[class*=deviceRow]") as HTMLElement).getByRole("button", { name: "Unmute" }));
    await waitFor(() => expect(screen.queryByText("bbbbbb…bbbb")).toBeNull());
    expect(s.commands("unmute")).toEqual([{ cmd: "unmute", peer: BOB }]);
    expect(screen.getByText("@carol")).toBeTruthy();
  });

  test("nothing muted shows the empty card", () => {
    routedPanel("notifications", {}, createFakeHost({ inShell: false }));
    expect(screen.getByText(/^Nothing is muted\./)).toBeTruthy();
  });

  test("what a close does is told for a desktop without a tray too: it quits", () => {
    routedPanel("notifications", {}, createFakeHost({ inShell: false }));
    expect(screen.getByText(/closes? .*hides the window to the tray/)).toBeTruthy();
    expect(screen.getByText(/Without one, .* closing quits Velsora/)).toBeTruthy();
  });

  test("read receipts follow the store: a change is sent, a refused one springs back", async () => {
    const { s, store } = routedPanel("notifications", flags({}), createFakeHost({ inShell: false }));
    await act(() => store.start());
    expect(toggle("Send read receipts").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(toggle("Send read receipts"));
    await waitFor(() => expect(toggle("Send read receipts").getAttribute("aria-checked")).toBe("false"));
    expect(s.commands("set_read_receipts")).toEqual([{ cmd: "set_read_receipts", on: false }]);

    s.on("set_read_receipts", failWith("controller refused"));
    fireEvent.click(toggle("Send read receipts"));
    await waitFor(() => expect(store.getState().failure?.text).toBe("controller refused"));
    expect(toggle("Send read receipts").getAttribute("aria-checked")).toBe("false");
  });

  test("the OS switch is stored at once in the shell; outside it both rows are desktop-only lines", () => {
    routedPanel("notifications", {}, createFakeHost({ answers: { "autostart.isEnabled": { value: false } } }));
    fireEvent.click(toggle("OS notifications"));
    expect(localStorage.getItem(NOTIFICATIONS_KEY)).toBe("0");
    expect(toggle("OS notifications").getAttribute("aria-checked")).toBe("false");
    cleanup();

    // A browser raises no notification, so no switch there may read "on".
    routedPanel("notifications", {}, createFakeHost({ inShell: false }));
    expect(screen.queryByRole("switch", { name: "OS notifications" })).toBeNull();
    expect(screen.getByText(/desktop app only\. In the browser, new messages show as unread counts/)).toBeTruthy();
    expect(screen.queryByRole("switch", { name: "Start Velsora at login (receives messages in the tray)" })).toBeNull();
    expect(screen.getByText(/desktop app only\. The browser dev build has no tray/)).toBeTruthy();
  });

  test("inside the shell launch at login is read, then changed once at a time and read back", async () => {
    const host = createFakeHost({ answers: { "autostart.isEnabled": { value: false } } });
    routedPanel("notifications", {}, host);
    const login = () => toggle("Start Velsora at login (receives messages in the tray)");
    expect(login().textContent).toContain("Checking the current login setting…");
    // A change while the value is unknown is ignored.
    fireEvent.click(login());
    await waitFor(() => expect(login().textContent).toContain("The OS launches Velsora minimized"));
    expect(host.callsOf("autostart.enable")).toHaveLength(0);

    let finish: () => void = () => {};
    host.answer("autostart.enable", () => new Promise<void>((r) => (finish = r)));
    host.answer("autostart.isEnabled", { value: true });
    fireEvent.click(login());
    expect(login().textContent).toContain("Applying…");
    fireEvent.click(login());
    finish();
    await waitFor(() => expect(login().getAttribute("aria-checked")).toBe("true"));
    expect(host.callsOf("autostart.enable")).toHaveLength(1);
  });
});
