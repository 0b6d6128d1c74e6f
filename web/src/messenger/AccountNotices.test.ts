// @vitest-environment node
import { expect, test } from "vitest";
import { saveFailureNotice, startNoticeText } from "./AccountNotices";

test.each([
  ["velsora-desktop: journal damaged — preserved at /d/j.damaged-journal", "Journal damaged — preserved at /d/j.damaged-journal."],
  // in web mode the program holding the account is the backend, whose lines say so
  ["velsora-app-server: journal damaged — preserved at /d/j.damaged-journal", "Journal damaged — preserved at /d/j.damaged-journal."],
  ["primary snapshot missing — self-healed from the durable mirror", "Primary snapshot missing — self-healed from the durable mirror."],
  ["velsora-desktopx: odd", "Velsora-desktopx: odd."],
])("the start notice %j reads %j", (line, shown) => {
  expect(startNoticeText(line)).toBe(shown);
});

test.each([
  ["could not save this account (No space left on device); nothing was taken from the relay", "No space left on device"],
  ["disk trouble", "disk trouble"],
])("a save failure %j is told with its reason %j", (error, reason) => {
  const notice = saveFailureNotice(error);
  expect(notice).toContain(`(${reason}).`);
  expect(notice).not.toContain("relay");
});
