import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { BOB, failWith } from "../../test/scriptedApi";
import { routedPanel } from "../../test/routedPanel";

const status = () => document.querySelector("[class*=statusRow]")!.textContent;

describe("AI access panel", () => {
  test("blocking the open contact, then unblocking it, follows the store", async () => {
    const { s, store } = routedPanel("ai", { add_peer: () => null });
    await act(() => store.addPeer(BOB));
    expect(status()).toBe("bbbbbb…bbbb/ can message you");
    fireEvent.click(screen.getByRole("button", { name: "Revoke access (block)" }));
    expect(screen.getByRole("button", { name: "Working…" })).toBeTruthy();
    await waitFor(() => expect(status()).toBe("bbbbbb…bbbb/ blocked — cannot message you"));
    expect(s.commands("block")).toEqual([{ cmd: "block", peer: BOB }]);
    fireEvent.click(await screen.findByRole("button", { name: "Restore access (unblock)" }));
    await waitFor(() => expect(status()).toBe("bbbbbb…bbbb/ can message you"));
    await screen.findByRole("button", { name: "Revoke access (block)" });
    expect(s.commands("unblock")).toEqual([{ cmd: "unblock", peer: BOB }]);
  });

  test("a refused block leaves the flag and the idle label, with the store's error", async () => {
    const { store } = routedPanel("ai", { add_peer: () => null, block: failWith("relay refused") });
    await act(() => store.addPeer(BOB));
    fireEvent.click(screen.getByRole("button", { name: "Revoke access (block)" }));
    await waitFor(() => expect(store.getState().failure?.text).toBe("relay refused"));
    await screen.findByRole("button", { name: "Revoke access (block)" });
    expect(store.getState().blocked).toEqual([]);
  });

  test("with no conversation open there is nothing to block", () => {
    routedPanel("ai");
    expect(screen.getByText("No conversation is open. Open one to block or unblock that contact from here.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /access/ })).toBeNull();
  });
});

describe("What-works panel", () => {
  test("each line with a panel opens it", () => {
    const { opened } = routedPanel("onboarding");
    const opens = screen.getAllByRole("button", { name: "Open" });
    opens.forEach((b) => fireEvent.click(b));
    expect(opened).toEqual(["trust", "notifications", "attachments", "recovery", "updates"]);
    expect(document.querySelector('[data-line="Connect your way"] button')).toBeNull();
  });
});

test("the attachments panel is reached by its kind", () => {
  routedPanel("attachments");
  expect(screen.getByText("Small files, same encryption")).toBeTruthy();
});
