// What a person meets, against real backends: the invite link, QR code and own id always within
// reach (a brand-new narrow window, after a conversation opened, in Connections), one offline
// state while the relay is down with the new message in view, a blocked contact's conversation,
// add mistakes told by the field they were typed in, emoji that keep the caret, a restarted
// backend's new address taken in the same tab, the verified mark beside the safety number, unread
// counts that outlive a reload and a restart, and a list by most recent activity that a reload
// keeps, with the open conversation and its draft.

import type { Locator } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, pageReady, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let n: Account;
let idB = "";

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 700, height: 800 };
const OFFLINE = "Offline — messages will be sent when the connection is back";

const rail = (acc: Account) => acc.page.getByRole("navigation", { name: "Conversations" });
const thread = (acc: Account) => acc.page.getByRole("log", { name: "Conversation messages" });
const composer = (acc: Account) => acc.page.getByLabel("Message", { exact: true });
const startInput = (acc: Account) => acc.page.getByLabel("Add someone by any enabled connection method");
const inviteButton = (acc: Account) => acc.page.getByRole("button", { name: "Copy invite link" });

async function ownId(acc: Account): Promise<string> {
  return ((await acc.command({ cmd: "account_id" })) as { account_id: string }).account_id;
}

function failureShots(name: string): void {
  onTestFailed(async () => {
    await h.screenshotAll(`failure-person-${name}`);
  });
}

/** Whether the element lies wholly inside the box of `within` (what the person can see of it). */
async function inside(el: Locator, within: Locator): Promise<boolean> {
  const box = await el.boundingBox();
  const pane = await within.boundingBox();
  return !!box && !!pane && box.y >= pane.y - 1 && box.y + box.height <= pane.y + pane.height + 1 && box.height > 0;
}

/** Resizes and waits until the layout follows (narrow below 760 px). */
async function resize(acc: Account, size: { width: number; height: number }): Promise<void> {
  await acc.page.setViewportSize(size);
  const narrow = size.width < 760 ? "true" : null;
  await waitFor(`${acc.name} at ${size.width} px`, async () => (await acc.page.locator("[data-view]").getAttribute("data-mobile")) === narrow);
}

/** The conversation with B open and its thread in view. */
async function openConversationWithB(acc: Account, needComposer = true): Promise<void> {
  if (!(await thread(acc).isVisible())) {
    const back = acc.page.getByRole("button", { name: "Back to conversations" });
    if ((await back.count()) > 0 && (await inviteButton(acc).isVisible())) await back.click();
    await rail(acc).getByRole("button", { name: /hello b|while the relay|after the restart|narrow and/ }).first().click();
    await waitFor(`${acc.name}'s thread`, () => thread(acc).isVisible());
  }
  if (needComposer) await waitFor(`${acc.name}'s composer`, () => composer(acc).isVisible());
}

/** The conversation rows of a rail, top to bottom, as their name and last text, and unread count
 * (the row's last part, when a number). */
async function rows(acc: Account): Promise<Array<{ text: string; unread: number }>> {
  return await rail(acc)
    .locator("button:has(> span > span + span)")
    .evaluateAll((els) =>
      els.map((el) => {
        const last = el.lastElementChild;
        const unread = last && /^\d+$/.test(last.textContent ?? "") ? Number(last.textContent) : 0;
        return { text: Array.from(el.querySelectorAll(":scope > span > span"), (x) => x.textContent ?? "").join(" | "), unread };
      }),
    );
}

/** The unread count of the row whose last text matches. */
async function unreadOf(acc: Account, last: RegExp): Promise<number | undefined> {
  return (await rows(acc)).find((r) => last.test(r.text))?.unread;
}

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a", WIDE);
  b = await h.account("b", WIDE);
  n = await h.account("n", NARROW);
  idB = await ownId(b);
}, 120_000);

afterAll(async () => {
  await h.stop();
});

// Whatever a test left open over A's window (a dialog, a narrow size) goes, so that each test
// meets the window as a person left it, not half-way through the one before.
afterEach(async () => {
  for (let i = 0; i < 3 && (await a.page.getByRole("dialog").count()) > 0; i++) await a.page.keyboard.press("Escape");
  if (a.page.viewportSize()?.width !== WIDE.width) await a.page.setViewportSize(WIDE);
});

describe("what a person meets, second pass", () => {
  test("1: a brand-new narrow window opens on the invite link, QR code, own id and restore", async () => {
    failureShots("1-narrow-new");
    await pageReady(n);
    await waitFor("the start card at 700 px", () => inviteButton(n).isVisible());
    await n.page.getByRole("button", { name: "Show QR" }).click();
    await waitFor("the QR code", () => n.page.getByRole("img", { name: "Invite QR code" }).isVisible());
    expect(await n.page.getByText(await ownId(n)).first().isVisible()).toBe(true);
    expect(await n.page.getByRole("button", { name: "Already have an account? Restore from a backup" }).count()).toBe(1);
    await h.screenshot(n, "person-1-narrow-start-700");
    // Back to the (empty) list and to the card again from the app bar.
    await n.page.getByRole("button", { name: "Back to conversations" }).click();
    await waitFor("the list", () => rail(n).getByText("No conversations yet.").isVisible());
    await n.page.getByRole("button", { name: "Your invite link, QR code and id", exact: true }).click();
    await waitFor("the card again", () => inviteButton(n).isVisible());
  });

  test("1: with a conversation open, the logo leads back to the start card; Escape and the open row keep the conversation", async () => {
    failureShots("1-back");
    await pageReady(a);
    await pageReady(b);
    await startInput(a).fill(idB);
    await a.page.getByRole("button", { name: "Connect", exact: true }).click();
    await waitFor("A's conversation with B", () => composer(a).isVisible());
    await composer(a).fill("hello b");
    await composer(a).press("Enter");
    await waitFor("A's bubble", () => thread(a).getByText("hello b", { exact: true }).isVisible());
    expect(await inviteButton(a).count()).toBe(0);

    await a.page.getByRole("button", { name: "Home: your invite link, QR code and id" }).click();
    await waitFor("the card from the logo", () => inviteButton(a).isVisible());
    await h.screenshot(a, "person-1-start-after-conversation-1280");

    await rail(a).getByRole("button", { name: /hello b/ }).click();
    await waitFor("the thread again", () => composer(a).isVisible());
    await a.page.keyboard.press("Escape");
    await rail(a).getByRole("button", { name: /hello b/ }).click();
    await a.page.waitForTimeout(200);
    expect(await composer(a).isVisible()).toBe(true);
    expect(await inviteButton(a).count()).toBe(0);
    await a.page.getByRole("button", { name: "Home: your invite link, QR code and id" }).click();
    await waitFor("the card from the logo again", () => inviteButton(a).isVisible());

    // Narrow, with a conversation: the app bar leads to it from the list and from the thread.
    await resize(a, NARROW);
    await rail(a).getByRole("button", { name: /hello b/ }).click();
    await waitFor("narrow thread", () => composer(a).isVisible());
    // The narrow inspector is a sheet the thread does not show through, and the app bar's tip
    // opens beside its button, not over the sheet's close button.
    await a.page.getByRole("button", { name: "Show inspector" }).click();
    const sheet = a.page.getByRole("complementary", { name: "Inspector" });
    await waitFor("narrow inspector", () => sheet.isVisible());
    expect(await sheet.evaluate((el) => getComputedStyle(el).backgroundColor)).toMatch(/^rgb\(/);
    const tip = await a.page.getByRole("button", { name: "Hide inspector" }).first().evaluate((el) => {
      const after = getComputedStyle(el, "::after");
      return { right: after.right, top: after.top };
    });
    expect(tip.right).not.toBe("auto");
    await h.screenshot(a, "person-1-narrow-inspector-700");
    await sheet.getByRole("button", { name: "Hide inspector" }).click();
    await waitFor("inspector closed", async () => (await sheet.count()) === 0);
    await a.page.getByRole("button", { name: "Your invite link, QR code and id", exact: true }).click();
    await waitFor("narrow card", () => inviteButton(a).isVisible());
    await h.screenshot(a, "person-1-start-after-conversation-700");
    await resize(a, WIDE);
  });

  test("1: Connections offers the invite link, its QR code and the own id", async () => {
    failureShots("1-connections");
    await a.page.getByRole("button", { name: "Settings", exact: true }).click();
    const hub = a.page.getByRole("dialog", { name: "Settings" });
    await hub.getByRole("button", { name: "Connections" }).click();
    await waitFor("Connections' invite", () => hub.getByRole("button", { name: "Copy invite link" }).isVisible());
    await hub.getByRole("button", { name: "Show QR" }).click();
    await waitFor("Connections' QR", () => hub.getByRole("img", { name: "Invite QR code" }).isVisible());
    expect(await hub.getByText(await ownId(a)).count()).toBeGreaterThan(0);
    await hub.getByRole("button", { name: "Copy invite link" }).click();
    expect(await a.page.evaluate(() => navigator.clipboard.readText())).toContain("/add/#" + (await ownId(a)));
    await h.screenshot(a, "person-1-connections-1280");
    await a.page.keyboard.press("Escape");
    await waitFor("hub closed", async () => (await hub.count()) === 0);
  });

  test("8: Conversation settings mark the contact verified beside the safety number", async () => {
    failureShots("8-verify");
    await openConversationWithB(a);
    await a.page.getByRole("button", { name: "Conversation settings" }).click();
    const dialog = a.page.getByRole("dialog", { name: /^Conversation · / });
    const mark = dialog.getByRole("button", { name: "Mark as verified" });
    await waitFor("the mark, usable once the number is there", () => mark.isEnabled());
    const theirs = (await b.command({ cmd: "safety_number", peer: await ownId(a) })) as { grouped: string };
    expect(await dialog.getByText(theirs.grouped).isVisible()).toBe(true);
    await h.screenshot(a, "person-8-settings-mark-1280");
    await mark.click();
    await waitFor("marked", () => dialog.getByText("✓ Verified").isVisible());
    await a.page.keyboard.press("Escape");
    await waitFor("the thread's pill", () => a.page.getByText("✓ verified").isVisible());
    const flags = (await a.command({ cmd: "conversation_flags" })) as { verified: string[] };
    expect(flags.verified).toContain(idB);
  });

  test("6: picking an emoji leaves the caret in the text box, after the emoji", async () => {
    failureShots("6-emoji");
    await openConversationWithB(a);
    await composer(a).fill("ab");
    await a.page.getByRole("button", { name: "Insert emoji" }).click();
    await a.page.getByRole("menu", { name: "Emoji" }).getByRole("menuitem").first().click();
    await a.page.keyboard.type("cd");
    expect(await composer(a).inputValue()).toBe("ab👍cd");
    expect(await composer(a).evaluate((el) => el === document.activeElement)).toBe(true);
    await h.screenshot(a, "person-6-emoji-1280");
    await composer(a).fill("");
  });

  test("5: each add mistake is told by the field it was typed in, and goes with the next try", async () => {
    failureShots("5-add");
    const mistakes = [
      ["@nobodyhere", "No one has claimed that username"],
      ["ZZZZ-ZZZZ", "That pairing code does not work: it is mistyped, already used or expired"],
      ["1".repeat(64), "No account has published that id"],
    ] as const;
    // The start card's field (B has a conversation, none open).
    await waitFor("B's card", () => inviteButton(b).isVisible());
    const said = (text: string) => b.page.locator("#vl-start-add-notice", { hasText: text });
    for (const [typed, text] of mistakes) {
      await startInput(b).fill(typed);
      await b.page.getByRole("button", { name: "Connect", exact: true }).click();
      await waitFor(`"${typed}" told by the card's field`, () => said(text).isVisible());
      expect(await b.page.locator("#vl-start-add-notice").count()).toBe(1);
      expect(await b.page.getByRole("alert").count()).toBe(0);
    }
    await h.screenshot(b, "person-5-start-field-1280");
    await startInput(b).fill("x");
    expect(await b.page.locator("#vl-start-add-notice").count()).toBe(0);

    // The rail's field, while a conversation is open: nothing lands in that conversation.
    await openConversationWithB(a);
    const box = rail(a).getByLabel("Add someone using a connection method you've enabled in Settings");
    for (const [typed, text] of mistakes) {
      await box.fill(typed);
      await rail(a).getByRole("button", { name: "Add", exact: true }).click();
      await waitFor(`"${typed}" told under the rail's field`, () => rail(a).getByText(text, { exact: false }).isVisible());
      expect(await a.page.getByRole("alert").count()).toBe(0);
    }
    expect(await thread(a).isVisible()).toBe(true);
    await h.screenshot(a, "person-5-rail-field-1280");
    await box.fill("x");
    expect(await rail(a).getByText("No account has published that id", { exact: false }).count()).toBe(0);

    await resize(a, NARROW);
    const back = a.page.getByRole("button", { name: "Back to conversations" });
    if (await back.isVisible()) await back.click();
    await box.fill("@nobodyhere");
    await rail(a).getByRole("button", { name: "Add", exact: true }).click();
    await waitFor("narrow: told under the rail's field", () => rail(a).getByText("No one has claimed that username", { exact: false }).isVisible());
    await h.screenshot(a, "person-5-rail-field-700");
    await box.fill("");
    await resize(a, WIDE);
  });

  test("4: a blocked contact's conversation says so in the header and the composer, with Unblock", async () => {
    failureShots("4-blocked");
    await openConversationWithB(a);
    await a.page.getByRole("button", { name: "Conversation settings" }).click();
    await a.page.getByRole("button", { name: /^Block contact/ }).click();
    await a.page.getByRole("button", { name: /^Block .* — confirm$/ }).click();
    await waitFor("the blocked header", () => a.page.getByText("⛔ blocked").isVisible());
    expect(await a.page.getByText("Ready to send").count()).toBe(0);
    expect(await composer(a).count()).toBe(0);
    expect(await a.page.getByText(/^outbound_send \//).count()).toBe(0);
    const unblock = a.page.getByRole("note").getByRole("button", { name: "Unblock" });
    expect(await unblock.isVisible()).toBe(true);
    await h.screenshot(a, "person-4-blocked-1280");
    await resize(a, NARROW);
    await openConversationWithB(a, false);
    await waitFor("narrow blocked bar", () => unblock.isVisible());
    await h.screenshot(a, "person-4-blocked-700");
    await resize(a, WIDE);
    await unblock.click();
    await waitFor("the composer back", () => composer(a).isVisible());
    expect(await a.page.getByText("⛔ blocked").count()).toBe(0);
  });

  test("3: with the relay down, one offline state, the new bubble in view, no library text", async () => {
    failureShots("3-offline");
    await openConversationWithB(a);
    await waitFor("ready first", () => a.page.getByText("Ready to send").isVisible());
    await h.stopRelay();
    try {
      await waitFor("A's rail says offline", () => rail(a).getByText("Offline", { exact: true }).isVisible(), 20_000);
      for (let i = 0; i < 6; i++) {
        await composer(a).fill("while the relay is down " + i);
        await composer(a).press("Enter");
      }
      const last = thread(a).locator('[data-status="sending"]', { hasText: "while the relay is down 5" });
      await waitFor("the new bubble, waiting", async () => (await last.count()) === 1);
      await waitFor("the new bubble in view", () => inside(last, thread(a)));
      // One state everywhere: header, banner, inspector and rail.
      expect(await a.page.getByText("Ready to send").count()).toBe(0);
      expect(await a.page.getByText(OFFLINE, { exact: true }).count()).toBe(1);
      expect(await a.page.getByText("● offline").isVisible()).toBe(true);
      expect(await a.page.getByText("● live").count()).toBe(0);
      expect(await a.page.getByText("Reconnecting…").count()).toBe(0);
      const text = await a.page.locator("body").innerText();
      expect(text).not.toMatch(/port \d+|Couldn't|relay network error/);
      await h.screenshot(a, "person-3-offline-1280");

      await resize(a, NARROW);
      await waitFor("narrow thread", () => composer(a).isVisible());
      await composer(a).fill("narrow and offline");
      await composer(a).press("Enter");
      const narrow = thread(a).locator('[data-status="sending"]', { hasText: "narrow and offline" });
      await waitFor("the narrow bubble in view", () => inside(narrow, thread(a)));
      expect(await a.page.getByText(OFFLINE, { exact: true }).isVisible()).toBe(true);
      await h.screenshot(a, "person-3-offline-700");
      await resize(a, WIDE);
    } finally {
      await h.startRelay();
    }
    await waitFor("offline gone", async () => (await a.page.getByText(OFFLINE, { exact: true }).count()) === 0, 30_000);
    await waitFor("the waiting messages out", async () => (await thread(a).locator('[data-status="sending"]').count()) === 0, 30_000);
    await waitFor("B has them", () => b.page.getByText("narrow and offline").first().isVisible(), 30_000);
    await h.screenshot(a, "person-3-back-1280");
  });

  test("7: a restarted backend's new address works in the same tab; until then it says to open it", async () => {
    failureShots("7-token");
    const address = await h.restartServer(a);
    const refused = a.page.getByText(/open the address velsora-app-server printed/).first();
    await waitFor("told to open the printed address", () => refused.isVisible(), 20_000);
    expect(await rail(a).getByText("Reconnecting…").count()).toBe(0);
    await h.screenshot(a, "person-7-refused-1280");

    // Only the fragment differs: the tab takes the new token without a reload.
    const marker = await a.page.evaluate(() => ((window as unknown as { vlMarker: number }).vlMarker = Math.random()));
    await a.page.evaluate((to) => (window.location.href = to), address);
    await waitFor("the refusal gone", async () => (await a.page.getByText(/open the address velsora-app-server printed/).count()) === 0, 20_000);
    expect(await a.page.evaluate(() => (window as unknown as { vlMarker?: number }).vlMarker)).toBe(marker);
    expect(a.page.url()).not.toContain("token=");
    await openConversationWithB(a);
    await composer(a).fill("after the restart");
    await composer(a).press("Enter");
    await waitFor("sent after the restart", () => b.page.getByText("after the restart").first().isVisible(), 30_000);
    await h.screenshot(a, "person-7-new-token-1280");
  });

  test("2: unread counts outlive a reload and a restart of the backend, receipts off too, and go once read", async () => {
    failureShots("2-unread");
    const idA = await ownId(a);
    await a.command({ cmd: "set_read_receipts", on: false });
    await a.page.reload();
    await pageReady(a);
    // No conversation open on A while B writes twice.
    await a.page.getByRole("button", { name: "Home: your invite link, QR code and id" }).click();
    await waitFor("A on the start card", () => inviteButton(a).isVisible());
    await b.command({ cmd: "send", peer: idA, text: "unread one" });
    await b.command({ cmd: "send", peer: idA, text: "unread two" });
    await waitFor("two unread on A", async () => (await unreadOf(a, /unread two/)) === 2, 20_000);

    await a.page.reload();
    await pageReady(a);
    await waitFor("still two after a reload", async () => (await unreadOf(a, /unread two/)) === 2);
    await h.screenshot(a, "person-2-unread-after-reload-1280");
    await resize(a, NARROW);
    const back = a.page.getByRole("button", { name: "Back to conversations" });
    if (await back.isVisible()) await back.click();
    await waitFor("two in the narrow list", async () => (await unreadOf(a, /unread two/)) === 2);
    await h.screenshot(a, "person-2-unread-after-reload-700");
    await resize(a, WIDE);

    await a.page.goto(await h.restartServer(a));
    await pageReady(a);
    await waitFor("still two after a restart", async () => (await unreadOf(a, /unread two/)) === 2);
    await h.screenshot(a, "person-2-unread-after-restart-1280");

    // Opened, they are read, and stay read over a reload and a restart.
    await rail(a).getByRole("button", { name: /unread two/ }).click();
    await waitFor("the thread", () => thread(a).getByText("unread two", { exact: true }).isVisible());
    await waitFor("nothing unread", async () => (await unreadOf(a, /unread two/)) === 0);
    await waitFor("the read position kept", async () => {
      const flags = (await a.command({ cmd: "conversation_flags" })) as { read_upto?: Record<string, number> };
      return (flags.read_upto?.[idB] ?? 0) > 0;
    });
    await a.page.goto(await h.restartServer(a));
    await pageReady(a);
    await waitFor("the row after the restart", async () => (await unreadOf(a, /unread two/)) !== undefined);
    expect(await unreadOf(a, /unread two/)).toBe(0);
    // Read receipts were off: B was never told.
    const seen = (await b.command({ cmd: "history", peer: idA })) as { messages: Array<{ read?: boolean; text: string }> };
    expect(seen.messages.filter((m) => m.text.startsWith("unread ") && m.read)).toEqual([]);
    await a.command({ cmd: "set_read_receipts", on: true });
  });

  test("11: the list by most recent activity, the same after a reload, which keeps the open conversation and the drafts", async () => {
    failureShots("11-order");
    const idA = await ownId(a);
    await n.command({ cmd: "add_contact", account_id: idA });
    await n.command({ cmd: "send", peer: idA, text: "n was here first" });
    await waitFor("N's row on A", async () => (await unreadOf(a, /n was here first/)) !== undefined, 20_000);
    await b.command({ cmd: "send", peer: idA, text: "b is the newest" });
    await waitFor("B's news on A", async () => (await unreadOf(a, /b is the newest/)) !== undefined, 20_000);
    const order = async () => (await rows(a)).map((r) => r.text);
    const newestFirst = (texts: string[]) =>
      texts.findIndex((t) => t.includes("b is the newest")) === 0 && texts.findIndex((t) => t.includes("n was here first")) === 1;
    await waitFor("B above N", async () => newestFirst(await order()));

    // A draft in each conversation, B's open.
    await rail(a).getByRole("button", { name: /n was here first/ }).click();
    await waitFor("N's composer", () => composer(a).isVisible());
    await composer(a).fill("half a thought for n");
    await rail(a).getByRole("button", { name: /b is the newest/ }).click();
    await waitFor("B's thread", () => thread(a).getByText("b is the newest", { exact: true }).isVisible());
    expect(await composer(a).inputValue()).toBe("");
    await composer(a).fill("half a thought for b");
    const before = await order();

    await a.page.reload();
    await pageReady(a);
    await waitFor("B open after the reload", () => thread(a).getByText("b is the newest", { exact: true }).isVisible());
    expect(await composer(a).inputValue()).toBe("half a thought for b");
    expect(await order()).toEqual(before);
    await h.screenshot(a, "person-11-after-reload-1280");
    // Message text is kept for the tab only, never in storage that reaches the disk.
    expect(await a.page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain("half a thought");
    await rail(a).getByRole("button", { name: /n was here first/ }).click();
    await waitFor("N's draft", async () => (await composer(a).inputValue()) === "half a thought for n");

    // N writes: N goes to the top, at 700 px as at 1280, and stays there over a reload.
    await n.command({ cmd: "send", peer: idA, text: "n is the newest now" });
    await waitFor("N on top", async () => (await order())[0]?.includes("n is the newest now") ?? false, 20_000);
    await resize(a, NARROW);
    await a.page.reload();
    await pageReady(a);
    await waitFor("narrow: N's conversation open after the reload", async () => (await composer(a).inputValue()) === "half a thought for n");
    await h.screenshot(a, "person-11-after-reload-700");
    await a.page.getByRole("button", { name: "Back to conversations" }).click();
    await waitFor("narrow list, N on top", async () => (await order())[0]?.includes("n is the newest now") ?? false);
    expect((await order())[1]).toContain("b is the newest");
    await h.screenshot(a, "person-11-list-700");
    await resize(a, WIDE);
    await composer(a).fill("").catch(() => undefined);
  });

  test("the pages asked no other origin", () => {
    for (const acc of [a, b, n]) expect(acc.foreign, `${acc.name} requests`).toEqual([]);
  });
});
