import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ChatMessage } from "../api/types";
import { ADD_ERROR_WORDS, SERVICE_UNREACHABLE, PAIRING_CODE_DOES_NOT_WORK } from "../display/addErrors";
import { THEME_KEY } from "../page/preferences";
import { TOFU_WARNING } from "../panels/connection/ConnectionsPanel";
import { CONNECTION_PREFS_KEY, writeConnectionPref } from "../panels/connection/connectionPrefs";
import { createFakeHost } from "../test/fakeHost";
import { BOB, CAROL, failWith, GROUP, ME, scriptedApi, settle, type Handler } from "../test/scriptedApi";
import { MessagingError } from "../api/errors";
import { OFFLINE_TEXT } from "./connection";
import { MessengerWindow } from "./MessengerWindow";
import { LINKS_OFF, NOTHING_ON, USERNAMES_OFF } from "./rail/railRules";

// Whole-window tests mount the real store and poll loop; on a loaded machine the first mount of a
// file alone can take seconds.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  Object.defineProperty(window, "innerWidth", { value: 1280, configurable: true, writable: true });
});
afterEach(() => vi.unstubAllGlobals());

async function mount(handlers: Record<string, Handler> = {}, prefs?: object) {
  if (prefs) localStorage.setItem(CONNECTION_PREFS_KEY, JSON.stringify(prefs));
  const s = scriptedApi({ add_contact: () => null, ...handlers });
  const view = render(<MessengerWindow api={s.api} mode="web" host={createFakeHost({ inShell: false })} />);
  await screen.findByRole("button", { name: "Connect" });
  return { s, view };
}

const addBox = () => screen.getByRole("textbox", { name: "Add someone using a connection method you've enabled in Settings" });
function addFromRail(text: string) {
  fireEvent.change(addBox(), { target: { value: text } });
  fireEvent.click(screen.getByRole("button", { name: "Add" }));
}
const only = (key: string) => ({ qr: true, link: false, safetyVerify: true, pairing: false, username: false, [key]: true });

describe("the rail's add box", () => {
  test("an @name with usernames off gives the username notice even with pairing on", async () => {
    const { s } = await mount({}, only("pairing"));
    addFromRail("@bob");
    expect(screen.getByText(USERNAMES_OFF)).toBeTruthy();
    expect(s.commands("add_by_pairing")).toEqual([]);
    // typing clears the notice
    fireEvent.change(addBox(), { target: { value: "x" } });
    expect(screen.queryByText(USERNAMES_OFF)).toBeNull();
  });

  test("a plain word with only pairing on is a pairing code; its failure is the notice, and what was typed stays to mend", async () => {
    const { s } = await mount({ add_by_pairing: failWith("client error: no contact card in the directory") }, only("pairing"));
    addFromRail("tiger-42");
    await screen.findByText(PAIRING_CODE_DOES_NOT_WORK);
    expect(s.commands("add_by_pairing")).toEqual([{ cmd: "add_by_pairing", code: "tiger-42" }]);
    expect((addBox() as HTMLInputElement).value).toBe("tiger-42");
  });

  test("a username that changed hands is refused, and the new account is added only on purpose, then compared", async () => {
    const rebound =
      "client error: this username now points at another account than the one added under it: the name changed hands or the directory moved it, so that account is not the person you knew by this name until you have compared safety numbers with it";
    const { s } = await mount({ add_by_username: (c) => (c.accept_new_account === true ? { account_id: CAROL, tofu: true } : failWith(rebound)(c)), safety_number: () => ({ digits: "1", grouped: "12345 67890" }) }, only("username"));
    addFromRail("@carol");
    await screen.findByText(/^This username now belongs to a different account/);
    expect(s.commands("add_by_username")).toEqual([{ cmd: "add_by_username", username: "carol" }]);
    expect((addBox() as HTMLInputElement).value).toBe("@carol");
    fireEvent.click(screen.getByRole("button", { name: "Add the new account and compare safety numbers" }));
    const dialog = await screen.findByRole("dialog", { name: /^Conversation · @carol/ });
    await within(dialog).findByText("12345 67890");
    expect(s.commands("add_by_username")[1]).toEqual({ cmd: "add_by_username", username: "carol", accept_new_account: true });
    expect((addBox() as HTMLInputElement).value).toBe("");
  });

  test("an id with links off is refused with the link notice", async () => {
    await mount({}, only("username"));
    addFromRail(BOB);
    expect(screen.getByText(LINKS_OFF)).toBeTruthy();
  });

  test("an invite link opens the conversation", async () => {
    const { s } = await mount();
    addFromRail(`https://velsora.app/add/#${BOB}`);
    await screen.findByRole("log", { name: "Conversation messages" });
    expect(s.commands("add_contact")).toEqual([{ cmd: "add_contact", account_id: BOB }]);
  });

  test("with every method off the box gives way to the note and the start screen falls back", async () => {
    await mount({}, { qr: false, link: false, safetyVerify: false, pairing: false, username: false });
    expect(screen.queryByRole("textbox", { name: /Add someone using/ })).toBeNull();
    expect(screen.getByText("All connect methods are off. Turn one on in Settings → Connections.")).toBeTruthy();
    const start = screen.getByRole("textbox", { name: "Add someone by any enabled connection method" });
    expect(start.getAttribute("placeholder")).toBe("paste their handle");
    fireEvent.change(start, { target: { value: "anything" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(screen.getByText(NOTHING_ON)).toBeTruthy();
  });

  test("a preference written elsewhere reaches the window at once", async () => {
    await mount();
    act(() => void writeConnectionPref("qr", false));
    expect(screen.queryByRole("button", { name: "Show QR" })).toBeNull();
  });
});

test.each([
  ["web", "velsora-app-server", false],
  ["shell", "velsora-desktop/core", true],
] as const)("in %s mode the composer and the inspector name the native side %s", async (mode, name, inShell) => {
  const s = scriptedApi({ add_contact: () => null });
  render(<MessengerWindow api={s.api} mode={mode} host={createFakeHost({ inShell })} />);
  await screen.findByRole("button", { name: "Connect" });
  addFromRail(`https://velsora.app/add/#${BOB}`);
  await screen.findByRole("log", { name: "Conversation messages" });
  expect(screen.getByText("~/" + name)).toBeTruthy();
  expect(screen.getByText("fetching " + name + " decision views…")).toBeTruthy();
});

describe("sending from the window", () => {
  test("a failed send shows the banner and gives the draft back; a good one shows the bubble", async () => {
    const history: ChatMessage[] = [];
    const { s } = await mount({ send: failWith("no session or contact card for that peer"), history: () => ({ messages: history }) });
    addFromRail(BOB);
    const box = await screen.findByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "hello" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await screen.findByText("no session or contact card for that peer");
    await waitFor(() => expect((box as HTMLTextAreaElement).value).toBe("hello"));

    s.on("send", () => {
      history.push({ direction: "outgoing", peer: BOB, text: "hello", seq: 1, ts: 0, pending: true });
      return null;
    });
    fireEvent.keyDown(box, { key: "Enter" });
    await screen.findByText("… sending");
    expect((box as HTMLTextAreaElement).value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(s.commands("send").at(-1)).toEqual({ cmd: "send", peer: BOB, text: "hello" });
  });
});

describe("layout and search", () => {
  test.each([
    [759, true],
    [760, false],
  ])("a window %d px wide is narrow: %s", async (width, narrow) => {
    window.innerWidth = width;
    const { view } = await mount();
    const shell = view.container.querySelector("[data-view]")!;
    expect(shell.hasAttribute("data-mobile")).toBe(narrow);
  });

  test("search keeps conversations whose name or text matches", async () => {
    const messages: Record<string, ChatMessage[]> = {
      [BOB]: [{ direction: "incoming", peer: BOB, text: "see you at noon", seq: 1 }],
      [CAROL]: [{ direction: "incoming", peer: CAROL, text: "hi", seq: 2 }],
    };
    await mount({ history: (c) => ({ messages: messages[c.peer as string] ?? [] }) });
    addFromRail(BOB);
    await screen.findByRole("log");
    addFromRail(CAROL);
    const rail = screen.getByRole("navigation", { name: "Conversations" });
    const rows = () => within(rail).queryAllByRole("button", { name: /bbbb|cccc/ });
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.change(screen.getByRole("textbox", { name: "Search messages (names and text)" }), { target: { value: " NOON " } });
    expect(rows().map((b) => b.textContent)).toEqual([expect.stringContaining("see you at noon")]);
    fireEvent.click(screen.getByRole("tab", { name: "Contacts" }));
    expect(within(rail).getByText("No matches.")).toBeTruthy();
  });

  test("collapsing hides the add notice and the badge but keeps unread counts", async () => {
    let polled = false;
    await mount({
      poll: () => {
        if (polled) throw new Error("down");
        polled = true;
        return { messages: [{ direction: "incoming", peer: CAROL, text: "psst", seq: 1 }], updated: [] };
      },
    }, only("pairing"));
    addFromRail("@x");
    await waitFor(() => expect(screen.getByText("1")).toBeTruthy(), { timeout: 10_000 });
    await screen.findByText("Reconnecting…", undefined, { timeout: 10_000 });
    fireEvent.click(screen.getByRole("button", { name: "Collapse conversation list" }));
    expect(screen.queryByText(USERNAMES_OFF)).toBeNull();
    expect(screen.queryByText("Reconnecting…")).toBeNull();
    expect(screen.getByText("1")).toBeTruthy();
  });
});

test("the theme toggle from auto under a dark system stores light", async () => {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: q.includes("dark"), addEventListener() {}, removeEventListener() {} }));
  const { view } = await mount();
  expect(view.container.querySelector(".velsora")!.getAttribute("data-theme")).toBe("dark");
  fireEvent.click(screen.getByRole("button", { name: "Switch to light mode" }));
  expect(localStorage.getItem(THEME_KEY)).toBe("light");
  expect(view.container.querySelector(".velsora")!.getAttribute("data-theme")).toBe("light");
});

test("conversation settings open from the app bar and act on the open conversation", async () => {
  const { s } = await mount({ safety_number: () => ({ digits: "", grouped: "00000" }) });
  expect(screen.queryByRole("button", { name: "Conversation settings" })).toBeNull();
  addFromRail(BOB);
  fireEvent.click(await screen.findByRole("button", { name: "Conversation settings" }));
  fireEvent.click(screen.getByRole("button", { name: /^Mute conversation/ }));
  await waitFor(() => expect(s.commands("mute")).toEqual([{ cmd: "mute", peer: BOB }]));
  expect(screen.queryByRole("dialog")).toBeNull();
});

const NO_CARD = ADD_ERROR_WORDS["no contact card in the directory"];

describe("the start card stays reachable", () => {
  const startCard = () => screen.queryByRole("button", { name: "Copy invite link" });

  test.each([
    ["the logo", () => fireEvent.click(screen.getByRole("button", { name: /Home: your invite link, QR code and id/ }))],
    ["the app bar", () => fireEvent.click(screen.getByRole("button", { name: "Your invite link, QR code and id" }))],
  ])("%s leaves the open conversation for the start card", async (_how, act) => {
    await mount();
    addFromRail(BOB);
    await screen.findByRole("log", { name: "Conversation messages" });
    expect(startCard()).toBeNull();
    act();
    await waitFor(() => expect(startCard()).toBeTruthy());
    expect(screen.queryByRole("log", { name: "Conversation messages" })).toBeNull();
  });

  // Escape closes what lies over the window only, and a second click on the open row is no way
  // out: the conversation stays, empty composer or not.
  test.each([
    ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" })],
    ["Escape in the empty composer", () => fireEvent.keyDown(screen.getByRole("textbox", { name: "Message" }), { key: "Escape" })],
    ["the open row once more", () => fireEvent.click(within(screen.getByRole("navigation", { name: "Conversations" })).getByRole("button", { name: /bbbb/ }))],
  ])("%s keeps the open conversation", async (_how, act) => {
    await mount();
    addFromRail(BOB);
    await screen.findByRole("log", { name: "Conversation messages" });
    act();
    await settle();
    expect(screen.getByRole("log", { name: "Conversation messages" })).toBeTruthy();
    expect(startCard()).toBeNull();
    expect(within(screen.getByRole("navigation", { name: "Conversations" })).getByRole("button", { name: /bbbb/ }).getAttribute("aria-current")).toBe("true");
  });

  test("Escape closes a dialog first and keeps the conversation", async () => {
    await mount({ safety_number: () => ({ digits: "", grouped: "1" }) });
    addFromRail(BOB);
    fireEvent.click(await screen.findByRole("button", { name: "Conversation settings" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("log", { name: "Conversation messages" })).toBeTruthy();
  });

  test("a narrow window without conversations opens on the start card, and goes back to the list", async () => {
    window.innerWidth = 700;
    const { view } = await mount();
    const shell = view.container.querySelector("[data-view]")!;
    await waitFor(() => expect(shell.getAttribute("data-view")).toBe("thread"));
    expect(startCard()).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Back to conversations" }));
    expect(shell.getAttribute("data-view")).toBe("list");
    fireEvent.click(screen.getByRole("button", { name: "Your invite link, QR code and id" }));
    expect(shell.getAttribute("data-view")).toBe("thread");
  });
});

describe("an add that fails says so by its field", () => {
  const startBox = () => screen.getByRole("textbox", { name: "Add someone by any enabled connection method" });

  test("from the start card: beside that field, not in a banner, and gone on the next try", async () => {
    const { s } = await mount({ add_contact: failWith("client error: no contact card in the directory") });
    fireEvent.change(startBox(), { target: { value: BOB } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    const notice = await screen.findByText(NO_CARD);
    expect(notice.id).toBe(startBox().getAttribute("aria-describedby"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect((startBox() as HTMLInputElement).value).toBe(BOB);
    s.on("add_contact", () => new Promise(() => {}));
    fireEvent.change(startBox(), { target: { value: CAROL } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(screen.queryByText(NO_CARD)).toBeNull();
  });

  test("from the rail while a conversation is open: under the rail's box, never in the thread", async () => {
    const { s } = await mount();
    addFromRail(BOB);
    await screen.findByRole("log", { name: "Conversation messages" });
    s.on("add_contact", failWith("client error: no contact card in the directory"));
    addFromRail(CAROL);
    const rail = screen.getByRole("navigation", { name: "Conversations" });
    await within(rail).findByText(NO_CARD);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("log", { name: "Conversation messages" })).toBeTruthy();
  });

  test("the relay's unreachability is told in words, not the HTTP library's", async () => {
    await mount({ add_by_pairing: failWith("transport failed: relay network error: Couldn't connect to server (127.0.0.1 port 9)", "unreachable") }, only("pairing"));
    addFromRail("tiger-42");
    await screen.findByText(SERVICE_UNREACHABLE);
    expect(document.body.textContent).not.toContain("port 9");
  });
});

test("the trusted-on-first-use notice of an add goes once the person moves to a conversation", async () => {
  await mount({ add_by_username: () => ({ account_id: CAROL, tofu: true }) });
  addFromRail(BOB);
  await screen.findByRole("log", { name: "Conversation messages" });
  addFromRail("@carol");
  await screen.findByText(TOFU_WARNING);
  const rail = screen.getByRole("navigation", { name: "Conversations" });
  fireEvent.click(within(rail).getByRole("button", { name: /bbbbbb/ }));
  expect(screen.queryByText(TOFU_WARNING)).toBeNull();
});

test("a group made from the Contacts tab is shown where groups are listed", async () => {
  await mount({
    create_group: () => ({ group: GROUP }),
    conversation_flags: () => ({ groups: { [GROUP]: { name: "Club", creator: ME, members: [ME, BOB], pending: [], ended: false } } }),
  });
  addFromRail(BOB);
  await screen.findByRole("log", { name: "Conversation messages" });
  fireEvent.click(screen.getByRole("tab", { name: "Contacts" }));
  fireEvent.click(screen.getByRole("button", { name: "Create a new group from existing contacts" }));
  fireEvent.change(screen.getByRole("textbox", { name: "Group name" }), { target: { value: "Club" } });
  fireEvent.click(screen.getByRole("checkbox"));
  fireEvent.click(screen.getByRole("button", { name: "Create group" }));
  await waitFor(() => expect(screen.getByRole("tab", { name: "Messages" }).getAttribute("aria-selected")).toBe("true"));
  const rail = screen.getByRole("navigation", { name: "Conversations" });
  expect(within(rail).getByRole("button", { name: /Club/ })).toBeTruthy();
});

test("offline stays offline through a send, which the outbox keeps, until a poll goes through", async () => {
  let down = false;
  const { s } = await mount({
    poll: () => {
      if (down) throw new MessagingError("transport failed: relay network error: Couldn't connect to server (127.0.0.1 port 9)", "unreachable");
      return { messages: [], updated: [] };
    },
    send: () => null,
  });
  addFromRail(BOB);
  const box = await screen.findByRole("textbox", { name: "Message" });
  down = true;
  const rail = screen.getByRole("navigation", { name: "Conversations" });
  await within(rail).findByText("Offline", undefined, { timeout: 10_000 });
  fireEvent.change(box, { target: { value: "while down" } });
  fireEvent.keyDown(box, { key: "Enter" });
  await waitFor(() => expect(s.commands("send")).toHaveLength(1));
  expect(within(rail).getByText("Offline")).toBeTruthy();
  expect(screen.getByText(OFFLINE_TEXT)).toBeTruthy();
  expect(screen.queryByText("Reconnecting…")).toBeNull();
  expect(document.body.textContent).not.toContain("port 9");
  down = false;
  await waitFor(() => expect(within(rail).queryByText("Offline")).toBeNull(), { timeout: 10_000 });
});

describe("what the start told", () => {
  test("a fresh account started over a set-aside one says where the old files were kept, until dismissed", async () => {
    const line = "velsora-desktop: snapshot unreadable under the current key \u2014 preserved at /data/velsora-snapshot.unreadable and starting fresh";
    const { s } = await mount({ start_notices: () => ({ notices: [line] }) });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Snapshot unreadable under the current key \u2014 preserved at /data/velsora-snapshot.unreadable and starting fresh.");
    expect(s.commands("start_notices")).toHaveLength(1);
    fireEvent.click(within(alert).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("a start with nothing to tell, or a backend without the command, shows nothing", async () => {
    for (const handler of [() => ({ notices: [] }), failWith("malformed or unknown command")]) {
      const { view } = await mount({ start_notices: handler });
      await waitFor(() => expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy());
      expect(screen.queryByRole("alert")).toBeNull();
      view.unmount();
    }
  });
});

test("the group panel goes with its group: opening another conversation closes it, and nothing of the design prototype shows", async () => {
  const msg = (peer: string, seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({ direction: "incoming", peer, text: "m" + seq, seq, ts: 1_700_000_000 + seq, ...extra });
  await mount({
    conversation_flags: () => ({ groups: { [GROUP]: { name: "Club", creator: ME, members: [ME, BOB], pending: [], ended: false } } }),
    log: () => ({ messages: [msg(GROUP, 1, { from: BOB }), msg(BOB, 2)] }),
  });
  const rail = screen.getByRole("navigation", { name: "Conversations" });
  fireEvent.click(await within(rail).findByRole("button", { name: /^group Club/ }));
  fireEvent.click(await screen.findByRole("button", { name: /Show group members/ }));
  await screen.findByText("Group active");
  fireEvent.click(within(rail).getByRole("button", { name: /^b{6}/ }));
  await waitFor(() => expect(screen.queryByText("Group active")).toBeNull());
  expect(screen.queryByText("Membership and epoch")).toBeNull();
  expect(screen.queryByRole("button", { name: "Rotate epoch" })).toBeNull();
  expect(screen.getByRole("heading", { level: 2, name: /bbbbbb/ })).toBeTruthy();
});

test("the rail's add box and the start card's keep what was typed in each, and each its own notice", async () => {
  await mount({ add_by_pairing: failWith("client error: no contact card in the directory") }, only("pairing"));
  const start = screen.getByRole<HTMLInputElement>("textbox", { name: "Add someone by any enabled connection method" });
  fireEvent.change(addBox(), { target: { value: "tiger-42" } });
  expect(start.value).toBe("");
  fireEvent.change(start, { target: { value: "lion-7" } });
  expect((addBox() as HTMLInputElement).value).toBe("tiger-42");
  fireEvent.click(screen.getByRole("button", { name: "Add" }));
  await screen.findByText(PAIRING_CODE_DOES_NOT_WORK);
  // The notice stands under the rail's box; typing in the start card's leaves it there.
  fireEvent.change(start, { target: { value: "lion-8" } });
  expect(screen.getByText(PAIRING_CODE_DOES_NOT_WORK)).toBeTruthy();
  expect((addBox() as HTMLInputElement).value).toBe("tiger-42");
});

// The glow is not drawn under the thread's opaque list (a scroll step repaints what lies under
// it), and only there: the hole follows the list's box, and goes with the conversation.
test("the glow is cut away where the open thread's list lies, and is whole again on the start card", async () => {
  const box = (left: number, top: number, width: number, height: number) =>
    ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
  const boxes = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains("shimmer-bg")) return box(-400, -300, 2000, 1500);
    if (this.getAttribute("aria-label") === "Conversation messages") return box(300, 120, 700, 500);
    return box(0, 0, 0, 0);
  });
  try {
    const { view } = await mount();
    const glow = view.container.querySelector(".shimmer-bg") as HTMLElement;
    const hole = () => ["l", "t", "r", "b"].map((e) => glow.style.getPropertyValue(`--vl-hole-${e}`));
    expect(glow.hasAttribute("data-hole")).toBe(false);
    addFromRail(BOB);
    await screen.findByRole("log", { name: "Conversation messages" });
    expect(glow.hasAttribute("data-hole")).toBe(true);
    expect(hole()).toEqual(["700px", "420px", "1400px", "920px"]);
    fireEvent.click(screen.getByRole("button", { name: "Your invite link, QR code and id" }));
    await waitFor(() => expect(screen.queryByRole("log", { name: "Conversation messages" })).toBeNull());
    expect(glow.hasAttribute("data-hole")).toBe(false);
    expect(hole()).toEqual(["", "", "", ""]);
  } finally {
    boxes.mockRestore();
  }
});
