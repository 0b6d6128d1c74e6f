// One reading of how the window reaches its account and the service, which every part of the
// window (rail badge, dot, thread header and banner, inspector) draws from, so they never disagree.
import type { ErrorCode } from "../api/errors";

export type LinkKind = "connecting" | "ready" | "error" | "offline" | "reconnecting" | "refused";

export interface LinkView {
  kind: LinkKind;
  /** The dot's class: the status, or "connecting" while degraded. */
  dotClass: string;
  tip: string;
  /** The rail's badge, while degraded. */
  badge: string | null;
  /** The thread's banner line, while degraded. */
  banner: string | null;
  /** The short word of the thread header and the inspector. */
  label: string;
}

export const OFFLINE_TEXT = "Offline — messages will be sent when the connection is back";
export const RECONNECTING_TEXT = "The backend does not answer — reconnecting…";
export const REFUSED_TEXT = "This tab's access to the account was refused — open the address velsora-app-server printed when it started.";

const BACKEND_UNREACHABLE = "cannot reach velsora-app-server";
const REFUSED = /^velsora-app-server returned HTTP (401|403)\b/;

/** Whether the core said the service could not be reached (the rest of such a text is the
 * HTTP library's, which is no reading for a person). */
export function isUnreachable(code: ErrorCode | null | undefined): boolean {
  return code === "unreachable";
}

export function isRefused(error: string): boolean {
  return REFUSED.test(error);
}

/** An error as the window shows it: the core's own words, except the HTTP library's. */
export function shownError(error: string, code: ErrorCode | null = null): string {
  if (isRefused(error)) return REFUSED_TEXT;
  if (isUnreachable(code)) return "The service cannot be reached right now — try again once the connection is back.";
  if (error.startsWith(BACKEND_UNREACHABLE)) return RECONNECTING_TEXT;
  return error;
}

export function linkView(status: string, disconnected: boolean, online: boolean, pollError: string | null, pollCode: ErrorCode | null = null): LinkView {
  if (status !== "ready") return { kind: status === "error" ? "error" : "connecting", dotClass: status, tip: status, badge: null, banner: null, label: status };
  const offline: LinkView = { kind: "offline", dotClass: "connecting", tip: "offline", badge: "Offline", banner: OFFLINE_TEXT, label: "offline" };
  if (!online) return offline;
  if (!disconnected) return { kind: "ready", dotClass: "ready", tip: "ready", badge: null, banner: null, label: "live" };
  const error = pollError ?? "";
  if (isRefused(error)) return { kind: "refused", dotClass: "error", tip: "access refused", badge: "Access refused", banner: REFUSED_TEXT, label: "refused" };
  // The account answers but the service does not: what is sent now waits in the outbox.
  if (isUnreachable(pollCode)) return offline;
  const banner = error.startsWith(BACKEND_UNREACHABLE) ? RECONNECTING_TEXT : error ? shownError(error, pollCode) : null;
  return { kind: "reconnecting", dotClass: "connecting", tip: "reconnecting", badge: "Reconnecting…", banner, label: "reconnecting" };
}
