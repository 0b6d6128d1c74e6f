// What a failed add says, in the person's words: the core's text names the layer that failed
// ("client error: …"), which means nothing to someone who typed a code.
import type { ErrorCode } from "../api/errors";

/** What a service out of reach reads as, wherever the page tells it. */
export const SERVICE_UNREACHABLE = "The service cannot be reached right now — try again once the connection is back.";
export const NAME_CHANGED_HANDS =
  "This username now belongs to a different account than the one you added under it. Nothing was added: the name changed hands, or the directory moved it.";

const LAYER_PREFIXES = ["client error: ", "transport failed: ", "group error: "];

/** A pairing code that names nobody: the broker forgets a code once used or expired, so a slip of
 * typing, a used code and an expired one are one answer. */
export const PAIRING_CODE_DOES_NOT_WORK = "That pairing code does not work: it is mistyped, already used or expired. Check it, or ask for a new one.";

/** The core's add failures (without the layer that failed) in the person's words. */
export const ADD_ERROR_WORDS = {
  "no contact card in the directory": "No account has published that id — check it, or ask them for their invite link again.",
  "no one has claimed that username": "No one has claimed that username — check how it is spelled.",
  "account id must be 32-byte lowercase hex": "That is not a valid account id or invite link.",
  "fetched contact card account id mismatch": "The directory answered with another account's card, so nothing was added.",
  "username transparency proof did not verify": "The directory's proof for that username did not check out, so nothing was added.",
  "directory transport failed": SERVICE_UNREACHABLE,
  "username registry unreachable": SERVICE_UNREACHABLE,
  "pairing broker unreachable": SERVICE_UNREACHABLE,
} as const satisfies Record<string, string>;

/** Whether the core refused a username because it now names another account. */
export function isNameChangedHands(error: string): boolean {
  return error.includes("this username now points at another account");
}

/** How the person named whom to add. */
export type AddMethod = "id" | "pairing" | "username";

/** A failed add's text as the field under it shows it. The core answers an id and a pairing code
 * that name nobody alike ("no contact card in the directory"); which was typed tells the words. */
export function addFailureText(error: string, code: ErrorCode | null = null, method: AddMethod = "id"): string {
  if (code === "unreachable") return SERVICE_UNREACHABLE;
  if (isNameChangedHands(error)) return NAME_CHANGED_HANDS;
  let text = error.trim();
  for (const prefix of LAYER_PREFIXES) if (text.startsWith(prefix)) text = text.slice(prefix.length);
  if (method === "pairing" && text === "no contact card in the directory") return PAIRING_CODE_DOES_NOT_WORK;
  if (Object.hasOwn(ADD_ERROR_WORDS, text)) return ADD_ERROR_WORDS[text as keyof typeof ADD_ERROR_WORDS];
  if (text === "") return "That did not work — try again.";
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?…]$/.test(sentence) ? sentence : sentence + ".";
}
