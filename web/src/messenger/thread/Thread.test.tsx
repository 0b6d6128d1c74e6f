import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ChatMessage, GroupMeta } from "../../api/types";
import { mePerson, conversationPerson } from "../../display/persons";
import { PENDING_DECISION_VIEW, toMessageView } from "../../display/messages";
import { createFakeHost } from "../../test/fakeHost";
import { BOB, CAROL, GROUP } from "../../test/scriptedApi";
import { linkView, OFFLINE_TEXT } from "../connection";
import { BLOCKED_NOTE, Thread, TURNING_RINGS, type ThreadProps } from "./Thread";
import { FOLD_CHARS } from "../../conversation/MessageBubble/MessageBubble";
import { SAVED_LINE_MS } from "../../conversation/MessageBubble/AttachmentView";
import { SCROLL_SETTLE_MS, SCROLLING_ATTR } from "../../ui/scrolling";

const DELETED_NOTICE = "🗑️ The other person deleted this conversation.";

const day = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).getTime() / 1000;

function props(messages: ChatMessage[], over: Partial<ThreadProps> = {}): ThreadProps {
  return {
    peer: BOB,
    person: conversationPerson(BOB, "bob"),
    group: null,
    messages: messages.map((m) => toMessageView(m)),
    composer: {
      messages: [],
      draft: "",
      setDraft: () => {},
      bootstrapView: PENDING_DECISION_VIEW,
      outboundView: PENDING_DECISION_VIEW,
      receiveView: PENDING_DECISION_VIEW,
      send: () => {},
    },
    nativeSide: "velsora-app-server",
    verified: false,
    aliases: {},
    outbound: null,
    error: null,
    me: mePerson,
    search: "",
    mobile: false,
    dot: null,
    onBack: () => {},
    openPanel: () => {},
    onProfile: () => {},
    markRead: () => {},
    onAttach: async () => {},
    host: createFakeHost({ inShell: false }),
    ...over,
  };
}

const out = (seq: number, flags: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "outgoing", peer: BOB, text: "m" + seq, seq, ts: day(9, 10, seq), ...flags });
const inc = (seq: number, fields: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "incoming", peer: BOB, text: "m" + seq, seq, ts: day(9, 10, seq), ...fields });

test("a timer change and a pairing code's use are lines of the thread, and a peer's words of the same are a bubble", () => {
  const { container } = render(
    <Thread
      {...props([
        out(1, { text: "⏱️ You set disappearing messages to 1 hour.", notice: "timer" }),
        inc(2, { text: "⏱️ The other person turned disappearing messages off.", notice: "timer" }),
        inc(3, { text: "🤝 Added you with your pairing code ABCD-EFGH — compare…", notice: "pairing" }),
        inc(4, { text: "⏱️ The other person set disappearing messages to 1 week." }),
      ])}
    />,
  );
  const notes = within(screen.getByRole("log")).getAllByRole("note").map((n) => n.textContent);
  expect(notes).toEqual(["⏱️ You set disappearing messages to 1 hour.", "⏱️ The other person turned disappearing messages off.", "🤝 Added you with your pairing code ABCD-EFGH — compare…"]);
  expect(container.querySelectorAll("[data-status]")).toHaveLength(0);
  expect(screen.getByText("⏱️ The other person set disappearing messages to 1 week.").closest("[class*=incomingRow]")).not.toBeNull();
});

test("the header marks a disappearing timer while it is on", () => {
  const { rerender } = render(<Thread {...props([], { disappearingSecs: 3_600 })} />);
  expect(screen.getByLabelText("Disappearing messages: 1 hour").textContent).toBe("⏱ 1h");
  rerender(<Thread {...props([], { disappearingSecs: 0 })} />);
  expect(screen.queryByLabelText(/^Disappearing messages/)).toBeNull();
});

describe("bubbles", () => {
  test.each([
    [{ pending: true }, "… sending"],
    [{ delivered: true }, "✓ delivered"],
    [{ delivered: true, read: true }, "✓✓ read"],
    [{ failed: true }, "✕ not delivered"],
    [{}, "● sent"],
  ])("an outgoing message with %j reads %j", (flags, text) => {
    render(<Thread {...props([out(1, flags)])} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  test("text that looks like markup is shown literally", () => {
    const text = '<img src=x onerror=alert(1)> <b>bold</b>';
    const { container } = render(<Thread {...props([inc(1, { text })])} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(container.querySelector("b, img[src='x']")).toBeNull();
  });

  test("only the newest outgoing bubbles turn their ring; the others keep it still", () => {
    const messages = [...Array.from({ length: 50 }, (_, i) => out(i + 1)), inc(51)];
    const { container } = render(<Thread {...props(messages)} />);
    const rings = [...container.querySelectorAll(".iris-ring")].filter((r) => r.closest('[data-status]'));
    // of those rendered (a long thread renders only what is in view)
    expect(rings.length).toBeGreaterThan(TURNING_RINGS);
    const turning = rings.filter((r) => !r.classList.contains("still-ring"));
    expect(turning).toHaveLength(TURNING_RINGS);
    // the newest ones, however many incoming messages follow them
    expect(turning).toEqual(rings.slice(-TURNING_RINGS));
  });

  test("a failed send leaves no bubble but the banner with the error", () => {
    render(<Thread {...props([], { error: "that contact is blocked" })} />);
    expect(screen.getByRole("alert").textContent).toBe("that contact is blocked");
    expect(screen.getByText("No messages yet — say hello. This thread is sealed end-to-end.")).toBeTruthy();
  });
});

describe("a long thread", () => {
  const many = Array.from({ length: 1_000 }, (_, i) => (i % 2 ? out(i) : inc(i)));
  const bubbleOf = (text: string) => screen.queryByText(text, { selector: "*" });

  test("renders only what is in view, from the newest message, and every message is reached by scrolling", () => {
    const { container } = render(<Thread {...props(many, { search: "m99" })} />);
    const rendered = container.querySelectorAll("[data-row-key]").length;
    expect(rendered).toBeGreaterThan(10);
    expect(rendered).toBeLessThan(60);
    expect(bubbleOf("m999")).not.toBeNull();
    expect(bubbleOf("m0")).toBeNull();
    // the search still counts every message it finds: m99, m990 to m999
    expect(screen.getByText("11 matches in this conversation")).toBeTruthy();

    // The person scrolls up from the bottom to the top (jsdom lays nothing out: the list's
    // sizes are given).
    const list = screen.getByRole("log");
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 600 });
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 74_000 });
    for (const top of [73_400, 0])
      act(() => {
        list.scrollTop = top;
        fireEvent.scroll(list);
      });
    expect(bubbleOf("m0")).not.toBeNull();
    expect(bubbleOf("m999")).toBeNull();
    expect(container.querySelectorAll("[data-row-key]").length).toBeLessThan(60);
  });

  test("what it opened with and what comes later rise in; a row brought back by scrolling does not", () => {
    const rowOf = (text: string) => bubbleOf(text)!.closest("[data-row-key]")!;
    const { rerender } = render(<Thread {...props(many)} />);
    expect(rowOf("m999").hasAttribute("data-still")).toBe(false);
    const list = screen.getByRole("log");
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 600 });
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 74_000 });
    for (const top of [73_400, 0])
      act(() => {
        list.scrollTop = top;
        fireEvent.scroll(list);
      });
    expect(rowOf("m0").hasAttribute("data-still")).toBe(true);
    // a message sent now brings the thread back to its end, where the new one rises in
    rerender(<Thread {...props([...many, out(1_000, { text: "new one" })])} />);
    act(() => {
      fireEvent.scroll(list);
    });
    expect(rowOf("new one").hasAttribute("data-still")).toBe(false);
    expect(rowOf("m999").hasAttribute("data-still")).toBe(false);
  });
  test("is marked as scrolling from its first scroll event until it has rested, set and cleared once", () => {
    vi.useFakeTimers();
    try {
      const { unmount } = render(<Thread {...props(many)} />);
      const list = screen.getByRole("log");
      Object.defineProperty(list, "clientHeight", { configurable: true, value: 600 });
      Object.defineProperty(list, "scrollHeight", { configurable: true, value: 74_000 });
      const marks = vi.spyOn(list, "setAttribute");
      expect(list.hasAttribute(SCROLLING_ATTR)).toBe(false);
      // a scroll of many steps, each within the settling time of the one before
      for (let top = 73_400; top >= 70_000; top -= 400) {
        act(() => {
          list.scrollTop = top;
          fireEvent.scroll(list);
        });
        expect(list.hasAttribute(SCROLLING_ATTR)).toBe(true);
        act(() => {
          vi.advanceTimersByTime(SCROLL_SETTLE_MS - 10);
        });
      }
      expect(marks.mock.calls.filter(([name]) => name === SCROLLING_ATTR)).toHaveLength(1);
      act(() => {
        vi.advanceTimersByTime(9);
      });
      expect(list.hasAttribute(SCROLLING_ATTR)).toBe(true);
      act(() => {
        vi.advanceTimersByTime(1);
      });
      expect(list.hasAttribute(SCROLLING_ATTR)).toBe(false);
      // the next scroll marks it again; leaving the thread mid-scroll leaves no timer behind
      act(() => {
        list.scrollTop = 0;
        fireEvent.scroll(list);
      });
      expect(list.hasAttribute(SCROLLING_ATTR)).toBe(true);
      unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

test("a day divider comes between 23:59 and 00:01, never within one day", () => {
  render(<Thread {...props([out(1, { ts: day(8, 23, 59) }), out(2, { ts: day(9, 0, 1) }), out(3, { ts: day(9, 8, 0) })])} />);
  // Away from 2026 the day labels also carry the year.
  expect(screen.getAllByText(/^((Mar 8|Mar 9)( 2026)?|Today|Yesterday)$/)).toHaveLength(2);
});

describe("groups", () => {
  const group: GroupMeta = { name: "Club", creator: BOB, members: [BOB], pending: [CAROL], ended: false };
  const g = (seq: number, from: string | null, text = "m" + seq, fields: Partial<ChatMessage> = {}): ChatMessage => ({
    direction: "incoming",
    peer: GROUP,
    text,
    seq,
    ts: day(9, 10, seq),
    from,
    ...fields,
  });

  test("a sender's name shows once per run; a notice starts a new run; a notice needs no sender", () => {
    render(
      <Thread
        {...props([g(1, CAROL), g(2, CAROL), g(3, null, "👥 bob joined", { notice: "group" }), g(4, CAROL), g(5, CAROL, "👥 not a notice"), g(6, null, "👥 nor this")], {
          peer: GROUP,
          person: conversationPerson(GROUP, null, "Club"),
          group,
          aliases: { [CAROL]: "carol" },
        })}
      />,
    );
    expect(screen.getAllByText("@carol")).toHaveLength(2);
    expect(screen.getByText("👥 bob joined")).toBeTruthy();
    expect(screen.getByText("👥 bob joined").closest("[class*=tintBubble]")).toBeNull();
    // What is a notice is the core's to say; the words alone make none.
    expect(screen.getByText("👥 not a notice").closest("[class*=tintBubble]")).toBeTruthy();
    expect(screen.getByText("👥 nor this").closest("[class*=tintBubble]")).toBeTruthy();
    expect(screen.getByText("1 member (+1 invited) · end-to-end encrypted")).toBeTruthy();
  });

  test("a closed group has no composer but the note", () => {
    render(<Thread {...props([], { peer: GROUP, person: conversationPerson(GROUP, null, "Club"), group: { ...group, ended: true } })} />);
    expect(screen.getByRole("note").textContent).toBe("This group was closed by its creator — sending is disabled.");
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
  });

  test("the strip reads Ready to send once an accepted view arrives", () => {
    const { rerender } = render(<Thread {...props([], { peer: GROUP, group })} />);
    expect(screen.getByText("Checking…")).toBeTruthy();
    rerender(<Thread {...props([], { peer: GROUP, group, outbound: { ...PENDING_DECISION_VIEW, accepted: true } })} />);
    expect(screen.getByText("Ready to send")).toBeTruthy();
  });
});

describe("read markers", () => {
  test("sent on opening and on every focus for a one-to-one conversation", () => {
    const markRead = vi.fn();
    const { unmount } = render(<Thread {...props([], { markRead })} />);
    expect(markRead).toHaveBeenCalledTimes(1);
    fireEvent.focus(window);
    fireEvent.focus(window);
    expect(markRead).toHaveBeenCalledTimes(3);
    expect(markRead).toHaveBeenCalledWith(BOB);
    unmount();
    fireEvent.focus(window);
    expect(markRead).toHaveBeenCalledTimes(3);
  });

  test("sent again when a new incoming message arrives while the page is visible and focused", () => {
    const markRead = vi.fn();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const view = render(<Thread {...props([inc(1)], { markRead })} />);
    expect(markRead).toHaveBeenCalledTimes(1);
    // Own messages and a re-read of the same list are no news.
    view.rerender(<Thread {...props([inc(1), out(2)], { markRead })} />);
    view.rerender(<Thread {...props([inc(1), out(2)], { markRead })} />);
    expect(markRead).toHaveBeenCalledTimes(1);
    view.rerender(<Thread {...props([inc(1), out(2), inc(3)], { markRead })} />);
    expect(markRead).toHaveBeenCalledTimes(2);
    // Without the focus the news waits for the focus event.
    focused.mockReturnValue(false);
    view.rerender(<Thread {...props([inc(1), out(2), inc(3), inc(4)], { markRead })} />);
    expect(markRead).toHaveBeenCalledTimes(2);
    fireEvent.focus(window);
    expect(markRead).toHaveBeenCalledTimes(3);
  });

  test("for a group too: it keeps what was seen, though no marker goes out", () => {
    const markRead = vi.fn();
    render(<Thread {...props([], { peer: GROUP, group: { name: "g", creator: BOB, members: [], pending: [], ended: false }, markRead })} />);
    expect(markRead).toHaveBeenCalledWith(GROUP);
    fireEvent.focus(window);
    expect(markRead).toHaveBeenCalledTimes(2);
  });
});

test("search highlights matches and counts them", () => {
  render(<Thread {...props([inc(1, { text: "Lunch?" }), inc(2, { text: "lunch at noon" }), inc(3, { text: "ok" })], { search: "lunch" })} />);
  expect(screen.getByText("2 matches in this conversation")).toBeTruthy();
});

describe("attachments", () => {
  const original = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };
  beforeEach(() => {
    URL.createObjectURL = vi.fn(() => "blob:preview");
    URL.revokeObjectURL = vi.fn();
  });
  afterEach(() => {
    URL.createObjectURL = original.create;
    URL.revokeObjectURL = original.revoke;
  });

  test.each([
    ["image/png", true],
    ["image/webp", true],
    ["image/svg+xml", false],
    ["image/png; charset=x", false],
    ["text/html", false],
  ])("%s previews: %s", (mime, previews) => {
    const { container, unmount } = render(<Thread {...props([inc(1, { text: "", att: { name: "f", mime, data_b64: "AAAA" } })])} />);
    expect(container.querySelector("img[alt='f']") !== null).toBe(previews);
    expect(screen.getByText("f", { selector: "bdi" })).toBeTruthy();
    unmount();
    expect(vi.mocked(URL.revokeObjectURL).mock.calls.length).toBe(previews ? 1 : 0);
  });

  test("a file shows its size, whether its bytes came with it or only its size did", () => {
    render(<Thread {...props([inc(1, { text: "", att: { name: "a.bin", mime: "application/octet-stream", data_b64: "aGk=" } }), inc(2, { text: "", att: { name: "b.pdf", mime: "application/pdf", size: 3 * 1_048_576 } })])} />);
    expect(screen.getByText("· 1 KiB")).toBeTruthy();
    expect(screen.getByText("· 3.0 MiB")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Download b.pdf" })).toBeTruthy();
  });

  test("a long message folds with Show more, and unfolds whole", () => {
    const long = "word ".repeat(2_000).trim();
    render(<Thread {...props([inc(1, { text: long }), inc(2, { text: "line\n".repeat(30).trim() }), inc(3, { text: "short" })])} />);
    const more = screen.getAllByRole("button", { name: "Show more" });
    expect(more).toHaveLength(2);
    const text = () => screen.getAllByText(/^word/)[0]!.textContent ?? "";
    expect(text().length).toBeLessThanOrEqual(FOLD_CHARS + 1);
    fireEvent.click(more[0]!);
    expect(text()).toBe(long);
    expect(screen.getByRole("button", { name: "Show less" }).getAttribute("aria-expanded")).toBe("true");
  });

  test("a file's name shows once, on its own line; a caption of other text stays", () => {
    render(<Thread {...props([inc(1, { text: "📎 notes.txt", att: { name: "notes.txt", mime: "text/plain", data_b64: "aGk=" } }), inc(2, { text: "see this", att: { name: "a.png", mime: "image/png", data_b64: "AAAA" } })])} />);
    expect(screen.getAllByText(/notes\.txt/)).toHaveLength(1);
    expect(screen.getByText("see this")).toBeTruthy();
  });

  test("the list follows a picture to the bottom once it has been decoded", () => {
    const view = render(<Thread {...props([inc(1)])} />);
    const list = screen.getByRole("log");
    let height = 1000;
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => height });
    Object.defineProperty(list, "clientHeight", { configurable: true, get: () => 400 });
    list.scrollTo = vi.fn((opts?: ScrollToOptions | number) => {
      if (typeof opts === "object") list.scrollTop = opts.top ?? 0;
    });
    view.rerender(<Thread {...props([inc(1), inc(2, { text: "", att: { name: "tall.png", mime: "image/png", data_b64: "AAAA" } })])} />);
    expect(list.scrollTop).toBe(1000);
    // The list's own smooth scroll passes far from the bottom: that is not the person letting go.
    list.scrollTop = 300;
    fireEvent.scroll(list);
    list.scrollTop = 600;
    fireEvent.scroll(list);
    height = 1200;
    fireEvent.load(list.querySelector("img")!);
    expect(list.scrollTop).toBe(1200);
    // Scrolling up does let go: a later picture no longer pulls the list down.
    list.scrollTop = 100;
    fireEvent.scroll(list);
    height = 1400;
    fireEvent.load(list.querySelector("img")!);
    expect(list.scrollTop).toBe(100);
  });

  test("inside the shell Save goes through save_file and shows the path for a while", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const host = createFakeHost({ answers: { save_file: { value: "C:\\Users\\me\\Downloads\\a.txt" } } });
      render(<Thread {...props([inc(1, { text: "", att: { name: "a.txt", mime: "text/plain", data_b64: "aGk=" } })], { host })} />);
      fireEvent.click(within(screen.getByRole("log")).getByRole("button", { name: "Save a.txt" }));
      await waitFor(() => expect(screen.getByText("saved → C:\\Users\\me\\Downloads\\a.txt")).toBeTruthy());
      expect(host.callsOf("save_file")).toEqual([{ name: "a.txt", dataB64: "aGk=" }]);
      await act(() => vi.advanceTimersByTimeAsync(SAVED_LINE_MS));
      expect(screen.queryByText(/saved →/)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("runs of one author", () => {
  const rows = (container: HTMLElement) => [...container.querySelectorAll("[class*=incomingRow]")].map((r) => ({ text: r.querySelector("[class*=text][dir=auto]")?.textContent, continued: r.getAttribute("data-continued") === "true", name: r.querySelector("[class*=authorName]")?.textContent ?? null }));

  test("a one-to-one thread names nobody on its bubbles and draws the avatar once a run", () => {
    const { container } = render(<Thread {...props([inc(1), inc(2), inc(3), out(4), inc(5), inc(20)])} />);
    expect(rows(container)).toEqual([
      { text: "m1", continued: false, name: null },
      { text: "m2", continued: true, name: null },
      { text: "m3", continued: true, name: null },
      // an own message between, and then a quarter of an hour, each start a new run
      { text: "m5", continued: false, name: null },
      { text: "m20", continued: false, name: null },
    ]);
    expect(container.querySelectorAll("[class*=incomingRow] [class*=avatarSpacer]")).toHaveLength(2);
  });

  test("a group names each run's sender once, and a notice between starts a new run", () => {
    const group: GroupMeta = { name: "Book club", creator: BOB, members: [BOB, CAROL], pending: [], ended: false };
    const g = (seq: number, from: string, fields: Partial<ChatMessage> = {}) => inc(seq, { peer: GROUP, from, ...fields });
    const messages = [g(1, BOB), g(2, BOB), g(3, CAROL), g(4, "", { text: "👥 Dave joined.", notice: "group", from: undefined }), g(5, CAROL)];
    const { container } = render(<Thread {...props(messages, { peer: GROUP, person: conversationPerson(GROUP, null, "Book club"), group, aliases: { [BOB]: "bob", [CAROL]: "carol" } })} />);
    expect(rows(container)).toEqual([
      { text: "m1", continued: false, name: "@bob" },
      { text: "m2", continued: true, name: null },
      { text: "m3", continued: false, name: "@carol" },
      { text: "m5", continued: false, name: "@carol" },
    ]);
  });
});

test("a message that came noticeably later than its sender wrote it says when it arrived, on the bubble itself", () => {
  // written at 10:01, arrived at 10:04: the claim is trusted and the arrival shown beside it
  render(<Thread {...props([inc(1, { ts: day(9, 10, 4), written: day(9, 10, 1) })])} />);
  const row = screen.getByText("m1").closest("[class*=incomingRow]")!;
  expect(row.textContent).toMatch(/ · arrived /);
});

describe("a file's name", () => {
  test("is shown, named and saved as the program saves it: a direction override cannot disguise it", async () => {
    const host = createFakeHost({ answers: { save_file: { value: "/home/me/Downloads/invoicefdp.exe" } } });
    const name = "invoice\u202Efdp.exe";
    render(<Thread {...props([inc(1, { text: "📎 " + name, att: { name, mime: "application/pdf", data_b64: "aGk=" } })], { host })} />);
    const log = within(screen.getByRole("log"));
    expect(log.getByText("invoicefdp.exe")).toBeTruthy();
    expect(screen.getByRole("log").textContent).not.toContain("\u202E");
    fireEvent.click(log.getByRole("button", { name: "Save invoicefdp.exe" }));
    await waitFor(() => expect(host.callsOf("save_file")).toEqual([{ name: "invoicefdp.exe", dataB64: "aGk=" }]));
  });
});

describe("what stops a message", () => {
  test("a blocked contact: the header and the composer say so, and the way back is one press", () => {
    const onUnblock = vi.fn();
    render(<Thread {...props([inc(1)], { blocked: true, onUnblock, outbound: { ...PENDING_DECISION_VIEW, accepted: true, can_send: true } })} />);
    expect(screen.getByText("⛔ blocked")).toBeTruthy();
    expect(screen.getByText("Blocked")).toBeTruthy();
    expect(screen.queryByText("Ready to send")).toBeNull();
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    expect(screen.getByRole("note").textContent).toContain(BLOCKED_NOTE);
    fireEvent.click(screen.getByRole("button", { name: "Unblock" }));
    expect(onUnblock).toHaveBeenCalledTimes(1);
  });

  test("offline: one line in the header and one banner, whatever the last decision said", () => {
    const link = linkView({ kind: "lost", error: "transport failed: relay network error: Couldn't connect to server (127.0.0.1 port 9)", code: "unreachable" }, true);
    render(<Thread {...props([out(1, { pending: true })], { link, outbound: { ...PENDING_DECISION_VIEW, accepted: true } })} />);
    expect(screen.queryByText("Ready to send")).toBeNull();
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(screen.getAllByText(OFFLINE_TEXT)).toHaveLength(1);
    expect(document.body.textContent).not.toContain("port 9");
    // Sending goes on: the message waits in the outbox.
    expect(screen.getByRole("textbox", { name: "Message" })).toBeTruthy();
  });
});

test("a deletion for everyone is a notice, not a bubble of the peer; the same words later are a bubble", () => {
  const notice = { text: DELETED_NOTICE, notice: "deleted" } as const;
  const { container } = render(<Thread {...props([inc(1, notice), inc(2, notice)])} />);
  const shown = screen.getAllByText(DELETED_NOTICE);
  expect(shown).toHaveLength(2);
  expect(shown[0]!.closest("[class*=tintBubble]")).toBeNull();
  expect(shown[1]!.closest("[class*=tintBubble]")).toBeTruthy();
  expect(container.querySelectorAll("[class*=tintBubble]")).toHaveLength(1);
});

test("the deletion's words without the core's mark are the peer's own bubble", () => {
  const { container } = render(<Thread {...props([inc(1, { text: DELETED_NOTICE })])} />);
  expect(screen.getByText(DELETED_NOTICE).closest("[class*=tintBubble]")).toBeTruthy();
  expect(container.querySelectorAll("[class*=tintBubble]")).toHaveLength(1);
});

test("a line of the account's own is drawn as a line wherever it stands; the same words from the peer are a bubble", () => {
  const line = "68aca9…1387 sent 6.0 MiB of files before you added them; they were removed.";
  const { container } = render(
    <Thread {...props([inc(1, { text: "hello" }), inc(2, { text: line, notice: "system" }), inc(3, { text: line })])} />,
  );
  const shown = screen.getAllByText(line);
  expect(shown).toHaveLength(2);
  expect(shown[0]!.closest("[class*=tintBubble]")).toBeNull();
  expect(shown[1]!.closest("[class*=tintBubble]")).toBeTruthy();
  expect(container.querySelectorAll("[class*=tintBubble]")).toHaveLength(2);
});
