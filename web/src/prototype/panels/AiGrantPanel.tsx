// The demo room's AI grant: its state, the scope a grant would have, and its history.
import { useState } from "react";
import { Avatar } from "../../ui/Avatar";
import { GhostButton, HistoryRow, IrisButton, PanelFrame, PanelSection, ScopeTile, SegmentedControl, ToggleRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import type { AiGrantState } from "../../vocab/decisionVocabulary";
import { DEMO_ROOM, personas } from "../../conversation/demoCast";

type GrantMode = "summarize" | "draft" | "search";
type GrantWindow = "8h" | "24h" | "session";

const STATE_TEXT: Record<AiGrantState, string> = {
  granted: "AI has temporary, scoped access to decrypted content in this room only. No other rooms are visible to it.",
  absent: "@ai mentions in this room are held at the outbound gate. Request a grant to give Velsora AI scoped, read-only access.",
  revoked: "A previous grant was revoked. To resume, request a new one. Old context is not retained.",
  expired: "The previous grant lapsed. Velsora AI has no current access. Request a new grant to resume.",
};

export function aiGrantTitle(ai: AiGrantState): string {
  if (ai === "granted") return "Velsora AI scoped";
  if (ai === "absent") return "No AI access in this room";
  return "AI access " + ai;
}

export function aiGrantSubLine(ai: AiGrantState, window: string): string {
  if (ai === "granted") return "scoped to this room / " + window + " grant";
  if (ai === "absent") return "no grant active";
  return "grant " + ai;
}

export function AiGrantPanel({ mobile, onClose, ai, onChange }: { mobile: boolean; onClose: () => void; ai: AiGrantState; onChange: (ai: AiGrantState) => void }) {
  const [mode, setMode] = useState<GrantMode>("summarize");
  const [grantWindow, setGrantWindow] = useState<GrantWindow>("24h");
  const [localOnly, setLocalOnly] = useState(true);
  const [tools, setTools] = useState(false);
  const [retain, setRetain] = useState(false);
  const granted = ai === "granted";

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="AI access"
      title={aiGrantTitle(ai)}
      footer={
        <>
          <GhostButton onClick={onClose}>Close</GhostButton>
          {granted ? (
            <GhostButton danger onClick={() => onChange("revoked")}>
              Revoke now
            </GhostButton>
          ) : (
            <IrisButton onClick={() => onChange("granted")}>Request grant</IrisButton>
          )}
        </>
      }
    >
      <div className={kit.heroBox} style={{ position: "relative" }}>
        {granted && <span className="iris-ring" style={{ borderRadius: 12 }} aria-hidden="true" />}
        <div style={{ display: "flex", alignItems: "center", gap: 10, marginBottom: 8 }}>
          <Avatar person={personas.ai} size={28} />
          <div style={{ flex: 1, minWidth: 0 }}>
            {granted ? <b className="iris-text">Velsora AI</b> : <b>AI participant</b>}
            <div className={`mono ${kit.rowSub}`}>{aiGrantSubLine(ai, grantWindow)}</div>
          </div>
          {granted && (
            <span className={kit.tag} style={{ color: "var(--vl-ok)" }}>
              active
            </span>
          )}
        </div>
        <div className={kit.soft}>{STATE_TEXT[ai]}</div>
      </div>
      <PanelSection kicker="Grant mode">
        <SegmentedControl
          value={mode}
          onChange={setMode}
          options={[
            { value: "summarize", label: "Summarize", sub: "read-only" },
            { value: "draft", label: "Draft", sub: "needs send" },
            { value: "search", label: "Search", sub: "selected room" },
          ]}
        />
      </PanelSection>
      <PanelSection kicker="Window">
        <SegmentedControl
          value={grantWindow}
          onChange={setGrantWindow}
          options={[
            { value: "8h", label: "8h" },
            { value: "24h", label: "24h" },
            { value: "session", label: "Session" },
          ]}
        />
      </PanelSection>
      <PanelSection kicker="Limits">
        <div className={kit.card} style={{ padding: 0 }}>
          <ToggleRow label="Local model only" sub="Remote providers stay blocked for sensitive rooms." value={localOnly} onChange={setLocalOnly} />
          <ToggleRow label="Allow tools" sub="Tool calls are denied unless every human member approves." value={tools} onChange={setTools} divider />
          <ToggleRow label="Retain context" sub="Off clears decrypted context when the grant expires." value={retain} onChange={setRetain} divider />
        </div>
      </PanelSection>
      {granted && (
        <PanelSection kicker="Scope">
          <div className={kit.scopeGrid}>
            <ScopeTile label="Room" value={DEMO_ROOM} note="this room only" />
            <ScopeTile label="Provider" value={localOnly ? "local" : "remote blocked"} note="policy gated" />
            <ScopeTile label="Read" value="allowed" tone="ok" note="decrypted in-room" />
            <ScopeTile label="Send" value="not allowed" tone="bad" note="drafts only" />
            <ScopeTile label="Tools" value={tools ? "pending" : "off"} tone={tools ? "warn" : "bad"} note="member vote required" />
            <ScopeTile label="Retain" value={retain ? "pending" : "off"} tone={retain ? "warn" : "ok"} note="clears at expiry" />
          </div>
        </PanelSection>
      )}
      <PanelSection kicker="Grant history">
        <HistoryRow when="today, 09:12" by="you" event={"grant requested / " + grantWindow + " / " + mode} tone="ok" />
        <HistoryRow when="today, 09:12" by="binding" event="grant accepted" tone="ok" />
        <HistoryRow when="3d ago, 14:02" by="you" event="previous grant revoked" tone="bad" />
        <HistoryRow when="3d ago, 09:30" by="you" event="grant requested / 8h scoped" tone="muted" />
      </PanelSection>
    </PanelFrame>
  );
}
