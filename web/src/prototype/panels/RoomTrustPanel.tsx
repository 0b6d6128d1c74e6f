// Verifying the people of the demo room: the safety number, a QR compare and every device.
import { Avatar } from "../../ui/Avatar";
import { GhostButton, HistoryRow, IrisButton, PanelFrame, PanelSection, ScopeTile, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { trustStates, type TrustState } from "../../vocab/decisionVocabulary";
import { firstName, personas, type PersonaId } from "../../conversation/demoCast";
import { plural } from "./rows";

export const SAFETY_GROUPS = ["a1f3", "9c20", "8e4b", "7d12", "6b8e", "0a35", "c7f1", "3b29", "e8da", "4501", "9f63", "2b77"];

export interface RoomDevice {
  id: string;
  added: string;
  verified: boolean;
  isNew?: boolean;
}

export function roomDevices(trust: TrustState): { who: PersonaId; devices: RoomDevice[] }[] {
  const pending = trust === "unverified";
  return [
    {
      who: "core_dev",
      devices: [
        { id: "a1f3", added: "12d ago", verified: true },
        { id: "8e4b", added: "4d ago", verified: true },
      ],
    },
    {
      who: "reviewer",
      devices: [
        { id: "b2e7", added: "32d ago", verified: true },
        { id: "c4d9", added: "2h ago", verified: !pending, isNew: pending },
      ],
    },
    { who: "me", devices: [{ id: "a1f3", added: "this device", verified: true }] },
  ];
}

/** Whether square i of the decorative code is filled. */
export const qrSquareFilled = (i: number) => (i * 17 + 11) % 5 !== 0;

export function QrCompareCard({ label }: { label: string }) {
  return (
    <div className={kit.card} style={{ display: "flex", gap: 12, alignItems: "center" }}>
      <div
        role="img"
        aria-label={label}
        style={{
          display: "grid",
          gridTemplateColumns: "repeat(7, 8px)",
          gap: 2,
          padding: 8,
          border: "1px solid var(--vl-border)",
          borderRadius: 6,
          flexShrink: 0,
        }}
      >
        {Array.from({ length: 49 }, (_, i) => (
          <span key={i} data-filled={qrSquareFilled(i) ? "true" : undefined} style={{ width: 8, height: 8, background: qrSquareFilled(i) ? "var(--vl-ink)" : "transparent" }} />
        ))}
      </div>
      <div>
        <b style={{ fontSize: 12.5 }}>{label}</b>
        <div className={kit.rowSub}>Encodes the same safety number and current room epoch.</div>
      </div>
    </div>
  );
}

export function RoomTrustPanel({ mobile, onClose, trust, onMarkAll }: { mobile: boolean; onClose: () => void; trust: TrustState; onMarkAll: () => void }) {
  const t = trustStates[trust];
  const people = roomDevices(trust);
  const anyUnverified = people.some((p) => p.devices.some((d) => !d.verified));
  const reviewer = firstName("reviewer");

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Trust"
      title="Verify the people in this room"
      footer={
        <>
          <GhostButton onClick={onClose}>Done</GhostButton>
          {anyUnverified && <IrisButton onClick={onMarkAll}>Mark all verified</IrisButton>}
        </>
      }
    >
      <StatusRow tone={t.tone} label={t.label} sub={t.sub} />
      <PanelSection kicker="Room safety number">
        <div className={`mono ${kit.card}`} style={{ display: "grid", gridTemplateColumns: "repeat(3, 1fr)", gap: 6, textAlign: "center", fontWeight: 600 }}>
          {SAFETY_GROUPS.map((g, i) => (
            <span key={i}>{g}</span>
          ))}
        </div>
        <div className={kit.rowSub} style={{ marginTop: 8 }}>
          Compare these groups by voice, in person, or by scanning a QR code on the other device. If they match on both sides, the conversation is verified
          end-to-end.
        </div>
      </PanelSection>
      <PanelSection kicker="QR compare">
        <div className={kit.scopeGrid}>
          <QrCompareCard label="Your code" />
          <div className={`${kit.card} ${kit.colGap}`}>
            <ScopeTile label="Method" value="mutual scan" note="no server trust" />
            <ScopeTile label="Mismatch" value="block send" tone="bad" note="until confirmed" />
          </div>
        </div>
      </PanelSection>
      <PanelSection kicker="Devices in this room">
        <div className={kit.colGap}>
          {people.map(({ who, devices }) => (
            <div key={who} className={kit.card} data-person={who}>
              <div style={{ display: "flex", alignItems: "center", gap: 8, marginBottom: 6 }}>
                <Avatar person={personas[who]} size={24} />
                <b style={{ flex: 1 }}>{personas[who].name}</b>
                <span className={`mono ${kit.rowSub}`}>{plural(devices.length, "device")}</span>
              </div>
              {devices.map((d) => (
                <div key={d.id} className="mono" style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 11 }} data-device={d.id}>
                  <span className={kit.dot6} style={{ background: d.verified ? "var(--vl-ok)" : "var(--vl-warn)" }} />
                  <span style={{ flex: 1 }}>{"device " + d.id}</span>
                  {d.isNew && <span style={{ color: "var(--vl-warn)" }}>new</span>}
                  <span style={{ color: "var(--vl-muted)" }}>{d.added}</span>
                </div>
              ))}
            </div>
          ))}
        </div>
      </PanelSection>
      <PanelSection kicker="Key transparency">
        <div className={kit.card} style={{ marginBottom: 8 }}>
          <div style={{ display: "flex", alignItems: "center", gap: 6, marginBottom: 6 }}>
            <span className={kit.dot6} style={{ background: "var(--vl-ok)" }} />
            <b style={{ flex: 1 }}>All keys consistent</b>
            <span className={`mono ${kit.rowSub}`}>checked 12s ago</span>
          </div>
          Velsora checks every device key against the global transparency log. A key change without a matching log entry blocks sends until you confirm.
        </div>
        <HistoryRow when="12s ago" by="kt" event={"inclusion proof verified for " + reviewer + " c4d9"} tone="ok" />
        <HistoryRow when="2h ago" by="tofu" event="new device c4d9 entered first-use verification" tone="warn" />
        <HistoryRow when="32d ago" by="kt" event={reviewer + " b2e7 checkpoint anchored"} tone="ok" />
      </PanelSection>
    </PanelFrame>
  );
}
