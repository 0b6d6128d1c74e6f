import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, expect, test, vi } from "vitest";
import { ADD_ERROR_WORDS } from "../../display/addErrors";
import { createFakeHost, DEEP_LINK_EVENT } from "../../test/fakeHost";
import { BOB, failWith, ME, scriptedApi, settle } from "../../test/scriptedApi";
import { MessengerWindow } from "../MessengerWindow";
import { fingerprintOf, NOT_AN_INVITE, OWN_INVITE } from "./AddLinkDialog";

vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

async function mountShell(links: string[], handlers = {}) {
  const s = scriptedApi({ add_contact: () => null, ...handlers });
  const host = createFakeHost({ answers: { "deepLink.currentLinks": { value: links } } });
  render(<MessengerWindow api={s.api} mode="shell" host={host} />);
  await screen.findByRole("button", { name: "Connect" });
  await act(() => settle());
  return { s, host };
}

test("an add link asks first: nothing is added before Add, and Cancel adds nothing", async () => {
  const { s, host } = await mountShell([`velsora://add/${BOB.toUpperCase()}`]);
  const dialog = await screen.findByRole("dialog", { name: "Add this account?" });
  expect(within(dialog).getByText("bbbbbb…bbbb")).toBeTruthy();
  expect(within(dialog).getByLabelText("Account fingerprint").textContent).toBe(fingerprintOf(BOB));
  expect(s.commands("add_contact")).toEqual([]);
  fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(s.commands("add_contact")).toEqual([]);

  await act(async () => {
    host.emit(DEEP_LINK_EVENT, [`velsora://add/${BOB}`]);
    await settle();
  });
  fireEvent.click(within(screen.getByRole("dialog", { name: "Add this account?" })).getByRole("button", { name: "Add" }));
  await screen.findByRole("log", { name: "Conversation messages" });
  expect(s.commands("add_contact")).toEqual([{ cmd: "add_contact", account_id: BOB }]);
  // The dialog closes once the add has answered, which may be a render after the thread opens.
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
});

test("a link that is no invite says so, one at a time, and the own link is told as the own", async () => {
  const { s } = await mountShell(["velsora://add/nothex", "velsora://settings", `velsora://add/${ME}`]);
  for (const title of ["Not an invite link", "Not an invite link", "Your own invite link"]) {
    const dialog = await screen.findByRole("dialog", { name: title });
    expect(within(dialog).getByText(title === "Not an invite link" ? NOT_AN_INVITE : OWN_INVITE)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "OK" }));
  }
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(s.commands("add_contact")).toEqual([]);
});

test("a failed Add stays in its dialog, in the person's words, never in a thread", async () => {
  const { s } = await mountShell([`velsora://add/${BOB}`], { add_contact: failWith("client error: no contact card in the directory") });
  const dialog = await screen.findByRole("dialog", { name: "Add this account?" });
  fireEvent.click(within(dialog).getByRole("button", { name: "Add" }));
  const alert = await within(dialog).findByRole("alert");
  expect(alert.textContent).toBe(ADD_ERROR_WORDS["no contact card in the directory"]);
  expect(s.commands("add_contact")).toHaveLength(1);
  expect(screen.queryByRole("log", { name: "Conversation messages" })).toBeNull();
});
