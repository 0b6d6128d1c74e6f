// An AI is an ordinary contact here; the one real control is blocking or unblocking it.
import { useState } from "react";
import type { Person } from "../../display/persons";
import type { ControllerStore } from "../../store/controllerStore";
import { GhostButton, IrisButton, PanelFrame, PanelSection, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";

export interface AiAccessPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: Pick<ControllerStore, "block" | "unblock">;
  active: { peer: string; person: Person } | null;
  blocked: boolean;
}

export function AiAccessPanel({ mobile, onClose, controller, active, blocked }: AiAccessPanelProps) {
  const [working, setWorking] = useState(false);

  async function toggle() {
    if (working || !active) return;
    setWorking(true);
    try {
      await (blocked ? controller.unblock(active.peer) : controller.block(active.peer));
    } finally {
      setWorking(false);
    }
  }

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="AI access"
      title="AI in Velsora: just another contact"
      footer={<GhostButton onClick={onClose}>Close</GhostButton>}
    >
      <PanelSection kicker="The real model">
        <div className={kit.card}>
          An AI participant in Velsora is an <b>ordinary end-to-end-encrypted contact</b> that you explicitly add by its account id — exactly the same crypto, the same safety number, the same mute/block/delete controls as a human peer. Nothing is hidden: an AI sees only what you send to <i>its</i> conversation, and Velsora gives no AI any background access to your other conversations. There is no built-in AI account; if you haven't added one, none exists in your contact list.
        </div>
      </PanelSection>
      <PanelSection kicker="Active conversation">
        {active ? (
          <div className={kit.colGap}>
            <StatusRow
              tone={blocked ? "bad" : "ok"}
              label={active.person.name}
              sub={blocked ? "blocked — cannot message you" : "can message you"}
            />
            <div className={kit.card}>
              {blocked
                ? "This contact is blocked: your sends are refused, and anything they send is received then discarded on your device — never shown or notified. Unblocking restores both directions."
                : "Revoking access blocks this contact: your sends are refused, and anything they send is received then discarded on your device — never shown or notified. This is the real, enforced control — it works the same whether the peer is an AI or a human."}
            </div>
            <div>
              {blocked ? (
                <IrisButton onClick={() => void toggle()}>{working ? "Working…" : "Restore access (unblock)"}</IrisButton>
              ) : (
                <GhostButton danger onClick={() => void toggle()}>
                  {working ? "Working…" : "Revoke access (block)"}
                </GhostButton>
              )}
            </div>
          </div>
        ) : (
          <div className={kit.card} style={{ color: "var(--vl-muted)" }}>
            No conversation is open. Open one to block or unblock that contact from here.
          </div>
        )}
      </PanelSection>
      <PanelSection kicker="Future (not built)">
        <div className={kit.card}>
          <b style={{ color: "var(--vl-warn)" }}>Design intent, not a shipped feature:</b> scoped, time-boxed AI grants (read-only windows, tool approval, automatic context expiry) are a future design. Today the honest description is the one above — an AI is a contact, and block/unblock is the enforcement you actually have.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
