import { act, fireEvent, render, screen } from "@testing-library/react";
import { expect, test } from "vitest";
import { createFakeHost, RESIZED_EVENT } from "../test/fakeHost";
import { TitleBar } from "./TitleBar";

test("the window buttons call the window, and the maximised state follows resizes until unmount", async () => {
  const host = createFakeHost({ answers: { "window.isMaximized": { value: false } } });
  const { unmount } = render(<TitleBar host={host} />);
  await act(async () => {});
  fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
  fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
  fireEvent.click(screen.getByRole("button", { name: "Close" }));
  expect(host.calls.map((c) => c.op)).toEqual(expect.arrayContaining(["window.minimize", "window.toggleMaximize", "window.close", "window.installDragRegions"]));

  host.answer("window.isMaximized", { value: true });
  await act(async () => host.emit(RESIZED_EVENT, { width: 1, height: 1 }));
  expect(screen.getByRole("button", { name: "Restore" })).toBeTruthy();

  unmount();
  expect(host.listenerCount(RESIZED_EVENT)).toBe(0);
  expect(host.callsOf("window.uninstallDragRegions")).toHaveLength(1);
});

test("a failing window command is ignored", async () => {
  const host = createFakeHost({ answers: { "window.minimize": { fail: "no window" } } });
  render(<TitleBar host={host} />);
  fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
  await act(async () => {});
  expect(host.callsOf("window.minimize")).toHaveLength(1);
});
