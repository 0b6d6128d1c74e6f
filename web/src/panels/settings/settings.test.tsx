import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { hueToHex, PROFILE_KEY, THEME_KEY, type Profile } from "../../page/preferences";
import { conversationPerson } from "../../display/persons";
import { MessengerWindow } from "../../messenger/MessengerWindow";
import { createFakeHost } from "../../test/fakeHost";
import { BOB, ME, scriptedApi } from "../../test/scriptedApi";
import { InfoModal } from "./InfoModal";
import { activeAfterSearch, matchingSections } from "./sections";
import { SettingsHub } from "./SettingsHub";

vi.mock("../../page/preferences", async (original) => ({
  ...(await original<typeof import("../../page/preferences")>()),
  // jsdom draws no pictures; the resizing itself is tested with the preferences.
  resizeAvatar: vi.fn(async () => "data:image/jpeg;base64,QUJD"),
}));

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

function stubClipboard(writeText: (text: string) => Promise<void> = async () => {}) {
  const spy = vi.fn(writeText);
  Object.defineProperty(navigator, "clipboard", { value: { writeText: spy }, configurable: true });
  return spy;
}

describe("settings search", () => {
  test.each([
    ["", 9],
    ["wipe", ["account"]],
    ["ark", ["appearance"]],
    ["  SAFETY number ", ["privacy"]],
    ["color", ["profile", "appearance"]],
    ["zzz", []],
  ])("%j shows %j", (text, expected) => {
    const ids = matchingSections(text).map((s) => s.id);
    if (typeof expected === "number") expect(ids).toHaveLength(expected);
    else expect(ids).toEqual(expected);
  });

  test.each([
    ["profile", "wipe", "account"],
    ["account", "", "account"],
    ["account", "zzz", "account"],
    ["appearance", "color", "appearance"],
  ] as const)("active %s after typing %j is %s", (active, text, expected) => {
    expect(activeAfterSearch(active, text)).toBe(expected);
  });
});

function hub(overrides: Partial<Parameters<typeof SettingsHub>[0]> = {}) {
  let profile: Profile = { name: "", hue: 265, status: "" };
  const props = {
    mobile: false,
    onClose: vi.fn(),
    accountId: ME as string | null,
    backendUrl: "http://127.0.0.1:8787",
    inShell: false,
    conversations: 3,
    theme: "auto" as const,
    setTheme: vi.fn(),
    profile,
    setProfile: vi.fn((p: Profile) => {
      profile = p;
      view.rerender(<SettingsHub {...props} {...overrides} profile={profile} />);
    }),
    renderPanel: vi.fn((kind: string) => <div>panel {kind}</div>),
    openPanel: vi.fn(),
  };
  const view = render(<SettingsHub {...props} {...overrides} />);
  return { ...props, ...overrides, current: () => profile };
}
const nav = () => within(screen.getByRole("navigation", { name: "Settings sections" }));
const searchFor = (text: string) => fireEvent.change(screen.getByRole("textbox", { name: "Search settings" }), { target: { value: text } });

describe("Settings hub", () => {
  test("typing a keyword moves to its section; clearing lists all nine and keeps it; no match keeps the content", () => {
    hub();
    searchFor("wipe");
    expect(nav().getAllByRole("button").map((b) => b.textContent)).toEqual(["Account & backup"]);
    expect(nav().getByRole("button", { name: "Account & backup" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByText("panel recovery")).toBeTruthy();
    searchFor("");
    expect(nav().getAllByRole("button")).toHaveLength(9);
    expect(nav().getByRole("button", { name: "Account & backup" }).getAttribute("aria-current")).toBe("page");
    searchFor("  Quux ");
    expect(screen.getByText("No settings match “Quux”.")).toBeTruthy();
    expect(nav().queryAllByRole("button")).toHaveLength(0);
    expect(screen.getByText("panel attachments")).toBeTruthy();
  });

  test.each([
    ["privacy", "Privacy & trust", ["trust", "policy"]],
    ["account", "Account & backup", ["recovery", "attachments"]],
    ["notifications", "Notifications", ["notifications"]],
    ["ai", "AI access", ["ai"]],
    ["connections", "Connections", ["connection"]],
    ["updates", "Updates", ["updates"]],
    ["about", "About", ["onboarding"]],
  ])("section %s embeds %j", (_, label, kinds) => {
    const renderPanel = vi.fn((kind: string) => <div>panel {kind}</div>);
    hub({ renderPanel });
    fireEvent.click(nav().getByRole("button", { name: label }));
    for (const kind of kinds) expect(screen.getByText("panel " + kind)).toBeTruthy();
    expect(renderPanel.mock.calls.map((c) => c[0])).toEqual(kinds);
  });

  test.each([
    [false, "Account & backup", "loopback shim"],
    [true, "Account & backup", "in-process (Velsora desktop shell)"],
    [false, "About", "http://127.0.0.1:8787"],
    [true, "About", "in-process (Velsora desktop shell)"],
  ])("in shell %s the %s card names the backend %j", (inShell, label, backend) => {
    hub({ inShell, backendUrl: inShell ? null : "http://127.0.0.1:8787" });
    fireEvent.click(nav().getByRole("button", { name: label }));
    expect(screen.getByText(backend)).toBeTruthy();
  });

  test("the theme choices call the setter; Encryption details asks for the encryption modal", () => {
    const { setTheme, openPanel } = hub();
    fireEvent.click(nav().getByRole("button", { name: "Appearance" }));
    fireEvent.click(screen.getByRole("button", { name: "Dark" }));
    expect(setTheme).toHaveBeenCalledWith("dark");
    expect(screen.getByRole("button", { name: "Auto" }).getAttribute("data-active")).toBe("true");
    fireEvent.click(nav().getByRole("button", { name: "Privacy & trust" }));
    fireEvent.click(screen.getByRole("button", { name: "Encryption details" }));
    expect(openPanel).toHaveBeenCalledWith("encryption");
  });

  test("Escape, the close button and the scrim close it; a click inside does not", () => {
    const { onClose } = hub();
    fireEvent.click(screen.getByText("Settings"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  test("before the account id is known the field shows … and copies nothing", () => {
    const writeText = stubClipboard();
    hub({ accountId: null });
    const field = () => screen.getByRole("button", { name: /Account id/ });
    expect(field().textContent).toContain("…");
    fireEvent.click(field());
    expect(writeText).not.toHaveBeenCalled();
  });

  test("a copied id is marked until 1,200 ms later; a refused clipboard marks nothing", async () => {
    const writeText = stubClipboard();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    hub();
    const field = () => screen.getByRole("button", { name: /Account id/ });
    await act(async () => fireEvent.click(field()));
    expect(writeText).toHaveBeenCalledWith(ME);
    expect(field().textContent).toContain("copied ✓");
    act(() => {
      vi.advanceTimersByTime(1_199);
    });
    expect(field().textContent).toContain("copied ✓");
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(field().textContent).toContain(ME);
    writeText.mockImplementation(async () => {
      throw new Error("denied");
    });
    await act(async () => fireEvent.click(field()));
    expect(field().textContent).toContain(ME);
  });
});

describe("Profile editor", () => {
  test("a blank name and status read You, Y and your identity", () => {
    hub();
    fireEvent.change(screen.getByRole("textbox", { name: "display name" }), { target: { value: "   " } });
    fireEvent.change(screen.getByRole("textbox", { name: "status" }), { target: { value: "  " } });
    const head = screen.getByText("your identity").parentElement!;
    expect(within(head).getByText("You")).toBeTruthy();
    expect(head.parentElement!.querySelector("[data-initials]")!.getAttribute("data-initials")).toBe("Y");
  });

  test("a preset hue drops the custom colour, and the chooser starts from that hue", () => {
    const { current } = hub();
    const custom = screen.getByLabelText<HTMLInputElement>("Custom avatar colour");
    fireEvent.change(custom, { target: { value: "#123456" } });
    expect(current().color).toBe("#123456");
    expect(screen.getByRole("button", { name: "avatar colour 265" }).getAttribute("data-active")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "avatar colour 38" }));
    expect(current()).toEqual({ name: "", hue: 38, status: "" });
    expect(screen.getByLabelText<HTMLInputElement>("Custom avatar colour").value).toBe(hueToHex(38));
    expect(screen.getByRole("button", { name: "avatar colour 38" }).getAttribute("data-active")).toBe("true");
  });

  test("the same picture picked twice is read twice; Remove takes it away", async () => {
    const { resizeAvatar } = await import("../../page/preferences");
    const { current, setProfile } = hub();
    const input = screen.getByLabelText<HTMLInputElement>("Profile picture file");
    const file = new File(["png"], "me.png", { type: "image/png" });
    for (let i = 0; i < 2; i++) {
      await act(async () => fireEvent.change(input, { target: { files: [file] } }));
      expect(input.value).toBe("");
    }
    expect(resizeAvatar).toHaveBeenCalledTimes(2);
    expect(setProfile).toHaveBeenCalledTimes(2);
    expect(current().avatar).toBe("data:image/jpeg;base64,QUJD");
    expect(screen.getByRole("button", { name: "Change photo" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(current().avatar).toBeUndefined();
    expect(screen.getByRole("button", { name: "Upload photo" })).toBeTruthy();
  });

  test("a picture that arrives after typing keeps what was typed meanwhile", async () => {
    const { resizeAvatar } = await import("../../page/preferences");
    let finish!: (url: string) => void;
    vi.mocked(resizeAvatar).mockImplementationOnce(() => new Promise((r) => (finish = r)));
    const { current } = hub();
    await act(async () => fireEvent.change(screen.getByLabelText("Profile picture file"), { target: { files: [new File(["png"], "me.png", { type: "image/png" })] } }));
    fireEvent.change(screen.getByRole("textbox", { name: "display name" }), { target: { value: "Ada" } });
    fireEvent.change(screen.getByRole("textbox", { name: "status" }), { target: { value: "busy" } });
    await act(async () => finish("data:image/jpeg;base64,QUJD"));
    expect(current()).toEqual({ name: "Ada", hue: 265, status: "busy", avatar: "data:image/jpeg;base64,QUJD" });
  });
});

describe("Info modal", () => {
  const bob = { ...conversationPerson(BOB), name: "Bob" };
  test.each([
    [true, true, "verified contact", "connected", "verified", /fetched from the directory and verified against their account id/],
    [false, false, "contact", "not connected yet", "not verified yet", /not compared safety numbers with this contact yet/],
    [false, true, "contact", "connected", "not verified yet", /not compared safety numbers with this contact yet/],
  ])("a contact verified %s and connected %s reads %j, session %j, card %j", (verified, connected, tag, session, card, note) => {
    render(
      <InfoModal
        value={{ kind: "profile", self: false, id: BOB, person: bob, verified, connected }}
        conversations={1}
        profile={{ name: "", hue: 265, status: "" }}
        setProfile={() => {}}
        onClose={() => {}}
      />,
    );
    expect(screen.getByRole("dialog", { name: "Profile" })).toBeTruthy();
    expect(within(screen.getByText("Bob").parentElement!).getByText(tag)).toBeTruthy();
    expect(screen.getByText(session)).toBeTruthy();
    // The card row and the note say no more than the tag does.
    expect(screen.getByText("card").parentElement!.textContent).toContain(card);
    expect(screen.getByText(note)).toBeTruthy();
    if (!verified) expect(screen.queryByText(/verified against their account id/)).toBeNull();
  });
});

describe("reached from the messenger window", () => {
  vi.setConfig({ testTimeout: 30_000 });

  async function mount(inShell = false) {
    const s = scriptedApi({ conversation_flags: () => ({}) });
    const host = createFakeHost({ inShell });
    render(<MessengerWindow api={s.api} mode={inShell ? "shell" : "web"} host={host} backendLabel="http://127.0.0.1:8787" />);
    await screen.findByRole("button", { name: "Connect" });
    return { s, host };
  }

  test("the gear opens the hub; the embedded backup panel has no ✕ and its Close closes the hub", async () => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Account & backup" }));
    expect(within(dialog).getByText("Desktop app required")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Close panel" })).toBeNull();
    // the hub's own ✕ is also named Close; the panel's footer button is the one written out
    fireEvent.click(within(dialog).getAllByRole("button", { name: "Close" }).find((b) => b.textContent === "Close")!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("a damaged update log in storage leaves the window standing when the updates panel opens", async () => {
    localStorage.setItem("velsora.updateLog", JSON.stringify([null, { at: "x", kind: 1 }, { at: 3, kind: "launch", state: "current", detail: "" }]));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Search settings" }), { target: { value: "update" } });
    expect(await screen.findByText("Signed update channel")).toBeTruthy();
    expect(screen.getByText("launch")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Settings" })).toBeTruthy();
  });

  test("Encryption details replaces the hub by the encryption modal", async () => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Privacy & trust" }));
    expect(screen.getByText("No conversation is open. Open one, then come back here to compare its safety number and mark it verified.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Encryption details" }));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Encryption" })).toBeTruthy();
  });

  test("a profile edit is stored at once and shows in the rail; the theme choice is stored", async () => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.change(screen.getByRole("textbox", { name: "display name" }), { target: { value: "Ada Lovelace" } });
    expect(JSON.parse(localStorage.getItem(PROFILE_KEY)!)).toMatchObject({ name: "Ada Lovelace" });
    fireEvent.click(screen.getByRole("button", { name: "Appearance" }));
    fireEvent.click(screen.getByRole("button", { name: "Light" }));
    expect(localStorage.getItem(THEME_KEY)).toBe("light");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByRole("button", { name: /Your profile|Ada Lovelace/ }).textContent).toContain("Ada Lovelace");
  });
});
