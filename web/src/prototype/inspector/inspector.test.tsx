import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { componentPoliciesOf, policyForStage } from "../../vocab/policyRegistry";
import { createSimulatedEngine, defaultScenario, makeDecisionView, type Scenario } from "../engine/engine";
import { usePrototypeThread } from "../conversation/usePrototypeThread";
import { BootstrapGate } from "./BootstrapGate";
import { appendDecisionEvents, componentsLine, DecisionInspector, MAX_EVENTS, VerdictCard } from "./DecisionInspector";
import { GapNotice } from "./GapNotice";

const sim = createSimulatedEngine();

function Room({ scenario, onOpenProfile = () => {} }: { scenario: Scenario; onOpenProfile?: (id: string) => void }) {
  const thread = usePrototypeThread(scenario);
  return (
    <>
      <DecisionInspector thread={thread} ai={scenario.ai} onOpenProfile={onOpenProfile} />
      <input aria-label="draft" value={thread.draft} onChange={(e) => thread.setDraft(e.target.value)} />
    </>
  );
}

const events = () => screen.getAllByTestId("decision-event");

describe("decision inspector", () => {
  test("a new tail starts with bootstrap, outbound and receive, and only a verdict change adds an event", () => {
    const r = render(<Room scenario={defaultScenario} />);
    expect(events().map((e) => e.textContent)).toEqual([
      expect.stringContaining("bootstrap→ACCEPT"),
      expect.stringContaining("outbound→ACCEPT"),
      expect.stringContaining("receive→ACCEPT"),
    ]);
    const outbound = screen.getByRole("region", { name: "Outbound send decision" });
    fireEvent.click(within(outbound).getByRole("button", { name: /raw fields/ }));
    expect(within(outbound).getByText("can_send")).toBeTruthy();

    r.rerender(<Room scenario={{ ...defaultScenario, trust: "unverified" }} />);
    expect(events()).toHaveLength(4);
    expect(events()[3]!.textContent).toContain("label=TOFU_PENDING");
    expect(events()[3]!.textContent).toContain("> requires_user_action");
    // the card was rebuilt: its raw fields closed again
    const rebuilt = screen.getByRole("region", { name: "Outbound send decision" });
    expect(within(rebuilt).getByRole("button", { name: /raw fields/ }).getAttribute("aria-expanded")).toBe("false");
    expect(within(rebuilt).getByText("rc=21")).toBeTruthy();

    fireEvent.change(screen.getByLabelText("draft"), { target: { value: "typing on" } });
    fireEvent.change(screen.getByLabelText("draft"), { target: { value: "typing on and on" } });
    expect(events()).toHaveLength(4);
  });

  test("the tail keeps the newest 40 events", () => {
    const views = (label: string) => ({
      bootstrap: sim.bootstrapStatus("accepted"),
      outbound: makeDecisionView("outbound_send", true, label),
      receive: sim.acceptReceivedCiphertext("accepted", "trusted"),
    });
    let state = appendDecisionEvents([], { bootstrap: "", outbound: "", receive: "" }, views("L0"), 0);
    for (let i = 1; i <= 45; i++) state = appendDecisionEvents(state.events, state.remembered, views("L" + i), i);
    expect(state.events).toHaveLength(MAX_EVENTS);
    expect(state.events.at(-1)!.view.reason_label).toBe("L45");
    expect(state.events[0]!.view.reason_label).toBe("L6");
    expect(new Set(state.events.map((e) => e.id)).size).toBe(MAX_EVENTS);
    // the same verdict with another code is no new event
    const same = appendDecisionEvents(state.events, state.remembered, { ...views("L45"), outbound: { ...views("L45").outbound, reason_code: 99 } }, 99);
    expect(same.events).toEqual(state.events);
  });

  test("participants open their profile, the AI's line carries the grant state", () => {
    const open = vi.fn();
    render(<Room scenario={{ ...defaultScenario, ai: "expired" }} onOpenProfile={open} />);
    fireEvent.click(screen.getByRole("button", { name: /Velsora AI/ }));
    expect(screen.getByText("ai · expired")).toBeTruthy();
    expect(open).toHaveBeenCalledWith("ai");
  });

  test("every stage card shows its one policy; the pipeline's provenance lists its four components", () => {
    render(<Room scenario={defaultScenario} />);
    expect(screen.getAllByLabelText("Policy provenance")).toHaveLength(3);
    expect(screen.queryByText(/^components:/)).toBeNull();

    const pipeline = policyForStage("client_policy")!;
    const parts = componentPoliciesOf(pipeline.name);
    expect(parts.map((p) => p.name)).toEqual(["envelope", "room_epoch", "ai_grant", "ai_grant_lifecycle"]);
    render(<VerdictCard title="Pipeline" source="policy_pipeline" view={makeDecisionView("client_policy", true, "ACCEPT")} />);
    expect(screen.getByText(componentsLine(parts))).toBeTruthy();
  });

  test("a view with no flag set draws no flag rows, yet its raw fields list every flag as false", () => {
    render(<VerdictCard title="Outbound send" source="outbound_send" view={makeDecisionView("outbound_send", false, "RECIPIENT_TRUST_REJECTED")} />);
    const card = screen.getByRole("region", { name: "Outbound send decision" });
    expect(within(card).queryByText("Sending allowed")).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: /raw fields/ }));
    expect(within(card).getAllByText("false")).toHaveLength(10);
    expect(within(card).getByText("REJECT")).toBeTruthy();
  });
});

describe("gate notices", () => {
  test.each([
    ["sync_incomplete", "Finishing sync", "SYNC_INCOMPLETE · rc=18", "Continue sync", "Open recovery", "sync"],
    ["recovery_required", "Recovery required", "RECOVERY_REQUIRED · rc=19", "Open recovery", "Continue sync", "recovery"],
  ])("bootstrap %s shows %s", (state, title, chip, button, absent, panel) => {
    const open = vi.fn();
    render(<BootstrapGate view={sim.bootstrapStatus(state)} onOpenPanel={open} />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect(screen.getByText(chip)).toBeTruthy();
    expect(screen.queryByRole("button", { name: absent })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(open).toHaveBeenCalledWith(panel);
  });

  test.each([
    [{}, "Ordering gap — fetching missing messages", "client_receive · ORDERING_GAP · rc=10 · requires_client_retry"],
    [{ reason: "ORDERING_GAP", code: 10, text: "Waiting" }, "Waiting", "client_receive · ORDERING_GAP · rc=10 · requires_client_retry"],
    [{ reason: "REPLAY_DETECTED" }, "Ordering gap — fetching missing messages", "client_receive · REPLAY_DETECTED · rc=11 · requires_client_retry"],
    [{ reason: "SOMETHING_NEW" }, "Ordering gap — fetching missing messages", "client_receive · SOMETHING_NEW · rc=10 · requires_client_retry"],
  ])("gap notice %j", (props, text, diag) => {
    render(<GapNotice {...props} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText(diag)).toBeTruthy();
  });
});
