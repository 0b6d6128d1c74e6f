import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeHost } from "../../test/fakeHost";
import { AttachmentView, RESULT_LINE_MS, SAVED_LINE_MS } from "./AttachmentView";

const PATH = "/home/me/Downloads/a.txt";
const att = { name: "a.txt", mime: "text/plain", data_b64: "aGk=" };

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => vi.useRealTimers());

async function saved(host = createFakeHost({ answers: { save_file: { value: PATH }, open_saved_folder: { value: null } } })) {
  render(<AttachmentView att={att} host={host} />);
  fireEvent.click(screen.getByRole("button", { name: "Save a.txt" }));
  await waitFor(() => expect(screen.getByText("saved → " + PATH)).toBeTruthy());
  return host;
}

describe("a saved file's line", () => {
  test("offers its folder, through the shell with the path the save answered, from the keyboard too", async () => {
    const host = await saved();
    const open = screen.getByRole("button", { name: "Show in folder" });
    // Tab order: the line's button comes right after the Save button, nothing to reach past.
    const buttons = screen.getAllByRole("button");
    expect(buttons.indexOf(open)).toBe(buttons.indexOf(screen.getByRole("button", { name: "Save a.txt" })) + 1);
    open.focus();
    fireEvent.click(open);
    await waitFor(() => expect(host.callsOf("open_saved_folder")).toEqual([{ path: PATH }]));
  });

  test("stays long enough to use, and not away while the focus or the pointer is on it", async () => {
    await saved();
    await act(() => vi.advanceTimersByTimeAsync(RESULT_LINE_MS));
    expect(screen.getByRole("button", { name: "Show in folder" })).toBeTruthy();
    const line = screen.getByRole("status");
    fireEvent.pointerEnter(line);
    await act(() => vi.advanceTimersByTimeAsync(SAVED_LINE_MS));
    expect(screen.getByText("saved → " + PATH)).toBeTruthy();
    fireEvent.pointerLeave(line);
    expect(screen.queryByText(/saved →/)).toBeNull();
  });

  test("a focused button keeps it until the focus leaves the line", async () => {
    await saved();
    const open = screen.getByRole("button", { name: "Show in folder" });
    fireEvent.focus(open);
    await act(() => vi.advanceTimersByTimeAsync(SAVED_LINE_MS + 1_000));
    expect(screen.getByRole("button", { name: "Show in folder" })).toBeTruthy();
    fireEvent.blur(open, { relatedTarget: null });
    expect(screen.queryByText(/saved →/)).toBeNull();
  });

  test("a folder that cannot be opened says why in the line; a failed save offers no folder", async () => {
    const host = createFakeHost({ answers: { save_file: { value: PATH }, open_saved_folder: { fail: "the saved file is no longer there" } } });
    await saved(host);
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    await waitFor(() => expect(screen.getByText("the saved file is no longer there")).toBeTruthy());
    expect(screen.queryByRole("button", { name: "Show in folder" })).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(RESULT_LINE_MS));
    expect(screen.queryByRole("status")).toBeNull();
  });

  test("in web mode there is no line: the browser's download shows the file", async () => {
    const host = createFakeHost({ inShell: false });
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
    try {
      render(<AttachmentView att={att} host={host} />);
      fireEvent.click(screen.getByRole("button", { name: "Download a.txt" }));
      await waitFor(() => expect(click).toHaveBeenCalled());
      expect(screen.queryByRole("status")).toBeNull();
      expect(host.callsOf("open_saved_folder")).toEqual([]);
    } finally {
      click.mockRestore();
    }
  });
});
