import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { PENDING_DECISION_VIEW } from "../../display/messages";
import type { PlatformDecisionView } from "../../api/types";
import { Composer, fileSizeText, MAX_ATTACHMENT_BYTES, type AttachmentPick } from "./Composer";

const OPEN: PlatformDecisionView = { ...PENDING_DECISION_VIEW, accepted: true, can_send: true, can_persist_ciphertext: true, reason_label: "ACCEPTED", reason_code: 0, requires_client_retry: false };

function Harness({ view = OPEN, send, onAttach, initial = "" }: { view?: PlatformDecisionView; send?: (draft: string) => void; onAttach?: (f: AttachmentPick) => Promise<unknown>; initial?: string }) {
  const [draft, setDraft] = useState(initial);
  return (
    <Composer
      thread={{ outboundView: view, draft, setDraft, draftMentionsAi: false, send: () => send?.(draft) }}
      prompt="~/velsora-desktop/core"
      onOpenPanel={() => {}}
      onAttach={onAttach}
    />
  );
}

const box = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });

function pick(file: File) {
  const input = screen.getByTestId<HTMLInputElement>("attach-input");
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  fireEvent.change(input);
}

const sized = (size: number, name = "f.bin", type = "") => {
  const f = new File(["x"], name, { type });
  Object.defineProperty(f, "size", { value: size });
  return f;
};

describe("Composer", () => {
  test("Enter sends, Shift+Enter does not; the gate does not stop Enter", () => {
    const send = vi.fn();
    render(<Harness view={PENDING_DECISION_VIEW} send={send} initial="hi" />);
    expect(fireEvent.keyDown(box(), { key: "Enter", shiftKey: true })).toBe(true);
    expect(send).not.toHaveBeenCalled();
    expect(fireEvent.keyDown(box(), { key: "Enter" })).toBe(false);
    expect(send).toHaveBeenCalledWith("hi");
  });

  test("before the first decision it is withheld, padlocked and without persistence", () => {
    render(<Harness view={PENDING_DECISION_VIEW} />);
    expect(box().placeholder).toBe("Withheld / Decision pending");
    expect(screen.getByRole("button", { name: "Sending blocked" })).toHaveProperty("disabled", true);
    expect(screen.getByText("no persistence")).toBeTruthy();
    expect(screen.getByText("outbound_send / DECISION_PENDING / rc=-1")).toBeTruthy();
  });

  test("an emoji goes to the end of the draft and closes the menu", () => {
    render(<Harness initial="ok " />);
    fireEvent.click(screen.getByRole("button", { name: "Insert emoji" }));
    fireEvent.click(screen.getAllByRole("menuitem")[4]!);
    expect(box().value).toBe("ok 🔥");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  test("after an emoji the text box has the focus again, its caret just after the emoji", () => {
    render(<Harness initial="ok " />);
    fireEvent.click(screen.getByRole("button", { name: "Insert emoji" }));
    const item = screen.getAllByRole("menuitem")[4]!;
    item.focus();
    fireEvent.click(item);
    expect(document.activeElement).toBe(box());
    expect([box().selectionStart, box().selectionEnd]).toEqual(["ok 🔥".length, "ok 🔥".length]);
  });

  test("an emoji goes in at the caret, over the selection, and the caret follows it", () => {
    render(<Harness initial="abcd" />);
    box().focus();
    box().setSelectionRange(2, 2);
    fireEvent.select(box());
    fireEvent.click(screen.getByRole("button", { name: "Insert emoji" }));
    fireEvent.click(screen.getAllByRole("menuitem")[0]!);
    expect(box().value).toBe("ab👍cd");
    expect([box().selectionStart, box().selectionEnd]).toEqual([4, 4]);
    box().setSelectionRange(0, 2);
    fireEvent.select(box());
    fireEvent.click(screen.getByRole("button", { name: "Insert emoji" }));
    fireEvent.click(screen.getAllByRole("menuitem")[1]!);
    expect(box().value).toBe("❤️👍cd");
  });

  test("the picker is used from the keyboard: it takes the focus, arrows move, Enter picks, Escape goes back", () => {
    render(<Harness initial="x" />);
    const toggle = screen.getByRole("button", { name: "Insert emoji" });
    fireEvent.click(toggle);
    const items = screen.getAllByRole("menuitem");
    expect(document.activeElement).toBe(items[0]);
    const menu = screen.getByRole("menu", { name: "Emoji" });
    fireEvent.keyDown(menu, { key: "ArrowRight" });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[9]);
    fireEvent.keyDown(menu, { key: "ArrowLeft" });
    fireEvent.keyDown(menu, { key: "ArrowUp" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(menu, { key: "End" });
    expect(document.activeElement).toBe(items[items.length - 1]);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(toggle);
  });

  test("the emoji menu sits outside the clipped input row and closes on Escape and outside presses, which still land", () => {
    render(<Harness initial="ok" />);
    const open = () => fireEvent.click(screen.getByRole("button", { name: "Insert emoji" }));
    open();
    const menu = screen.getByRole("menu", { name: "Emoji" });
    expect(menu.closest("[data-blocked], [class*=inputRow]")).toBeNull();
    // A press inside the menu keeps it open.
    fireEvent.pointerDown(screen.getAllByRole("menuitem")[0]!);
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();

    open();
    // Nothing covers the message field: the press reaches it, and the menu closes.
    const pressed = fireEvent.pointerDown(box());
    expect(pressed).toBe(true);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.change(box(), { target: { value: "ok, typed" } });
    expect(box().value).toBe("ok, typed");
    // The toggle itself still closes it.
    open();
    open();
    expect(screen.queryByRole("menu")).toBeNull();
  });

  test("a file of exactly 4 MiB is handed on; one byte more is refused unread", async () => {
    const onAttach = vi.fn(async () => {});
    render(<Harness onAttach={onAttach} />);
    pick(sized(MAX_ATTACHMENT_BYTES + 1, "big.bin"));
    expect(screen.getByRole("status").textContent).toBe('"big.bin" is 4.0 MiB — files up to 4 MiB are supported for now.');
    expect(onAttach).not.toHaveBeenCalled();
    pick(sized(MAX_ATTACHMENT_BYTES, "ok.bin"));
    await waitFor(() => expect(onAttach).toHaveBeenCalledWith({ name: "ok.bin", mime: "application/octet-stream", dataB64: "eA==" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(""));
  });

  test("the same file twice opens the flow twice, and a failure shows its message and keeps the draft", async () => {
    const onAttach = vi.fn(async () => {
      throw new Error("attachment is empty or larger than the 4 MiB limit");
    });
    render(<Harness onAttach={onAttach} initial="caption" />);
    const file = new File(["png"], "a.png", { type: "image/png" });
    pick(file);
    await waitFor(() => expect(onAttach).toHaveBeenCalledTimes(1));
    pick(file);
    await waitFor(() => expect(onAttach).toHaveBeenCalledTimes(2));
    expect(onAttach).toHaveBeenLastCalledWith({ name: "a.png", mime: "image/png", dataB64: "cG5n" });
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("attachment is empty or larger than the 4 MiB limit"));
    expect(box().value).toBe("caption");
  });

  test.each([
    [1536, "2 KiB"],
    [1_048_576, "1.0 MiB"],
  ])("a size of %d bytes is written %s", (size, text) => expect(fileSizeText(size)).toBe(text));
});
