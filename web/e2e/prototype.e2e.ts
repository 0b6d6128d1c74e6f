// The design prototype as a visitor reaches it: the page without a backend parameter. A send to a
// new device is held for first-use confirmation, the settings hub's trust entry marks everyone
// verified for real in the scenario, the missing development bridge leaves the simulator in
// charge, and the loops stand still while the window is hidden, left alone or under reduced
// motion.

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

describe("design prototype", () => {
  test("opens the scripted room with rail and inspector on a wide window", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-open"));
    const page = a.page;
    await waitFor("the room", () => page.getByText("velsora-desktop/core", { exact: true }).first().isVisible());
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

  test("the loops move only while someone is at a shown window, and never under reduced motion", async () => {
    onTestFailed(async () => h.screenshotAll("failure-prototype-motion"));
    const page = a.page;
    // The page's motion clock turns the newest rings in view, a few steps a second: the first
    // such ring that no scrolling box clips away.
    const angle = () =>
      page.evaluate(() => {
        const apart = (r: DOMRect, q: { top: number; bottom: number; left: number; right: number }) =>
          r.bottom <= q.top || r.top >= q.bottom || r.right <= q.left || r.left >= q.right;
        const inView = (el: HTMLElement) => {
          const r = el.getBoundingClientRect();
          if (apart(r, { top: 0, bottom: innerHeight, left: 0, right: innerWidth })) return false;
          for (let p = el.parentElement; p; p = p.parentElement) {
            const s = getComputedStyle(p);
            if ((s.overflowX !== "visible" || s.overflowY !== "visible") && apart(r, p.getBoundingClientRect())) return false;
          }
          return true;
        };
        const ring = Array.from(document.querySelectorAll<HTMLElement>(".velsora .iris-ring:not(.still-ring)")).find(inView);
        if (!ring) throw new Error("no turning ring in view");
        return ring.style.getPropertyValue("--vl-iris-angle");
      });
    const running = () => page.evaluate(() => document.getAnimations().filter((x) => x.playState === "running").length);
    const moves = async () => {
      const before = await angle();
      await new Promise((r) => setTimeout(r, 700));
      return (await angle()) !== before;
    };
    await page.mouse.move(5, 5);
    expect(await moves()).toBe(true);

    const setHidden = (hidden: boolean) =>
      page.evaluate((value) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-vl-hidden"))).toBe(true);
    expect(await moves()).toBe(false);
    await setHidden(false);
    await page.mouse.move(8, 8);
    expect(await moves()).toBe(true);

    // Left alone: nothing moves and no animation runs; input starts them again.
    await waitFor("the window still", () => page.evaluate(() => document.documentElement.hasAttribute("data-vl-still")), 20_000);
    expect(await moves()).toBe(false);
    expect(await running()).toBe(0);
    await page.keyboard.press("Shift");
    expect(await moves()).toBe(true);

    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.mouse.move(12, 12);
    expect(await moves()).toBe(false);
    await page.emulateMedia({ reducedMotion: "no-preference" });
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
