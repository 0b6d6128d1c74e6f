import { fireEvent, render } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { conversationPerson, mePerson } from "../../display/persons";
import type { ConversationRow } from "../../store/derived";
import { ConversationRail, type ConversationRailProps } from "./ConversationRail";

const id = (i: number) => i.toString(16).padStart(64, "0");
const rowsOf = (n: number): ConversationRow[] =>
  Array.from({ length: n }, (_, i) => ({
    peer: id(i),
    person: conversationPerson(id(i), "contact" + i),
    unread: 0,
    connected: true,
    lastText: "last of " + i,
    count: 1,
    pinned: false,
    blocked: false,
  }));

function props(rows: ConversationRow[], over: Partial<ConversationRailProps> = {}): ConversationRailProps {
  return {
    collapsed: false,
    setCollapsed: () => {},
    tab: "messages",
    setTab: () => {},
    search: "",
    setSearch: () => {},
    addText: "",
    setAddText: () => {},
    addNotice: null,
    onAdd: () => {},
    addDisabled: false,
    prefs: { link: true, pairing: true, username: true },
    onNewGroup: () => {},
    rows,
    hasPeers: rows.length > 0,
    activePeer: null,
    onSelect: () => {},
    me: mePerson,
    accountId: null,
    myUsername: null,
    dot: null,
    badge: null,
    onIdCard: () => {},
    ...over,
  };
}

const rowButton = (i: number) => document.querySelector<HTMLElement>(`[data-row-key="${id(i)}"] button`);

describe("a long list", () => {
  test("renders only the rows in view, and the keys step from the focused row to any other", () => {
    render(<ConversationRail {...props(rowsOf(1_000))} />);
    const rendered = document.querySelectorAll("[data-row-key]").length;
    expect(rendered).toBeGreaterThan(10);
    expect(rendered).toBeLessThan(60);
    expect(rowButton(999)).toBeNull();

    rowButton(0)!.focus();
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(document.activeElement).toBe(rowButton(999));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(document.activeElement).toBe(rowButton(998));
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(document.activeElement).toBe(rowButton(0));
    for (let i = 0; i < 3; i++) fireEvent.keyDown(document.activeElement!, { key: "PageDown" });
    expect(document.activeElement).toBe(rowButton(24));
    expect(document.querySelectorAll("[data-row-key]").length).toBeLessThan(60);
  });

  test("a row picked by a search is shown wherever it was in the list", () => {
    const all = rowsOf(1_000);
    const { rerender } = render(<ConversationRail {...props(all)} />);
    fireEvent.keyDown(rowButton(0)!, { key: "End" });
    rerender(<ConversationRail {...props(all.filter((r) => r.peer === id(500)), { search: "contact500" })} />);
    expect(rowButton(500)).not.toBeNull();
  });

  test("the list with a few rows renders them all, in order", () => {
    render(<ConversationRail {...props(rowsOf(5))} />);
    expect([...document.querySelectorAll("[data-row-key]")].map((r) => r.getAttribute("data-row-key"))).toEqual([0, 1, 2, 3, 4].map(id));
  });
});
