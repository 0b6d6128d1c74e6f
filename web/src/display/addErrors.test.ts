// @vitest-environment node
import { expect, test } from "vitest";
import { addFailureText, NAME_CHANGED_HANDS, UNREACHABLE_ADD } from "./addErrors";

test.each([
  ["client error: no contact card in the directory", null, "No account has published that id — check it, or ask them for their invite link again."],
  ["client error: no such pairing code: it is mistyped, already used or expired", null, "That pairing code does not work: it is mistyped, already used or expired. Check it, or ask for a new one."],
  ["client error: no one has claimed that username", null, "No one has claimed that username — check how it is spelled."],
  ["account id must be 32-byte lowercase hex", null, "That is not a valid account id or invite link."],
  ["client error: directory transport failed", "unreachable", UNREACHABLE_ADD],
  ["transport failed: username registry unreachable", null, UNREACHABLE_ADD],
  ["client error: anything at all", "unreachable", UNREACHABLE_ADD],
  [
    "client error: this username now points at another account than the one added under it: the name changed hands or the directory moved it, so that account is not the person you knew by this name until you have compared safety numbers with it",
    null,
    NAME_CHANGED_HANDS,
  ],
  ["group error: this account id is the id of one of your groups; leave that group first", null, "This account id is the id of one of your groups; leave that group first."],
  ["client error: session error: bad signature", null, "Session error: bad signature."],
  ["That's your own id — paste the other person's.", null, "That's your own id — paste the other person's."],
  ["", null, "That did not work — try again."],
] as const)("%j reads %j", (error, code, shown) => {
  const text = addFailureText(error, code);
  expect(text).toBe(shown);
  expect(text).not.toMatch(/^(client error|transport failed|group error): /i);
});
