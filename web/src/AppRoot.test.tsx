import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { createFakeHost } from "./test/fakeHost";
import { AppRoot } from "./AppRoot";
import { BAD_BACKEND_MESSAGE } from "./page/runMode";

afterEach(() => vi.unstubAllGlobals());

test("inside the shell the messenger runs over the shell even with a backend parameter", async () => {
  const host = createFakeHost({ answers: { command: { value: '{"ok":true,"result":{"account_id":"x"}}' } } });
  render(<AppRoot host={host} search="?backend=http://127.0.0.1:1" />);
  // the page-drawn title bar exists only over the shell
  expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
  await act(async () => {});
  expect(host.callsOf("command")[0]).toEqual({ body: '{"cmd":"account_id"}' });
});

test("a blank backend outside the shell shows the prototype", async () => {
  render(<AppRoot host={createFakeHost({ inShell: false })} search="?backend=%20%20" />);
  expect(await screen.findByRole("button", { name: "Open dev scenario controls" }, { timeout: 10_000 })).toBeTruthy();
});

test("a trimmed backend value starts web mode", () => {
  const fetchMock = vi.fn(() => new Promise<Response>(() => {}));
  vi.stubGlobal("fetch", fetchMock);
  render(<AppRoot host={createFakeHost({ inShell: false })} search="?backend=%20http://127.0.0.1:9%20" />);
  expect(screen.getByRole("toolbar", { name: "App controls" })).toBeTruthy();
  expect(screen.queryByRole("button", { name: "Minimize" })).toBeNull();
  expect(fetchMock).toHaveBeenCalledWith("http://127.0.0.1:9/command", expect.objectContaining({ method: "POST" }));
});

test("a refused backend address starts nothing and says why", async () => {
  const fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
  render(<AppRoot host={createFakeHost({ inShell: false })} search="?backend=http://192.168.1.5:8787" />);
  expect(await screen.findByText(BAD_BACKEND_MESSAGE)).toBeTruthy();
  expect(fetchMock).not.toHaveBeenCalled();
});

test("a new address in the same tab (a restarted backend's) brings its token to the next command", async () => {
  const tokens: Array<string | undefined> = [];
  const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
    tokens.push((init.headers as Record<string, string>)["x-velsora-token"]);
    return new Response('{"ok":true,"result":{"account_id":"' + "a".repeat(64) + '"}}', { headers: { "content-type": "application/json" } });
  });
  vi.stubGlobal("fetch", fetchMock);
  window.history.replaceState(null, "", "/?backend=http://127.0.0.1:9#token=first");
  render(<AppRoot host={createFakeHost({ inShell: false })} search="?backend=http://127.0.0.1:9" />);
  await act(async () => {});
  expect(tokens[0]).toBe("first");
  expect(window.location.hash).toBe("");

  window.history.replaceState(window.history.state, "", "/?backend=http://127.0.0.1:9#token=second");
  window.dispatchEvent(new HashChangeEvent("hashchange"));
  expect(window.location.hash).toBe("");
  tokens.length = 0;
  const pairing = await screen.findByRole("button", { name: "Show pairing code" });
  await waitFor(() => expect(pairing).toHaveProperty("disabled", false));
  fireEvent.click(pairing);
  await act(async () => {});
  expect(tokens).toContain("second");
  expect(tokens).not.toContain("first");
});
