// The panels as a person reaches them in web mode against the real backend: the group panel from
// a group's thread header (its composer offering no file, an invitee who has not added the
// creator told as such and joining once they add it) closing the group for real, and the settings hub's "About" line opening
// the updates panel in place of the hub, which says updates are not configured for a build
// without an update site and key (the page here is built without them) and probes nothing, and
// the notifications section says launch at login is desktop-only.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, pageReady, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
const MANIFEST = "https://updates.velsora.app/updates/latest.json";

const ready = pageReady;

const dialog = (acc: Account) => acc.page.getByRole("dialog");

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
  // Should the page ever probe the update server, the probe is answered here so the run stays on
  // loopback; the last test fails on it all the same.
  await a.page.route(MANIFEST, (route) => route.fulfill({ status: 404, body: "" }));
}, 90_000);

afterAll(async () => {
  await h.stop();
});

describe("panels in web mode", () => {
  test("the creator opens the group panel from the thread header and closes the group for everyone", async () => {
    onTestFailed(async () => h.screenshotAll("failure-panels-group"));
    await ready(a);
    await ready(b);
    const idB = ((await b.command({ cmd: "account_id" })) as { account_id: string }).account_id;
    await a.page.getByLabel("Add someone by any enabled connection method").fill(idB);
    await a.page.getByRole("button", { name: "Connect", exact: true }).click();
    await waitFor("A's conversation with B", () => a.page.getByLabel("Message", { exact: true }).isVisible());
    // A file goes to one person: their conversation offers it.
    expect(await a.page.getByRole("button", { name: /^Attach a file/ }).count()).toBe(1);

    await a.page.getByRole("button", { name: "Create a new group from existing contacts" }).click();
    await a.page.getByLabel("Group name").fill("Climbing");
    await a.page.getByRole("checkbox").first().check();
    await a.page.getByRole("button", { name: "Create group" }).click();
    const members = a.page.getByRole("button", { name: "Show group members" });
    await waitFor("the group's thread", () => members.isVisible());
    // A group's composer offers no file send, and says why.
    expect(await a.page.getByRole("button", { name: /^Attach a file/ }).count()).toBe(0);
    expect(await a.page.getByTestId("attach-input").count()).toBe(0);
    expect(await a.page.getByText("files go to one person at a time — send a file in that person's own conversation").isVisible()).toBe(true);
    await members.click();

    const panel = dialog(a);
    await waitFor("group panel", () => panel.getByText("Group active").isVisible());
    expect(await panel.getByText("Climbing").first().isVisible()).toBe(true);
    expect(await panel.getByText("you administer it").isVisible()).toBe(true);
    // B never wrote to A (nor added it): the panel says so, and nothing of being offline.
    await waitFor("B's invitation told", () => panel.getByText("has not written back yet — they join once they add you").isVisible());
    expect(await panel.getByText(/may be offline/).count()).toBe(0);
    // B adds A: the invitation B's side held is answered, and B joins while the panel is open.
    const idA = ((await a.command({ cmd: "account_id" })) as { account_id: string }).account_id;
    await b.command({ cmd: "add_contact", account_id: idA });
    await waitFor("B in the group", () => panel.getByText("2/16", { exact: true }).isVisible(), 30_000);
    expect(await panel.locator("[data-invitee]").count()).toBe(0);
    // A trial click waits until the panel has finished scaling in.
    await panel.getByText("Group active").click({ trial: true });
    await h.screenshot(a, "panels-group");

    await panel.getByRole("button", { name: "Close group for everyone" }).click();
    await panel.getByRole("button", { name: "Close for everyone — confirm" }).click();
    await waitFor("panel closed", async () => (await a.page.getByRole("dialog").count()) === 0);
    await waitFor("group gone from the thread", async () => !(await members.isVisible()));
    const flags = (await a.command({ cmd: "conversation_flags" })) as { groups?: Record<string, { ended: boolean }> };
    expect(Object.values(flags.groups ?? {}).every((g) => g.ended)).toBe(true);
  });

  test("About's update line replaces the hub by the updates panel, which says updates are not configured for this build", async () => {
    onTestFailed(async () => h.screenshotAll("failure-panels-updates"));
    await a.page.getByRole("button", { name: "Settings", exact: true }).click();
    await a.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Notifications" }).click();
    await waitFor("notifications section", () => a.page.getByText(/desktop app only\. The browser dev build has no tray/).isVisible());

    await a.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "About" }).click();
    const line = a.page.locator('[data-line="Auto-update & tray delivery"]');
    await waitFor("what-works line", () => line.isVisible());
    await line.getByRole("button", { name: "Open" }).click();

    await waitFor("the hub is gone", async () => (await a.page.getByRole("navigation", { name: "Settings sections" }).count()) === 0);
    const panel = dialog(a);
    await waitFor("not configured", () => panel.getByText("Updates are not configured for this build").isVisible());
    expect(await panel.getByRole("button", { name: "Check now" }).count()).toBe(0);
    expect(await panel.getByText("Startup").count()).toBe(0);
    await h.screenshot(a, "panels-updates");
    await panel.getByRole("button", { name: "Close panel" }).click();
    await waitFor("panel closed", async () => (await a.page.getByRole("dialog").count()) === 0);
  });

  test("the pages logged no error and asked no other origin, not even the update server", () => {
    for (const acc of [a, b]) {
      expect(acc.errors, `${acc.name} console`).toEqual([]);
      expect(acc.foreign, `${acc.name} requests`).toEqual([]);
    }
  });
});
