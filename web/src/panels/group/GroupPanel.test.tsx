import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { GroupMeta } from "../../api/types";
import { BOB, CAROL, failWith, GROUP, ME } from "../../test/scriptedApi";
import { routedPanel } from "../../test/routedPanel";
import { GroupPanel, groupActionLabels, INVITEE_NOT_ADDED } from "./GroupPanel";

const DAVE = "e".repeat(64);
const meta = (over: Partial<GroupMeta> = {}): GroupMeta => ({ name: "Climbing", creator: ME, members: [ME, BOB], pending: [], ended: false, ...over });
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

async function openGroup(group: GroupMeta, handlers = {}) {
  const r = routedPanel("group", { conversation_flags: () => ({ groups: { [GROUP]: group }, aliases: { [CAROL]: "carol" } }), ...handlers });
  await act(() => r.store.start());
  act(() => r.store.setActive(GROUP));
  return r;
}

describe("Group panel", () => {
  test("with no group open, the group panel closes at once and nothing of the design prototype shows", async () => {
    const r = routedPanel("group");
    await act(() => r.store.start());
    expect(screen.queryByText("Membership and epoch")).toBeNull();
    expect(screen.queryByRole("button", { name: "Verify devices" })).toBeNull();
    expect(r.closed.length).toBeGreaterThan(0);
  });

  test.each([
    ["the creator of an open group", ME, false, "Close group for everyone", "Close for everyone — confirm"],
    ["a member of an open group", BOB, false, "Leave group", "Leave — confirm"],
    ["anyone in an ended group", ME, true, "Remove group", "Remove — confirm"],
  ])("%s is offered %j, then %j", async (_who, creator, ended, action, confirm) => {
    await openGroup(meta({ creator, ended }));
    press(action);
    expect(screen.getByRole("button", { name: confirm })).toBeTruthy();
    press("Cancel");
    expect(screen.getByRole("button", { name: action })).toBeTruthy();
  });

  test("before the account id is known nobody is the creator and nobody is marked as you", () => {
    expect(groupActionLabels({ ended: false }, false).action).toBe("Leave group");
    render(<GroupPanel mobile={false} onClose={() => {}} controller={{ leaveGroup: vi.fn() }} group={meta()} groupId={GROUP} aliases={{}} accountId={null} />);
    expect(screen.getByRole("button", { name: "Leave group" })).toBeTruthy();
    expect(screen.queryByText("you")).toBeNull();
    expect(screen.getByText("creator administers")).toBeTruthy();
  });

  test("confirming sends leave_group, drops the group from the store and closes", async () => {
    const { s, store, closed } = await openGroup(meta());
    expect(screen.getByText("you administer it")).toBeTruthy();
    press("Close group for everyone");
    press("Close for everyone — confirm");
    expect(screen.getByRole("button", { name: "Working…" })).toBeTruthy();
    await waitFor(() => expect(closed).toHaveLength(1));
    expect(s.commands("leave_group")).toEqual([{ cmd: "leave_group", group: GROUP }]);
    expect(Object.keys(store.getState().groups)).toEqual([]);
    expect(store.getState().activePeer).toBeNull();
  });

  test("a refused leave closes the panel too, keeps the group and shows the store's error", async () => {
    const { store, closed } = await openGroup(meta({ creator: BOB }), { leave_group: failWith("not a member") });
    press("Leave group");
    press("Leave — confirm");
    await waitFor(() => expect(closed).toHaveLength(1));
    expect(store.getState().failure?.text).toBe("not a member");
    expect(Object.keys(store.getState().groups)).toEqual([GROUP]);
  });

  test("members, invitees and the glance tiles", async () => {
    await openGroup(meta({ members: [ME, BOB, CAROL], pending: [DAVE, "f".repeat(64), "1".repeat(64)], unheard: ["f".repeat(64)] }));
    const tile = (label: string) => screen.getByText(label, { selector: "[class*=scopeLabel]" }).parentElement!;
    expect(tile("Members").textContent).toBe("Members3/16cap incl. you");
    expect(tile("Invited").textContent).toBe("Invited3waiting to join");
    expect(tile("Invited").querySelector("[class*=scopeValue]")!.getAttribute("style")).toContain("--vl-warn");
    // A known alias names the member and gives its initials.
    const carol = screen.getByText("@carol").closest("[data-member]")!;
    expect(carol.querySelector("[data-initials]")!.getAttribute("data-initials")).toBe("CA");
    expect(screen.getByRole("img", { name: "Group creator" }).closest("[data-member]")!.getAttribute("data-member")).toBe(ME);
    expect(document.querySelectorAll("[data-invitee]")).toHaveLength(3);
    expect(screen.getByText("eeeeee…eeee")).toBeTruthy();
    // Only an invitee this account heard from can be waited on; one it never heard from has
    // not added it, and its invitation waits on their side.
    expect(screen.getAllByText("invited — waiting for their app to answer")).toHaveLength(2);
    expect(screen.getByText(INVITEE_NOT_ADDED).closest("[data-invitee]")!.getAttribute("data-invitee")).toBe("f".repeat(64));
    expect(screen.queryByText(/may be offline/)).toBeNull();
  });

  test("a closed group says so", async () => {
    await openGroup(meta({ ended: true }));
    expect(screen.getByText("Group closed")).toBeTruthy();
    expect(screen.getByText("closed", { selector: "[class*=scopeValue]" })).toBeTruthy();
  });
});
