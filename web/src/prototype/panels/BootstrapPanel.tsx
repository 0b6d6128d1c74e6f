// The client bootstrap gate's decision in words, with the effects it grants.
import type { PlatformDecisionView } from "../../api/types";
import { GhostButton, HistoryRow, IrisButton, PanelFrame, PanelSection } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { explainDecision } from "../../vocab/decisionVocabulary";

const EFFECTS = ["can_open_message_ui", "can_start_sync", "requires_sync", "requires_recovery"] as const;

export function BootstrapPanel({ mobile, onClose, view }: { mobile: boolean; onClose: () => void; view: PlatformDecisionView }) {
  const tone = view.accepted ? "ok" : "bad";
  const color = `var(--vl-${tone})`;
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Bootstrap"
      title="Client bootstrap · gate decision"
      footer={
        <>
          <GhostButton onClick={onClose}>Close</GhostButton>
          <IrisButton onClick={onClose}>Re-run bootstrap</IrisButton>
        </>
      }
    >
      <div
        data-tone={tone}
        style={{
          background: `var(--vl-${tone}-soft)`,
          border: `1px solid color-mix(in srgb, ${color} 27%, transparent)`,
          borderRadius: 10,
          padding: "12px 14px",
          marginBottom: 16,
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
          <span className={kit.dot8} style={{ background: color }} />
          <span className={kit.tag} style={{ color }}>
            {view.accepted ? "Accepted" : "Rejected"}
          </span>
          <span className="mono" style={{ marginLeft: "auto", fontSize: 11, color: "var(--vl-muted)" }}>
            rc={view.reason_code}
          </span>
        </div>
        <div className="mono" style={{ fontWeight: 700, margin: "6px 0 4px" }}>
          {view.reason_label}
        </div>
        <div className={kit.soft}>{explainDecision(view, "client_bootstrap")}</div>
      </div>
      <PanelSection kicker="Effects">
        <div className={`${kit.card} ${kit.colGap}`}>
          {EFFECTS.filter((f) => typeof view[f] === "boolean").map((f) => {
            const on = view[f] === true;
            const c = on ? (f.startsWith("requires_") ? "var(--vl-warn)" : "var(--vl-ok)") : "var(--vl-dim)";
            return (
              <div key={f} className="mono" style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 11.5 }} data-effect={f}>
                <span className={kit.dot5} style={{ background: c }} />
                <span style={{ flex: 1 }}>{f}</span>
                <span style={{ color: c, fontWeight: on ? 700 : 400 }}>{on ? "true" : "false"}</span>
              </div>
            );
          })}
        </div>
      </PanelSection>
      <PanelSection kicker="History">
        <HistoryRow when="today, 09:12" by="binding" event="bootstrap accepted" tone="ok" />
        <HistoryRow when="today, 09:11" by="client" event="bootstrap started" tone="muted" />
        <HistoryRow when="3d ago, 14:02" by="binding" event="sync resumed · 23 messages caught up" tone="muted" />
      </PanelSection>
      <PanelSection kicker="About this gate">
        <div className={kit.card}>
          The bootstrap gate is the first decision of velsora-desktop/core. The UI cannot open the message surface, decrypt local timelines, or render notifications until
          this view returns <span style={{ color: "var(--vl-ok)" }}>can_open_message_ui = true</span>. The check is per-client, not per-room.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
