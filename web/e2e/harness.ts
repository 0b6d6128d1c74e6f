// Starts what a browser test needs — the dev service, one velsora-app-server per account and
// Debian's chromium — on free loopback ports, and stops every process it started by its id,
// failure or not.

import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

export const artifactsDir = process.env.VELSORA_ARTIFACTS_DIR ?? join(webDir, "e2e", "artifacts");

/** Debian's chromium: VELSORA_CHROMIUM, else the first "chromium" on PATH. */
function chromiumPath(): string {
  if (process.env.VELSORA_CHROMIUM) return process.env.VELSORA_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    if (dir && existsSync(join(dir, "chromium"))) return join(dir, "chromium");
  }
  throw new Error("no chromium on PATH (set VELSORA_CHROMIUM)");
}

function binDir(): string {
  const dir = process.env.VELSORA_BIN_DIR;
  if (!dir) throw new Error("VELSORA_BIN_DIR must name the build's bin folder");
  return dir;
}

/** axe-core's engine, run in the page as the accessibility checker. */
const AXE_SOURCE = readFileSync(join(webDir, "node_modules", "axe-core", "axe.min.js"), "utf8");

/** One rule a screen breaks, with up to five of the elements that break it. */
export interface AxeFinding {
  rule: string;
  impact: string;
  help: string;
  nodes: string[];
}

/** What axe-core finds serious or critical on the page as it is now. The engine is evaluated
 * through the browser's debugging channel, which the page's content security policy does not
 * govern, so nothing in the page is loosened for it. */
export async function axeFindings(page: Page): Promise<AxeFinding[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    type Node = { target: string[]; failureSummary?: string };
    type Violation = { id: string; impact: string | null; help: string; nodes: Node[] };
    const axe = (window as unknown as { axe: { run: (ctx: Document, opts: object) => Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ rule: v.id, impact: v.impact ?? "", help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(" ") + " — " + (n.failureSummary ?? "").replace(/\s+/g, " ")) }));
  });
}

/** Polls until check returns a value other than undefined/false, or fails after the deadline. */
export async function waitFor<T>(what: string, check: () => Promise<T | undefined | false> | T | undefined | false, timeoutMs = 15_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: Error | undefined;
  for (;;) {
    try {
      const v = await check();
      if (v !== undefined && v !== false) return v;
    } catch (e) {
      last = e instanceof Error ? e : new Error(String(e));
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

class Proc {
  readonly url: Promise<string>;
  /** The address a person opens, when the program prints one (velsora-app-server's second line). */
  readonly openAddress: Promise<string>;
  private exited = false;
  private stderr = "";
  constructor(
    readonly name: string,
    readonly child: ChildProcess,
  ) {
    child.on("exit", () => {
      this.exited = true;
    });
    child.stderr?.on("data", (d: Buffer) => {
      this.stderr += d.toString();
    });
    let out = "";
    child.stdout?.on("data", (d: Buffer) => {
      out += d.toString();
    });
    const line = (what: string, pattern: RegExp) =>
      new Promise<string>((resolveLine, reject) => {
        const timer = setTimeout(() => reject(new Error(`${name} printed no ${what}: ${this.stderr}`)), 15_000);
        const look = () => {
          const m = pattern.exec(out);
          if (m?.[1]) {
            clearTimeout(timer);
            child.stdout?.off("data", look);
            resolveLine(m[1]);
          }
        };
        child.stdout?.on("data", look);
        look();
        child.on("exit", (code) => {
          clearTimeout(timer);
          reject(new Error(`${name} ended (${code}): ${this.stderr}`));
        });
      });
    this.url = line("address", /^listening on (http:\/\/127\.0\.0\.1:\d+)\n/);
    this.openAddress = line("address to open", /^listening on [^\n]*\nopen (\S+)\n/);
    // Nobody else awaits them on a failed start.
    this.url.catch(() => undefined);
    this.openAddress.catch(() => undefined);
  }
  async stop(): Promise<void> {
    if (this.exited || this.child.pid === undefined) return;
    const done = new Promise<void>((r) => this.child.once("exit", () => r()));
    process.kill(this.child.pid, "SIGTERM");
    const killer = setTimeout(() => {
      if (!this.exited && this.child.pid !== undefined) process.kill(this.child.pid, "SIGKILL");
    }, 10_000);
    await done;
    clearTimeout(killer);
  }
}

/** The parts of the messenger a person finds by their names. */
export const screen = {
  rail: (acc: Account) => acc.page.getByRole("navigation", { name: "Conversations" }),
  thread: (acc: Account) => acc.page.getByRole("log", { name: "Conversation messages" }),
  composer: (acc: Account) => acc.page.getByLabel("Message", { exact: true }),
  startInput: (acc: Account) => acc.page.getByLabel("Add someone by any enabled connection method"),
  inviteButton: (acc: Account) => acc.page.getByRole("button", { name: "Copy invite link" }),
};

/** The account's own id, as its backend answers it. */
export async function ownId(acc: Account): Promise<string> {
  return ((await acc.command({ cmd: "account_id" })) as { account_id: string }).account_id;
}

/** Waits until the messenger has started: the add box can connect, or (a conversation that a
 * reload kept open, no start card) the window says it is ready. */
export async function pageReady(acc: Account): Promise<void> {
  const connect = acc.page.getByRole("button", { name: "Connect", exact: true });
  const shell = acc.page.locator("[data-view]");
  await waitFor(`${acc.name} ready`, async () => (await shell.getAttribute("data-messenger")) === "ready" || (await connect.isEnabled({ timeout: 200 })));
}

export interface Account {
  name: string;
  url: string;
  page: Page;
  context: BrowserContext;
  /** Console errors and uncaught exceptions of the page. */
  errors: string[];
  /** Requests to any origin but the account's own server. */
  foreign: string[];
  /** The address the server printed for a person to open (it carries the server's token). */
  openAddress: string;
  /** The server's token, as the page sends it. */
  token: string;
  /** Sends one command to the account's server the way the page does. */
  command(body: object): Promise<unknown>;
}

export class Harness {
  private procs: Proc[] = [];
  private contexts: BrowserContext[] = [];
  private temps: string[] = [];
  private accounts: Account[] = [];
  private pageDir = "";
  relayUrl = "";
  private relay: Proc | undefined;
  private relayState = "";
  private servers = new Map<Account, { proc: Proc; data: string }>();

  private temp(prefix: string): string {
    const d = mkdtempSync(join(tmpdir(), prefix));
    this.temps.push(d);
    return d;
  }

  private start(name: string, exe: string, args: string[]): Proc {
    const child = spawn(join(binDir(), exe), args, { stdio: ["ignore", "pipe", "pipe"] });
    const p = new Proc(name, child);
    this.procs.push(p);
    return p;
  }

  /** The page built from the current sources into a folder of this run (never racing web/dist). */
  private buildPage(): string {
    if (process.env.VELSORA_WEB_DIR) return process.env.VELSORA_WEB_DIR;
    const out = this.temp("vl-e2e-page-");
    const args = [join(webDir, "node_modules", "vite", "bin", "vite.js"), "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"];
    // Vite refuses to build while another build of this project runs (a person's, or web.build):
    // that one is waited out, for a minute at most.
    for (let attempt = 1; ; attempt++) {
      try {
        execFileSync(process.execPath, args, { cwd: webDir, stdio: ["ignore", "ignore", "pipe"] });
        return out;
      } catch (e) {
        const stderr = (e as { stderr?: Buffer }).stderr?.toString() ?? "";
        if (attempt >= 30 || !stderr.includes("Found another Vite build process")) {
          process.stderr.write(stderr);
          throw e;
        }
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 2000);
      }
    }
  }

  async startServices(): Promise<void> {
    // The folder is shared with other suites: only this suite's shots of an earlier run go, not
    // those another file of this run has just taken.
    const runStart = Number(process.env.VELSORA_E2E_RUN_START ?? Date.now());
    if (existsSync(artifactsDir)) {
      for (const f of readdirSync(artifactsDir)) {
        const path = join(artifactsDir, f);
        if (f.startsWith("web-") && f.endsWith(".png") && statSync(path).mtimeMs < runStart) rmSync(path);
      }
    }
    this.pageDir = this.buildPage();
    // A state file, so that a relay stopped and started again keeps its mailboxes and cards.
    this.relayState = join(this.temp("vl-e2e-relay-"), "state.json");
    this.relay = this.start("velsora-dev-service", "velsora-dev-service", ["--listen", "127.0.0.1:0", "--state", this.relayState]);
    this.relayUrl = await this.relay.url;
  }

  /** Stops the dev service: the relay is down until startRelay. */
  async stopRelay(): Promise<void> {
    await this.relay?.stop();
  }

  /** The dev service again, on the same address and with the state it had (and what `extra`
   * options change of it, such as a username given to another account). */
  async startRelay(extra: string[] = []): Promise<void> {
    const listen = new URL(this.relayUrl).host;
    this.relay = this.start("velsora-dev-service", "velsora-dev-service", ["--listen", listen, "--state", this.relayState, ...extra]);
    await this.relay.url;
  }

  /** Stops an account's velsora-app-server and starts it again on the same address and data, as a
   * person restarting the backend does; answers the new address it printed (a new token). */
  async restartServer(acc: Account): Promise<string> {
    const held = this.servers.get(acc);
    if (!held) throw new Error(`${acc.name} has no server of this harness`);
    await held.proc.stop();
    const listen = new URL(acc.url).host;
    const proc = this.start(`velsora-app-server ${acc.name}`, "velsora-app-server", ["--listen", listen, "--relay", this.relayUrl, "--data", held.data, "--web", this.pageDir]);
    await proc.url;
    this.servers.set(acc, { proc, data: held.data });
    acc.openAddress = await proc.openAddress;
    acc.token = new URLSearchParams(new URL(acc.openAddress).hash.slice(1)).get("token") ?? "";
    return acc.openAddress;
  }

  async account(name: string, viewport = { width: 1280, height: 800 }): Promise<Account> {
    const data = this.temp(`vl-e2e-${name}-`);
    const server = this.start(`velsora-app-server ${name}`, "velsora-app-server", ["--listen", "127.0.0.1:0", "--relay", this.relayUrl, "--data", data, "--web", this.pageDir]);
    const acc = await this.open(name, await server.url, await server.openAddress, viewport);
    this.servers.set(acc, { proc: server, data });
    return acc;
  }

  /** A browser of its own on the address a velsora-app-server at url printed. */
  async open(name: string, url: string, openAddress: string, viewport = { width: 1280, height: 800 }): Promise<Account> {
    const token = new URLSearchParams(new URL(openAddress).hash.slice(1)).get("token") ?? "";
    const profile = this.temp(`vl-e2e-chromium-${name}-`);
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath(),
      headless: true,
      viewport,
      // Loopback servers only: the sandbox is off because the suite runs as root.
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    this.contexts.push(context);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: url });
    const page = context.pages()[0] ?? (await context.newPage());
    const errors: string[] = [];
    const foreign: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.protocol !== "data:" && u.protocol !== "blob:" && u.origin !== url) foreign.push(r.url());
    });
    const account: Account = {
      name,
      url,
      page,
      context,
      errors,
      foreign,
      openAddress,
      token,
      async command(body: object) {
        const res = await fetch(url + "/command", {
          method: "POST",
          headers: { "content-type": "application/json", "x-velsora-token": account.token },
          body: JSON.stringify(body),
        });
        const env = (await res.json()) as { ok: boolean; result?: unknown; error?: string };
        if (!env.ok) throw new Error(`${JSON.stringify(body)}: ${env.error}`);
        return env.result;
      },
    };
    this.accounts.push(account);
    await page.goto(openAddress);
    return account;
  }

  async screenshot(account: Account, name: string): Promise<void> {
    mkdirSync(artifactsDir, { recursive: true });
    await account.page.screenshot({ path: join(artifactsDir, `web-${name}.png`), fullPage: true });
  }

  /** Screenshots of every open page, for a failed test. */
  async screenshotAll(prefix: string): Promise<void> {
    for (const a of this.accounts) {
      try {
        await this.screenshot(a, `${prefix}-${a.name}`);
      } catch {
        // a page that is gone has nothing to show
      }
    }
  }

  async stop(): Promise<void> {
    for (const c of this.contexts.splice(0)) await c.close().catch(() => undefined);
    for (const p of this.procs.splice(0).reverse()) await p.stop().catch(() => undefined);
    for (const d of this.temps.splice(0)) if (existsSync(d)) rmSync(d, { recursive: true, force: true });
  }
}
