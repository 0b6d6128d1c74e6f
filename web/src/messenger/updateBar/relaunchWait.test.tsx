import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, expect, test, vi } from "vitest";
import { createFakeHost } from "../../test/fakeHost";
import { MessagingError } from "../../api/errors";
import { BOB, deferred, scriptedApi, settle } from "../../test/scriptedApi";
import { MessengerWindow } from "../MessengerWindow";

vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  localStorage.clear();
  Object.defineProperty(window, "innerWidth", { value: 1280, configurable: true, writable: true });
});

test("an automatic update installs at once but restarts only once the composer is empty", async () => {
  const offer = deferred<unknown>();
  const host = createFakeHost({ answers: { "updater.check": () => offer.promise } });
  const s = scriptedApi({ add_contact: () => null });
  const view = render(<MessengerWindow api={s.api} mode="shell" host={host} />);
  fireEvent.change(await screen.findByRole("textbox", { name: "Add someone using a connection method you've enabled in Settings" }), { target: { value: BOB } });
  await waitFor(() => expect(screen.getByRole("button", { name: "Add" })).toHaveProperty("disabled", false));
  fireEvent.click(screen.getByRole("button", { name: "Add" }));
  const composer = await screen.findByRole("textbox", { name: "Message" });
  fireEvent.change(composer, { target: { value: "half a thought" } });

  offer.resolve({ version: "1.2.3" });
  await waitFor(() => expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(1));
  await act(() => settle());
  expect(host.callsOf("relaunch")).toHaveLength(0);
  expect(screen.getByText("Update installed — Velsora will restart to finish once the message you are writing is sent or cleared.")).toBeTruthy();

  fireEvent.change(composer, { target: { value: "" } });
  await waitFor(() => expect(host.callsOf("relaunch")).toHaveLength(1));
  view.unmount();
});

test("a send in flight holds the restart, and a failed send gets its text back before it", async () => {
  const offer = deferred<unknown>();
  const sending = deferred<unknown>();
  const host = createFakeHost({ answers: { "updater.check": () => offer.promise } });
  const s = scriptedApi({ add_contact: () => null, send: () => sending.promise });
  const view = render(<MessengerWindow api={s.api} mode="shell" host={host} />);
  fireEvent.change(await screen.findByRole("textbox", { name: "Add someone using a connection method you've enabled in Settings" }), { target: { value: BOB } });
  await waitFor(() => expect(screen.getByRole("button", { name: "Add" })).toHaveProperty("disabled", false));
  fireEvent.click(screen.getByRole("button", { name: "Add" }));
  const composer = await screen.findByRole("textbox", { name: "Message" });
  fireEvent.change(composer, { target: { value: "important words" } });
  // Send empties the composer at once; the message is not out yet.
  fireEvent.keyDown(composer, { key: "Enter" });
  await waitFor(() => expect(s.commands("send")).toHaveLength(1));
  expect((composer as HTMLTextAreaElement).value).toBe("");

  offer.resolve({ version: "1.2.3" });
  await waitFor(() => expect(host.callsOf("updater.downloadAndInstall")).toHaveLength(1));
  await act(() => settle());
  expect(host.callsOf("relaunch")).toHaveLength(0);
  expect(screen.getByText("Update installed — Velsora will restart to finish once the message or file being sent has gone out.")).toBeTruthy();

  sending.reject(new MessagingError("transport failed: relay down"));
  await waitFor(() => expect((composer as HTMLTextAreaElement).value).toBe("important words"));
  await act(() => settle());
  expect(host.callsOf("relaunch")).toHaveLength(0);

  fireEvent.change(composer, { target: { value: "" } });
  await waitFor(() => expect(host.callsOf("relaunch")).toHaveLength(1));
  view.unmount();
});
