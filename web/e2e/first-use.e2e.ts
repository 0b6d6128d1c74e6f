// What a new user meets in the first hour, against real backends: the start card at 800 px of
// height, the side that was reached first comparing safety numbers and seeing the contact
// connected, read marks for news in the open conversation, a timer the peer sets, the emoji
// menu, Escape on the conversation settings, and conversations that outlive a reload.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, pageReady, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let c: Account;
let idA = "";

const rail = (acc: Account) => acc.page.getByRole("navigation", { name: "Conversations" });
const thread = (acc: Account) => acc.page.getByRole("log", { name: "Conversation messages" });
const composer = (acc: Account) => acc.page.getByLabel("Message", { exact: true });

async function ownId(acc: Account): Promise<string> {
  return ((await acc.command({ cmd: "account_id" })) as { account_id: string }).account_id;
}

async function inviteLink(acc: Account): Promise<string> {
  await acc.page.getByRole("button", { name: "Copy invite link" }).click();
  await waitFor(`${acc.name}: link copied`, () => acc.page.getByRole("button", { name: "invite link copied ✓" }).isVisible());
  return acc.page.evaluate(() => navigator.clipboard.readText());
}

async function addByLink(acc: Account, link: string): Promise<void> {
  await acc.page.getByLabel("Add someone by any enabled connection method").fill(link);
  await acc.page.getByRole("button", { name: "Connect", exact: true }).click();
  await waitFor(`${acc.name}'s composer`, () => composer(acc).isVisible());
}

async function say(acc: Account, text: string): Promise<void> {
  await composer(acc).fill(text);
  await composer(acc).press("Enter");
}

async function outgoingState(acc: Account, text: string, status: string): Promise<void> {
  const row = acc.page.locator(`[data-status="${status}"]`, { hasText: text });
  await waitFor(`${acc.name}: "${text}" ${status}`, async () => (await row.count()) === 1, 20_000);
}

function failureShots(name: string): void {
  onTestFailed(async () => {
    await h.screenshotAll(`failure-first-use-${name}`);
  });
}

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
  c = await h.account("c");
}, 120_000);

afterAll(async () => {
  await h.stop();
});

describe("the first hour in web mode", () => {
  test("the start card with its QR code scrolls into view at 800 px of height", async () => {
    failureShots("start-card");
    await pageReady(c);
    await c.page.getByRole("button", { name: "Show QR" }).click();
    await waitFor("QR drawn", () => c.page.getByText("Scan to add you on Velsora").isVisible());
    await c.page.getByRole("button", { name: "Show pairing code" }).click();
    await waitFor("pairing code shown", () => c.page.getByText("your pairing code · one-time · ~10 min").isVisible());
    const title = c.page.getByRole("heading", { name: "Start a conversation" });
    const restore = c.page.getByRole("button", { name: "Already have an account? Restore from a backup" });
    // Inside the centre pane, below the app bar: what the person can see.
    const pane = (await c.page.locator("main").boundingBox())!;
    const inView = async (el: typeof title) => {
      const box = await el.boundingBox();
      return !!box && box.y >= pane.y && box.y + box.height <= pane.y + pane.height;
    };
    // As a person scrolls: the wheel over the card, down to its last line and up to its title.
    const card = (await c.page.getByText("Scan to add you on Velsora").boundingBox())!;
    await c.page.mouse.move(card.x + card.width / 2, card.y);
    await c.page.mouse.wheel(0, 2000);
    await waitFor("the card's last line in view", () => inView(restore));
    await h.screenshot(c, "first-use-start-card-800-bottom");
    await c.page.mouse.wheel(0, -2000);
    await waitFor("the card's title in view", () => inView(title));
    await h.screenshot(c, "first-use-start-card-800");
  });

  test("the side reached first compares the same safety number, marks it verified and sees the person connected", async () => {
    failureShots("reached-first");
    await pageReady(a);
    await pageReady(b);
    idA = await ownId(a);
    // A shares its link; only B adds the other side.
    await addByLink(b, await inviteLink(a));
    await say(b, "hello a, it is b");
    const rowB = rail(a).getByRole("button", { name: /hello a, it is b/ });
    await waitFor("A's rail shows B", () => rowB.isVisible());
    await rowB.click();
    await waitFor("A's thread", () => thread(a).getByText("hello a, it is b", { exact: true }).isVisible());

    await a.page.getByRole("button", { name: "Settings", exact: true }).click();
    const hub = a.page.getByRole("dialog", { name: "Settings" });
    await hub.getByRole("button", { name: "Privacy & trust" }).click();
    const number = hub.getByTestId("safety-number");
    await waitFor("A's safety number", () => number.isVisible());
    const theirs = (await b.command({ cmd: "safety_number", peer: idA })) as { grouped: string };
    expect(await number.innerText()).toBe(theirs.grouped);
    await h.screenshot(a, "first-use-reached-first-trust");
    await hub.getByRole("button", { name: "Mark as verified" }).click();
    await waitFor("A marked B verified", () => hub.getByText("You marked this contact verified").isVisible());
    await a.page.keyboard.press("Escape");
    await waitFor("hub closed", async () => (await hub.count()) === 0);

    // After A's reply the contact list no longer says "not connected yet".
    await say(a, "hi b, a here");
    // B has the conversation open, so the reply goes straight on to "read".
    await outgoingState(a, "hi b, a here", "read");
    await rail(a).getByRole("tab", { name: "Contacts" }).click();
    const contact = rail(a).getByRole("button").filter({ hasText: /connected/ });
    await waitFor("A's contact row", () => contact.first().isVisible());
    expect(await contact.first().innerText()).not.toContain("not connected yet");
    await h.screenshot(a, "first-use-reached-first-contacts");
    await rail(a).getByRole("tab", { name: "Messages" }).click();
  });

  test("news in the open, focused conversation is marked read without another click", async () => {
    failureShots("read");
    expect(await a.page.evaluate(() => document.hasFocus() && !document.hidden)).toBe(true);
    await say(b, "are you reading this?");
    await waitFor("A shows the news", () => thread(a).getByText("are you reading this?", { exact: true }).isVisible());
    await outgoingState(b, "are you reading this?", "read");
    await h.screenshot(b, "first-use-read-at-once");
  });

  test("a timer the peer sets shows on this side; Escape closes the conversation settings", async () => {
    failureShots("timer");
    await b.page.getByRole("button", { name: "Conversation settings" }).click();
    const dialog = b.page.getByRole("dialog", { name: /^Conversation · / });
    await waitFor("B's conversation settings", () => dialog.isVisible());
    await dialog.getByRole("button", { name: "1h", exact: true }).click();
    await h.screenshot(b, "first-use-settings-dialog");
    await b.page.keyboard.press("Escape");
    await waitFor("dialog closed by Escape", async () => (await dialog.count()) === 0);

    // A's inspector follows once a poll brought the peer's timer in.
    const row = a.page.locator("[data-tip^='When on, messages auto-delete']");
    await waitFor("A's timer row reads 1h", async () => (await row.innerText()).includes("1h"), 20_000);
    await a.page.getByRole("button", { name: "Conversation settings" }).click();
    const mine = a.page.getByRole("dialog", { name: /^Conversation · / });
    await waitFor("A's settings dialog", () => mine.isVisible());
    const selected = mine.getByRole("button", { name: "1h", exact: true });
    expect(await selected.getAttribute("aria-pressed")).toBe("true");
    await h.screenshot(a, "first-use-peer-timer");
    await a.page.keyboard.press("Escape");
    await waitFor("A's dialog closed", async () => (await mine.count()) === 0);
  });

  test("the emoji menu shows above the composer, closes on Escape and outside presses, and eats no click", async () => {
    failureShots("emoji");
    const button = a.page.getByRole("button", { name: "Insert emoji" });
    await button.click();
    const menu = a.page.getByRole("menu", { name: "Emoji" });
    await waitFor("emoji menu", () => menu.isVisible());
    const box = (await menu.boundingBox())!;
    const field = (await composer(a).boundingBox())!;
    expect(box.y >= 0 && box.y + box.height <= field.y).toBe(true);
    // Nothing clips or covers it: the point under its first item is that item.
    const first = menu.getByRole("menuitem").first();
    const item = (await first.boundingBox())!;
    const hit = await a.page.evaluate(([x, y]) => document.elementFromPoint(x!, y!)?.getAttribute("role"), [item.x + item.width / 2, item.y + item.height / 2]);
    expect(hit).toBe("menuitem");
    await h.screenshot(a, "first-use-emoji-open");
    await a.page.keyboard.press("Escape");
    await waitFor("closed by Escape", async () => (await menu.count()) === 0);

    await button.click();
    await waitFor("emoji menu again", () => menu.isVisible());
    // One click in the message field closes the menu and places the caret: typing works at once.
    await composer(a).click();
    await waitFor("closed by the click", async () => (await menu.count()) === 0);
    await a.page.keyboard.type("typed after one click");
    expect(await composer(a).inputValue()).toBe("typed after one click");
    await composer(a).fill("");
  });

  test("after a reload every one-to-one conversation is listed, most recent activity first", async () => {
    failureShots("reload");
    await pageReady(c);
    await addByLink(c, `${idA}`);
    await say(c, "c writes to a");
    await waitFor("A's rail shows C", () => rail(a).getByRole("button", { name: /c writes to a/ }).isVisible());

    await a.page.reload();
    await pageReady(a);
    // B's conversation ends with the line of the timer B set.
    const rows = rail(a).getByRole("button", { name: /set disappearing messages to 1 hour|c writes to a/ });
    await waitFor("both conversations after the reload", async () => (await rows.count()) === 2);
    const texts = await rows.allInnerTexts();
    expect(texts[0]).toContain("c writes to a");
    expect(texts[1]).toContain("The other person set disappearing messages to 1 hour.");
    // B's conversation was open, and the reload keeps it open.
    await waitFor("B's messages after the reload", () => thread(a).getByText("hello a, it is b", { exact: true }).isVisible());
    await h.screenshot(a, "first-use-after-reload");
  });

  test("the pages logged no error and asked no other origin", () => {
    for (const acc of [a, b, c]) {
      expect(acc.errors, `${acc.name} console`).toEqual([]);
      expect(acc.foreign, `${acc.name} requests`).toEqual([]);
    }
  });
});
