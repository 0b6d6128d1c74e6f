import { describe, expect, test } from "vitest";
import { createFakeHost, DEEP_LINK_EVENT } from "../test/fakeHost";
import { settle } from "../test/scriptedApi";
import { accountIdFromAddLink, installAddLinks, readOpenedLink, type OpenedLink } from "./addLinks";

const ID = "0123456789abcdef".repeat(4);

test.each([
  [`velsora://add/${ID.toUpperCase()}`, ID],
  [`https://velsora.app/add/#${ID}`, ID],
  [`  VELSORA://ADD/${ID}?from=qr  `, ID],
  [`velsora://open/${ID}`, null],
  [`velsora://address/${ID}`, null],
  [`velsora://add/${ID}0`, null],
  ["velsora://add/", null],
])("accountIdFromAddLink(%j) = %j", (link, expected) => {
  expect(accountIdFromAddLink(link)).toBe(expected);
});

// A link that is not an invite is told as one, never dropped without a word.
test.each([
  [`velsora://add/${ID}`, { kind: "add", id: ID }],
  ["velsora://add/nothex", { kind: "invalid", link: "velsora://add/nothex" }],
  ["velsora://add/1234", { kind: "invalid", link: "velsora://add/1234" }],
  ["velsora://settings", { kind: "invalid", link: "velsora://settings" }],
])("readOpenedLink(%j)", (link, expected) => {
  expect(readOpenedLink(link)).toEqual(expected);
});

describe("installAddLinks", () => {
  test("hands over the start link, then each link of each event in order, until uninstalled", async () => {
    const other = "f".repeat(64);
    const host = createFakeHost({ answers: { "deepLink.currentLinks": { value: [`velsora://add/${ID}`, "velsora://nothing"] } } });
    const seen: OpenedLink[] = [];
    const stop = installAddLinks(host, (link) => seen.push(link));
    await settle();
    expect(seen).toEqual([
      { kind: "add", id: ID },
      { kind: "invalid", link: "velsora://nothing" },
    ]);
    host.emit(DEEP_LINK_EVENT, [`velsora://add/${other}`, `velsora://add/${ID}`]);
    expect(seen.slice(2)).toEqual([
      { kind: "add", id: other },
      { kind: "add", id: ID },
    ]);
    stop();
    host.emit(DEEP_LINK_EVENT, [`velsora://add/${other}`]);
    expect(seen).toHaveLength(4);
    expect(host.listenerCount(DEEP_LINK_EVENT)).toBe(0);
  });

  test("a missing plugin disables add links quietly; an early stop handles nothing", async () => {
    const host = createFakeHost({ answers: { "deepLink.currentLinks": { fail: "not allowed" }, "deepLink.onLink": { fail: "no" } } });
    const added: OpenedLink[] = [];
    installAddLinks(host, (link) => added.push(link));
    await settle();
    expect(added).toEqual([]);

    const late = createFakeHost({ answers: { "deepLink.currentLinks": { value: [`velsora://add/${ID}`] } } });
    installAddLinks(late, (link) => added.push(link))();
    await settle();
    expect(added).toEqual([]);
    expect(late.listenerCount(DEEP_LINK_EVENT)).toBe(0);
  });
});
