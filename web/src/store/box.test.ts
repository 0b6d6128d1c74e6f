// @vitest-environment node
import { expect, test } from "vitest";
import { MessagingError } from "../api/errors";
import { createStoreBox, failurePatch, NO_FAILURE, pollFailurePatch, pollSuccessPatch, startFailurePatch } from "./box";
import type { Connection, Failure, MessengerState } from "./state";

const down = new MessagingError("transport failed: relay network error: down", "unreachable");
const full = new MessagingError("could not save this account (disk full)", "save_failed");
const LOST: Connection = { kind: "lost", error: down.message, code: "unreachable" };
const FAILED: Connection = { kind: "failed", error: "client error: bad card", code: null };
const blocked: Failure = { text: "that contact is blocked", code: null, source: "action" };
const pollsOwn = (e: MessagingError): Failure => ({ text: e.message, code: e.code, source: "poll" });

function boxAt(patch: Partial<MessengerState>) {
  const box = createStoreBox(() => 1);
  box.set(patch);
  return box;
}

test.each([
  // before, the poll's failure → the connection, the failure told, the save notice
  [{ connection: { kind: "ready" } }, down, LOST, null, null],
  [{ connection: { kind: "ready" }, failure: blocked }, down, LOST, null, null],
  [{ connection: LOST }, new MessagingError("cannot reach velsora-app-server: x"), { kind: "lost", error: "cannot reach velsora-app-server: x", code: null }, null, null],
  // before start ended, there is no connection to lose: the poll's words are told like an action's
  [{ connection: { kind: "connecting" } }, down, { kind: "connecting" }, pollsOwn(down), null],
  [{ connection: FAILED }, down, FAILED, pollsOwn(down), null],
  // an account that cannot be saved is no lost connection: the relay answered
  [{ connection: LOST }, full, { kind: "ready" }, pollsOwn(full), full.message],
  [{ connection: { kind: "ready" }, failure: blocked }, full, { kind: "ready" }, pollsOwn(full), full.message],
] as const)("from %j a poll failing with %s leaves %j, telling %j", (before, e, connection, failure, saveFailure) => {
  const box = boxAt(before);
  box.set(pollFailurePatch(box.get(), e));
  expect(box.get()).toMatchObject({ connection, failure, saveFailure });
});

test.each([
  // before → after a poll that went through
  [{ connection: LOST }, { connection: { kind: "ready" } }],
  [{ connection: LOST, failure: blocked }, { connection: { kind: "ready" }, failure: blocked }],
  [{ connection: { kind: "ready" }, failure: pollsOwn(full), saveFailure: full.message }, { connection: { kind: "ready" }, failure: null, saveFailure: null }],
  [{ connection: FAILED, failure: pollsOwn(down) }, { connection: FAILED, failure: null }],
  [{ connection: { kind: "connecting" } }, { connection: { kind: "connecting" } }],
] as const)("from %j a good poll leaves %j", (before, after) => {
  const box = boxAt(before);
  const patch = pollSuccessPatch(box.get());
  if (patch !== null) box.set(patch);
  expect(box.get()).toMatchObject(after);
});

test("a quiet poll on a connection that is well changes nothing, so nobody is told", () => {
  expect(pollSuccessPatch(boxAt({ connection: { kind: "ready" }, failure: blocked }).get())).toBeNull();
});

test("a start fails for good with its reason, and an action's failure is told beside a lost connection", () => {
  const box = boxAt({});
  box.set(startFailurePatch(full));
  expect(box.get()).toMatchObject({ connection: { kind: "failed", error: full.message, code: "save_failed" }, failure: null, saveFailure: full.message });
  box.set({ connection: LOST, ...failurePatch(new Error("boom")) });
  expect(box.get()).toMatchObject({ connection: LOST, failure: { text: "unexpected error: boom", code: null, source: "action" } });
  box.set(NO_FAILURE);
  expect(box.get()).toMatchObject({ connection: LOST, failure: null });
});
