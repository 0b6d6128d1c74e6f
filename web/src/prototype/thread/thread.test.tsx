import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createSimulatedEngine, defaultScenario, makeDecisionView, type Scenario } from "../engine/engine";
import type { PrototypeMessage } from "../conversation/script";
import { usePrototypeThread } from "../conversation/usePrototypeThread";
import { dataStripCells, PrototypeThread, ScriptedMessageRow } from "./PrototypeThread";
import { resetTypewriterForTests, TypewriterText } from "./TypewriterText";

beforeEach(() => {
  vi.useFakeTimers();
  resetTypewriterForTests();
});
afterEach(() => vi.useRealTimers());

const sim = createSimulatedEngine();
const noop = () => {};

function Room({ scenario, onOpenPanel = noop }: { scenario: Scenario; onOpenPanel?: (name: string) => void }) {
  const thread = usePrototypeThread(scenario);
  return (
    <PrototypeThread
      thread={thread}
      mobile={false}
      trust={scenario.trust}
      ai={scenario.ai}
      inspectorOpen
      onToggleInspector={noop}
      railOpen={false}
      onToggleRail={noop}
      onOpenPanel={onOpenPanel}
      onOpenProfile={noop}
    />
  );
}

const ticks = (n: number) => {
  act(() => {
    vi.advanceTimersByTime(18 * n);
  });
};

describe("typewriter", () => {
  test.each([
    [400, 80],
    [40, 40],
  ])("a %i-character reply is complete after %i ticks, not before", (length, steps) => {
    const text = "x".repeat(length);
    const { container } = render(<TypewriterText id={900 + length} text={text} />);
    ticks(steps - 1);
    expect(container.textContent.length).toBeLessThan(length);
    expect(container.querySelector("[data-typing]")).not.toBeNull();
    ticks(1);
    expect(container.textContent).toBe(text);
    expect(container.querySelector("[data-typing]")).toBeNull();
  });

  test("a finished reply is not typed again on a later mount; an unfinished one starts over", () => {
    const first = render(<TypewriterText id={1} text="done quickly" />);
    ticks(12);
    first.unmount();
    const again = render(<TypewriterText id={1} text="done quickly" />);
    expect(again.container.textContent).toBe("done quickly");

    const half = render(<TypewriterText id={2} text="abcdefgh" />);
    ticks(4);
    half.unmount();
    const restarted = render(<TypewriterText id={2} text="abcdefgh" />);
    expect(restarted.container.textContent).toBe("");
  });
});

describe("scripted rows", () => {
  const row = (m: Partial<PrototypeMessage>, prev?: PrototypeMessage) =>
    render(<ScriptedMessageRow m={{ id: 1, kind: "incoming", text: "t", ts: Date.now(), ...m }} prev={prev} mobile={false} onOpenProfile={noop} />);

  test("an AI reply after an AI reply is grouped: no avatar, no name, no tag", () => {
    const prev: PrototypeMessage = { id: 0, kind: "incoming", author: "ai", text: "a", ts: Date.now() };
    row({ author: "ai", text: "second" }, prev);
    expect(screen.queryByText("Velsora AI")).toBeNull();
    expect(screen.queryByText("scoped · read-only")).toBeNull();
    expect(screen.queryByRole("button", { name: /Velsora AI/ })).toBeNull();
  });

  test("an unknown author is drawn as the core colleague", () => {
    const { container } = row({ author: "stranger" as never });
    expect(container.querySelector("[data-author=core_dev]")).not.toBeNull();
  });

  test.each([
    [{ kind: "send_blocked" as const, text: "hi" }, "Send withheld · Blocked", "outbound_send · · rc= · ciphertext not persisted"],
    [
      { kind: "send_blocked" as const, text: "hi", decision: sim.prepareSend("stale", "granted", false) },
      "Send withheld · Recipient key stale",
      "outbound_send · KEY_STALE · rc=22 · ciphertext not persisted",
    ],
    [{ kind: "rejected_inbound" as const, text: "[withheld]" }, "Message withheld", "client_receive · SENDER_TRUST_REJECTED · rc=12"],
    [{ kind: "gap" as const, text: "Gap!", decision: makeDecisionView("client_receive", false, "ORDERING_GAP") }, "Gap!", "client_receive · ORDERING_GAP · rc=10 · requires_client_retry"],
  ])("%j reads its head and diagnostic line", (m, head, diag) => {
    row(m);
    expect(screen.getByText(head)).toBeTruthy();
    expect(screen.getByText(diag)).toBeTruthy();
  });

  test("a withheld inbound message marks a required user action", () => {
    row({ kind: "rejected_inbound", decision: sim.acceptReceivedCiphertext("accepted", "rejected") });
    expect(screen.getByText("requires_user_action")).toBeTruthy();
  });

  test.each<[PrototypeMessage["status"], string]>([
    ["sending", "○ sending"],
    ["delivered", "● delivered"],
    [undefined, "● sent"],
  ])("an outgoing %s message reads %s", (status, text) => {
    row({ kind: "outgoing", author: "me", ...(status ? { status } : {}), decision: { reason_label: "TOFU_PENDING" } });
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText("· TOFU_PENDING")).toBeTruthy();
  });
});

describe("the room", () => {
  test("the data strip shows the gates and opens their panels", () => {
    const open = vi.fn<(kind: string) => void>();
    render(<Room scenario={{ ...defaultScenario, trust: "unverified", ai: "revoked" }} onOpenPanel={open} />);
    const trust = document.querySelector('[data-cell="trust"]')!;
    expect(trust.textContent).toBe("trust=new_device>");
    fireEvent.click(trust);
    fireEvent.click(document.querySelector('[data-cell="room"]')!);
    fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
    expect(open.mock.calls.map((c) => c[0])).toEqual(["trust", "group", "settings"]);
    expect(dataStripCells("trusted", "revoked")[1]).toMatchObject({ value: "revoked", tone: "bad" });
    expect(dataStripCells("trusted", "granted")[1]!.tone).toBe("irid");
    expect(dataStripCells("trusted", "expired")[1]!.tone).toBe("muted");
  });

  test("a held send shows the first-use sheet; confirming sends, and the composer's file button opens attachments", () => {
    const open = vi.fn();
    render(<Room scenario={{ ...defaultScenario, trust: "unverified" }} onOpenPanel={open} />);
    fireEvent.change(screen.getByLabelText("Message"), { target: { value: "new key hello" } });
    fireEvent.keyDown(screen.getByLabelText("Message"), { key: "Enter" });
    expect(screen.getByRole("alertdialog", { name: "First-use verification" })).toBeTruthy();
    expect(screen.getByText("outbound_send · TOFU_PENDING · rc=21 · requires_user_action")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Confirm & send" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByText("new key hello")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open encrypted attachments" }));
    expect(open).toHaveBeenCalledWith("attachments");
  });

  test("a closed bootstrap gate replaces the whole room", () => {
    render(<Room scenario={{ ...defaultScenario, bootstrap: "sync_incomplete" }} />);
    expect(screen.getByRole("heading", { name: "Finishing sync" })).toBeTruthy();
    expect(screen.queryByLabelText("Message")).toBeNull();
  });

  test("the seeded AI summary shows at once, a later AI answer is typed out", () => {
    render(<Room scenario={defaultScenario} />);
    expect(screen.getByText(/^Summary \(scoped to this grant\): the ordering check/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Message"), { target: { value: "@ai hello" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    act(() => {
      vi.advanceTimersByTime(1_800);
    });
    expect(document.querySelector("[data-typing]")).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(18 * 200);
    });
    expect(screen.getByText(/^Acknowledged\. I have read-only access/)).toBeTruthy();
  });
});
