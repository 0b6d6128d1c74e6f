import { describe, expect, test } from "vitest";
import { createFakeHost, DEEP_LINK_EVENT } from "../test/fakeHost";
import { settle } from "../test/scriptedApi";
import { accountIdFromAddLink, installAddLinks } from "./addLinks";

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

describe("installAddLinks", () => {
  test("handles the start link, then each link of each event in order, until uninstalled", async () => {
    const other = "f".repeat(64);
    const host = createFakeHost({ answers: { "deepLink.currentLinks": { value: [`velsora://add/${ID}`, "velsora://nothing"] } } });
    const added: string[] = [];
    const stop = installAddLinks(host, (id) => added.push(id));
    await settle();
    expect(added).toEqual([ID]);
    host.emit(DEEP_LINK_EVENT, [`velsora://add/${other}`, `velsora://add/${ID}`]);
    expect(added).toEqual([ID, other, ID]);
    stop();
    host.emit(DEEP_LINK_EVENT, [`velsora://add/${other}`]);
    expect(added).toHaveLength(3);
    expect(host.listenerCount(DEEP_LINK_EVENT)).toBe(0);
  });

  test("a missing plugin disables add links quietly; an early stop handles nothing", async () => {
    const host = createFakeHost({ answers: { "deepLink.currentLinks": { fail: "not allowed" }, "deepLink.onLink": { fail: "no" } } });
    const added: string[] = [];
    installAddLinks(host, (id) => added.push(id));
    await settle();
    expect(added).toEqual([]);

    const late = createFakeHost({ answers: { "deepLink.currentLinks": { value: [`velsora://add/${ID}`] } } });
    installAddLinks(late, (id) => added.push(id))();
    await settle();
    expect(added).toEqual([]);
    expect(late.listenerCount(DEEP_LINK_EVENT)).toBe(0);
  });
});
