// The page picks one run mode per load: the messenger over the shell, the messenger over HTTP
// (web mode, ?backend=...), or the design prototype.

export type RunModeChoice =
  | { mode: "shell" }
  | { mode: "web"; backend: string }
  | { mode: "prototype" };

export const IN_PROCESS_BACKEND_LABEL = "in-process (Velsora desktop shell)";

/** The native side that answers the messenger's commands, by its folder's name. */
export function nativeSideName(mode: Exclude<RunModeChoice["mode"], "prototype">): string {
  return mode === "shell" ? "velsora-desktop/core" : "velsora-app-server";
}
export const BAD_BACKEND_MESSAGE = "backend address must be https, or http on this machine";

/** The trimmed "backend" query value, else the trimmed fallback, else null. */
export function readBackendParam(
  search: string = typeof window === "undefined" ? "" : window.location.search,
  fallback?: string | null,
): string | null {
  const value = new URLSearchParams(search).get("backend")?.trim();
  if (value) return value;
  const other = fallback?.trim();
  return other ? other : null;
}

// Where the token outlives a reload: this tab's own history entry (never local or session
// storage, never a cookie), which no page of another origin can read.
const TOKEN_STATE_KEY = "velsoraBackendToken";

interface TokenWindow {
  location: { pathname: string; search: string; hash: string };
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
}

function keptToken(state: unknown): string | null {
  if (typeof state !== "object" || state === null) return null;
  const v = (state as Record<string, unknown>)[TOKEN_STATE_KEY];
  return typeof v === "string" && v !== "" ? v : null;
}

/**
 * The backend's token: taken from the address's "#token=" fragment (the address the backend
 * prints), which is then removed from the visible address; else the one this tab's history
 * entry kept from an earlier load of it. Null when there is none.
 */
export function takeBackendToken(win: TokenWindow | undefined = typeof window === "undefined" ? undefined : window): string | null {
  if (!win) return null;
  const fragment = new URLSearchParams(win.location.hash.replace(/^#/, ""));
  const given = fragment.get("token")?.trim();
  if (!given) return keptToken(win.history.state);
  fragment.delete("token");
  const rest = fragment.toString();
  const state = typeof win.history.state === "object" && win.history.state !== null ? win.history.state : {};
  win.history.replaceState({ ...state, [TOKEN_STATE_KEY]: given }, "", win.location.pathname + win.location.search + (rest ? "#" + rest : ""));
  return given;
}

export function chooseRunMode(inShell: boolean, backend: string | null): RunModeChoice {
  if (inShell) return { mode: "shell" };
  if (backend) return { mode: "web", backend };
  return { mode: "prototype" };
}

function isLoopbackHost(hostname: string): boolean {
  if (hostname === "localhost" || hostname === "[::1]") return true;
  const parts = hostname.split(".");
  return (
    parts.length === 4 &&
    parts[0] === "127" &&
    parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)
  );
}

/**
 * Web mode drives a whole account through the backend, so it only talks to an https address or
 * to this machine over http, and never with credentials in the address.
 */
export function isAllowedBackend(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.username !== "" || url.password !== "") return false;
  if (url.protocol === "https:") return url.hostname !== "";
  if (url.protocol === "http:") return isLoopbackHost(url.hostname);
  return false;
}
