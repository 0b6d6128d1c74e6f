import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { inviteLink } from "../../display/ids";
import { CLAIM_REFUSED } from "../../panels/connection/ConnectionsPanel";
import { createControllerStore } from "../../store/controllerStore";
import { failWith, ME, scriptedApi, type Handler } from "../../test/scriptedApi";
import { decodeDrawing } from "../../test/qrDecode";
import { StartScreen, type StartScreenProps } from "./StartScreen";

const ALL_ON = { qr: true, link: true, pairing: true, username: true };

function setup(over: Partial<StartScreenProps> = {}, handlers: Record<string, Handler> = {}) {
  const s = scriptedApi(handlers);
  const store = createControllerStore(s.api);
  const onAdd = vi.fn();
  function Harness(extra: Partial<StartScreenProps>) {
    const [peerInput, setPeerInput] = useState("");
    return (
      <StartScreen
        accountId={ME}
        error={null}
        busy={false}
        status="ready"
        hasPeers={false}
        peerInput={peerInput}
        setPeerInput={setPeerInput}
        onAdd={onAdd}
        onCopy={() => {}}
        copied={false}
        onRestore={() => {}}
        controller={store}
        connPrefs={ALL_ON}
        myUsername={null}
        {...over}
        {...extra}
      />
    );
  }
  const view = render(<Harness />);
  return { s, store, onAdd, view, Harness };
}

let writeText: ReturnType<typeof vi.fn>;
beforeEach(() => {
  writeText = vi.fn(async () => {});
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});
afterEach(() => vi.useRealTimers());

describe("invite link and QR", () => {
  test("Copy invite link writes the link and says so for 1.2 s", async () => {
    vi.useFakeTimers();
    setup();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copy invite link" }));
    });
    expect(writeText).toHaveBeenCalledWith(inviteLink(ME));
    expect(screen.getByRole("button", { name: "invite link copied ✓" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1_200));
    expect(screen.getByRole("button", { name: "Copy invite link" })).toBeTruthy();
  });

  test("the drawn QR code decodes to the invite link", () => {
    setup();
    fireEvent.click(screen.getByRole("button", { name: "Show QR" }));
    const svg = screen.getByRole("img", { name: "Invite QR code" });
    expect(svg.getAttribute("width")).toBe("188");
    expect(svg.querySelector("rect")?.getAttribute("fill")).toBe("#ffffff");
    const drawing = { viewBox: svg.getAttribute("viewBox")!, path: svg.querySelector("path")!.getAttribute("d")! };
    expect(decodeDrawing(drawing)).toBe(inviteLink(ME));
    expect(screen.getByText("Scan to add you on Velsora")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Hide QR" }).getAttribute("aria-expanded")).toBe("true");
  });

  test("with the QR method off neither button nor code shows, even if it was open", () => {
    const { view, Harness } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Show QR" }));
    view.rerender(<Harness connPrefs={{ ...ALL_ON, qr: false }} />);
    expect(screen.queryByRole("img", { name: "Invite QR code" })).toBeNull();
    expect(screen.queryByRole("button", { name: /QR/ })).toBeNull();
  });

  test("with every method off the invite row is empty and the input falls back", () => {
    const off = { qr: false, link: false, pairing: false, username: false };
    setup({ connPrefs: off });
    expect(screen.queryByRole("button", { name: /invite link|QR|pairing code/ })).toBeNull();
    expect(screen.getByRole("textbox", { name: "Add someone by any enabled connection method" }).getAttribute("placeholder")).toBe("paste their handle");
  });

  test("all on, the input names every way", () => {
    setup();
    expect(screen.getByRole("textbox", { name: "Add someone by any enabled connection method" }).getAttribute("placeholder")).toBe(
      "paste an id / invite link · @username · a pairing code",
    );
  });
});

describe("pairing code", () => {
  test("a received code shows in its box", async () => {
    setup({}, { pairing_code: () => ({ code: "K7Q-29X" }) });
    fireEvent.click(screen.getByRole("button", { name: "Show pairing code" }));
    await waitFor(() => expect(screen.getByText("K7Q-29X")).toBeTruthy());
    expect(screen.getByText("your pairing code · one-time · ~10 min")).toBeTruthy();
  });

  test("once they have it, the code is put away at once and the focus is where a new one is asked for", async () => {
    setup({}, { pairing_code: () => ({ code: "K7Q-29X" }) });
    fireEvent.click(screen.getByRole("button", { name: "Show pairing code" }));
    const hide = await screen.findByRole("button", { name: "They have it — hide the code" });
    expect(screen.getByRole("group", { name: "Your pairing code" }).textContent).toContain("It stays here until they write to you");
    hide.focus();
    fireEvent.click(hide);
    expect(screen.queryByText("K7Q-29X")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("Your pairing code K7Q-29X is put away. Whoever used it shows in your list once they write to you.");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Show pairing code" }));
  });

  test("a failure becomes the notice", async () => {
    setup({}, { pairing_code: failWith("pairing broker unreachable") });
    fireEvent.click(screen.getByRole("button", { name: "Show pairing code" }));
    await waitFor(() => expect(screen.getByText("pairing broker unreachable")).toBeTruthy());
    expect(screen.getByRole("button", { name: "Show pairing code" })).toHaveProperty("disabled", false);
  });
});

describe("username claim", () => {
  test.each([
    ["created", "You now own @alice — share it so people can add you by handle.", ""],
    ["already_owned", "You now own @alice — share it so people can add you by handle.", ""],
    ["taken", CLAIM_REFUSED.taken("alice"), " Alice "],
    ["rejected", CLAIM_REFUSED.rejected, " Alice "],
    ["unavailable", CLAIM_REFUSED.unavailable, " Alice "],
  ])("status %s gives its notice", async (status, notice, left) => {
    const { s, onAdd } = setup({}, { claim_username: () => ({ status, username: "alice" }) });
    const input = screen.getByRole("textbox", { name: "Claim a username" });
    fireEvent.change(input, { target: { value: " Alice " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(screen.getByText(notice)).toBeTruthy());
    expect(s.commands("claim_username")).toEqual([{ cmd: "claim_username", username: "Alice" }]);
    expect(onAdd).not.toHaveBeenCalled();
    expect((input as HTMLInputElement).value).toBe(left);
  });

  test("a claimed name turns the field into the handle line", () => {
    setup({ myUsername: "alice" });
    expect(screen.queryByRole("textbox", { name: "Claim a username" })).toBeNull();
    expect(screen.getByText("@alice")).toBeTruthy();
  });

  test("Claim stays off for a blank text", () => {
    setup();
    fireEvent.change(screen.getByRole("textbox", { name: "Claim a username" }), { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "Claim" })).toHaveProperty("disabled", true);
  });
});

test.each([
  [{ busy: true }, "Connecting…"],
  [{ status: "connecting" as const }, "Starting…"],
  [{}, "Connect"],
])("with %j the submit button reads %s", (over, label) => {
  const { onAdd } = setup(over);
  const button = screen.getByRole("button", { name: label });
  fireEvent.click(button);
  expect(onAdd).toHaveBeenCalledTimes(label === "Connect" ? 1 : 0);
});
