// @vitest-environment node
import { describe, expect, test } from "vitest";
import { linkView, OFFLINE_TEXT, RECONNECTING_TEXT, REFUSED_TEXT, shownError } from "./connection";

const RELAY_DOWN = "transport failed: relay network error: Couldn't connect to server (127.0.0.1 port 43817)";

describe("the window's one connection state", () => {
  test.each([
    // status, disconnected, online, poll error, its code → kind, badge, banner
    ["connecting", false, true, null, null, "connecting", null, null],
    ["ready", false, true, null, null, "ready", null, null],
    ["ready", false, false, null, null, "offline", "Offline", OFFLINE_TEXT],
    ["ready", true, true, RELAY_DOWN, "unreachable", "offline", "Offline", OFFLINE_TEXT],
    ["ready", true, true, "client error: directory transport failed", "unreachable", "offline", "Offline", OFFLINE_TEXT],
    ["ready", true, true, "cannot reach velsora-app-server: Failed to fetch", null, "reconnecting", "Reconnecting…", RECONNECTING_TEXT],
    ["ready", true, true, "velsora-app-server returned HTTP 403: the command carries a wrong token", null, "refused", "Access refused", REFUSED_TEXT],
    ["ready", true, true, "unexpected error: down", null, "reconnecting", "Reconnecting…", "unexpected error: down"],
    // The words alone say nothing: only the core's code tells that the service is out of reach.
    ["ready", true, true, "relay network error, in a text of someone's", null, "reconnecting", "Reconnecting…", "relay network error, in a text of someone's"],
  ] as const)("%s, disconnected %s, online %s, %j (%s): %s", (status, disconnected, online, error, code, kind, badge, banner) => {
    const view = linkView(status, disconnected, online, error, code);
    expect(view).toMatchObject({ kind, badge, banner });
  });

  test("the HTTP library's words never reach the page", () => {
    for (const text of [RELAY_DOWN, "client error: directory transport failed"]) {
      expect(shownError(text, "unreachable")).not.toMatch(/port|Couldn't|transport/);
    }
    expect(shownError("velsora-app-server returned HTTP 401")).toBe(REFUSED_TEXT);
    expect(shownError("that contact is blocked")).toBe("that contact is blocked");
  });
});
