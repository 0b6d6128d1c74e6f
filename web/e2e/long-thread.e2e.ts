// A long conversation in web mode against the real backend: scrolled from its newest message to
// its first and back, the thread keeps only its window of rows in the document, and the pictures
// of rows that left hold no object URL any more.

import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, ownId, pageReady, screen, waitFor, type Account } from "./harness";

const h = new Harness();
let a: Account;
let b: Account;
let idA: string;

const TEXTS = 400;
const PICTURES = 8;
// A 1×1 PNG.
const DOT = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

beforeAll(async () => {
  await h.startServices();
  a = await h.account("a");
  b = await h.account("b");
  await pageReady(a);
  await pageReady(b);
  idA = await ownId(a);
  const idB = await ownId(b);
  await a.command({ cmd: "add_contact", account_id: idB });
  await b.command({ cmd: "add_contact", account_id: idA });
  for (let i = 0; i < TEXTS; i++) {
    await b.command({ cmd: "send", peer: idA, text: `line ${i} of a long conversation` });
    if (i % (TEXTS / PICTURES) === TEXTS / PICTURES / 2) await b.command({ cmd: "send_attachment", peer: idA, name: `picture-${i}.png`, mime: "image/png", data_b64: DOT });
  }
}, 240_000);

afterAll(async () => {
  await h.stop();
});

/** Every object URL the page made and has not revoked, kept from the page's first script on. */
const TRACK_URLS = () => {
  const live = new Set<string>();
  (window as unknown as { __vlLiveUrls: Set<string> }).__vlLiveUrls = live;
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (obj: Blob | MediaSource) => {
    const url = create(obj);
    live.add(url);
    return url;
  };
  URL.revokeObjectURL = (url: string) => {
    live.delete(url);
    revoke(url);
  };
};

/** Scrolls the thread by `step` px a frame until `done` holds in the page; answers the most rows
 * the document held on the way, and how many steps the view moved by other than the step (the
 * list moving it after rows were drawn or measured). */
async function scrollThread(acc: Account, step: number, until: "first" | "bottom"): Promise<{ rows: number; reached: boolean; moved: number }> {
  return acc.page.evaluate(
    async ({ step, until }) => {
      const list = document.querySelector<HTMLElement>('[role="log"][aria-label="Conversation messages"]')!;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const reached = () =>
        until === "first" ? list.scrollTop <= 0 && (list.textContent ?? "").includes("line 0 of a long conversation") : list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
      let rows = 0;
      let moved = 0;
      const started = performance.now();
      while (!reached() && performance.now() - started < 60_000) {
        const from = list.scrollTop;
        list.scrollTop += step;
        const to = list.scrollTop;
        await frame();
        // where the step ended, unless the list's own end stopped it
        if (to === from + step && list.scrollTop !== to) moved++;
        rows = Math.max(rows, list.querySelectorAll(":scope > [data-row-key]").length);
      }
      // what the last step drew
      await frame();
      await frame();
      return { rows, reached: reached(), moved };
    },
    { step, until },
  );
}

describe("a long thread", () => {
  test("keeps only its window in the document from the newest message to the first, and lets go of the pictures that left", async () => {
    onTestFailed(async () => h.screenshotAll("failure-long-thread"));
    await a.page.addInitScript(TRACK_URLS);
    await a.page.reload();
    await pageReady(a);
    await screen.rail(a).getByRole("button", { name: /^bbbbbb|^[0-9a-f]{6}…/ }).first().click();
    const thread = screen.thread(a);
    await waitFor("the newest message", () => thread.getByText(`line ${TEXTS - 1} of a long conversation`).isVisible(), 30_000);

    const up = await scrollThread(a, -600, "first");
    expect(up.reached).toBe(true);
    // Rows drawn above the view for the first time, taller or shorter than they were taken for,
    // move the rows above them, not the view: at most once, as the first row comes, does the
    // view move by what was taken for them.
    expect(up.moved).toBeLessThanOrEqual(1);
    const down = await scrollThread(a, 600, "bottom");
    expect(down.reached).toBe(true);
    // The window: a view of about a dozen rows and twenty either side, never the conversation.
    const all = TEXTS + PICTURES;
    expect(Math.max(up.rows, down.rows)).toBeLessThan(80);
    expect(Math.max(up.rows, down.rows)).toBeLessThan(all / 4);

    // Every picture's URL still made is one a drawn picture shows: those scrolled past were revoked.
    const urls = await a.page.evaluate(() => {
      const live = [...(window as unknown as { __vlLiveUrls: Set<string> }).__vlLiveUrls];
      const shown = new Set(Array.from(document.querySelectorAll("img"), (img) => img.getAttribute("src")));
      return { live: live.length, unshown: live.filter((u) => !shown.has(u)).length };
    });
    expect(urls.unshown).toBe(0);
    expect(urls.live).toBeLessThan(PICTURES);
    await h.screenshot(a, "long-thread-bottom");
  });
});
