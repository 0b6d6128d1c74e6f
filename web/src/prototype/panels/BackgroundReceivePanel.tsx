// How notifications follow the receive gate: what may preview, what stays withheld.
import { useState } from "react";
import { GhostButton, PanelFrame, PanelSection, ScopeTile, ToggleRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";
import { DEMO_ROOM, personas } from "../../conversation/demoCast";

export interface LockSample {
  kind: "accepted" | "tofu" | "rejected";
  sender: string;
  preview: string;
  tone: "ok" | "warn" | "bad";
  when: string;
}

export const lockSamples: readonly LockSample[] = [
  {
    kind: "accepted",
    sender: personas.core_dev.name + " / " + DEMO_ROOM,
    preview: "Pushed the receive-gate rewrite. Ordering check is now in core, not the binding.",
    tone: "ok",
    when: "now",
  },
  { kind: "tofu", sender: personas.reviewer.name + " / " + DEMO_ROOM, preview: "[withheld] first-use verification needed before preview", tone: "warn", when: "2m" },
  { kind: "rejected", sender: "Unknown / " + DEMO_ROOM, preview: "[withheld] sender trust rejected", tone: "bad", when: "5m" },
];

export function LockScreenSample({ sample, previews }: { sample: LockSample; previews: boolean }) {
  const plain = sample.kind === "accepted";
  return (
    <div className={kit.lockNotif} data-kind={sample.kind}>
      <span className={kit.lockIcon} style={{ position: "relative" }}>
        <span className="iris-ring" style={{ borderRadius: 6 }} aria-hidden="true" />
        <span className={kit.dot6} style={{ background: toneColor(sample.tone) }} />
      </span>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ display: "flex", gap: 6, fontSize: 11.5 }}>
          <b>Velsora</b>
          <span style={{ color: "var(--vl-muted)", flex: 1, minWidth: 0 }}>{"/ " + sample.sender}</span>
          <span className="mono" style={{ color: "var(--vl-muted)" }}>
            {sample.when}
          </span>
        </div>
        <div
          data-preview=""
          style={{ fontSize: 12, ...(plain ? {} : { color: "var(--vl-muted)", fontStyle: "italic" }) }}
        >
          {previews ? sample.preview : "New message"}
        </div>
      </div>
    </div>
  );
}

export function BackgroundReceivePanel({ mobile, onClose }: { mobile: boolean; onClose: () => void }) {
  const [background, setBackground] = useState(true);
  const [previews, setPreviews] = useState(true);
  const [sound, setSound] = useState(true);
  const [aiAlerts, setAiAlerts] = useState(false);
  const [quiet, setQuiet] = useState(false);

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Notifications" title="Background receive" footer={<GhostButton onClick={onClose}>Done</GhostButton>}>
      <PanelSection kicker="Settings">
        <div className={kit.card} style={{ padding: 0 }}>
          <ToggleRow label="Background receive" sub="Poll encrypted envelopes and replay checkpoints while the app is minimized." value={background} onChange={setBackground} />
          <ToggleRow label="Show message previews" sub="Off shows only the room name. Sensitive content is always withheld." value={previews} onChange={setPreviews} divider />
          <ToggleRow label="Sound" sub="Audible alert when a new accepted message arrives." value={sound} onChange={setSound} divider />
          <ToggleRow label="AI activity alerts" sub="Notify when Velsora AI is mentioned, replies, or a grant changes." value={aiAlerts} onChange={setAiAlerts} divider />
          <ToggleRow label="Quiet hours" sub="Suppress sound while still recording encrypted delivery events." value={quiet} onChange={setQuiet} divider />
        </div>
      </PanelSection>
      <PanelSection kicker="Receive gate">
        <div className={kit.scopeGrid}>
          <ScopeTile label="Accepted" value={previews ? "preview" : "room only"} tone="ok" note="message UI may render" />
          <ScopeTile label="TOFU" value="withheld" tone="warn" note="verification first" />
          <ScopeTile label="Rejected" value="withheld" tone="bad" note="sender trust failed" />
          <ScopeTile label="Plaintext" value="local only" tone="ok" note="never in relay metadata" />
        </div>
      </PanelSection>
      <PanelSection kicker="Preview samples">
        <div className={kit.colGap}>
          {lockSamples.map((s) => (
            <LockScreenSample key={s.kind} sample={s} previews={previews} />
          ))}
        </div>
        <div className={kit.rowSub} style={{ marginTop: 8 }}>
          Accepted, TOFU pending, and sender rejected messages take different notification paths.
        </div>
      </PanelSection>
      <PanelSection kicker="How this works">
        <div className={kit.card}>
          Velsora composes notification text after the gate decision. Plaintext never reaches the OS notification surface for a message that the binding has
          not accepted as displayable.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
