// Names a peer chose, as a person meets them in web mode against the real backend: a file whose
// name carries a direction override is shown, named and downloaded under the name it is saved
// as, and a group named like a contact's username reads as a group, never as that contact.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, ownId, pageReady, screen, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let idA: string;
let idB: string;

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
  await pageReady(a);
  await pageReady(b);
  idA = await ownId(a);
  idB = await ownId(b);
  await a.command({ cmd: "add_contact", account_id: idB });
  await b.command({ cmd: "add_contact", account_id: idA });
}, 90_000);

afterAll(async () => {
  await h.stop();
});

describe("names that cannot lie", () => {
  test("a file named with a right-to-left override shows and downloads under the name it is saved as", async () => {
    onTestFailed(async () => h.screenshotAll("failure-names-file"));
    const wanted = "invoice\u202Efdp.exe";
    await b.command({ cmd: "send_attachment", peer: idA, name: wanted, mime: "application/pdf", data_b64: "JVBERi0xLjQK" });
    await a.page.reload();
    await pageReady(a);
    await screen.rail(a).getByRole("button", { name: /^bbbbbb|^[0-9a-f]{6}…/ }).first().click();
    const thread = screen.thread(a);
    await waitFor("the file's bubble", () => thread.getByText("invoicefdp.exe").isVisible(), 20_000);
    expect(await thread.textContent()).not.toContain("\u202E");
    const button = thread.getByRole("button", { name: "Download invoicefdp.exe" });
    const [download] = await Promise.all([a.page.waitForEvent("download"), button.click()]);
    expect(download.suggestedFilename()).toBe("invoicefdp.exe");
    await h.screenshot(a, "names-file");
  });

  test("a group named like a contact's username is told apart from that contact", async () => {
    onTestFailed(async () => h.screenshotAll("failure-names-group"));
    await b.command({ cmd: "claim_username", username: "carolnames" });
    await a.command({ cmd: "add_by_username", username: "carolnames", accept_new_account: false });
    await a.command({ cmd: "create_group", name: "@carolnames", members: [idB] });
    await a.page.reload();
    await pageReady(a);
    const rail = screen.rail(a);
    await waitFor("both rows", async () => (await rail.getByRole("button", { name: /^group @carolnames/ }).count()) === 1 && (await rail.getByRole("button", { name: /^@carolnames/ }).count()) === 1, 20_000);
    const groupRow = rail.getByRole("button", { name: /^group @carolnames/ });
    expect(await groupRow.textContent()).toContain("👥");
    expect(await rail.getByRole("button", { name: /^@carolnames/ }).textContent()).not.toContain("👥");
    await groupRow.click();
    await waitFor("the group's header", async () => ((await a.page.getByRole("heading", { level: 2 }).allInnerTexts()).join(" ")).includes("👥"));
    await h.screenshot(a, "names-group");
  });
});
