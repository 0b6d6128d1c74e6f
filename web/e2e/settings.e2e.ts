// The settings hub against the real backend in web mode: the trust panel embedded in
// "Privacy & trust" shows the safety number the controller computes (the same on both sides)
// and records the verified mark through the real command; the backup panel says it needs the
// desktop app and keeps every control off; a profile edit survives a reload.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, pageReady, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;

const ready = pageReady;

async function ownId(acc: Account): Promise<string> {
  return ((await acc.command({ cmd: "account_id" })) as { account_id: string }).account_id;
}

function failureShots(name: string): void {
  onTestFailed(async () => {
    await h.screenshotAll(`failure-settings-${name}`);
  });
}

const hub = (acc: Account) => acc.page.getByRole("dialog", { name: "Settings" });

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
}, 90_000);

afterAll(async () => {
  await h.stop();
});

describe("settings hub in web mode", () => {
  test("the embedded trust panel compares the real safety number and records the mark", async () => {
    failureShots("trust");
    await ready(a);
    await ready(b);
    const idA = await ownId(a);
    const idB = await ownId(b);
    await b.command({ cmd: "add_contact", account_id: idA });

    await a.page.getByLabel("Add someone by any enabled connection method").fill(idB);
    await a.page.getByRole("button", { name: "Connect", exact: true }).click();
    await waitFor("A's composer", () => a.page.getByLabel("Message", { exact: true }).isVisible());

    await a.page.getByRole("button", { name: "Settings", exact: true }).click();
    await hub(a).getByRole("button", { name: "Privacy & trust" }).click();
    const number = hub(a).getByTestId("safety-number");
    await waitFor("safety number shown", () => number.isVisible());
    const shown = await number.innerText();
    const mine = (await a.command({ cmd: "safety_number", peer: idB })) as { grouped: string };
    const theirs = (await b.command({ cmd: "safety_number", peer: idA })) as { grouped: string };
    expect(shown).toBe(mine.grouped);
    expect(shown).toBe(theirs.grouped);
    await h.screenshot(a, "settings-trust");

    await hub(a).getByRole("button", { name: "Mark as verified" }).click();
    await waitFor("verified status", () => hub(a).getByText("You marked this contact verified").isVisible());
    const flags = (await a.command({ cmd: "conversation_flags" })) as { verified?: string[] };
    expect(flags.verified).toContain(idB);
    await hub(a).getByRole("button", { name: "Remove verification" }).click();
    await waitFor("mark removed", () => hub(a).getByText("Not verified yet").isVisible());
    const after = (await a.command({ cmd: "conversation_flags" })) as { verified?: string[] };
    expect(after.verified ?? []).not.toContain(idB);
  });

  test("the backup panel needs the desktop app and the search finds it", async () => {
    failureShots("backup");
    await hub(a).getByRole("textbox", { name: "Search settings" }).fill("wipe");
    await waitFor("backup panel", () => hub(a).getByText("Desktop app required").isVisible());
    for (const name of ["Export encrypted backup", "Restore backup", "Delete my data"]) {
      expect(await hub(a).getByRole("button", { name }).isDisabled(), name).toBe(true);
    }
    expect(await hub(a).getByLabel("Backup passphrase", { exact: true }).isDisabled()).toBe(true);
    await h.screenshot(a, "settings-backup");
    await a.page.keyboard.press("Escape");
    await waitFor("hub closed", async () => (await hub(a).count()) === 0);
  });

  test("a profile name typed in the hub is kept over a reload", async () => {
    failureShots("profile");
    await a.page.getByRole("button", { name: "Settings", exact: true }).click();
    await hub(a).getByRole("textbox", { name: "display name" }).fill("Ada");
    await hub(a).getByRole("button", { name: "Close", exact: true }).first().click();
    await a.page.reload();
    await waitFor("profile after reload", () => a.page.getByRole("button", { name: /Ada/ }).first().isVisible());
  });

  test("the pages logged no error and asked no other origin", () => {
    for (const acc of [a, b]) {
      expect(acc.errors, `${acc.name} console`).toEqual([]);
      expect(acc.foreign, `${acc.name} requests`).toEqual([]);
    }
  });
});
