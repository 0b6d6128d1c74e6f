// @vitest-environment node
import { expect, test } from "vitest";
import { ADD_REFUSALS } from "../store/contactCommands";
import { ADD_ERROR_WORDS, addFailureText, NAME_CHANGED_HANDS, PAIRING_CODE_DOES_NOT_WORK, SERVICE_UNREACHABLE } from "./addErrors";

const words = Object.entries(ADD_ERROR_WORDS);

test.each([
  // every failure the table words, behind whichever layer the core names, or none
  ...words.map(([core, shown]) => ["client error: " + core, null, shown] as const),
  ...words.map(([core, shown]) => ["transport failed: " + core, null, shown] as const),
  ...words.map(([core, shown]) => [core, null, shown] as const),
  ["client error: anything at all", "unreachable", SERVICE_UNREACHABLE],
  [
    "client error: this username now points at another account than the one added under it: the name changed hands or the directory moved it, so that account is not the person you knew by this name until you have compared safety numbers with it",
    null,
    NAME_CHANGED_HANDS,
  ],
  ["group error: this account id is the id of one of your groups; leave that group first", null, "This account id is the id of one of your groups; leave that group first."],
  ["client error: session error: bad signature", null, "Session error: bad signature."],
  [ADD_REFUSALS.ownId, null, ADD_REFUSALS.ownId],
  ["", null, "That did not work — try again."],
] as const)("%j reads %j", (error, code, shown) => {
  const text = addFailureText(error, code);
  expect(text).toBe(shown);
  expect(text).not.toMatch(/^(client error|transport failed|group error): /i);
});

test("a code and an id that name nobody are one answer of the core, told by what was typed", () => {
  const nobody = "client error: no contact card in the directory";
  expect(addFailureText(nobody, null, "pairing")).toBe(PAIRING_CODE_DOES_NOT_WORK);
  expect(addFailureText(nobody, null, "id")).toBe(ADD_ERROR_WORDS["no contact card in the directory"]);
  expect(addFailureText(nobody)).toBe(ADD_ERROR_WORDS["no contact card in the directory"]);
  expect(addFailureText("client error: directory transport failed", null, "pairing")).toBe(SERVICE_UNREACHABLE);
});
