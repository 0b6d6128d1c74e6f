// Who is in the demo room, with their devices; each row opens that person's profile.
import { Avatar } from "../../ui/Avatar";
import { GhostButton, IrisButton, PanelFrame } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";
import type { AiGrantState, TrustState } from "../../vocab/decisionVocabulary";
import { DEMO_ROOM, personas, type PersonaId } from "../../conversation/demoCast";
import { plural } from "./rows";

export interface ParticipantRow {
  id: PersonaId;
  devices: number;
  role: string;
  tone: "ok" | "warn" | "irid" | "muted";
  added: string;
}

export function participantRows(trust: TrustState, ai: AiGrantState): ParticipantRow[] {
  const pending = trust === "unverified";
  return [
    { id: "me", devices: 1, role: "admin · this device", tone: "ok", added: "today" },
    { id: "core_dev", devices: 2, role: "verified · iPhone + MacBook", tone: "ok", added: "12d ago" },
    {
      id: "reviewer",
      devices: 2,
      role: pending ? "verified · 1 device pending" : "verified · 2 devices",
      tone: pending ? "warn" : "ok",
      added: "32d ago",
    },
    {
      id: "ai",
      devices: 0,
      role: ai === "granted" ? "AI · scoped read-only" : "AI · " + ai,
      tone: ai === "granted" ? "irid" : "muted",
      added: "today",
    },
  ];
}

export function ParticipantsPanel({
  mobile,
  onClose,
  trust,
  ai,
  openPanel,
}: {
  mobile: boolean;
  onClose: () => void;
  trust: TrustState;
  ai: AiGrantState;
  openPanel: (name: string) => void;
}) {
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Participants"
      title={"People in " + DEMO_ROOM}
      footer={
        <>
          <GhostButton onClick={onClose}>Close</GhostButton>
          <IrisButton
            onClick={() => {
              onClose();
              openPanel("trust");
            }}
          >
            Verify devices
          </IrisButton>
        </>
      }
    >
      <div className={kit.colGap}>
        {participantRows(trust, ai).map((row) => {
          const p = personas[row.id];
          return (
            <button
              key={row.id}
              type="button"
              className={kit.navRow}
              style={{ gap: 12, position: "relative" }}
              data-tone={row.tone}
              onClick={() => openPanel("profile:" + row.id)}
            >
              {row.tone === "irid" && <span className="iris-ring" style={{ borderRadius: 10 }} aria-hidden="true" />}
              <Avatar person={p} size={32} />
              <span style={{ flex: 1, minWidth: 0, textAlign: "left" }}>
                <span className={p.isAi ? `${kit.rowLabel} iris-text` : kit.rowLabel}>{p.name}</span>
                <span className={kit.rowSub}>{row.role}</span>
              </span>
              <span style={{ textAlign: "right" }}>
                <span className="mono" style={{ display: "block", fontSize: 11, color: toneColor(row.tone) }}>
                  {row.devices === 0 ? "—" : plural(row.devices, "device")}
                </span>
                <span className={`mono ${kit.rowSub}`}>{"added " + row.added}</span>
              </span>
              <span className={kit.chev}>›</span>
            </button>
          );
        })}
      </div>
    </PanelFrame>
  );
}
