// The design prototype as a visitor reaches it: the page without a backend parameter. A send to a
// new device is held for first-use confirmation, the settings hub's trust entry marks everyone
// verified for real in the scenario, the missing development bridge leaves the simulator in
// charge, and motion freezes while the window is hidden and stops under reduced motion.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import type { Page } from "playwright-core";
import { Harness, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;

beforeAll(async () => {
  await h.startServices();
  a = await h.account("proto");
  await a.page.goto(a.url + "/");
}, 90_000);

afterAll(async () => {
  await h.stop();
});

const dialog = (page: Page) => page.getByRole("dialog");

async function scenario(page: Page, field: string, option: string): Promise<void> {
  const open = page.getByRole("button", { name: "Open dev scenario controls" });
  if (await open.isVisible()) await open.click();
  await page.getByRole("radiogroup", { name: field, exact: true }).getByRole("radio", { name: option, exact: true }).click();
}

/** The computed animation of the first element matching a selector. */
function animationOf(page: Page, selector: string): Promise<{ state: string; count: string; duration: string }> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error("no element " + sel);
    const s = getComputedStyle(el);
    return { state: s.animationPlayState, count: s.animationIterationCount, duration: s.animationDuration };
  }, selector);
}

describe("design prototype", () => {
  test("opens the scripted room with rail and inspector on a wide window", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-open"));
    const page = a.page;
    await waitFor("the room", () => page.getByText("velsora-core", { exact: true }).first().isVisible());
    expect(await page.getByRole("navigation", { name: "Rooms" }).isVisible()).toBe(true);
    expect(await page.getByRole("complementary", { name: "Decision inspector" }).isVisible()).toBe(true);
    expect(await page.getByText("Room opened · 4 participants · end-to-end encrypted").isVisible()).toBe(true);
    // three streams start the tail
    await waitFor("three decision events", async () => (await page.getByTestId("decision-event").count()) === 3);
    await h.screenshot(a, "prototype-desktop");
  });

  test("a send to a new device waits for first-use confirmation, then is delivered", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-tofu"));
    const page = a.page;
    await scenario(page, "trust", "new");
    await page.getByRole("button", { name: "Hide scenario controls" }).click();
    await page.getByLabel("Message", { exact: true }).fill("Checking the new key");
    await page.getByRole("button", { name: "Send message" }).click();
    const sheet = page.getByRole("alertdialog", { name: "First-use verification" });
    await waitFor("first-use sheet", () => sheet.isVisible());
    await h.screenshot(a, "prototype-first-use");
    await sheet.getByRole("button", { name: "Confirm & send" }).click();
    const row = page.locator('[data-status]').filter({ hasText: "Checking the new key" });
    await waitFor("delivered", async () => (await row.getAttribute("data-status")) === "delivered");
    expect(await row.getByText("· TOFU_PENDING").isVisible()).toBe(true);
    expect(await sheet.count()).toBe(0);
  });

  test("settings opens the room's trust panel, whose 'Mark all verified' clears the pending device", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-trust"));
    const page = a.page;
    const trustCell = page.locator('[data-cell="trust"]');
    expect(await trustCell.textContent()).toContain("new_device");
    await page.getByRole("button", { name: "Open settings" }).click();
    await dialog(page).getByRole("button", { name: /Verify devices/ }).click();
    await waitFor("trust panel", () => dialog(page).getByText("Verify the people in this room").isVisible());
    // A trial click waits until the panel has finished scaling in.
    await dialog(page).getByText("Verify the people in this room").click({ trial: true });
    await h.screenshot(a, "prototype-trust");
    await dialog(page).getByRole("button", { name: "Mark all verified" }).click();
    await waitFor("panel closed", async () => (await dialog(page).count()) === 0);
    expect(await trustCell.textContent()).toContain("verified");
    expect(await page.getByRole("textbox", { name: "Message" }).getAttribute("placeholder")).toBe("Message");
  });

  test("without a development bridge the live mode says so and the simulator keeps answering", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-bridge"));
    const page = a.page;
    await scenario(page, "decisions", "core (live)");
    await waitFor("offline note", () => page.getByText(/^bridge offline — run: /).isVisible());
    expect(await page.locator('[aria-label="Outbound send decision"]').getByText("ACCEPTED", { exact: true }).isVisible()).toBe(true);
    await scenario(page, "decisions", "simulator");
    await page.getByRole("button", { name: "Hide scenario controls" }).click();
  });

  test("a hidden window freezes animations and reduced motion stops them", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-motion"));
    const page = a.page;
    const ring = ".velsora .iris-ring";
    // the loops run while someone is at the window
    await page.mouse.move(5, 5);
    expect(await animationOf(page, ring)).toMatchObject({ state: "running", count: "infinite" });

    const setHidden = (hidden: boolean) =>
      page.evaluate((value) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-vl-hidden"))).toBe(true);
    expect((await animationOf(page, ring)).state).toBe("paused");
    await setHidden(false);
    expect((await animationOf(page, ring)).state).toBe("running");

    await page.emulateMedia({ reducedMotion: "reduce" });
    const reduced = await animationOf(page, ring);
    expect(reduced.count).toBe("1");
    expect(parseFloat(reduced.duration)).toBeLessThan(0.001);
    await page.emulateMedia({ reducedMotion: "no-preference" });
  });

  test("a window left alone stops its loops, and input starts them again", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-still"));
    const page = a.page;
    const running = () => page.evaluate(() => document.getAnimations().filter((x) => x.playState === "running").length);
    await page.mouse.move(40, 40);
    expect(await running()).toBeGreaterThan(0);
    await waitFor("no animation running", async () => (await running()) === 0, 20_000);
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-vl-still"))).toBe(true);
    await page.mouse.move(60, 60);
    expect(await running()).toBeGreaterThan(0);
    await page.keyboard.press("Shift");
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-vl-still"))).toBe(false);
  });

  test("a narrow window shows the phone frame with its sheets closed, and the rail sheet opens and closes", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-narrow"));
    const page = a.page;
    await page.setViewportSize({ width: 600, height: 900 });
    await waitFor("phone frame", async () => (await page.locator("[data-mobile].velsora").count()) === 1);
    const railSheet = page.locator("[data-open] > nav[aria-label=Rooms]");
    await waitFor("both sheets closed", async () => (await page.locator(".velsora [data-open]").count()) === 0);
    await page.getByRole("button", { name: "Show rooms" }).click();
    await waitFor("rail sheet open", async () => (await railSheet.count()) === 1);
    await railSheet.getByText("security-review").click({ trial: true });
    await h.screenshot(a, "prototype-mobile-rail");
    await page.getByRole("button", { name: "Hide rooms" }).last().click();
    await waitFor("rail sheet closed", async () => (await railSheet.count()) === 0);
    await scenario(page, "theme", "dark");
    await page.getByRole("button", { name: "Hide scenario controls" }).click();
    await waitFor("dark frame", async () => (await page.locator('.velsora[data-mobile][data-theme="dark"]').count()) === 1);
    await h.screenshot(a, "prototype-mobile-dark");
    expect(a.errors).toEqual([]);
    expect(a.foreign).toEqual([]);
  });
});
