import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, test, vi } from "vitest";
import { PAIRING_CODE_DOES_NOT_WORK } from "../../display/addErrors";
import { ADD_REFUSALS } from "../../store/contactCommands";
import { createControllerStore } from "../../store/controllerStore";
import { BOB, failWith, ME, scriptedApi, type Handler } from "../../test/scriptedApi";
import { CONNECTION_PREFS_EVENT, CONNECTION_PREFS_KEY, readConnectionPrefs, writeConnectionPref } from "./connectionPrefs";
import { CLAIM_REFUSED, ConnectionsPanel, TOFU_WARNING } from "./ConnectionsPanel";

beforeEach(() => localStorage.clear());

describe("connection preferences", () => {
  test.each([
    [null, { qr: true, link: true, safetyVerify: true, pairing: true, username: true }],
    ['{"qr": false}', { qr: false, link: true, safetyVerify: true, pairing: true, username: true }],
    ['{"qr": null, "link": "no"}', { qr: true, link: true, safetyVerify: true, pairing: true, username: true }],
    ["not json", { qr: true, link: true, safetyVerify: true, pairing: true, username: true }],
    ["[]", { qr: true, link: true, safetyVerify: true, pairing: true, username: true }],
  ])("stored %j reads as %j", (stored, expected) => {
    if (stored !== null) localStorage.setItem(CONNECTION_PREFS_KEY, stored);
    expect(readConnectionPrefs()).toEqual(expected);
  });

  test("a write keeps what another part stored since, and announces the record", () => {
    const heard = vi.fn();
    window.addEventListener(CONNECTION_PREFS_EVENT, heard);
    localStorage.setItem(CONNECTION_PREFS_KEY, '{"username": false}');
    const next = writeConnectionPref("qr", false);
    window.removeEventListener(CONNECTION_PREFS_EVENT, heard);
    expect(next).toMatchObject({ qr: false, username: false, link: true });
    expect(JSON.parse(localStorage.getItem(CONNECTION_PREFS_KEY)!)).toEqual(next);
    expect((heard.mock.calls[0]![0] as CustomEvent).detail).toEqual(next);
  });
});

function panel(handlers: Record<string, Handler> = {}, accountId: string | null = null) {
  const s = scriptedApi({ add_by_pairing: () => ({ account_id: BOB }), ...handlers });
  const store = createControllerStore(s.api);
  const onClose = vi.fn();
  render(<ConnectionsPanel controller={store} mobile={false} onClose={onClose} accountId={accountId} />);
  return { s, store, onClose };
}
const type = (name: string, value: string) => fireEvent.change(screen.getByRole("textbox", { name }), { target: { value } });
const press = (name: string, i = 0) => fireEvent.click(screen.getAllByRole("button", { name })[i]!);

describe("Connections panel", () => {
  test("redeeming a code adds the contact and closes the panel", async () => {
    const { s, store, onClose } = panel();
    type("Pairing code to redeem", " K7Q ");
    press("Add by code");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(s.commands("add_by_pairing")).toEqual([{ cmd: "add_by_pairing", code: "K7Q" }]);
    expect(store.getState().activePeer).toBe(BOB);
  });

  test("the own pairing code is refused with the store's text", async () => {
    const { store, onClose } = panel({ add_by_pairing: () => ({ account_id: ME }) });
    await act(() => store.start()); // the store has to know its own id to tell
    type("Pairing code to redeem", "K7Q");
    press("Add by code");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(ADD_REFUSALS.ownCode));
    expect(onClose).not.toHaveBeenCalled();
  });

  test("each add says which it is, and its failure in the person's words", async () => {
    panel({ add_by_pairing: failWith("client error: no contact card in the directory") });
    expect(screen.getAllByRole("button", { name: /^Add/ }).map((b) => b.textContent)).toEqual(["Add by code", "Add by username"]);
    type("Pairing code to redeem", "K7Q");
    press("Add by code");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(PAIRING_CODE_DOES_NOT_WORK));
  });

  test.each([
    [true, true],
    [false, false],
  ])("an add by username with tofu %s keeps the panel open: %s", async (tofu, stays) => {
    const { onClose } = panel({ add_by_username: () => ({ account_id: BOB, tofu }) });
    type("Username to add", "Bob");
    press("Add by username");
    if (stays) {
      await waitFor(() => expect(screen.getByText(TOFU_WARNING)).toBeTruthy());
      expect(onClose).not.toHaveBeenCalled();
    } else {
      await waitFor(() => expect(onClose).toHaveBeenCalled());
    }
  });

  test.each([
    ["created", "You now own @bob."],
    ["already_owned", "You already own @bob."],
    ["taken", CLAIM_REFUSED.taken("bob")],
    ["rejected", CLAIM_REFUSED.rejected],
    ["unavailable", CLAIM_REFUSED.unavailable],
  ])("claim status %s reads %j and keeps the field", async (status, text) => {
    panel({ claim_username: () => ({ status, username: "bob" }) });
    type("Username to claim", " Bob");
    press("Claim");
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
    expect(screen.getByRole<HTMLInputElement>("textbox", { name: "Username to claim" }).value).toBe(" Bob");
  });

  test("each press asks for a fresh pairing code; a failure is a warning line", async () => {
    let n = 0;
    const { s } = panel({ pairing_code: () => ({ code: "CODE" + ++n }) });
    press("Show pairing code");
    await waitFor(() => expect(screen.getByText("CODE1")).toBeTruthy());
    press("Show pairing code");
    await waitFor(() => expect(screen.getByText("CODE2")).toBeTruthy());
    expect(s.commands("pairing_code")).toHaveLength(2);
    s.on("pairing_code", failWith("pairing broker unreachable"));
    press("Show pairing code");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("pairing broker unreachable"));
  });

  test("the invite link, its QR code and the own id are here too, each by its switch", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    panel({}, ME);
    expect(screen.getByText(ME)).toBeTruthy();
    press("Copy invite link");
    await waitFor(() => expect(writeText).toHaveBeenCalledWith(expect.stringMatching(new RegExp("/add/#" + ME + "$"))));
    press("Show QR");
    expect(screen.getByRole("img", { name: "Invite QR code" })).toBeTruthy();
    press("Copy id (your id)");
    await waitFor(() => expect(writeText).toHaveBeenLastCalledWith(ME));
    press("Disable Invite link / ID");
    press("Disable QR code (in person)");
    expect(screen.queryByRole("button", { name: "Copy invite link" })).toBeNull();
    expect(screen.queryByRole("img", { name: "Invite QR code" })).toBeNull();
    expect(screen.getByText(ME)).toBeTruthy();
  });

  test("a result is told by the row of its action; only ways that can be fooled carry a warning", async () => {
    panel({ pairing_code: () => ({ code: "K7Q2-AB3C" }) });
    press("Show pairing code");
    const hint = await screen.findByText("Share this code — it works once, for about 10 minutes.");
    const claim = screen.getByRole("textbox", { name: "Username to claim" });
    // The hint sits by the code, above the claim field, not under it.
    expect(hint.compareDocumentPosition(claim) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.getByText(/^Strongest — but needs you both/)).toBeTruthy();
    expect(screen.getByText(/^⚠ Texting an id\/link/)).toBeTruthy();
    expect(screen.queryByText(/hover for the trade-off/i)).toBeNull();
  });

  test("blank fields keep their buttons off", () => {
    panel();
    type("Pairing code to redeem", "  ");
    type("Username to claim", "  ");
    expect(screen.getAllByRole("button", { name: /^Add by / }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(screen.getByRole("button", { name: "Claim" })).toHaveProperty("disabled", true);
  });

  test("switching username off removes its field and Claim but keeps pairing; both off leaves only the cards", () => {
    panel();
    press("Disable Username");
    expect(screen.queryByRole("textbox", { name: "Username to claim" })).toBeNull();
    expect(screen.getByRole("button", { name: "Show pairing code" })).toBeTruthy();
    press("Disable Pairing code");
    expect(screen.queryByText("Add someone")).toBeNull();
    expect(screen.getByRole("button", { name: "Enable Pairing code" }).getAttribute("aria-pressed")).toBe("false");
    expect(readConnectionPrefs()).toMatchObject({ pairing: false, username: false, qr: true });
  });
});
