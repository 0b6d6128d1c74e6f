import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { describe, expect, test } from "vitest";
import { MessagingError } from "../../api/errors";
import { conversationPerson } from "../../display/persons";
import { PanelRouter } from "../../messenger/PanelRouter";
import { createControllerStore, type ControllerStore } from "../../store/controllerStore";
import { BOB, CAROL, deferred, failWith, scriptedApi, type Handler } from "../../test/scriptedApi";
import { NO_CONVERSATION, UNAVAILABLE } from "./TrustPanel";

const bob = { peer: BOB, person: { ...conversationPerson(BOB), name: "Bob" } };
const carol = { peer: CAROL, person: { ...conversationPerson(CAROL), name: "Carol" } };

// The router reads the verified flag from the store's state, as the window passes it.
function Live({ store, active }: { store: ControllerStore; active: typeof bob | null }) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return <PanelRouter kind="trust" mobile={false} controller={store} convState={state} active={active} onClose={() => {}} />;
}

function mount(handlers: Record<string, Handler> = {}, active: typeof bob | null = bob) {
  const s = scriptedApi({ safety_number: (c) => ({ digits: "1", grouped: "NUM-" + String(c.peer).slice(0, 1) }), ...handlers });
  const store = createControllerStore(s.api);
  const view = render(<Live store={store} active={active} />);
  return { s, store, view };
}
const button = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });

describe("Trust panel", () => {
  test("with no open conversation it says so and asks for nothing", () => {
    const { s } = mount({}, null);
    expect(screen.getByText("Verify a conversation")).toBeTruthy();
    expect(screen.getByText(NO_CONVERSATION)).toBeTruthy();
    expect(s.commands("safety_number")).toEqual([]);
  });

  test("the number arrives, then marking and unmarking send their commands and redraw the status", async () => {
    const answer = deferred<unknown>();
    const { s, store } = mount({ safety_number: () => answer.promise });
    expect(screen.getByText("Verify Bob")).toBeTruthy();
    expect(screen.getByText("Computing…")).toBeTruthy();
    expect(button("Mark as verified").disabled).toBe(true);
    await act(async () => answer.resolve({ digits: "123", grouped: "12345 67890" }));
    expect(screen.getByTestId("safety-number").textContent).toBe("12345 67890");
    expect(s.commands("safety_number")).toEqual([{ cmd: "safety_number", peer: BOB }]);

    fireEvent.click(button("Mark as verified"));
    await screen.findByText("You marked this contact verified");
    expect(s.commands("set_verified")).toEqual([{ cmd: "set_verified", peer: BOB }]);
    expect(store.getState().verified).toEqual([BOB]);

    fireEvent.click(await screen.findByRole("button", { name: "Remove verification" }));
    await screen.findByText("Not verified yet");
    expect(s.commands("unset_verified")).toEqual([{ cmd: "unset_verified", peer: BOB }]);
  });

  test("a late number of the previous conversation is never shown for the new one", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const { store, view } = mount({ safety_number: (c) => (c.peer === BOB ? first.promise : second.promise) });
    view.rerender(<Live store={store} active={carol} />);
    expect(screen.getByText("Verify Carol")).toBeTruthy();
    await act(async () => first.resolve({ digits: "1", grouped: "BOBS NUMBER" }));
    expect(screen.queryByText("BOBS NUMBER")).toBeNull();
    expect(screen.getByText("Computing…")).toBeTruthy();
    await act(async () => second.resolve({ digits: "2", grouped: "CAROLS NUMBER" }));
    expect(screen.getByText("CAROLS NUMBER")).toBeTruthy();
  });

  test("an unavailable number keeps marking off but removing a mark usable", async () => {
    const { s, store } = mount({ safety_number: failWith("no session"), conversation_flags: () => ({ verified: [BOB] }) });
    await act(() => store.start());
    await screen.findByText(UNAVAILABLE);
    expect(button("Remove verification")).toBeTruthy();
    fireEvent.click(button("Remove verification"));
    await screen.findByText("Not verified yet");
    expect(s.commands("unset_verified")).toHaveLength(1);
    expect((await screen.findByRole<HTMLButtonElement>("button", { name: "Mark as verified" })).disabled).toBe(true);
  });

  test("a change shows Working… and ignores presses; a failure goes to the store's error and the labels return", async () => {
    const reply = deferred<unknown>();
    const { s, store } = mount({ set_verified: () => reply.promise });
    await screen.findByText("NUM-b");
    fireEvent.click(button("Mark as verified"));
    expect(button("Working…").disabled).toBe(true);
    fireEvent.click(button("Working…"));
    expect(s.commands("set_verified")).toHaveLength(1);
    await act(async () => reply.reject(new MessagingError("backend refused")));
    await waitFor(() => expect(store.getState().failure?.text).toBe("backend refused"));
    expect(button("Mark as verified").disabled).toBe(false);
    expect(store.getState().verified).toEqual([]);
  });
});

