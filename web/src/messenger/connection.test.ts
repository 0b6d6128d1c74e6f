// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { ErrorCode } from "../api/errors";
import { BACKEND_HTTP, BACKEND_UNREACHABLE } from "../api/transports";
import { SERVICE_UNREACHABLE } from "../display/addErrors";
import type { Connection, Failure } from "../store/state";
import { linkView, OFFLINE_TEXT, RECONNECTING_TEXT, REFUSED_TEXT, shownError, shownFailure } from "./connection";

const RELAY_DOWN = "transport failed: relay network error: Couldn't connect to server (127.0.0.1 port 43817)";

describe("the window's one connection state", () => {
  const lost = (error: string, code: ErrorCode | null = null): Connection => ({ kind: "lost", error, code });
  test.each([
    // the store's connection, online → kind, badge, banner
    [{ kind: "connecting" }, true, "connecting", null, null],
    [{ kind: "failed", error: "transport failed: down", code: null }, true, "error", null, null],
    [{ kind: "ready" }, true, "ready", null, null],
    [{ kind: "ready" }, false, "offline", "Offline", OFFLINE_TEXT],
    [lost(RELAY_DOWN, "unreachable"), true, "offline", "Offline", OFFLINE_TEXT],
    [lost("client error: directory transport failed", "unreachable"), true, "offline", "Offline", OFFLINE_TEXT],
    [lost(BACKEND_UNREACHABLE + "Failed to fetch"), true, "reconnecting", "Reconnecting…", RECONNECTING_TEXT],
    [lost(BACKEND_HTTP + "403: the command carries a wrong token"), true, "refused", "Access refused", REFUSED_TEXT],
    [lost("unexpected error: down"), true, "reconnecting", "Reconnecting…", "unexpected error: down"],
    // The words alone say nothing: only the core's code tells that the service is out of reach.
    [lost("relay network error, in a text of someone's"), true, "reconnecting", "Reconnecting…", "relay network error, in a text of someone's"],
    [lost("unexpected error: down"), false, "offline", "Offline", OFFLINE_TEXT],
  ] as const)("%j, online %s: %s", (connection, online, kind, badge, banner) => {
    expect(linkView(connection, online)).toMatchObject({ kind, badge, banner });
  });

  test.each([
    // connection, failure → what the thread and the start card tell
    [{ kind: "ready" }, null, null],
    [{ kind: "ready" }, { text: "that contact is blocked", code: null, source: "action" }, "that contact is blocked"],
    // a poll's own failure, while the connection line tells nothing (the account cannot be saved)
    [{ kind: "ready" }, { text: "could not save this account (disk full)", code: "save_failed", source: "poll" }, "could not save this account (disk full)"],
    [lost(BACKEND_UNREACHABLE + "x"), { text: "that contact is blocked", code: null, source: "action" }, "that contact is blocked"],
    [lost("transport failed: x", "unreachable"), null, null],
    [{ kind: "failed", error: "client error: bad card", code: null }, null, "client error: bad card"],
    [{ kind: "failed", error: "client error: bad card", code: null }, { text: "no", code: null, source: "action" }, "no"],
    [{ kind: "connecting" }, { text: "transport failed: x", code: "unreachable", source: "poll" }, SERVICE_UNREACHABLE],
  ] as const)("%j with %j tells %j", (connection, failure, told) => {
    expect(shownFailure(connection, failure, linkView(connection, true))).toBe(told);
  });

  test("a poll's failure is not told twice while the browser is offline", () => {
    const failure: Failure = { text: "could not save this account (disk full)", code: "save_failed", source: "poll" };
    expect(shownFailure({ kind: "ready" }, failure, linkView({ kind: "ready" }, false))).toBeNull();
  });

  test("the HTTP library's words never reach the page", () => {
    for (const text of [RELAY_DOWN, "client error: directory transport failed"]) {
      expect(shownError(text, "unreachable")).not.toMatch(/port|Couldn't|transport/);
    }
    expect(shownError(BACKEND_HTTP + "401")).toBe(REFUSED_TEXT);
    expect(shownError(BACKEND_HTTP + "4010")).toBe(BACKEND_HTTP + "4010");
    expect(shownError("that contact is blocked")).toBe("that contact is blocked");
  });
});
