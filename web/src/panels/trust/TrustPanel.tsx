// Comparing the open conversation's safety number with the other person, and recording that
// comparison as the conversation's verified mark.
import { useEffect, useState } from "react";
import type { Person } from "../../display/persons";
import type { ControllerStore } from "../../store/controllerStore";
import { GhostButton, IrisButton, PanelFrame, PanelSection, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import styles from "./TrustPanel.module.css";

export const NO_CONVERSATION =
  "No conversation is open. Open one, then come back here to compare its safety number and mark it verified.";
export const UNAVAILABLE = "Unavailable — the backend could not compute it for this contact.";

export interface TrustPanelProps {
  controller: Pick<ControllerStore, "safetyNumber" | "setVerified">;
  mobile: boolean;
  onClose: () => void;
  active: { peer: string; person: Person } | null;
  verified: boolean;
}

type NumberState = { peer: string; grouped: string | null } | null;

export function TrustPanel({ controller, mobile, onClose, active, verified }: TrustPanelProps) {
  const peer = active?.peer ?? null;
  // The answer is kept with the peer it belongs to, so a conversation switched to meanwhile
  // never shows the previous contact's number, not even for one frame.
  const [answer, setAnswer] = useState<NumberState>(null);
  const [working, setWorking] = useState(false);

  useEffect(() => {
    if (peer === null) return;
    let current = true;
    setAnswer(null);
    void controller.safetyNumber(peer).then((n) => {
      if (current) setAnswer({ peer, grouped: n ? n.grouped : null });
    });
    return () => {
      current = false;
    };
  }, [controller, peer]);

  if (active === null) {
    return (
      <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Trust" title="Verify a conversation">
        <div className={`${kit.card} ${styles.card}`}>{NO_CONVERSATION}</div>
      </PanelFrame>
    );
  }

  const mine = answer !== null && answer.peer === active.peer ? answer : null;
  const number = mine?.grouped ?? null;
  const unavailable = mine !== null && mine.grouped === null;
  const name = active.person.name;

  async function change(on: boolean) {
    if (working) return;
    setWorking(true);
    try {
      await controller.setVerified(active!.peer, on);
    } finally {
      setWorking(false);
    }
  }

  const footer = (
    <>
      <GhostButton onClick={onClose}>Done</GhostButton>
      {verified ? (
        <GhostButton danger onClick={() => void change(false)}>
          {working ? "Working…" : "Remove verification"}
        </GhostButton>
      ) : (
        <IrisButton disabled={working || number === null} onClick={() => void change(true)}>
          {working ? "Working…" : "Mark as verified"}
        </IrisButton>
      )}
    </>
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Trust" title={"Verify " + name} footer={footer}>
      {verified ? (
        <StatusRow tone="ok" label="You marked this contact verified" sub="your recorded attestation" />
      ) : (
        <StatusRow tone="warn" label="Not verified yet" sub="compare the safety number first" />
      )}
      <PanelSection kicker="Safety number">
        <div className={`${kit.card} ${styles.card}`}>
          {number !== null ? (
            <div className={styles.number} data-testid="safety-number">
              {number}
            </div>
          ) : (
            <div className={styles.pending}>{unavailable ? UNAVAILABLE : "Computing…"}</div>
          )}
          <div className={styles.note}>
            This number is derived from both sides' keys. Compare it with {name} <b>in person</b> or over a call you
            recognize. If it matches on both devices, no one is sitting between you.
          </div>
        </div>
      </PanelSection>
      <PanelSection kicker="What the verified mark means">
        <div className={`${kit.card} ${styles.card}`}>
          Marking this contact verified records <b>your own attestation</b> that you compared the numbers over a channel
          you trust. It is saved by the backend and shown as a "✓ verified" mark on the conversation — but it grants
          nothing and blocks nothing. Encryption is identical either way; the mark only documents that you checked.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
