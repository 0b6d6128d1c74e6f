import { MessagingError } from "./errors";
import { DECISION_FLAG_KEYS, type Decisions, type PlatformDecisionView } from "./types";

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

/** Checks one view; the message names the first wrong key. Extra keys pass untouched. */
export function validateDecisionView(view: unknown, name: string): PlatformDecisionView {
  const at = "decisions." + name;
  if (!isObject(view)) throw new MessagingError(at + ": not an object");
  for (const key of DECISION_FLAG_KEYS) {
    if (typeof view[key] !== "boolean") throw new MessagingError(`${at}.${key}: not a boolean`);
  }
  if (typeof view.source !== "string") throw new MessagingError(at + ".source: not a string");
  if (typeof view.reason_label !== "string") throw new MessagingError(at + ".reason_label: not a string");
  const rc = view.reason_code;
  if (typeof rc !== "number" || !Number.isFinite(rc)) {
    throw new MessagingError(at + ".reason_code: not a finite number");
  }
  return view as PlatformDecisionView;
}

/** Checks the three views of a decisions result and returns exactly those three. */
export function validateDecisions(result: unknown): Decisions {
  if (!isObject(result)) throw new MessagingError("decisions: not an object");
  return {
    bootstrap: validateDecisionView(result.bootstrap, "bootstrap"),
    outbound: validateDecisionView(result.outbound, "outbound"),
    receive: validateDecisionView(result.receive, "receive"),
  };
}
