import { afterEach, expect, test } from "vitest";
import { createFakeHost } from "../test/fakeHost";
import { HIDDEN_ATTRIBUTE, installVisibilityListener, setHiddenAttribute, VISIBILITY_EVENT } from "./visibility";

const hidden = () => document.documentElement.hasAttribute(HIDDEN_ATTRIBUTE);

function setDocumentHidden(value: boolean) {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
  document.dispatchEvent(new Event("visibilitychange"));
}

afterEach(() => {
  setDocumentHidden(false);
  setHiddenAttribute(false);
});

test("setHiddenAttribute adds and removes the attribute", () => {
  setHiddenAttribute(true);
  expect(hidden()).toBe(true);
  setHiddenAttribute(false);
  expect(hidden()).toBe(false);
});

test("the shell's window state and events drive the attribute at once", async () => {
  const host = createFakeHost({ answers: { "window.isVisible": { value: false } } });
  await installVisibilityListener(host, () => true);
  expect(hidden()).toBe(true);
  host.emit(VISIBILITY_EVENT, true);
  expect(hidden()).toBe(false);
  host.emit(VISIBILITY_EVENT, false);
  expect(hidden()).toBe(true);
  // the document's own events write the same attribute; the latest wins
  setDocumentHidden(false);
  expect(hidden()).toBe(false);
});

test("without the bridge only the document drives it, and failures are ignored", async () => {
  const host = createFakeHost({ answers: { "window.isVisible": { fail: "no window module" } } });
  await installVisibilityListener(host, () => false);
  expect(host.calls).toHaveLength(0);
  setDocumentHidden(true);
  expect(hidden()).toBe(true);
  // a missing window module still leaves the shell's events in charge
  await expect(installVisibilityListener(host, () => true)).resolves.toBeUndefined();
  host.emit(VISIBILITY_EVENT, true);
  expect(hidden()).toBe(false);
  host.emit(VISIBILITY_EVENT, false);
  expect(hidden()).toBe(true);
});
