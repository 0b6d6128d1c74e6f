import { act, render, renderHook } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeHost } from "../test/fakeHost";
import { BOB, CAROL, deferred, failWith, scriptedApi, settle } from "../test/scriptedApi";
import { useMessenger } from "./useMessenger";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const strict = ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>;

describe("useMessenger", () => {
  test("a double mount starts once and leaves one web poll loop", async () => {
    const s = scriptedApi();
    const host = createFakeHost({ inShell: false });
    const { unmount } = renderHook(() => useMessenger(s.api, { mode: "web", host }), { wrapper: strict });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(s.commands("account_id")).toHaveLength(1);
    expect(s.commands("poll")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1_500));
    expect(s.commands("poll")).toHaveLength(1);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(s.commands("poll")).toHaveLength(1);
  });

  test("in the shell the loop polls at once", async () => {
    const s = scriptedApi();
    const host = createFakeHost();
    const { unmount } = renderHook(() => useMessenger(s.api, { mode: "shell", host }), { wrapper: strict });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(s.commands("poll").length).toBeGreaterThanOrEqual(1);
    unmount();
  });

  test.each(["shell", "web"] as const)("in %s mode the first poll comes once the list is read, not before", async (mode) => {
    const log = deferred();
    const s = scriptedApi({ log: () => log.promise });
    const host = createFakeHost({ inShell: mode === "shell" });
    renderHook(() => useMessenger(s.api, { mode, host }));
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(s.commands("poll")).toHaveLength(0);
    expect(s.commands("publish_self")).toHaveLength(0);
    await act(async () => {
      log.resolve({ messages: [] });
      await vi.advanceTimersByTimeAsync(1_500);
    });
    expect(s.commands("publish_self")).toHaveLength(1);
    expect(s.commands("poll").length).toBeGreaterThanOrEqual(1);
  });

  test("the composer clears the draft at once and restores it when the send fails", async () => {
    const gate = deferred();
    const s = scriptedApi({ add_contact: () => null, send: () => gate.promise });
    const host = createFakeHost({ inShell: false });
    const { result } = renderHook(() => useMessenger(s.api, { mode: "web", host }));
    await act(async () => {
      await result.current.controller.addPeer(BOB);
    });
    act(() => result.current.composer.setDraft("  hello  "));
    act(() => result.current.composer.send());
    expect(result.current.composer.draft).toBe("");
    s.on("send", failWith("that contact is blocked"));
    await act(async () => {
      gate.reject(new Error("ignored"));
      await settle();
    });
    expect(result.current.composer.draft).toBe("hello");
    expect(result.current.state.failure?.text).toBe("unexpected error: ignored");

    // A draft typed meanwhile is kept.
    const second = deferred();
    s.on("send", () => second.promise);
    act(() => result.current.composer.send("again"));
    act(() => result.current.composer.setDraft("new text"));
    await act(async () => {
      second.reject(new Error("no"));
      await settle();
    });
    expect(result.current.composer.draft).toBe("new text");
  });

  test("each conversation has its own draft; a reload brings back the open one and the drafts", async () => {
    const msg = (peer: string, seq: number) => ({ direction: "incoming", peer, text: "m" + seq, seq, ts: 1_700_000_000 + seq });
    const held: Record<string, object[]> = { [BOB]: [msg(BOB, 1)], [CAROL]: [msg(CAROL, 2)] };
    const s = scriptedApi({
      log: () => ({ messages: [msg(BOB, 1), msg(CAROL, 2)] }),
      history: (c) => ({ messages: held[c.peer as string] ?? [] }),
      delete_conversation: (c) => {
        delete held[c.peer as string];
        return null;
      },
    });
    const host = createFakeHost({ inShell: false });
    const first = renderHook(() => useMessenger(s.api, { mode: "web", host }), { wrapper: strict });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(first.result.current.peers.map((p) => p.peer)).toEqual([CAROL, BOB]);
    act(() => first.result.current.controller.setActive(BOB));
    act(() => first.result.current.composer.setDraft("for bob"));
    act(() => first.result.current.controller.setActive(CAROL));
    expect(first.result.current.composer.draft).toBe("");
    act(() => first.result.current.composer.setDraft("for carol"));
    act(() => first.result.current.controller.setActive(BOB));
    expect(first.result.current.composer.draft).toBe("for bob");
    expect(first.result.current.unsentDraft).toContain("for carol");
    first.unmount();
    expect(localStorage.length).toBe(0);

    const second = renderHook(() => useMessenger(s.api, { mode: "web", host }), { wrapper: strict });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(second.result.current.active?.peer).toBe(BOB);
    expect(second.result.current.composer.draft).toBe("for bob");
    expect(second.result.current.peers.map((p) => p.peer)).toEqual([CAROL, BOB]);
    act(() => second.result.current.controller.setActive(CAROL));
    expect(second.result.current.composer.draft).toBe("for carol");
    // A deleted conversation takes its draft along, out of the tab's storage too.
    await act(async () => {
      await second.result.current.controller.deleteConversation(CAROL);
    });
    expect(second.result.current.unsentDraft).toBe("for bob");
    expect(JSON.stringify(Object.entries(sessionStorage))).not.toContain("for carol");
    second.unmount();
    sessionStorage.clear();
  });

  test("derived rows put pinned conversations first and name them", async () => {
    const s = scriptedApi({ add_contact: () => null, conversation_flags: () => ({ aliases: { [BOB]: "bob" } }) });
    const host = createFakeHost({ inShell: false });
    const { result } = renderHook(() => useMessenger(s.api, { mode: "web", host }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => {
      await result.current.controller.addPeer("c".repeat(64));
      await result.current.controller.addPeer(BOB);
      await result.current.controller.setPinned(BOB, true);
    });
    expect(result.current.peers.map((p) => [p.person.name, p.pinned])).toEqual([
      ["@bob", true],
      ["cccccc…cccc", false],
    ]);
    expect(result.current.composer.outboundView.reason_label).toBe("DECISION_PENDING");
    expect(result.current.mePerson).toMatchObject({ name: "You", short: "YOU", hue: 220 });
  });
});

test("the hook renders inside a component", () => {
  const s = scriptedApi();
  function Probe() {
    const { state } = useMessenger(s.api, { mode: "web", host: createFakeHost({ inShell: false }) });
    return <span>{state.connection.kind}</span>;
  }
  const { getByText } = render(<Probe />);
  expect(getByText("connecting")).toBeTruthy();
});

test("in the shell a poll notifies through the host with a count or sender, never the text", async () => {
  const s = scriptedApi({
    poll: () => ({ messages: [{ direction: "incoming", peer: BOB, text: "the secret plan", seq: 1 }], updated: [] }),
  });
  const host = createFakeHost({ answers: { "notification.isPermissionGranted": { value: true } } });
  const { unmount } = renderHook(() => useMessenger(s.api, { mode: "shell", host, hasFocus: () => false }));
  await act(() => vi.advanceTimersByTimeAsync(0));
  const sent = host.callsOf("notification.send");
  expect(sent[0]).toEqual({ title: "Velsora", body: "New encrypted message from bbbbbb…bbbb" });
  expect(JSON.stringify(sent)).not.toContain("secret");
  unmount();
});
