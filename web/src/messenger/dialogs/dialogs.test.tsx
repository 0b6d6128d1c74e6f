import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { GroupMeta } from "../../api/types";
import { conversationPerson } from "../../display/persons";
import { createControllerStore } from "../../store/controllerStore";
import { BOB, CAROL, failWith, GROUP, ME, scriptedApi, settle, type Handler } from "../../test/scriptedApi";
import { ConversationSettingsDialog, type ConversationSettingsDialogProps } from "./ConversationSettingsDialog";
import { NewGroupDialog } from "./NewGroupDialog";

function settings(over: Partial<ConversationSettingsDialogProps> = {}, handlers: Record<string, Handler> = {}) {
  const s = scriptedApi({ safety_number: () => ({ digits: "1".repeat(60), grouped: "12345 67890" }), ...handlers });
  const store = createControllerStore(s.api);
  const onClose = vi.fn();
  const onPin = vi.fn();
  const element = (more: Partial<ConversationSettingsDialogProps> = {}) => (
    <ConversationSettingsDialog
      controller={store}
      peer={BOB}
      person={conversationPerson(BOB, "bob")}
      muted={false}
      blocked={false}
      pinned={false}
      onPin={onPin}
      disappearingSecs={0}
      onClose={onClose}
      group={null}
      isCreator={false}
      {...over}
      {...more}
    />
  );
  const view = render(element());
  return { s, store, onClose, onPin, rerender: (more: Partial<ConversationSettingsDialogProps>) => view.rerender(element(more)) };
}

const GROUP_META: GroupMeta = { name: "Club", creator: ME, members: [ME, BOB], pending: [], ended: false };
const click = (name: RegExp | string) => fireEvent.click(screen.getByRole("button", { name }));

describe("conversation settings", () => {
  test("shows the grouped safety number, or says it is unavailable", async () => {
    settings();
    expect(screen.getByText("Computing…")).toBeTruthy();
    await waitFor(() => expect(screen.getByText("12345 67890")).toBeTruthy());
  });

  test("the verified mark is recorded beside the digits, once they are there, and can be taken back", async () => {
    const { s, rerender } = settings();
    const mark = screen.getByRole("button", { name: "Mark as verified" });
    expect(mark).toHaveProperty("disabled", true);
    await waitFor(() => expect(mark).toHaveProperty("disabled", false));
    click("Mark as verified");
    await settle();
    expect(s.commands("set_verified")).toEqual([{ cmd: "set_verified", peer: BOB }]);
    rerender({ verified: true });
    expect(screen.getByText("✓ Verified")).toBeTruthy();
    click("Remove verification");
    await settle();
    expect(s.commands("unset_verified")).toEqual([{ cmd: "unset_verified", peer: BOB }]);
    // The dialog stays: comparing and marking is one sitting.
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  test("deleting a pinned conversation drops its pin, so it never comes back pinned", async () => {
    const { s, onPin } = settings({ pinned: true }, { delete_conversation: () => null });
    click(/^Delete conversation/);
    click("Delete for me — confirm");
    await settle();
    expect(s.commands("delete_conversation")).toEqual([{ cmd: "delete_conversation", peer: BOB }]);
    expect(onPin).toHaveBeenCalledWith(false);
  });

  test.each([
    ["a failed", failWith("no session or contact card for that peer")],
    ["an empty", () => null],
  ])("%s safety number reply reads unavailable", async (_, handler) => {
    settings({}, { safety_number: handler });
    await waitFor(() => expect(screen.getByText("Unavailable — add this contact first.")).toBeTruthy());
  });

  test.each([
    [/^Mute conversation/, { cmd: "mute", peer: BOB }],
    [/^Clear chat history/, { cmd: "clear_history", peer: BOB }],
  ])("%s sends its command and closes", async (name, command) => {
    const { s, onClose } = settings();
    click(name);
    await settle();
    expect(s.commands(command.cmd)).toEqual([command]);
    expect(onClose).toHaveBeenCalled();
  });

  test("block asks first: nothing is sent until the person confirms, and Cancel keeps the contact", async () => {
    const { s, onClose } = settings();
    click(/^Block contact/);
    await settle();
    expect(s.commands("block")).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    click(/^Cancel/);
    click(/^Block contact/);
    click(/ — confirm$/);
    await settle();
    expect(s.commands("block")).toEqual([{ cmd: "block", peer: BOB }]);
    expect(onClose).toHaveBeenCalled();
  });

  test("the states flip the buttons: unmute, unblock, unpin", async () => {
    const { s, onPin } = settings({ muted: true, blocked: true, pinned: true });
    click(/^Unpin conversation/);
    expect(onPin).toHaveBeenCalledWith(false);
    click(/^Unmute conversation/);
    click(/^Unblock contact/);
    await settle();
    expect(s.sent.map((c) => c.cmd)).toEqual(expect.arrayContaining(["unmute", "unblock"]));
  });

  test("deleting takes a confirmation, and Cancel goes back", async () => {
    const { s, onClose } = settings();
    click(/^Delete for everyone/);
    expect(s.commands("delete_for_everyone")).toEqual([]);
    click("Cancel");
    click(/^Delete conversation/);
    click("Delete for me — confirm");
    await settle();
    expect(s.commands("delete_conversation")).toEqual([{ cmd: "delete_conversation", peer: BOB }]);
    expect(s.commands("delete_for_everyone")).toEqual([]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test("choosing 1w sends 604800 and stays open with 1w selected even when it fails", async () => {
    const { s, store, onClose } = settings({}, { set_disappearing: failWith("transport failed: down") });
    click("1w");
    await settle();
    expect(s.commands("set_disappearing")).toEqual([{ cmd: "set_disappearing", peer: BOB, secs: 604800 }]);
    expect(screen.getByRole("button", { name: "1w" }).getAttribute("aria-pressed")).toBe("true");
    expect(onClose).not.toHaveBeenCalled();
    expect(store.getState().failure?.text).toBe("transport failed: down");
  });

  test("a stored timer that is none of the four selects nothing", () => {
    settings({ disappearingSecs: 120 });
    expect(screen.queryAllByRole("button", { pressed: true })).toHaveLength(0);
    expect(screen.getAllByRole("button", { pressed: false }).length).toBeGreaterThanOrEqual(4);
  });

  test.each([
    [{ ...GROUP_META }, true, "Close group", "Close for everyone — confirm"],
    [{ ...GROUP_META, creator: CAROL }, false, "Leave group", "Leave group — confirm"],
    [{ ...GROUP_META, ended: true }, true, "Remove group", "Remove group — confirm"],
  ])("a group (%#) has no safety number or block, and leaves with leave_group", async (group, isCreator, main, confirm) => {
    const { s } = settings({ peer: GROUP, group, isCreator, person: conversationPerson(GROUP, null, "Club") });
    expect(screen.queryByText("Safety number")).toBeNull();
    expect(screen.queryByRole("button", { name: /Block contact/ })).toBeNull();
    expect(screen.getByText("Disappearing messages · this device only")).toBeTruthy();
    click(new RegExp("^" + main));
    click(confirm);
    await settle();
    expect(s.commands("leave_group")).toEqual([{ cmd: "leave_group", group: GROUP }]);
    expect(s.commands("safety_number")).toEqual([]);
  });

  test("a click outside the panel closes without acting; inside does not close", () => {
    const { s, onClose } = settings();
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("dialog-layer"));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(s.sent.filter((c) => c.cmd !== "safety_number")).toEqual([]);
  });

  test("Escape closes it without acting", () => {
    const { s, onClose } = settings();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(s.sent.filter((c) => c.cmd !== "safety_number")).toEqual([]);
  });
});

describe("new group", () => {
  const ids = Array.from({ length: 17 }, (_, i) => i.toString(16).padStart(2, "0").repeat(32));
  const candidates = ids.map((id, i) => ({ id, name: "person " + i }));

  function newGroup(handlers: Record<string, Handler> = {}, list = candidates) {
    const s = scriptedApi({ create_group: () => ({ group: GROUP }), ...handlers });
    const store = createControllerStore(s.api);
    const onCreated = vi.fn();
    render(<NewGroupDialog controller={store} candidates={list} onClose={() => {}} onCreated={onCreated} />);
    return { s, store, onCreated };
  }
  const boxes = () => screen.getAllByRole<HTMLInputElement>("checkbox");

  test("picking 15 disables the others; unpicking one enables them again", () => {
    newGroup();
    boxes().slice(0, 15).forEach((b) => fireEvent.click(b));
    expect(screen.getByText("15/15")).toBeTruthy();
    expect(boxes().filter((b) => b.disabled)).toHaveLength(2);
    fireEvent.click(boxes()[3]!);
    expect(boxes().filter((b) => b.disabled)).toHaveLength(0);
  });

  test("a blank name or no member keeps Create group off; create sends name and members in order", async () => {
    const { s, store, onCreated } = newGroup();
    const create = screen.getByRole("button", { name: "Create group" });
    fireEvent.change(screen.getByRole("textbox", { name: "Group name" }), { target: { value: "   " } });
    fireEvent.click(boxes()[2]!);
    expect(create).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByRole("textbox", { name: "Group name" }), { target: { value: "  Club  " } });
    fireEvent.click(boxes()[0]!);
    fireEvent.click(create);
    await waitFor(() => expect(onCreated).toHaveBeenCalled());
    expect(s.commands("create_group")).toEqual([{ cmd: "create_group", name: "Club", members: [ids[2], ids[0]] }]);
    expect(store.getState().activePeer).toBe(GROUP);
  });

  test("a refusal shows in the error box and keeps the form", async () => {
    const { onCreated } = newGroup({ create_group: failWith("0000000000 is not a contact yet — add them first") });
    fireEvent.change(screen.getByRole("textbox", { name: "Group name" }), { target: { value: "Club" } });
    fireEvent.click(boxes()[0]!);
    fireEvent.click(screen.getByRole("button", { name: "Create group" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("0000000000 is not a contact yet — add them first"));
    expect(onCreated).not.toHaveBeenCalled();
    expect(boxes()[0]!.checked).toBe(true);
    expect(screen.getByRole("button", { name: "Create group" })).toHaveProperty("disabled", false);
  });

  test("the name takes at most 48 characters; no candidates shows the dashed note", () => {
    newGroup({}, []);
    expect(screen.getByRole("textbox", { name: "Group name" }).getAttribute("maxLength")).toBe("48");
    expect(screen.getByText(/No 1:1 conversations yet/)).toBeTruthy();
  });
});
