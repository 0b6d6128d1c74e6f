// One reading of how the window reaches its account and the service, which every part of the
// window (rail badge, dot, thread header and banner, inspector) draws from, so they never disagree.
import type { ErrorCode } from "../api/errors";
import { BACKEND_HTTP, BACKEND_UNREACHABLE } from "../api/transports";
import { SERVICE_UNREACHABLE } from "../display/addErrors";
import type { Connection, Failure } from "../store/state";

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

// The backend refused this tab's token (missing, wrong, or of an earlier start).
const REFUSED = new RegExp(`^${BACKEND_HTTP}(401|403)\\b`);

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
  if (isUnreachable(code)) return SERVICE_UNREACHABLE;
  if (error.startsWith(BACKEND_UNREACHABLE)) return RECONNECTING_TEXT;
  return error;
}

export function linkView(connection: Connection, online: boolean): LinkView {
  if (connection.kind === "connecting" || connection.kind === "failed") {
    const word = connection.kind === "failed" ? "error" : "connecting";
    return { kind: word, dotClass: word, tip: word, badge: null, banner: null, label: word };
  }
  const offline: LinkView = { kind: "offline", dotClass: "connecting", tip: "offline", badge: "Offline", banner: OFFLINE_TEXT, label: "offline" };
  if (!online) return offline;
  if (connection.kind === "ready") return { kind: "ready", dotClass: "ready", tip: "ready", badge: null, banner: null, label: "live" };
  const { error, code } = connection;
  if (isRefused(error)) return { kind: "refused", dotClass: "error", tip: "access refused", badge: "Access refused", banner: REFUSED_TEXT, label: "refused" };
  // The account answers but the service does not: what is sent now waits in the outbox.
  if (isUnreachable(code)) return offline;
  const banner = error.startsWith(BACKEND_UNREACHABLE) ? RECONNECTING_TEXT : error ? shownError(error, code) : null;
  return { kind: "reconnecting", dotClass: "connecting", tip: "reconnecting", badge: "Reconnecting…", banner, label: "reconnecting" };
}

/** The failure the thread and the start card tell: none of a poll's while the connection line
 * tells what is wrong; a start that failed, until something newer is told. */
export function shownFailure(connection: Connection, failure: Failure | null, link: LinkView): string | null {
  if (failure !== null) return failure.source === "poll" && link.banner !== null ? null : shownError(failure.text, failure.code);
  return connection.kind === "failed" ? shownError(connection.error, connection.code) : null;
}
