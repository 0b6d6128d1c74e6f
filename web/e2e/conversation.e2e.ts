// Two accounts, each in its own browser over its own velsora-app-server, one dev service:
// the start screen's invite link and QR code, adding by that link, a conversation both ways
// with delivery and read states, and text that looks like markup staying text.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, pageReady, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let idA = "";
let link = "";

const HTML_LOOKING = 'hello from a <b>bold</b> <img src=x onerror="window.__vlInjected=1">';

const ready = pageReady;

/** The outgoing bubble holding text, once its state is `status`. */
async function outgoingState(acc: Account, text: string, status: string): Promise<void> {
  const row = acc.page.locator(`[data-status="${status}"]`, { hasText: text });
  await waitFor(`${acc.name}: "${text}" ${status}`, async () => (await row.count()) === 1, 20_000);
}

const thread = (acc: Account) => acc.page.getByRole("log", { name: "Conversation messages" });

function failureShots(name: string): void {
  onTestFailed(async () => {
    await h.screenshotAll(`failure-${name}`);
  });
}

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
}, 90_000);

afterAll(async () => {
  await h.stop();
});

describe("web mode against the real backend", () => {
  test("the start screen offers the own invite link and its QR code", async () => {
    failureShots("start");
    await ready(a);
    idA = ((await a.command({ cmd: "account_id" })) as { account_id: string }).account_id;
    expect(idA).toMatch(/^[0-9a-f]{64}$/);
    await waitFor("own id shown", () => a.page.getByText(idA, { exact: true }).isVisible());

    await a.page.getByRole("button", { name: "Copy invite link" }).click();
    await waitFor("copied mark", () => a.page.getByRole("button", { name: "invite link copied ✓" }).isVisible());
    link = await a.page.evaluate(() => navigator.clipboard.readText());
    expect(link.endsWith("/add/#" + idA)).toBe(true);

    await a.page.getByRole("button", { name: "Show QR" }).click();
    await waitFor("QR code drawn", () => a.page.getByText("Scan to add you on Velsora").isVisible());
    expect(await a.page.locator("svg rect, svg path").count()).toBeGreaterThan(0);
    await h.screenshot(a, "start-screen");

    // The theme is the window's own choice and outlives a reload.
    const root = a.page.locator(".velsora[data-theme]");
    expect(await root.getAttribute("data-theme")).toBe("light");
    await a.page.getByRole("button", { name: "Switch to dark mode" }).click();
    await waitFor("dark theme", async () => (await root.getAttribute("data-theme")) === "dark");
    await a.page.reload();
    await ready(a);
    expect(await root.getAttribute("data-theme")).toBe("dark");
    await h.screenshot(a, "start-screen-dark");
    await a.page.getByRole("button", { name: "Switch to light mode" }).click();
    await waitFor("light theme", async () => (await root.getAttribute("data-theme")) === "light");
  });

  test("B adds A by the invite link and they converse with delivered and read states", async () => {
    failureShots("conversation");
    expect(link).not.toBe("");
    await ready(b);
    await b.page.getByLabel("Add someone by any enabled connection method").fill(link);
    await b.page.getByRole("button", { name: "Connect", exact: true }).click();

    const composerB = b.page.getByLabel("Message", { exact: true });
    await waitFor("B's composer", () => composerB.isVisible());
    await composerB.fill("hello from b");
    await composerB.press("Enter");
    // Delivered once A's page has polled it in and receipted it.
    await outgoingState(b, "hello from b", "delivered");

    // A was never told about B: the conversation appears from the first message alone.
    const row = a.page.getByRole("navigation", { name: "Conversations" }).getByRole("button", { name: /hello from b/ });
    await waitFor("A's rail shows B", () => row.isVisible());
    await row.click();
    await waitFor("A's thread shows B's message", () => thread(a).getByText("hello from b", { exact: true }).isVisible());
    // Opening the conversation sends the read marker.
    await outgoingState(b, "hello from b", "read");
    expect(await b.page.locator('[data-status="read"]', { hasText: "hello from b" }).innerText()).toContain("✓✓ read");

    const composerA = a.page.getByLabel("Message", { exact: true });
    await composerA.fill(HTML_LOOKING);
    await composerA.press("Enter");
    // Delivered, or read at once when B's page holds the focus and marks news in the open
    // conversation as it arrives: both receipts can come in one poll.
    const reached = a.page.locator('[data-status="delivered"], [data-status="read"]', { hasText: HTML_LOOKING });
    await waitFor(`a: "${HTML_LOOKING}" delivered or read`, async () => (await reached.count()) === 1, 20_000);
    expect(await reached.innerText()).toMatch(/✓ delivered|✓✓ read/);

    // B sees the reply as the literal text it is: no element, no script.
    await waitFor("B shows the reply", () => thread(b).getByText(HTML_LOOKING, { exact: true }).isVisible());
    expect(await b.page.locator('img[src="x"]').count()).toBe(0);
    expect(await b.page.locator("b", { hasText: "bold" }).count()).toBe(0);
    expect(await b.page.evaluate(() => (window as unknown as { __vlInjected?: number }).__vlInjected)).toBeUndefined();

    // B's open conversation marks the reply read when the window takes the focus.
    await b.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await outgoingState(a, HTML_LOOKING, "read");

    await h.screenshot(a, "conversation-a");
    await h.screenshot(b, "conversation-b");
  });

  test("below 760 px the window shows the list or the thread, with a way back", async () => {
    failureShots("narrow");
    const shell = b.page.locator("[data-view]");
    await b.page.setViewportSize({ width: 759, height: 800 });
    await waitFor("narrow layout", async () => (await shell.getAttribute("data-mobile")) === "true");
    // One column: the list first (the wide layout's open conversation does not carry over).
    expect(await shell.getAttribute("data-view")).toBe("list");
    await h.screenshot(b, "narrow-list");
    await b.page.getByRole("navigation", { name: "Conversations" }).getByRole("button", { name: /hello from a/ }).click();
    await waitFor("thread view", async () => (await shell.getAttribute("data-view")) === "thread");
    await waitFor("the thread in the narrow view", () => thread(b).getByText(HTML_LOOKING, { exact: true }).isVisible());
    await h.screenshot(b, "narrow-thread");
    await b.page.getByRole("button", { name: "Back to conversations" }).click();
    await waitFor("back to the list", async () => (await shell.getAttribute("data-view")) === "list");
    await b.page.setViewportSize({ width: 760, height: 800 });
    await waitFor("wide layout", async () => (await shell.getAttribute("data-mobile")) === null);
  });

  test("the pages logged no error and asked no other origin", () => {
    for (const acc of [a, b]) {
      expect(acc.errors, `${acc.name} console`).toEqual([]);
      expect(acc.foreign, `${acc.name} requests`).toEqual([]);
    }
  });
});
