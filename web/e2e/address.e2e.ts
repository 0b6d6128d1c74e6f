// The address a person is given: the one velsora-app-server prints (and scripts/run --web
// passes on) opens the messenger of that server's account; its token leaves the visible address
// at once, is kept nowhere a page can read it back, and a command without it is refused.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, onTestFailed, test } from "vitest";
import { Harness, pageReady, waitFor } from "./harness";

const h = new Harness();
const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

beforeAll(async () => {
  await h.startServices();
}, 90_000);

afterAll(async () => {
  await h.stop();
});

describe("the printed address", () => {
  test("opens the messenger, and the token is neither shown nor stored", async () => {
    onTestFailed(async () => {
      await h.screenshotAll("failure-address");
    });
    const a = await h.account("addr");
    expect(a.openAddress).toBe(`${a.url}/?backend=${a.url}#token=${a.token}`);
    expect(a.token).toMatch(/^[0-9a-f]{64}$/);
    await pageReady(a);
    expect(a.page.url()).toBe(`${a.url}/?backend=${a.url}`);
    const kept = await a.page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.cookie]));
    expect(kept).not.toContain(a.token);
    await h.screenshot(a, "address-messenger");

    expect(a.errors).toEqual([]);
    // Another caller on the page's own origin, without the token, is refused with the reason.
    const refused = await a.page.evaluate(async () => {
      const r = await fetch("/command", { method: "POST", headers: { "content-type": "application/json" }, body: '{"cmd":"account_id"}' });
      return [r.status, await r.text()] as const;
    });
    expect(refused[0]).toBe(403);
    expect(refused[1]).toContain("the command carries no token");

    // A reload of the tab goes on working.
    await a.page.reload();
    await pageReady(a);
    expect(a.page.url()).not.toContain(a.token);
    // The refused call above is the only failed request.
    expect(a.errors.filter((e) => !e.includes("403"))).toEqual([]);
  });

  test("scripts/run --web prints the address of the messenger of the account it started", async () => {
    const state = mkdtempSync(join(tmpdir(), "vl-e2e-run-"));
    let run: ChildProcess | undefined;
    try {
      run = spawn(join(root, "scripts", "run"), ["--web"], {
        cwd: root,
        env: { ...process.env, XDG_STATE_HOME: state },
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      let err = "";
      run.stdout?.on("data", (d: Buffer) => (out += d.toString()));
      run.stderr?.on("data", (d: Buffer) => (err += d.toString()));
      const printed = await waitFor(
        "scripts/run's address",
        () => {
          if (run?.exitCode !== null) throw new Error(`scripts/run ended: ${err}`);
          return /^Open (http:\/\/127\.0\.0\.1:\d+\/\S*) in your browser\./m.exec(out)?.[1];
        },
        30_000,
      );
      const url = new URL(printed).origin;
      const acc = await h.open("run", url, printed);
      onTestFailed(async () => {
        await h.screenshot(acc, "failure-address-run");
      });
      await pageReady(acc);
      // The page drives that very account: it sends the token the address carried.
      const own = (await acc.command({ cmd: "account_id" })) as { account_id: string };
      expect(own.account_id).toMatch(/^[0-9a-f]{64}$/);
      await waitFor("its own id on the start card", async () => (await acc.page.content()).includes(own.account_id));
      expect(acc.errors).toEqual([]);
      await h.screenshot(acc, "address-scripts-run");
    } finally {
      if (run?.pid !== undefined && run.exitCode === null) {
        const done = new Promise<void>((r) => run?.once("exit", () => r()));
        process.kill(run.pid, "SIGTERM");
        await done;
      }
      rmSync(state, { recursive: true, force: true });
    }
  });
});
