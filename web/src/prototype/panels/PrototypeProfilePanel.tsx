// A person of the demo room: you, a colleague or the AI participant, with their devices and state.
import { Avatar } from "../../ui/Avatar";
import { GhostButton, IrisButton, KeyValueRow, PanelFrame, PanelSection, ScopeTile } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";
import type { AiGrantState, TrustState } from "../../vocab/decisionVocabulary";
import { DEMO_ROOM, isPersonaId, personas, type PersonaId } from "../../conversation/demoCast";
import { DeviceRow, NavRow, SharedRoomRow } from "./rows";

export interface ProfileStatus {
  tone: "ok" | "warn" | "bad" | "muted";
  label: string;
  detail: string;
}

export function profileStatus(id: PersonaId, trust: TrustState, ai: AiGrantState): ProfileStatus {
  if (id === "me") return { tone: "ok", label: "This device", detail: "device a1f3 · trusted" };
  if (id === "ai") {
    if (ai === "granted") return { tone: "ok", label: "Scoped grant active", detail: "24h · read-only" };
    if (ai === "revoked") return { tone: "bad", label: "Access revoked", detail: "no current grant" };
    if (ai === "expired") return { tone: "muted", label: "Grant expired", detail: "request a new one" };
    return { tone: "muted", label: "No grant", detail: "@ai mentions held" };
  }
  if (id === "reviewer" && trust === "unverified") return { tone: "warn", label: "New device", detail: "first-use verification pending" };
  return { tone: "ok", label: "Verified", detail: "safety number matched" };
}

export interface PrototypeProfilePanelProps {
  id: string;
  mobile: boolean;
  onClose: () => void;
  trust: TrustState;
  ai: AiGrantState;
  openPanel: (name: string) => void;
}

export function PrototypeProfilePanel({ id, mobile, onClose, trust, ai, openPanel }: PrototypeProfilePanelProps) {
  if (!isPersonaId(id)) return null;
  const p = personas[id];
  const isAi = id === "ai";
  const status = profileStatus(id, trust, ai);
  const title = id === "me" ? "You" : p.name;
  const then = (name: string) => () => {
    onClose();
    openPanel(name);
  };

  const footer = (
    <>
      <GhostButton onClick={onClose}>Close</GhostButton>
      {id === "me" && (
        <GhostButton danger onClick={onClose}>
          Sign out this device
        </GhostButton>
      )}
      {(id === "core_dev" || id === "reviewer") && <IrisButton onClick={then("trust")}>Verify in person</IrisButton>}
      {isAi && <IrisButton onClick={then("ai")}>Manage grant</IrisButton>}
    </>
  );

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow={id === "me" ? "Your profile" : isAi ? "AI participant" : "Profile"}
      title={title}
      footer={footer}
    >
      <div className={kit.heroBox} style={{ position: "relative", display: "flex", alignItems: "center", gap: 14 }}>
        {isAi && <span className="iris-ring" style={{ borderRadius: 12 }} aria-hidden="true" />}
        <Avatar person={p} size={56} />
        <div style={{ minWidth: 0 }}>
          <div className={isAi ? "display iris-text" : "display"} style={{ fontSize: 20, fontWeight: 700 }}>
            {title}
          </div>
          <div style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 12 }}>
            <span className={kit.dot6} style={{ background: toneColor(status.tone) }} />
            <b>{status.label}</b>
            <span style={{ color: "var(--vl-muted)" }}>{"· " + status.detail}</span>
          </div>
        </div>
      </div>
      {id === "me" && <OwnProfile openPanel={openPanel} />}
      {(id === "core_dev" || id === "reviewer") && <ColleagueProfile id={id} trust={trust} />}
      {isAi && <AiProfile ai={ai} />}
    </PanelFrame>
  );
}

function OwnProfile({ openPanel }: { openPanel: (name: string) => void }) {
  return (
    <>
      <PanelSection kicker="Your devices">
        <div className={kit.colGap}>
          <DeviceRow name="iPhone · this device" id="a1f3" added="this device" current />
          <DeviceRow name="MacBook" id="8e4b" added="12d ago" action="Sign out" />
          <DeviceRow name="iPad (Air)" id="3b29" added="32d ago" action="Sign out" />
        </div>
      </PanelSection>
      <PanelSection kicker="Identity">
        <div className={kit.card}>
          <KeyValueRow k="Display" v="You" />
          <KeyValueRow k="Joined" v="32 days ago" />
          <KeyValueRow k="Pubkey" v="a1f3 · 9c20 · 8e4b" />
          <KeyValueRow k="Rooms" v="4 active" />
        </div>
      </PanelSection>
      <PanelSection kicker="Recovery">
        <div className={`${kit.card} ${kit.colGap}`}>
          <div>
            <b style={{ color: "var(--vl-ok)" }}>● Recovery phrase set</b> <span style={{ color: "var(--vl-muted)" }}>last verified 12d ago</span>
          </div>
          <div>
            <b style={{ color: "var(--vl-warn)" }}>▲ 1 of 2 recovery contacts</b>{" "}
            <span style={{ color: "var(--vl-muted)" }}>add a second to enable social recovery</span>
          </div>
        </div>
      </PanelSection>
      <PanelSection kicker="Notifications">
        <NavRow label="Lock-screen previews" sub="Manage previews · sound · AI alerts" onClick={() => openPanel("notifications")} />
      </PanelSection>
    </>
  );
}

function ColleagueProfile({ id, trust }: { id: "core_dev" | "reviewer"; trust: TrustState }) {
  const pending = trust === "unverified";
  const initials = personas[id].short.toLowerCase();
  return (
    <>
      <PanelSection kicker="Devices">
        <div className={kit.colGap}>
          <DeviceRow name="Phone" id="b2e7" added="32d ago" />
          <DeviceRow name="Desktop" id="c4d9" added="2h ago" {...(pending ? { tone: "warn", badge: "new" } : {})} />
        </div>
      </PanelSection>
      <PanelSection kicker="Shared rooms">
        <div className={kit.colGap}>
          <SharedRoomRow name={DEMO_ROOM} last="just now" />
          <SharedRoomRow name="security-review" last="12m ago" />
          <SharedRoomRow name="eng-leads" last="1h ago" />
        </div>
      </PanelSection>
      <PanelSection kicker="Activity">
        <div className={kit.card}>
          <KeyValueRow k="Joined" v="32 days ago" />
          <KeyValueRow k="Last seen" v="2 minutes ago" />
          <KeyValueRow k="Pubkey" v={[initials + "3", initials + "9", "b2e7"].join(" · ")} />
        </div>
      </PanelSection>
    </>
  );
}

function AiProfile({ ai }: { ai: AiGrantState }) {
  return (
    <>
      <PanelSection kicker="What this is">
        <div className={kit.card}>
          Velsora AI is a participant that joins specific rooms under a scoped, time-bound grant. It reads decrypted content in-room only, never writes to
          durable storage, and cannot send unless the grant explicitly allows it.
        </div>
      </PanelSection>
      {ai === "granted" && (
        <PanelSection kicker="Current scope">
          <div className={kit.scopeGrid}>
            <ScopeTile label="Room" value={DEMO_ROOM} note="this room only" />
            <ScopeTile label="Mode" value="local" note="runs on device" />
            <ScopeTile label="Read" value="allowed" tone="ok" note="decrypted in-room" />
            <ScopeTile label="Send" value="not allowed" tone="bad" note="can't post messages" />
            <ScopeTile label="Tools" value="summarize · reply" note="2 of 12 enabled" />
            <ScopeTile label="Expires" value="23h 41m" note="auto-revokes" />
          </div>
        </PanelSection>
      )}
    </>
  );
}
