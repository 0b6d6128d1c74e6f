// What a person meets, third pass, against real backends: text in both directions, a timer
// change told in both threads, unread counts of a brand-new account over a reload, the open
// conversation kept by its row and by Escape, the emoji at the caret, every member told of every
// join and leave, a used pairing code leaving the card, add mistakes in the person's words with
// what was typed kept (and a username that changed hands added on purpose), an attach error that
// stays in its conversation, file sizes and long messages folded, a block that asks first and
// marks the row, and what a screen reader finds in the browser's own accessibility tree.

import { Buffer } from "node:buffer";
import type { CDPSession, Locator } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, ownId, pageReady, screen, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let c: Account;
let idA = "";
let idB = "";
let idC = "";

const WIDE = { width: 1280, height: 800 };
const RTL = "שלום, מה שלומך? ok 123";

const { rail, thread, composer, startInput, inviteButton } = screen;
const railInput = (acc: Account) => rail(acc).getByLabel("Add someone using a connection method you've enabled in Settings");

function failureShots(name: string): void {
  onTestFailed(async () => {
    await h.screenshotAll(`failure-third-${name}`);
  });
}

/** The rail row of a conversation, by a text of its label (name, last text, marks). */
const row = (acc: Account, text: RegExp) => rail(acc).getByRole("button", { name: text });
const short = (id: string) => id.slice(0, 6) + "…" + id.slice(-4);
/** The row of a conversation by the name it shows. */
const rowNamed = (acc: Account, name: string) => rail(acc).getByRole("button").filter({ has: acc.page.locator("[class*=convName]", { hasText: name }) });
/** The row of a person known by their id alone (no name given). */
const rowOf = (acc: Account, id: string) => rowNamed(acc, short(id));

/** Opens the conversation of a row (a person's id, or a row), unless it is open already. */
async function openRow(acc: Account, which: string | Locator): Promise<void> {
  const r = (typeof which === "string" ? rowOf(acc, which) : which).first();
  await waitFor(`${acc.name}: its row`, () => r.isVisible(), 30_000);
  // Narrow, the list shows no thread: the row is the way to it even when it is the open one.
  if ((await r.getAttribute("data-active")) !== "true" || !(await thread(acc).isVisible())) await r.click();
  await waitFor(`${acc.name}'s thread`, () => thread(acc).isVisible());
}

async function say(acc: Account, text: string): Promise<void> {
  await composer(acc).fill(text);
  await composer(acc).press("Enter");
}

async function direction(el: Locator): Promise<string> {
  return el.evaluate((x) => getComputedStyle(x).direction);
}

/** The browser's own accessibility tree of the page (Chromium's, through the DevTools protocol). */
interface AxNode {
  nodeId: string;
  role?: { value?: string };
  name?: { value?: string };
  properties?: Array<{ name: string; value: { value?: unknown } }>;
  childIds?: string[];
  ignored?: boolean;
}
async function axTree(cdp: CDPSession): Promise<AxNode[]> {
  const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: AxNode[] };
  return nodes.filter((n) => !n.ignored);
}
const named = (nodes: AxNode[], role: string) => nodes.filter((n) => n.role?.value === role).map((n) => n.name?.value ?? "");

// B shows its pairing code on its card, and a new account adds B by it: the code's line on the
// card, the code, and the account that used it.
async function pairedByCode(name: string): Promise<{ card: Locator; code: string; fresh: Account }> {
  await b.page.getByRole("button", { name: "Home: your invite link, QR code and id" }).click();
  await waitFor("B's card", () => inviteButton(b).isVisible());
  await b.page.getByRole("button", { name: "Show pairing code" }).click();
  const card = b.page.getByText(/^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
  await waitFor("the code", () => card.isVisible());
  const code = (await card.innerText()).trim();
  const fresh = await h.account(name, WIDE);
  await pageReady(fresh);
  await fresh.command({ cmd: "add_by_pairing", code });
  return { card, code, fresh };
}

// The conversation the code's user started says, at B, that it came by that code.
async function expectAddedByCode(first: RegExp, code: string): Promise<void> {
  await openRow(b, row(b, first));
  expect(await thread(b).getByText(`Added you with your pairing code ${code}`, { exact: false }).isVisible()).toBe(true);
}

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a", WIDE);
  b = await h.account("b", WIDE);
  c = await h.account("c", WIDE);
  [idA, idB, idC] = await Promise.all([ownId(a), ownId(b), ownId(c)]);
}, 120_000);

afterAll(async () => {
  await h.stop();
});

afterEach(async () => {
  for (const acc of [a, b, c]) {
    for (let i = 0; i < 3 && (await acc.page.getByRole("dialog").count()) > 0; i++) await acc.page.keyboard.press("Escape");
    if (acc.page.viewportSize()?.width !== WIDE.width) await acc.page.setViewportSize(WIDE);
  }
});

describe("what a person meets, third pass", () => {
  test("4: a brand-new account's first messages are unread, seq 0 included, and stay so over a reload", async () => {
    failureShots("4-unread");
    await pageReady(c);
    await b.command({ cmd: "add_contact", account_id: idC });
    await b.command({ cmd: "send", peer: idC, text: "the very first one" });
    await b.command({ cmd: "send", peer: idC, text: "and a second" });
    const badge = rowOf(c, idB).locator("[class*=unread]");
    await waitFor("two unread on C", async () => (await badge.count()) === 1 && (await badge.innerText()) === "2", 20_000);
    await c.page.reload();
    await pageReady(c);
    await waitFor("C's row after the reload", () => rowOf(c, idB).isVisible());
    expect(await badge.innerText()).toBe("2");
    await h.screenshot(c, "third-4-unread-after-reload");
  });

  test("2: text right to left takes its own direction in the bubble, the preview and the composer, both themes, both widths", async () => {
    failureShots("2-rtl");
    await pageReady(a);
    await startInput(a).fill(idB);
    await a.page.getByRole("button", { name: "Connect", exact: true }).click();
    await waitFor("A's composer", () => composer(a).isVisible());
    await composer(a).fill(RTL);
    expect(await direction(composer(a))).toBe("rtl");
    await composer(a).press("Enter");
    await say(a, "and a line left to right");

    await openRow(b, idA);
    const bubble = thread(b).getByText(RTL, { exact: true }).first();
    await waitFor("B's bubble", () => bubble.isVisible());
    expect(await direction(bubble)).toBe("rtl");
    expect(await bubble.evaluate((x) => getComputedStyle(x).textAlign)).toBe("start");
    expect(await direction(thread(b).getByText("and a line left to right", { exact: true }))).toBe("ltr");
    // Its first strong letter is Hebrew, so the line reads from the right: "ok 123" ends it.
    const box = await bubble.evaluate((x) => {
      const range = document.createRange();
      const text = x.firstChild!;
      const at = (x.textContent ?? "").indexOf("ok");
      range.setStart(text, at);
      range.setEnd(text, at + 2);
      const ok = range.getBoundingClientRect();
      range.setStart(text, 0);
      range.setEnd(text, 1);
      return { ok: ok.x, first: range.getBoundingClientRect().x };
    });
    expect(box.ok).toBeLessThan(box.first);
    await say(b, RTL);
    await waitFor("A's preview of B's reply", () => row(a, new RegExp(RTL.slice(0, 4))).isVisible());
    expect(await direction(rowOf(a, idB).locator("span[dir=auto]").last())).toBe("rtl");
    await h.screenshot(b, "rtl-exchange-light-1280");
    await h.screenshot(a, "rtl-exchange-a-light-1280");
    await b.page.getByRole("button", { name: "Switch to dark mode" }).click();
    await waitFor("dark", async () => (await b.page.locator(".velsora[data-theme]").getAttribute("data-theme")) === "dark");
    expect(await direction(bubble)).toBe("rtl");
    await h.screenshot(b, "rtl-exchange-dark-1280");
    await b.page.setViewportSize({ width: 700, height: 800 });
    await waitFor("narrow", async () => (await b.page.locator("[data-view]").getAttribute("data-mobile")) === "true");
    await openRow(b, idA);
    await waitFor("the bubble at 700 px", () => bubble.isVisible());
    expect(await direction(bubble)).toBe("rtl");
    await h.screenshot(b, "rtl-exchange-dark-700");
    await b.page.setViewportSize(WIDE);
    await b.page.getByRole("button", { name: "Switch to light mode" }).click();
  });

  test("5: the open conversation stays: a click on its own row and Escape in an empty composer keep it", async () => {
    failureShots("5-keep");
    await openRow(a, idB);
    await rowOf(a, idB).click();
    await a.page.waitForTimeout(300);
    expect(await composer(a).isVisible()).toBe(true);
    expect(await inviteButton(a).count()).toBe(0);
    await composer(a).fill("");
    await composer(a).focus();
    await a.page.keyboard.press("Escape");
    await a.page.waitForTimeout(300);
    expect(await composer(a).isVisible()).toBe(true);
    expect(await inviteButton(a).count()).toBe(0);
  });

  test("6: an emoji goes in at the caret", async () => {
    failureShots("6-emoji");
    await openRow(a, idB);
    await composer(a).fill("abcd");
    await composer(a).evaluate((x: HTMLTextAreaElement) => x.setSelectionRange(2, 2));
    await a.page.getByRole("button", { name: "Insert emoji" }).click();
    await a.page.getByRole("menu", { name: "Emoji" }).getByRole("menuitem").first().click();
    await a.page.keyboard.type("x");
    expect(await composer(a).inputValue()).toBe("ab👍xcd");
    await composer(a).fill("");
  });

  test("11: a file bubble shows its size and is saved by its name; a long message folds", async () => {
    failureShots("11-size-fold");
    await openRow(a, idB);
    await a.page.getByTestId("attach-input").setInputFiles({ name: "report.txt", mimeType: "text/plain", buffer: Buffer.alloc(1_500, "r") });
    await openRow(b, idA);
    const download = thread(b).getByRole("button", { name: "Download report.txt" });
    await waitFor("B's file bubble", () => download.isVisible(), 20_000);
    expect(await thread(b).getByText(/· 2 KiB/).count()).toBe(1);

    const long = "a long message; ".repeat(625);
    await a.page.evaluate(() => window.scrollTo(0, 0));
    await say(a, long.trim());
    const more = thread(b).getByRole("button", { name: "Show more" });
    await waitFor("the fold", () => more.isVisible(), 20_000);
    const folded = thread(b).locator("div[dir=auto]").filter({ hasText: "a long message;" }).last();
    expect((await folded.innerText()).length).toBeLessThan(2_000);
    await more.click();
    expect((await folded.innerText()).length).toBe(long.trim().length);
    await h.screenshot(b, "third-11-file-and-fold");
  });

  test("10: an attach error stays in its conversation and goes with the next thing done there", async () => {
    failureShots("10-attach");
    await c.command({ cmd: "add_contact", account_id: idA });
    await c.command({ cmd: "send", peer: idA, text: "c says hello" });
    await openRow(a, idB);
    const tooLarge = a.page.getByText(/files up to 4 MiB are supported/);
    const big = { name: "big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(4 * 1024 * 1024 + 1) };
    await a.page.getByTestId("attach-input").setInputFiles(big);
    await waitFor("the error", () => tooLarge.isVisible());
    await composer(a).pressSequentially("x");
    expect(await tooLarge.count()).toBe(0);
    await composer(a).fill("");
    await a.page.getByTestId("attach-input").setInputFiles(big);
    await waitFor("the error again", () => tooLarge.isVisible());
    await openRow(a, idC);
    expect(await tooLarge.count()).toBe(0);
    await openRow(a, idB);
    expect(await tooLarge.count()).toBe(0);
  });

  test("3: a timer change is a line in both threads and a mark in the header; offline, the status line says so", async () => {
    failureShots("3-timer");
    await openRow(a, idB);
    await a.page.getByRole("button", { name: "Conversation settings" }).click();
    const dialog = a.page.getByRole("dialog", { name: /^Conversation · / });
    await dialog.getByRole("button", { name: "1h", exact: true }).click();
    await a.page.keyboard.press("Escape");
    await waitFor("A's line", () => thread(a).getByText("You set disappearing messages to 1 hour.", { exact: false }).isVisible(), 20_000);
    await waitFor("A's mark", () => a.page.getByLabel("Disappearing messages: 1 hour").isVisible());
    await openRow(b, idA);
    await waitFor("B's line", () => thread(b).getByText("The other person set disappearing messages to 1 hour.", { exact: false }).isVisible(), 20_000);
    await waitFor("B's mark", () => b.page.getByLabel("Disappearing messages: 1 hour").isVisible());
    await h.screenshot(b, "third-3-timer-line");

    await h.stopRelay();
    try {
      await waitFor("A offline", () => rail(a).getByText("Offline", { exact: true }).isVisible(), 20_000);
      await waitFor("the status line offline", () => a.page.getByText(/^offline \/ messages wait here/).isVisible());
      expect(await a.page.getByText(/^outbound_send \/ ACCEPTED/).count()).toBe(0);
      await h.screenshot(a, "third-3-offline-status");
    } finally {
      await h.startRelay();
    }
    await waitFor("A back", async () => (await rail(a).getByText("Offline", { exact: true }).count()) === 0, 30_000);
    await a.page.getByRole("button", { name: "Conversation settings" }).click();
    await a.page.getByRole("dialog", { name: /^Conversation · / }).getByRole("button", { name: "Off", exact: true }).click();
    await a.page.keyboard.press("Escape");
    await waitFor("B told of the switch-off", () => thread(b).getByText("The other person turned disappearing messages off.", { exact: false }).isVisible(), 20_000);
    await waitFor("the marks gone", async () => (await a.page.getByLabel("Disappearing messages: 1 hour").count()) + (await b.page.getByLabel("Disappearing messages: 1 hour").count()) === 0);
  });

  test("7: every member is told of every join and leave, however long the thread before it", async () => {
    failureShots("7-group");
    await b.command({ cmd: "add_contact", account_id: idA });
    await c.command({ cmd: "add_contact", account_id: idA });
    await a.command({ cmd: "add_contact", account_id: idC });
    // C's page is closed, so C answers nothing until it comes back: B joins first, and the
    // group talks enough to fill B's thread before C does.
    await c.page.goto("about:blank");
    const { group } = (await a.command({ cmd: "create_group", name: "Trio", members: [idB, idC] })) as { group: string };
    await waitFor("B in the group", () => rowNamed(b, "Trio").isVisible(), 30_000);
    await openRow(b, rowNamed(b, "Trio"));
    for (let i = 0; i < 14; i++) await a.command({ cmd: "group_send", group, text: `group talk ${i}: ` + "so much to say ".repeat(8) });
    await waitFor("B has the talk", () => thread(b).getByText(/^group talk 13/).isVisible(), 30_000);
    await c.page.goto(c.openAddress);
    await pageReady(c);
    const joined = (acc: Account, id: string) => thread(acc).getByText(short(id) + " joined.", { exact: false });
    await waitFor("B told that C joined", () => joined(b, idC).isVisible(), 30_000);
    expect((await joined(b, idC).boundingBox())?.height ?? 0).toBeGreaterThan(8);
    await waitFor("C in", () => rowNamed(c, "Trio").isVisible(), 30_000);
    for (const acc of [a, b, c]) {
      await openRow(acc, rowNamed(acc, "Trio"));
      await waitFor(`${acc.name}: three members`, () => acc.page.getByRole("button", { name: "Show group members" }).filter({ hasText: "3 members" }).isVisible(), 30_000);
    }
    await waitFor("A told of both", async () => (await joined(a, idB).isVisible()) && (await joined(a, idC).isVisible()), 30_000);
    await h.screenshot(b, "third-7-group-b");
    await c.command({ cmd: "leave_group", group });
    for (const acc of [a, b]) {
      await waitFor(`${acc.name} told C left`, () => thread(acc).getByText(short(idC) + " left.", { exact: false }).isVisible(), 30_000);
    }
  });

  test("8: a used pairing code leaves the card, and its shower is told when its user first writes", async () => {
    failureShots("8-pairing");
    const { card, code, fresh } = await pairedByCode("d");
    expect(await card.isVisible()).toBe(true);
    await fresh.command({ cmd: "send", peer: idB, text: "d got your code" });
    await waitFor("the code gone", async () => (await card.count()) === 0, 20_000);
    await waitFor("B told", () => b.page.getByText(`Your pairing code ${code} was used by`, { exact: false }).isVisible());
    await expectAddedByCode(/d got your code/, code);
    await h.screenshot(b, "third-8-pairing-used");
  });

  test("8b: a code its shower knows was typed is put away at once, by keyboard, and its use is still told", async () => {
    failureShots("8b-pairing-away");
    const { card, code, fresh } = await pairedByCode("e");
    // The person read it out and watched it typed: the code goes the moment they say so.
    const away = b.page.getByRole("button", { name: "They have it — hide the code" });
    await h.screenshot(b, "third-8b-pairing-code-shown");
    await away.focus();
    await b.page.keyboard.press("Enter");
    expect(await card.count()).toBe(0);
    expect(await b.page.getByText(`Your pairing code ${code} is put away.`, { exact: false }).isVisible()).toBe(true);
    expect(await b.page.evaluate(() => document.activeElement?.textContent)).toBe("Show pairing code");
    await fresh.command({ cmd: "send", peer: idB, text: "e got your code" });
    await expectAddedByCode(/e got your code/, code);
  });

  test("12: block asks first and marks the row", async () => {
    failureShots("12-block");
    await openRow(a, idC);
    await a.page.getByRole("button", { name: "Conversation settings" }).click();
    const dialog = a.page.getByRole("dialog", { name: /^Conversation · / });
    await dialog.getByRole("button", { name: /^Block contact/ }).click();
    const confirm = dialog.getByRole("button", { name: /^Block .* — confirm$/ });
    await waitFor("the confirmation", () => confirm.isVisible());
    expect(((await a.command({ cmd: "conversation_flags" })) as { blocked: string[] }).blocked).not.toContain(idC);
    await confirm.click();
    await waitFor("the row marked", () => row(a, /, blocked$/).isVisible());
    expect(((await a.command({ cmd: "conversation_flags" })) as { blocked: string[] }).blocked).toContain(idC);
    await h.screenshot(a, "third-12-blocked-row");
    await a.page.getByRole("note").getByRole("button", { name: "Unblock" }).click();
    await waitFor("unmarked", async () => (await row(a, /, blocked$/).count()) === 0);
  });

  test("13: headings, a list with the open conversation current, labelled badges, avatars and files; the picker from the keyboard", async () => {
    failureShots("13-a11y");
    await openRow(b, idA);
    await c.command({ cmd: "send", peer: idB, text: "c writes to b" }).catch(async () => {
      await c.command({ cmd: "add_contact", account_id: idB });
      await c.command({ cmd: "send", peer: idB, text: "c writes to b" });
    });
    await waitFor("the unread row", () => row(b, /c writes to b, 1 unread/).isVisible(), 20_000);
    const cdp = await b.context.newCDPSession(b.page);
    const nodes = await axTree(cdp);
    const headings = named(nodes, "heading");
    expect(headings).toContain("Conversations");
    expect(headings).toContain("Write a message");
    expect(headings.some((name) => name.includes("…") || name.startsWith("@"))).toBe(true);
    const list = nodes.find((n) => n.role?.value === "list" && n.name?.value === "Conversations");
    expect(list).toBeDefined();
    const items = nodes.filter((n) => list!.childIds?.includes(n.nodeId));
    expect(items.length).toBeGreaterThanOrEqual(2);
    expect(items.every((n) => n.role?.value === "listitem")).toBe(true);
    const buttons = named(nodes, "button");
    expect(buttons.some((name) => /c writes to b, 1 unread$/.test(name))).toBe(true);
    expect(buttons.some((name) => /^Open /.test(name))).toBe(true);
    expect(buttons).toContain("Download report.txt");
    expect(buttons.some((name) => /^\d+$/.test(name))).toBe(false);
    // The open row is the current one, for the browser as for the page.
    const current = await rail(b).locator("[aria-current=true]").getAttribute("aria-label");
    expect(current).toMatch(new RegExp("^" + short(idA)));
    expect(buttons).toContain(current);

    // The picker from the keyboard alone.
    await composer(b).fill("");
    await b.page.getByRole("button", { name: "Insert emoji" }).focus();
    await b.page.keyboard.press("Enter");
    await waitFor("the picker", () => b.page.getByRole("menu", { name: "Emoji" }).isVisible());
    await b.page.keyboard.press("ArrowRight");
    await b.page.keyboard.press("Enter");
    expect(await composer(b).inputValue()).toBe("❤️");
    await composer(b).fill("");
    await cdp.detach();
  });

  test("9: add mistakes in the person's words, what was typed kept; a name that changed hands is added on purpose", async () => {
    failureShots("9-add");
    await railInput(a).fill("ZZZZ-ZZZZ");
    await rail(a).getByRole("button", { name: "Add", exact: true }).click();
    await waitFor("the mistake told", () => rail(a).getByText("That pairing code does not work", { exact: false }).isVisible());
    expect(await rail(a).getByText(/client error/).count()).toBe(0);
    expect(await railInput(a).inputValue()).toBe("ZZZZ-ZZZZ");

    await c.command({ cmd: "claim_username", username: "carolthird" });
    await railInput(a).fill("@carolthird");
    await rail(a).getByRole("button", { name: "Add", exact: true }).click();
    await waitFor("C's conversation by name", async () => ((await a.page.getByRole("heading", { level: 2 }).allInnerTexts()).join(" ")).includes("@carolthird"), 20_000);
    // The name changes hands at the directory: it now names B.
    await h.stopRelay();
    await h.startRelay(["--rebind-username", "carolthird=" + idB]);
    await railInput(a).fill("@carolthird");
    await rail(a).getByRole("button", { name: "Add", exact: true }).click();
    const offer = rail(a).getByRole("button", { name: "Add the new account and compare safety numbers" });
    await waitFor("the refusal with its offer", () => offer.isVisible(), 20_000);
    expect(await rail(a).getByText("This username now belongs to a different account", { exact: false }).isVisible()).toBe(true);
    expect(await railInput(a).inputValue()).toBe("@carolthird");
    await h.screenshot(a, "third-9-name-changed-hands");
    await offer.click();
    const settings = a.page.getByRole("dialog", { name: /^Conversation · / });
    await waitFor("the safety number to compare", () => settings.isVisible(), 20_000);
    const theirs = (await b.command({ cmd: "safety_number", peer: idA })) as { grouped: string };
    await waitFor("B's number", () => settings.getByText(theirs.grouped).isVisible(), 20_000);
    const flags = (await a.command({ cmd: "conversation_flags" })) as { aliases: Record<string, string> };
    expect(flags.aliases[idB]).toBe("carolthird");
  });

  test("17: the theme switches at once; narrow, the list has no conversation settings", async () => {
    failureShots("17-small");
    const root = a.page.locator(".velsora[data-theme]");
    // What eases its colours after the switch, as the browser runs it.
    const easing = await a.page.evaluate(async () => {
      document.querySelector<HTMLButtonElement>('button[aria-label="Switch to dark mode"]')!.click();
      await new Promise((r) => requestAnimationFrame(r));
      return document
        .getAnimations()
        .filter((x) => x instanceof CSSTransition && /color/.test(x.transitionProperty))
        .map((x) => (x as CSSTransition).transitionProperty);
    });
    expect(await root.getAttribute("data-theme")).toBe("dark");
    expect(easing).toEqual([]);
    await a.page.getByRole("button", { name: "Switch to light mode" }).click();

    await a.page.setViewportSize({ width: 700, height: 800 });
    await waitFor("narrow", async () => (await a.page.locator("[data-view]").getAttribute("data-mobile")) === "true");
    const back = a.page.getByRole("button", { name: "Back to conversations" });
    if (await back.isVisible()) await back.click();
    await waitFor("the list", async () => (await a.page.locator("[data-view]").getAttribute("data-view")) === "list");
    expect(await a.page.getByRole("button", { name: "Conversation settings" }).count()).toBe(0);
  });

  test("the pages asked no other origin", () => {
    for (const acc of [a, b, c]) expect(acc.foreign, `${acc.name} requests`).toEqual([]);
  });
});
