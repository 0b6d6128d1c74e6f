// The page's thin layer over the desktop program's signed updater. Installing is always the
// updater's own download, which checks the release signature against the configured key; the
// page never fetches or runs an installer. The manifest probe only tells whether the channel is
// published and never feeds an install.
import { shellHost, type Host } from "../../platform/host";
import { readStorage, removeStorage, writeStorage } from "../../platform/storage";

const buildSetting = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** The update server; a build setting (VITE_VELSORA_UPDATE_SITE), empty when the build has none. */
export const UPDATE_SITE: string = buildSetting(import.meta.env.VITE_VELSORA_UPDATE_SITE).replace(/\/+$/, "");
/** Whether the build carries the release-signing key (VITE_VELSORA_UPDATE_PUBKEY); the desktop
 * updater refuses every update without it. */
const UPDATE_KEY_SET = buildSetting(import.meta.env.VITE_VELSORA_UPDATE_PUBKEY) !== "";
/** A build without an update site or signing key never checks: there is nothing it could install. */
export const UPDATES_CONFIGURED = UPDATE_SITE !== "" && UPDATE_KEY_SET;
export const MANIFEST_URL = UPDATE_SITE + "/updates/latest.json";
/** The manual download: the single program file that the updater also replaces in place. */
export const DOWNLOAD_URL = UPDATE_SITE + "/download/velsora-linux-x86_64";

export const AUTO_UPDATE_KEY = "velsora.autoUpdate";
export const UPDATE_LOG_KEY = "velsora.updateLog";
export const RELAUNCH_KEY = "velsora.updateRelaunch";
export const AUTO_UPDATE_EVENT = "velsora-autoupdate";
export const MAX_UPDATE_LOG = 8;
/** A relaunch that comes back sooner than this still offering its version did not apply it. */
export const RELAUNCH_WINDOW_MS = 300_000;

export type UpdateState = "browser" | "available" | "current" | "dormant" | "error";

export interface UpdateOutcome {
  state: UpdateState;
  title: string;
  detail: string;
  version?: string;
  manifestUrl: string;
}

export interface UpdateLogEntry {
  at: number;
  kind: string;
  state: UpdateState;
  detail: string;
  version?: string;
}

function outcome(state: UpdateState, title: string, detail: string, version?: string): UpdateOutcome {
  return version === undefined ? { state, title, detail, manifestUrl: MANIFEST_URL } : { state, title, detail, version, manifestUrl: MANIFEST_URL };
}

const BROWSER_TITLE = "Desktop updater unavailable in browser";

export function describeUpdateError(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  if (/404|not found/i.test(message)) return "No latest.json is hosted yet, so the app falls back to manual signed downloads.";
  if (/network|failed to fetch|offline/i.test(message)) return "The update endpoint could not be reached from this session.";
  return message || "The update check did not complete.";
}

export async function checkForUpdate(host: Host = shellHost): Promise<UpdateOutcome> {
  if (!host.isInShell()) return outcome("browser", BROWSER_TITLE, "The signed updater check only runs inside the Velsora desktop app.");
  try {
    const update = await host.updater.check();
    if (update) {
      return outcome("available", "Update available — v" + update.version, "A newer signed build is ready. Use “Install & restart” to apply it.", update.version);
    }
    return outcome("current", "Velsora is current", "The updater checked the signed manifest and found no newer version.");
  } catch (e) {
    return outcome("dormant", "Update channel dormant", describeUpdateError(e));
  }
}

export async function installUpdate(host: Host = shellHost): Promise<UpdateOutcome> {
  if (!host.isInShell()) return outcome("browser", BROWSER_TITLE, "Updates install only inside the Velsora desktop app.");
  try {
    const update = await host.updater.check();
    if (!update) return outcome("current", "Velsora is current", "No newer signed version is available to install.");
    await host.updater.downloadAndInstall();
    return outcome("available", "Update installed", "Restart Velsora to finish applying the signed update.", update.version);
  } catch (e) {
    return outcome("error", "Update install failed", describeUpdateError(e));
  }
}

export async function relaunchApp(host: Host = shellHost): Promise<void> {
  if (!host.isInShell()) return;
  try {
    await host.relaunch();
  } catch {
    // the user can still quit and reopen by hand
  }
}

export async function probeUpdateManifest(fetcher: typeof fetch = (...args) => fetch(...args)): Promise<UpdateOutcome> {
  try {
    const res = await fetcher(MANIFEST_URL, { cache: "no-store" });
    if (res.status === 404) {
      return outcome("dormant", "No update manifest hosted", "Manual website downloads are the active release path until latest.json is published.");
    }
    if (!res.ok) return outcome("error", "Manifest check failed", "The update endpoint returned HTTP " + res.status + ".");
    const doc: unknown = await res.json();
    const version = doc !== null && typeof doc === "object" && typeof (doc as { version?: unknown }).version === "string" ? (doc as { version: string }).version : undefined;
    return outcome("available", "Update manifest is live", "Installed desktop apps can poll this signed update channel.", version);
  } catch (e) {
    return outcome("error", "Manifest check unavailable", describeUpdateError(e));
  }
}

export function readAutoUpdate(): boolean {
  if (typeof window === "undefined") return true;
  const stored = readStorage(AUTO_UPDATE_KEY);
  return stored === null || stored === "1";
}

export function writeAutoUpdate(on: boolean): boolean {
  writeStorage(AUTO_UPDATE_KEY, on ? "1" : "0");
  try {
    window.dispatchEvent(new CustomEvent(AUTO_UPDATE_EVENT, { detail: on }));
  } catch {
    // no window to tell
  }
  return on;
}

const UPDATE_STATES: readonly string[] = ["browser", "available", "current", "dormant", "error"];

/** The entry as stored, or none when it is not one: storage is outside input like any other. */
export function checkedLogEntry(value: unknown): UpdateLogEntry | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const { at, kind, state, detail, version } = value as Record<string, unknown>;
  if (typeof at !== "number" || !Number.isFinite(at) || typeof kind !== "string") return null;
  if (typeof state !== "string" || !UPDATE_STATES.includes(state)) return null;
  if (detail !== undefined && detail !== null && typeof detail !== "string") return null;
  if (version !== undefined && version !== null && typeof version !== "string") return null;
  const entry: UpdateLogEntry = { at, kind, state: state as UpdateState, detail: detail ?? "" };
  if (typeof version === "string") entry.version = version;
  return entry;
}

export function readUpdateLog(): UpdateLogEntry[] {
  try {
    const parsed: unknown = JSON.parse(readStorage(UPDATE_LOG_KEY) ?? "[]");
    if (!Array.isArray(parsed)) return [];
    return parsed.map(checkedLogEntry).filter((e): e is UpdateLogEntry => e !== null);
  } catch {
    return [];
  }
}

export function appendUpdateLog(entry: UpdateLogEntry): void {
  writeStorage(UPDATE_LOG_KEY, JSON.stringify([...readUpdateLog(), entry].slice(-MAX_UPDATE_LOG)));
}

export function markRelaunch(version: string, now: number = Date.now()): void {
  writeStorage(RELAUNCH_KEY, JSON.stringify({ version, at: now }));
}

export function pendingRelaunchVersion(now: number = Date.now()): string | null {
  try {
    const marker: unknown = JSON.parse(readStorage(RELAUNCH_KEY) ?? "null");
    if (marker === null || typeof marker !== "object") return null;
    const { version, at } = marker as { version?: unknown; at?: unknown };
    if (typeof version !== "string" || version === "" || typeof at !== "number") return null;
    return now - at < RELAUNCH_WINDOW_MS ? version : null;
  } catch {
    return null;
  }
}

export function clearRelaunch(): void {
  removeStorage(RELAUNCH_KEY);
}
