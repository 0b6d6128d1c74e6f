// The demo room: header with its toggles and gate strip, the scripted messages with their gate
// rows, the first-use sheet and the shared composer. It only draws what the thread model holds.
import { useEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { Composer } from "../../conversation/Composer/Composer";
import bubble from "../../conversation/MessageBubble/MessageBubble.module.css";
import { DayDivider } from "../../conversation/DayDivider/DayDivider";
import { isSameDay, timeLabel } from "../../conversation/labels";
import { Avatar } from "../../ui/Avatar";
import { BlockedIcon, CorvaneIcon, GearIcon, RailIcon, RefreshIcon, ShieldIcon } from "../../ui/icons";
import { isNearBottom } from "../../ui/panelKit/PanelKit";
import { toneVar } from "../../ui/tones";
import { aiGrantStates, glossFor, reasonCodes, trustStates, type AiGrantState, type TrustState } from "../../vocab/decisionVocabulary";
import { DEMO_ROOM, isPersonaId, personas, type PersonaId } from "../../conversation/demoCast";
import type { PrototypeMessage } from "../conversation/script";
import type { PrototypeThreadModel } from "../conversation/usePrototypeThread";
import { BootstrapGate } from "../inspector/BootstrapGate";
import { GapNotice } from "../inspector/GapNotice";
import { FirstUseSheet } from "./FirstUseSheet";
import { TypewriterText } from "./TypewriterText";
import styles from "./PrototypeThread.module.css";

export interface PrototypeThreadProps {
  thread: PrototypeThreadModel;
  mobile: boolean;
  trust: TrustState;
  ai: AiGrantState;
  inspectorOpen: boolean;
  onToggleInspector: () => void;
  railOpen: boolean;
  onToggleRail: () => void;
  onOpenPanel: (name: string) => void;
  onOpenProfile: (id: PersonaId) => void;
}

export function PrototypeThread(props: PrototypeThreadProps) {
  const { thread, mobile, onOpenPanel, onOpenProfile } = props;
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const pending = thread.pendingTofu !== null;
  const count = thread.messages.length;
  const open = thread.bootstrapView.can_open_message_ui;

  useEffect(() => {
    const el = listRef.current;
    if (!el || !stick.current) return;
    if (typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    else el.scrollTop = el.scrollHeight;
  }, [count, pending, open]);

  if (!open) return <BootstrapGate view={thread.bootstrapView} onOpenPanel={onOpenPanel} />;

  const onScroll = () => {
    const el = listRef.current;
    if (el) stick.current = isNearBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
  };

  return (
    <div className={styles.thread} data-mobile={mobile ? "true" : undefined}>
      <PrototypeThreadHeader {...props} />
      <div ref={listRef} className={styles.list} onScroll={onScroll} role="log" aria-label="Messages">
        {count === 0 ? (
          <EmptyRoomState />
        ) : (
          thread.messages.map((m, i) => {
            const prev = i > 0 ? thread.messages[i - 1] : undefined;
            return (
              <div key={m.id} className={styles.msgGroup}>
                {(!prev || !isSameDay(prev.ts, m.ts)) && <DayDivider ts={m.ts} bold />}
                <ScriptedMessageRow m={m} prev={prev} mobile={mobile} onOpenProfile={onOpenProfile} />
              </div>
            );
          })
        )}
        {thread.retryingGap && <GapNotice />}
      </div>
      {thread.pendingTofu && <FirstUseSheet onAccept={thread.acceptTofu} onCancel={thread.cancelTofu} mobile={mobile} />}
      <Composer thread={thread} prompt={"~/" + DEMO_ROOM} mobile={mobile} onOpenPanel={onOpenPanel} />
    </div>
  );
}

export function PrototypeThreadHeader(props: Omit<PrototypeThreadProps, "thread">) {
  const { trust, ai, inspectorOpen, onToggleInspector, railOpen, onToggleRail, onOpenPanel, onOpenProfile } = props;
  return (
    <header className={styles.header}>
      <div className={styles.headerRow}>
        <HeaderPill open={railOpen} onClick={onToggleRail} icon={<RailIcon />} label="rooms" tip={railOpen ? "Hide rooms" : "Show rooms"} />
        <span className={`mono ${styles.hash}`}>#</span>
        <span className={`display ${styles.title}`}>{DEMO_ROOM}</span>
        <span style={{ flex: 1 }} />
        <Avatar person={personas.me} size={26} onClick={() => onOpenProfile("me")} />
        <button type="button" className={styles.gearBtn} data-tip="Settings" aria-label="Open settings" onClick={() => onOpenPanel("settings")}>
          <GearIcon />
        </button>
        <HeaderPill
          open={inspectorOpen}
          onClick={onToggleInspector}
          icon={<CorvaneIcon size={12} />}
          label="inspect"
          tip={inspectorOpen ? "Hide inspector" : "Show inspector"}
        />
      </div>
      <PrototypeDataStrip trust={trust} ai={ai} onOpenPanel={onOpenPanel} />
    </header>
  );
}

export function HeaderPill({ open, onClick, icon, label, tip }: { open: boolean; onClick: () => void; icon: ReactNode; label: string; tip: string }) {
  return (
    <button
      type="button"
      className={`mono ${styles.pill}`}
      data-open={open ? "true" : undefined}
      data-tip={tip}
      aria-label={tip}
      aria-expanded={open}
      onClick={onClick}
    >
      {open && <span className="iris-ring" style={{ borderRadius: 7 }} aria-hidden="true" />}
      <span className={styles.pillIcon}>{icon}</span>
      <span style={{ position: "relative" }}>{label}</span>
      <span className={styles.pillChevron}>{open ? "v" : ">"}</span>
    </button>
  );
}

export interface StripCell {
  key: string;
  value: string;
  tone?: string;
  dot?: boolean;
  pulse?: boolean;
  tip: string;
  panel: string;
}

/** The seven key = value cells of the room's gates, in their order. */
export function dataStripCells(trust: TrustState, ai: AiGrantState): StripCell[] {
  const t = trustStates[trust];
  const a = aiGrantStates[ai];
  return [
    { key: "trust", value: t.label.toLowerCase().replace(" ", "_"), tone: t.tone, dot: true, pulse: true, tip: t.sub, panel: "trust" },
    { key: "ai", value: ai, tone: ai === "granted" ? "irid" : a.tone === "bad" ? "bad" : "muted", tip: a.sub, panel: "ai" },
    { key: "peers", value: "4", tip: "Participants in this room", panel: "peers" },
    { key: "room", value: "epoch_42", tip: "Membership and room epoch safety", panel: "group" },
    {
      key: "encryption",
      value: "end-to-end",
      tip: "Messages are encrypted on your device. The server never sees plaintext.",
      panel: "encryption",
    },
    { key: "bootstrap", value: "ACCEPTED", tone: "ok", dot: true, tip: "Client is past the bootstrap gate.", panel: "bootstrap" },
    { key: "policy", value: "attested", tone: "ok", dot: true, tip: "Explain the active velsora-desktop/core and Corvane policy gates.", panel: "policy" },
  ];
}

export function PrototypeDataStrip({ trust, ai, onOpenPanel }: { trust: TrustState; ai: AiGrantState; onOpenPanel: (name: string) => void }) {
  return (
    <div className={`mono ${styles.dataStrip}`}>
      {dataStripCells(trust, ai).map((cell) => (
        // The trust cell is rebuilt with the trust state, so its dot pulses again.
        <DataStripCell key={cell.key === "trust" ? "trust-" + trust : cell.key} cell={cell} pulseKey={trust} onClick={() => onOpenPanel(cell.panel)} />
      ))}
    </div>
  );
}

export function DataStripCell({ cell, pulseKey, onClick }: { cell: StripCell; pulseKey?: string; onClick: () => void }) {
  const irid = cell.tone === "irid";
  return (
    <button type="button" className={styles.cell} data-irid={irid ? "true" : undefined} data-tip={cell.tip} data-cell={cell.key} onClick={onClick}>
      {irid && <span className="iris-ring" style={{ borderRadius: 7 }} aria-hidden="true" />}
      {cell.dot && (
        <span
          key={cell.pulse ? pulseKey : undefined}
          className={cell.pulse ? `${styles.cellDot} pulse-dot` : styles.cellDot}
          style={{ background: toneVar(cell.tone) }}
          aria-hidden="true"
        />
      )}
      <span className={styles.cellKey}>{cell.key}</span>
      <span className={styles.cellEq}>=</span>
      {irid ? (
        <b className="iris-text">{cell.value}</b>
      ) : (
        <b style={{ color: cell.tone ? toneVar(cell.tone) : "var(--vl-ink)" }}>{cell.value}</b>
      )}
      <span className={styles.cellArrow}>&gt;</span>
    </button>
  );
}

export function EmptyRoomState() {
  return (
    <div className={styles.empty}>
      <div className={styles.emptyIcon}>
        <span className="iris-ring" style={{ borderRadius: "50%" }} aria-hidden="true" />
        <RefreshIcon color="var(--vl-ai)" className={styles.emptyGlyph} />
      </div>
      <div className={styles.emptyTitle}>No messages yet</div>
      <div className={styles.emptyBody}>This room is end-to-end encrypted and gated by velsora-desktop/core. Your first message will start the thread.</div>
    </div>
  );
}

function authorOf(m: PrototypeMessage): PersonaId {
  return isPersonaId(m.author) ? m.author : "core_dev";
}

const isChat = (m: PrototypeMessage | undefined) => m !== undefined && (m.kind === "incoming" || m.kind === "outgoing");

export function ScriptedMessageRow({
  m,
  prev,
  mobile,
  onOpenProfile,
}: {
  m: PrototypeMessage;
  prev: PrototypeMessage | undefined;
  mobile: boolean;
  onOpenProfile: (id: PersonaId) => void;
}) {
  switch (m.kind) {
    case "system":
      return (
        <div className={`rise ${bubble.system}`}>
          <span className={bubble.rule} />
          <span className={`mono ${bubble.systemText}`}>{m.text}</span>
          <span className={bubble.rule} />
        </div>
      );
    case "gap":
      return <GapNotice reason={m.decision?.reason_label ?? "ORDERING_GAP"} {...(typeof m.decision?.reason_code === "number" ? { code: m.decision.reason_code } : {})} text={m.text} />;
    case "send_blocked":
      return <SendWithheldNotice m={m} />;
    case "rejected_inbound":
      return <MessageWithheldNotice m={m} />;
    default: {
      const author = authorOf(m);
      if (author === "me") return <ScriptedOutgoingBubble m={m} mobile={mobile} />;
      const grouped = isChat(prev) && prev!.author === m.author;
      return <ScriptedIncomingBubble m={m} mobile={mobile} isAi={personas[author].isAi === true} grouped={grouped} onOpenProfile={onOpenProfile} />;
    }
  }
}

const hue = (h: number, maxWidth: string): CSSProperties => ({ ["--hue" as string]: String(h), maxWidth });

export function ScriptedIncomingBubble({
  m,
  mobile,
  isAi,
  grouped,
  onOpenProfile,
}: {
  m: PrototypeMessage;
  mobile: boolean;
  isAi: boolean;
  grouped: boolean;
  onOpenProfile: (id: PersonaId) => void;
}) {
  const author = authorOf(m);
  const p = personas[author];
  return (
    <div className={bubble.incomingRow} style={hue(p.hue, mobile ? "92%" : "78%")} data-author={author}>
      {grouped ? <span className={bubble.avatarSpacer} /> : <Avatar person={p} size={28} onClick={() => onOpenProfile(author)} />}
      <div className={bubble.bubbleCol}>
        {!grouped && (
          <div className={bubble.nameRow}>
            {isAi ? (
              <>
                <b className="iris-text">{p.name}</b>
                <span className={`mono ${bubble.aiTag}`}>scoped · read-only</span>
              </>
            ) : (
              <span className={bubble.authorName}>{p.name}</span>
            )}
          </div>
        )}
        {isAi ? (
          <div className={`${bubble.bubble} ${bubble.aiBubble}`} style={{ position: "relative" }}>
            <span className="iris-ring" aria-hidden="true" />
            <span style={{ position: "relative" }}>{m.streamed ? m.text : <TypewriterText id={m.id} text={m.text} />}</span>
          </div>
        ) : (
          <div className={`${bubble.bubble} ${bubble.tintBubble}`}>{m.text}</div>
        )}
        <span className={`mono ${bubble.time}`}>{timeLabel(m.ts)}</span>
      </div>
    </div>
  );
}

export function outgoingStatus(status: string | undefined): string {
  if (status === "sending") return "○ sending";
  if (status === "delivered") return "● delivered";
  return "● sent";
}

export function ScriptedOutgoingBubble({ m, mobile }: { m: PrototypeMessage; mobile: boolean }) {
  const label = m.decision?.reason_label;
  return (
    <div className={bubble.outgoingRow} style={hue(personas.me.hue, mobile ? "88%" : "74%")} data-status={m.status}>
      <div className={bubble.outBubble} style={{ position: "relative" }}>
        <span className="iris-ring" aria-hidden="true" />
        <div style={{ position: "relative" }}>{m.text}</div>
      </div>
      <div className={`mono ${bubble.outFooter}`}>
        <span className={m.status === "delivered" ? bubble.delivered : undefined}>{outgoingStatus(m.status)}</span>
        <span>{"· " + timeLabel(m.ts)}</span>
        {label && label !== "ACCEPTED" && <span className={bubble.warnLabel}>{"· " + label}</span>}
      </div>
    </div>
  );
}

export function SendWithheldNotice({ m }: { m: PrototypeMessage }) {
  const label = m.decision?.reason_label;
  const code = m.decision?.reason_code;
  return (
    <div className={bubble.sendBlocked} role="note">
      <div className={bubble.blockHead}>
        <BlockedIcon />
        <b>{"Send withheld · " + (label ? glossFor(label).gloss : "Blocked")}</b>
      </div>
      <div className={bubble.blockQuote}>{"\"" + m.text + "\""}</div>
      <div className={`mono ${bubble.diag}`}>{"outbound_send · " + (label ?? "") + " · rc=" + (code ?? "") + " · ciphertext not persisted"}</div>
    </div>
  );
}

export function MessageWithheldNotice({ m }: { m: PrototypeMessage }) {
  return (
    <div className={bubble.inboundBlocked} role="note">
      <div className={bubble.blockHead}>
        <ShieldIcon />
        <b>Message withheld</b>
        {m.decision?.requires_user_action === true && <span className={`mono ${bubble.reqTag}`}>requires_user_action</span>}
      </div>
      <div className={bubble.blockQuote}>{m.text}</div>
      <div className={`mono ${bubble.diagMute}`}>
        {"client_receive · " + (m.decision?.reason_label ?? "SENDER_TRUST_REJECTED") + " · rc=" + (m.decision?.reason_code ?? reasonCodes.SENDER_TRUST_REJECTED)}
      </div>
    </div>
  );
}
