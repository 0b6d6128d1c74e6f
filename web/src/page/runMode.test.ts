// @vitest-environment node
import { describe, expect, test } from "vitest";
import { chooseRunMode, isAllowedBackend, readBackendParam, takeBackendToken } from "./runMode";

describe("readBackendParam", () => {
  test.each([
    ["?backend=http://127.0.0.1:8787", undefined, "http://127.0.0.1:8787"],
    ["?backend=%20%20http://localhost:1%20", undefined, "http://localhost:1"],
    ["?backend=%20%20", undefined, null],
    ["?backend=", " https://x.example ", "https://x.example"],
    ["?other=1", "  ", null],
    ["", undefined, null],
  ])("%j with fallback %j gives %j", (search, fallback, expected) => {
    expect(readBackendParam(search, fallback)).toBe(expected);
  });
});

test.each([
  [true, "http://127.0.0.1:1", { mode: "shell" }],
  [true, null, { mode: "shell" }],
  [false, "http://127.0.0.1:1", { mode: "web", backend: "http://127.0.0.1:1" }],
  [false, null, { mode: "prototype" }],
])("in shell %s with backend %j runs %j", (inShell, backend, expected) => {
  expect(chooseRunMode(inShell, backend)).toEqual(expected);
});

describe("backend address check", () => {
  test.each([
    ["https://backend.example", true],
    ["https://backend.example:8443/base/", true],
    ["http://localhost:8787", true],
    ["http://127.0.0.1:8787", true],
    ["http://127.255.3.4", true],
    ["http://[::1]:9000", true],
    ["HTTP://LOCALHOST:1", true],
    ["http://backend.example", false],
    ["http://192.168.1.10:8787", false],
    ["http://128.0.0.1", false],
    ["http://localhost.evil.example", false],
    ["http://127.0.0.1.evil.example", false],
    ["https://user:pw@backend.example", false],
    ["http://user@localhost:1", false],
    ["ftp://localhost", false],
    ["javascript:alert(1)", false],
    ["/relative", false],
    ["not a url", false],
  ])("%j is allowed: %s", (address, allowed) => {
    expect(isAllowedBackend(address)).toBe(allowed);
  });
});

describe("takeBackendToken", () => {
  // A window's address and history entry: replaceState changes both, as a browser's does.
  function fakeWindow(pathname: string, search: string, hash: string, state: unknown = null) {
    const win = {
      location: { pathname, search, hash },
      history: {
        state,
        replaceState(data: unknown, _unused: string, url?: string) {
          win.history.state = data;
          if (url !== undefined) {
            const u = new URL(url, "http://127.0.0.1:1");
            win.location = { pathname: u.pathname, search: u.search, hash: u.hash };
          }
        },
      },
    };
    return win;
  }

  test("takes the token out of the visible address and keeps it over a reload of the tab", () => {
    const win = fakeWindow("/", "?backend=http://127.0.0.1:1", "#token=abc123", { other: 1 });
    expect(takeBackendToken(win)).toBe("abc123");
    expect(win.location).toEqual({ pathname: "/", search: "?backend=http://127.0.0.1:1", hash: "" });
    expect(JSON.stringify(win)).not.toContain("abc123#");
    expect((win.history.state as Record<string, unknown>).other).toBe(1);
    // A reload: the address no longer names it, the tab's entry does.
    expect(takeBackendToken(win)).toBe("abc123");
    // A newer address wins over what the entry kept.
    win.location.hash = "#view=x&token=def";
    expect(takeBackendToken(win)).toBe("def");
    expect(win.location.hash).toBe("#view=x");
  });

  test.each([
    ["", null],
    ["#token=", null],
    ["#other=1", null],
  ])("no token in %j and none kept gives null", (hash, expected) => {
    const win = fakeWindow("/", "?backend=http://127.0.0.1:1", hash);
    expect(takeBackendToken(win)).toBe(expected);
    expect(win.location.hash).toBe(hash);
  });
});
