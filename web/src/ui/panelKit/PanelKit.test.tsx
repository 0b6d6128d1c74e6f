import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { EmbeddedContext, PreviewContext } from "./contexts";
import { GhostButton, isNearBottom, PanelFrame, SegmentedControl, StatusRow, ToggleRow } from "./PanelKit";
import { PanelBoundary, PANEL_FAILED_TITLE } from "./PanelBoundary";

describe("PanelFrame", () => {
  test.each([
    [false, /modal/],
    [true, /sheet/],
  ])("narrow %s shows a dialog that closes by ✕, backdrop and Escape", (mobile, kind) => {
    const onClose = vi.fn();
    const { container } = render(
      <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Notifications" title="Title" footer={<GhostButton>Done</GhostButton>}>
        body
      </PanelFrame>,
    );
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.className).toMatch(kind);
    expect(screen.getByText("Notifications")).toBeTruthy();
    const close = screen.getByRole("button", { name: "Close panel" });
    expect(close.getAttribute("data-tip")).toBe("Close (Esc)");
    fireEvent.click(close);
    fireEvent.click(container.querySelector('[aria-hidden="true"]')!);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(3);
    expect(screen.queryByRole("note")).toBeNull();
  });

  test("embedded in the hub: no close, no backdrop, no Escape, footer kept, banner only in preview", () => {
    const onClose = vi.fn();
    const { container } = render(
      <EmbeddedContext.Provider value={true}>
        <PreviewContext.Provider value={true}>
          <PanelFrame mobile={true} onClose={onClose} title="Group" footer={<GhostButton>Done</GhostButton>}>
            body
          </PanelFrame>
        </PreviewContext.Provider>
      </EmbeddedContext.Provider>,
    );
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("✕")).toBeNull();
    expect(container.querySelector('[aria-hidden="true"]')).toBeNull();
    expect(screen.getByText("Done")).toBeTruthy();
    expect(screen.getByRole("note").textContent).toBe(
      "Preview. This screen is a UI mockup — it is not yet wired to the encrypted backend and enforces nothing. Don’t rely on anything it shows.",
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });
});

test.each([2, 3])("a segmented control of %d options has that many equal columns", (n) => {
  const options = ["a", "b", "c"].slice(0, n).map((v) => ({ value: v, label: v.toUpperCase() }));
  const onChange = vi.fn();
  render(<SegmentedControl value="b" options={options} onChange={onChange} />);
  expect(screen.getByRole("radiogroup").style.gridTemplateColumns).toBe(`repeat(${n}, 1fr)`);
  const radios = screen.getAllByRole("radio");
  expect(radios.map((r) => r.getAttribute("aria-checked"))).toEqual(options.map((o) => String(o.value === "b")));
  expect(radios[1]!.querySelector(".iris-ring")).not.toBeNull();
  fireEvent.click(radios[0]!);
  expect(onChange).toHaveBeenCalledWith("a");
});

test("a toggle row is a named switch that reports the opposite", () => {
  const onChange = vi.fn();
  render(<ToggleRow label="OS notifications" sub="Master switch" value={true} onChange={onChange} />);
  const sw = screen.getByRole("switch", { name: "OS notifications" });
  expect(sw.getAttribute("aria-checked")).toBe("true");
  fireEvent.click(sw);
  expect(onChange).toHaveBeenCalledWith(false);
});

test("a status row shows the sub-text after a slash", () => {
  render(<StatusRow tone="ok" label="Ready" sub="all good" />);
  expect(screen.getByText("/ all good")).toBeTruthy();
});

test.each([
  [1000, 1000 - 400 - 79, 400, true],
  [1000, 1000 - 400 - 80, 400, false],
])("isNearBottom(%d, %d, %d) = %s", (h, top, visible, near) => {
  expect(isNearBottom(h, top, visible)).toBe(near);
});

describe("panel boundary", () => {
  function Broken(): never {
    throw new TypeError("entry.detail.trim is not a function");
  }

  test("a panel that throws while drawing shows the failure in its own frame, and Close closes it", () => {
    const onClose = vi.fn();
    // React reports the caught error on the console; that is expected here.
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <div>
        <p>the window</p>
        <PanelBoundary mobile={false} onClose={onClose}>
          <Broken />
        </PanelBoundary>
      </div>,
    );
    expect(screen.getByText("the window")).toBeTruthy();
    expect(screen.getByText(PANEL_FAILED_TITLE)).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("entry.detail.trim is not a function");
    fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((b) => b.textContent === "Close")!);
    expect(onClose).toHaveBeenCalled();
  });
});
