// Every screen the messenger shows, checked by axe-core in a real browser against the real
// backend, in both themes: the start card with its empty list, the full list, a conversation with
// files, a group, every dialog and panel, the settings hub's sections and the backup panel. A
// serious or critical finding on any of them fails the run, with the rule and the elements that
// break it; a screenshot of each screen in each theme is kept with the run's artifacts.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { axeFindings, Harness, ownId, pageReady, screen, waitFor, type Account, type AxeFinding } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let fresh: Account;
const findings: Record<string, AxeFinding[]> = {};

async function theme(acc: Account): Promise<string> {
  return (await acc.page.locator(".velsora[data-theme]").first().getAttribute("data-theme")) ?? "light";
}

/** Checks the screen as it stands now. */
async function check(acc: Account, name: string): Promise<void> {
  // Entrances (a panel scaling in, a bubble rising) end before the colours are read.
  await acc.page.waitForTimeout(450);
  const label = `${name} (${await theme(acc)})`;
  const found = await axeFindings(acc.page);
  if (found.length > 0) findings[label] = found;
  await h.screenshot(acc, `a11y-${name}-${await theme(acc)}`);
}

async function toDark(acc: Account): Promise<void> {
  await acc.page.getByRole("button", { name: "Switch to dark mode" }).click();
  await waitFor("the dark theme", async () => (await theme(acc)) === "dark");
}

/** The inspector beside the thread (a wide window opens with it). */
async function inspectorOn(acc: Account): Promise<void> {
  const show = acc.page.getByRole("button", { name: "Show inspector" });
  if (await show.isVisible()) await show.click();
  await waitFor("the inspector", () => acc.page.getByRole("button", { name: "Hide inspector" }).isVisible());
}

const dialog = (acc: Account) => acc.page.getByRole("dialog");
async function closeDialog(acc: Account): Promise<void> {
  await acc.page.keyboard.press("Escape");
  await waitFor("the dialog closed", async () => (await dialog(acc).count()) === 0);
}

/** Every screen of an account with a conversation and a group, in the theme it has. */
async function everyScreen(acc: Account): Promise<void> {
  const rail = screen.rail(acc);
  await rail.getByRole("button", { name: /^[0-9a-f]{6}…/ }).first().click();
  await waitFor("the files in the thread", () => screen.thread(acc).getByText("notes.txt").isVisible(), 20_000);
  await check(acc, "conversation");

  await inspectorOn(acc);
  await check(acc, "inspector");

  await acc.page.getByRole("button", { name: "Conversation settings" }).click();
  await waitFor("conversation settings", () => dialog(acc).isVisible());
  await check(acc, "conversation-settings");
  await closeDialog(acc);
  await acc.page.getByRole("button", { name: /What this means — open the full encryption details/ }).click();
  await waitFor("encryption details", () => dialog(acc).isVisible());
  await check(acc, "encryption");
  await closeDialog(acc);
  await acc.page.locator('button[data-tip="Your profile"]').click();
  await waitFor("own profile", () => dialog(acc).isVisible());
  await check(acc, "profile");
  await closeDialog(acc);

  await acc.page.getByRole("button", { name: "Create a new group from existing contacts" }).click();
  await waitFor("new group dialog", () => dialog(acc).isVisible());
  await check(acc, "new-group");
  await closeDialog(acc);
  await rail.getByRole("button", { name: /^group Climbing/ }).click();
  const members = acc.page.getByRole("button", { name: /Show group members/ });
  await waitFor("the group's thread", () => members.isVisible(), 20_000);
  await check(acc, "group");
  await members.click();
  await waitFor("group panel", () => dialog(acc).getByText("Group active").isVisible());
  await check(acc, "group-panel");
  await closeDialog(acc);

  await acc.page.getByRole("button", { name: "Settings", exact: true }).click();
  const hub = acc.page.getByRole("dialog", { name: "Settings" });
  await waitFor("the hub", () => hub.isVisible());
  for (const section of ["Profile", "Appearance", "Privacy & trust", "Notifications", "AI access", "Account & backup", "Connections", "Updates", "About"]) {
    await hub.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section }).click();
    await check(acc, "settings-" + section.toLowerCase().replace(/[^a-z]+/g, "-"));
  }
  await closeDialog(acc);
}

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
  fresh = await h.account("fresh");
}, 90_000);

afterAll(async () => {
  await h.stop();
});

describe("accessibility of every screen", () => {
  test("the start card and the empty list, in both themes", async () => {
    onTestFailed(async () => h.screenshotAll("failure-a11y-start"));
    await pageReady(fresh);
    await check(fresh, "start");
    await toDark(fresh);
    await check(fresh, "start");
  });

  test("a conversation with texts and files, a group, every dialog, panel and settings section, in both themes", async () => {
    onTestFailed(async () => h.screenshotAll("failure-a11y-screens"));
    await pageReady(a);
    await pageReady(b);
    const idA = await ownId(a);
    const idB = await ownId(b);
    await b.command({ cmd: "add_contact", account_id: idA });
    await a.command({ cmd: "add_contact", account_id: idB });
    await b.command({ cmd: "send", peer: idA, text: "Hello! Here are the notes and a picture." });
    // a 1x1 PNG and a small text file
    await b.command({ cmd: "send_attachment", peer: idA, name: "dot.png", mime: "image/png", data_b64: "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==" });
    await b.command({ cmd: "send_attachment", peer: idA, name: "notes.txt", mime: "text/plain", data_b64: "bm90ZXM=" });
    await a.command({ cmd: "send", peer: idB, text: "Thanks, got them." });
    await a.command({ cmd: "create_group", name: "Climbing", members: [idB] });
    await a.page.reload();
    await pageReady(a);
    await everyScreen(a);
    await toDark(a);
    await everyScreen(a);
  }, 240_000);

  test("every Tab stop of a conversation with the inspector open shows where the focus is", async () => {
    onTestFailed(async () => h.screenshotAll("failure-a11y-focus"));
    await inspectorOn(a);
    await a.page.locator("body").click({ position: { x: 1, y: 1 } });
    const unseen = new Set<string>();
    for (let i = 0; i < 80; i++) {
      await a.page.keyboard.press("Tab");
      const stop = await a.page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el || el === document.body) return null;
        const style = getComputedStyle(el);
        const ring = (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== "none";
        const name = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? "";
        return ring ? null : `${el.tagName.toLowerCase()}.${String(el.className).split(" ")[0]} "${name}"`;
      });
      if (stop) unseen.add(stop);
    }
    expect([...unseen]).toEqual([]);
  });

  test("no serious or critical finding on any screen", () => {
    const told = Object.entries(findings).map(([screenName, list]) => screenName + ":\n" + list.map((f) => `  ${f.impact} ${f.rule} (${f.help})\n` + f.nodes.map((n) => "    " + n).join("\n")).join("\n"));
    expect(told.join("\n")).toBe("");
  });
});
