// The demo room's membership and epoch, and whether it should rotate.
import { useState } from "react";
import { Avatar } from "../../ui/Avatar";
import { GhostButton, HistoryRow, IrisButton, PanelFrame, PanelSection, ScopeTile, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";
import { aiGrantStates, trustStates, type AiGrantState, type TrustState } from "../../vocab/decisionVocabulary";
import { firstName, personas, type PersonaId } from "../demoCast";

export function rotationRecommended(trust: TrustState, ai: AiGrantState): boolean {
  return ai === "revoked" || trust === "stale" || trust === "rejected";
}

export interface RoomSafetyPanelProps {
  mobile: boolean;
  onClose: () => void;
  trust: TrustState;
  ai: AiGrantState;
  onOpenTrust: () => void;
  onRotate: () => void;
}

function MemberRow({ id, status, right, rightTone }: { id: PersonaId; status: string; right?: string; rightTone?: string }) {
  const p = personas[id];
  return (
    <div className={kit.deviceRow} data-member={id}>
      <Avatar person={p} size={26} />
      <span style={{ flex: 1, minWidth: 0 }}>
        <b className={kit.rowLabel}>{id === "ai" ? "Velsora AI" : p.name}</b>
        <span className={kit.rowSub}>{status}</span>
      </span>
      {right && (
        <span className="mono" style={{ fontSize: 11, color: toneColor(rightTone) }}>
          {right}
        </span>
      )}
    </div>
  );
}

export function RoomSafetyPanel({ mobile, onClose, trust, ai, onOpenTrust, onRotate }: RoomSafetyPanelProps) {
  const [pendingChanges, setPendingChanges] = useState(true);
  const t = trustStates[trust];
  const a = aiGrantStates[ai];
  const rotate = rotationRecommended(trust, ai);
  const reviewer = firstName("reviewer");
  const pendingReviewer = trust === "unverified";

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Room safety"
      title="Membership and epoch"
      footer={
        <>
          <GhostButton onClick={onOpenTrust}>Verify devices</GhostButton>
          <IrisButton
            onClick={() => {
              onRotate();
              setPendingChanges(false);
            }}
          >
            Rotate epoch
          </IrisButton>
        </>
      }
    >
      {rotate ? (
        <StatusRow tone="warn" label="Rotation recommended" sub="membership or AI access changed" />
      ) : (
        <StatusRow tone={t.tone} label="Room epoch current" sub="all active members are on epoch 42" />
      )}
      <PanelSection kicker="Current epoch">
        <div className={kit.scopeGrid}>
          <ScopeTile label="Epoch" value="42" tone="ok" note="active send epoch" />
          <ScopeTile label="Members" value="3 human" tone={t.tone} note={t.label.toLowerCase()} />
          <ScopeTile label="AI" value={a.label} tone={a.tone} note={a.sub} />
        </div>
      </PanelSection>
      <PanelSection kicker="Members">
        <div className={kit.colGap}>
          <MemberRow id="me" status="this device / verified" />
          <MemberRow id="core_dev" status="all devices verified" right="ok" rightTone="ok" />
          {pendingReviewer ? (
            <MemberRow id="reviewer" status="new device pending" right="pending" rightTone="warn" />
          ) : (
            <MemberRow id="reviewer" status="all devices verified" right="ok" rightTone="ok" />
          )}
          {ai !== "absent" && <MemberRow id="ai" status={a.sub} right={ai} rightTone={a.tone} />}
        </div>
      </PanelSection>
      <PanelSection kicker="Pending changes">
        {pendingChanges ? (
          <div className={kit.card}>
            {reviewer} has one new device in TOFU. Sends are allowed only after the trust gate accepts or the room rotates away from the previous member set.
          </div>
        ) : (
          <div className={kit.card} style={{ color: "var(--vl-ok)" }}>
            No pending membership changes remain in this room.
          </div>
        )}
      </PanelSection>
      <PanelSection kicker="Audit trail">
        <HistoryRow when="now" by="room_epoch" event="epoch 42 active" tone="ok" />
        <HistoryRow when="12m ago" by="trust" event={reviewer + " device c4d9 entered TOFU"} tone="warn" />
        <HistoryRow when="3d ago" by="ai" event="AI grant revoked and access tombstoned" tone="bad" />
      </PanelSection>
    </PanelFrame>
  );
}
