// One gate's decision in words: verdict, the sentence for its reason, the capabilities it grants
// and, when the registry knows the stage, the policy that decided it.
import { useState } from "react";
import type { PlatformDecisionView } from "../../api/types";
import type { ThreadModel } from "../../store/state";
import { GhostButton, KeyValueRow, PanelFrame, PanelSection, ScopeTile, SegmentedControl, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";
import { explainDecision, flagLabels, flagOrder, glossFor } from "../../vocab/decisionVocabulary";
import { componentPoliciesOf, corvaneStatement, policyForStage } from "../../vocab/policyRegistry";

export type Gate = "bootstrap" | "outbound" | "receive";

const GATES = [
  { value: "bootstrap", label: "Start", sub: "client" },
  { value: "outbound", label: "Send", sub: "message" },
  { value: "receive", label: "Receive", sub: "message" },
] as const;

export interface DecisionPanelProps {
  mobile: boolean;
  onClose: () => void;
  thread: Pick<ThreadModel, "bootstrapView" | "outboundView" | "receiveView">;
}

function viewOf(thread: DecisionPanelProps["thread"], gate: Gate): PlatformDecisionView {
  return gate === "bootstrap" ? thread.bootstrapView : gate === "receive" ? thread.receiveView : thread.outboundView;
}

export function DecisionPanel({ mobile, onClose, thread }: DecisionPanelProps) {
  const [gate, setGate] = useState<Gate>("outbound");
  const view = viewOf(thread, gate);
  const gloss = glossFor(view.reason_label);
  const sentence = explainDecision(view);
  const policy = policyForStage(String(view.source));
  const components = policy ? componentPoliciesOf(policy.name) : [];

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Policy"
      title="Decision explanation"
      footer={<GhostButton onClick={onClose}>Done</GhostButton>}
    >
      <StatusRow tone={view.accepted ? "ok" : gloss.tone} label={view.reason_label} sub={sentence} />
      <PanelSection kicker="Gate">
        <SegmentedControl value={gate} options={GATES} onChange={setGate} />
      </PanelSection>
      <PanelSection kicker="Decision view">
        <div className={kit.decisionCard}>
          <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
            <span className={kit.dot6} style={{ background: toneColor(view.accepted ? "ok" : "bad") }} />
            <b style={{ flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>{String(view.source)}</b>
            <span className="mono">{"rc=" + view.reason_code}</span>
          </div>
          <div className={kit.rowSub}>{sentence}</div>
        </div>
      </PanelSection>
      <PanelSection kicker="Capabilities">
        <div className={kit.flagGrid}>
          {flagOrder.map((flag) => {
            const on = view[flag] === true;
            return (
              <div key={flag} className={kit.flag} data-on={on ? "true" : undefined} data-flag={flag}>
                <span
                  className={kit.dot5}
                  style={{ background: on ? toneColor("ok") : "var(--vl-border-strong)", display: "inline-block", marginRight: 6 }}
                />
                {flagLabels[flag]}
              </div>
            );
          })}
        </div>
      </PanelSection>
      {policy && (
        <PanelSection kicker="Corvane attestation">
          <div className={kit.card}>
            <KeyValueRow k="Policy" v={policy.displayName} />
            <KeyValueRow k="Role" v={policy.role} />
            <KeyValueRow k="Runtime" v={policy.productionRuntime} />
            <KeyValueRow k="Source" v={<span className="mono">{policy.sourceHashShort}</span>} />
            <KeyValueRow k="Manifest" v={<span className="mono">{policy.proofManifestShort}</span>} />
            <KeyValueRow k="Vectors" v={policy.vectorFileCount + " files / " + policy.vectorHashShort} />
          </div>
          {components.length > 0 && (
            <div className={kit.featureGrid} style={{ marginTop: 8 }}>
              {components.map((c) => (
                <ScopeTile key={c.name} label={c.displayName} value={<span className="mono">{c.sourceHashShort}</span>} note={c.role} />
              ))}
            </div>
          )}
        </PanelSection>
      )}
      <PanelSection kicker="Boundary">
        <div className={kit.card}>{corvaneStatement}</div>
      </PanelSection>
    </PanelFrame>
  );
}
