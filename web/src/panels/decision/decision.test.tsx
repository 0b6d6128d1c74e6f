import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { PlatformDecisionView } from "../../api/types";
import { PENDING_DECISION_VIEW } from "../../display/messages";
import { routedPanel } from "../../test/routedPanel";
import { DecisionPanel } from "./DecisionPanel";
import { componentPoliciesOf, policyForStage, policyRegistry } from "../../vocab/policyRegistry";

const view = (over: Partial<PlatformDecisionView>): PlatformDecisionView => ({ ...PENDING_DECISION_VIEW, ...over });
const lit = () => [...document.querySelectorAll("[data-flag][data-on]")].map((e) => e.getAttribute("data-flag"));

describe("policy registry", () => {
  test.each([
    ["client_bootstrap", "Client bootstrap"],
    ["policy_pipeline", "Policy pipeline"],
    ["client_policy", "Policy pipeline"],
    ["outbound_send", "Outbound send"],
    ["client_receive", "Client receive"],
    ["nowhere", null],
  ])("stage %s is decided by %j", (stage, name) => {
    expect(policyForStage(stage)?.displayName ?? null).toBe(name);
  });

  test("only the pipeline composes, in its order; every short hash is its hash's prefix", () => {
    expect(componentPoliciesOf("policy_pipeline").map((r) => r.name)).toEqual(["envelope", "room_epoch", "ai_grant", "ai_grant_lifecycle"]);
    expect(componentPoliciesOf("envelope")).toEqual([]);
    const records = Object.values(policyRegistry);
    expect(records).toHaveLength(12);
    for (const r of records) {
      expect(r.sourceHash).toMatch(/^[0-9a-f]{64}$/);
      expect(r.sourceHashShort).toBe(r.sourceHash.slice(0, 12));
      expect([r.proofManifestShort, r.testHashShort, r.vectorHashShort].every((h) => /^[0-9a-f]{12}$/.test(h))).toBe(true);
    }
  });
});

describe("Decision panel", () => {
  test("before any decision the Send gate shows the pending view", () => {
    routedPanel("policy");
    expect(screen.getByRole("radio", { name: /Send/ }).getAttribute("aria-checked")).toBe("true");
    expect(document.querySelector("[class*=statusRow]")!.textContent).toContain("DECISION_PENDING");
    expect(screen.getByText("rc=-1")).toBeTruthy();
    expect(lit()).toEqual(["requires_client_retry"]);
    expect(screen.getByText("Outbound send")).toBeTruthy();
  });

  test("switching gates shows that gate's view and sentence; an unmapped source has no attestation", () => {
    const thread = {
      bootstrapView: view({ source: "client_bootstrap", accepted: true, reason_label: "ACCEPTED", reason_code: 0, can_open_message_ui: true, requires_client_retry: false }),
      outboundView: PENDING_DECISION_VIEW,
      receiveView: view({ source: "somewhere_else", reason_label: "ODD", reason_code: 9 }),
    };
    render(<DecisionPanel mobile={false} onClose={() => {}} thread={thread} />);
    fireEvent.click(screen.getByRole("radio", { name: /Start/ }));
    expect(screen.getByText("client_bootstrap")).toBeTruthy();
    expect(document.querySelector("[class*=statusRow]")!.textContent).toBe("ACCEPTED/ Client is ready. Message UI may open.");
    expect(screen.getByText("Client is ready. Message UI may open.")).toBeTruthy();
    expect(lit()).toEqual(["can_open_message_ui"]);
    expect(screen.getByText("Corvane attestation")).toBeTruthy();

    fireEvent.click(screen.getByRole("radio", { name: /Receive/ }));
    expect(screen.getByText("rc=9")).toBeTruthy();
    expect(screen.getByText("Decision rejected by the gate.")).toBeTruthy();
    expect(screen.queryByText("Corvane attestation")).toBeNull();
    expect(screen.getByText("Boundary")).toBeTruthy();
  });

  test("the pipeline's components are listed as tiles", () => {
    const pipeline = view({ source: "policy_pipeline" });
    render(<DecisionPanel mobile={false} onClose={() => {}} thread={{ bootstrapView: pipeline, outboundView: pipeline, receiveView: pipeline }} />);
    expect([...document.querySelectorAll("[class*=scopeLabel]")].map((e) => e.textContent)).toEqual(["Envelope", "Room epoch", "AI grant", "AI grant lifecycle"]);
  });
});
