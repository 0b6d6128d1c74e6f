/** The codes a failed reply may carry beside its text, for the page to act on: the account's
 * state could not be written, or the relay or the directory could not be reached at all. */
export const ERROR_CODES = ["save_failed", "unreachable"] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];

/** A reply's "code" when it is one the page knows, else null. */
export function errorCodeOf(code: unknown): ErrorCode | null {
  return ERROR_CODES.find((known) => known === code) ?? null;
}

/** A failure of the command layer; its message is shown to the user unchanged, its code (when
 * the reply carried one) says what kind of failure it is. */
export class MessagingError extends Error {
  readonly code: ErrorCode | null;
  constructor(message: string, code: ErrorCode | null = null) {
    super(message);
    this.name = "MessagingError";
    this.code = code;
  }
}

export function isMessagingError(e: unknown): e is MessagingError {
  return e instanceof MessagingError;
}

/** Whether the failure is that the account's state could not be written. */
export function isSaveFailure(e: unknown): boolean {
  return isMessagingError(e) && e.code === "save_failed";
}

/** The code a thrown value carries, when it is a command-layer failure with one. */
export function failureCode(e: unknown): ErrorCode | null {
  return isMessagingError(e) ? e.code : null;
}

/** Any thrown value as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return String(e);
  } catch {
    return "unknown error";
  }
}

/** What the store records: a command-layer message unchanged, anything else marked unexpected. */
export function displayedError(e: unknown): string {
  return isMessagingError(e) ? e.message : "unexpected error: " + errorText(e);
}
