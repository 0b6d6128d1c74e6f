// The right-hand column: what protects the open conversation, its settings and counts, the
// store's recent events and the controller's decision views. It only reads; copying is its one action.
import type { GroupMeta, PlatformDecisionView } from "../../api/types";
import { abbreviateLongId } from "../../display/ids";
import type { MessengerState } from "../../store/state";
import { explainDecision, flagOrder } from "../../vocab/decisionVocabulary";
import card from "../../conversation/InspectorRow/InspectorRow.module.css";
import { InspectorRow } from "../../conversation/InspectorRow/InspectorRow";
import styles from "./InspectorPanel.module.css";
import { formatTimerShort, timeLabel } from "../../conversation/labels";

export const decisionFlagChips: ReadonlyArray<{ key: keyof PlatformDecisionView; label: string; kind: "can" | "req" }> = [
  { key: "can_open_message_ui", label: "message ui", kind: "can" },
  { key: "can_send", label: "send", kind: "can" },
  { key: "can_receive", label: "receive", kind: "can" },
  { key: "requires_user_action", label: "needs confirm", kind: "req" },
  { key: "requires_client_retry", label: "needs retry", kind: "req" },
];

export const decisionRawFields: ReadonlyArray<keyof PlatformDecisionView> = ["source", "accepted", "reason_code", "reason_label", ...flagOrder];

export type CopyKey = "me" | "peer";

export function InspectorField({ label, value, onCopy, copied }: { label: string; value: string | null; onCopy: () => void; copied: boolean }) {
  return (
    <button type="button" className={styles.field} data-tip="Copy" onClick={onCopy} style={{ color: "inherit", textAlign: "left", cursor: "pointer" }}>
      <span className={`mono ${card.fieldLabel}`}>{label}</span>
      <span className={`mono ${styles.fieldVal}`}>{copied ? "copied ✓" : value ? abbreviateLongId(value) : "…"}</span>
    </button>
  );
}

function Card({ kicker, children }: { kicker: string; children: React.ReactNode }) {
  return (
    <div className={card.card}>
      <div className={card.cardKicker}>{kicker}</div>
      {children}
    </div>
  );
}

export function DecisionCard({ title, view }: { title: string; view: PlatformDecisionView }) {
  return (
    <div className={styles.decision} data-accepted={String(view.accepted)}>
      <div className={styles.decisionHead}>
        <span className={`mono ${styles.decisionSrc}`}>{title}</span>
        <span className={styles.decisionBadge}>{view.accepted ? "✓ ACCEPT" : "✕ REJECT"}</span>
      </div>
      <div className={styles.decisionMeta}>
        <span className={`mono ${styles.decisionLabel}`}>{view.reason_label}</span>
        <span className={`mono ${styles.decisionRc}`}>{"rc=" + view.reason_code}</span>
      </div>
      <div className={styles.decisionExplain}>{explainDecision(view)}</div>
      <div className={styles.decisionFlags}>
        {decisionFlagChips.map((chip) => {
          const on = view[chip.key] === true;
          return (
            <span key={chip.key} className={styles.decisionFlag} data-on={on ? "true" : undefined} data-flag={chip.key}>
              <span
                className={styles.decisionFlagDot}
                data-tone={on ? (chip.kind === "can" ? "ok" : "warn") : undefined}
                style={on ? undefined : { opacity: 0.4 }}
              />
              {chip.label}
            </span>
          );
        })}
      </div>
      <details className={styles.decisionRaw}>
        <summary>› raw fields</summary>
        <div className={styles.decisionRawGrid}>
          {decisionRawFields.map((key) => (
            <div key={key} style={{ display: "contents" }}>
              <span className={`mono ${styles.decisionRawKey}`}>{key}</span>
              <span className={`mono ${styles.decisionRawVal}`}>{String(view[key])}</span>
            </div>
          ))}
        </div>
      </details>
    </div>
  );
}

export function EventLog({ events }: { events: MessengerState["events"] }) {
  return (
    <div className={styles.tail}>
      <div className={card.cardKicker}>event log</div>
      {events.length === 0 ? (
        <div className={styles.tailEmpty}>No events yet.</div>
      ) : (
        events.map((e, i) => (
          <div key={i} className={styles.tailRow}>
            <span className={styles.tailDot} data-kind={e.kind} />
            <span className={styles.tailDetail}>{e.detail}</span>
            <span className={`mono ${styles.tailTime}`}>{timeLabel(e.t)}</span>
          </div>
        ))
      )}
    </div>
  );
}

export interface InspectorPanelProps {
  state: Pick<MessengerState, "accountId" | "verified" | "blocked" | "muted" | "pinned" | "disappearing" | "events" | "activeDecisions" | "conversations">;
  peer: string;
  group: GroupMeta | null;
  mobile: boolean;
  onHide: () => void;
  onCopy: (key: CopyKey, text: string) => void;
  copied: CopyKey | null;
  /** The native side whose decision views these are (its folder's name). */
  nativeSide: string;
  /** The window's connection word ("live", "offline", ...), the one the rest of the window shows. */
  link?: string;
  /** The window's class for the column's place in its layout. */
  layoutClass?: string;
}

export function conversationCounts(state: Pick<MessengerState, "conversations">, peer: string) {
  const messages = state.conversations.find((c) => c.peer === peer)?.messages ?? [];
  const received = messages.filter((m) => m.direction === "incoming").length;
  return { received, sent: messages.length - received, files: messages.filter((m) => m.att).length };
}

export function InspectorPanel({ state, peer, group, mobile, onHide, onCopy, copied, nativeSide, layoutClass, link = "live" }: InspectorPanelProps) {
  const counts = conversationCounts(state, peer);
  const verified = state.verified.includes(peer);
  const blocked = state.blocked.includes(peer);
  const timer = Object.hasOwn(state.disappearing, peer) ? state.disappearing[peer]! : 0;
  const members = group ? group.members.length + " / 16" : "";
  const membersTip = "People in this group (up to 16).";
  const decisions = state.activeDecisions;

  return (
    <aside className={layoutClass ? `${styles.panel} ${layoutClass}` : styles.panel} aria-label="Inspector" data-mobile={mobile ? "true" : undefined}>
      <div className={styles.panelHead}>
        <span className={styles.panelTitle}>Inspector</span>
        <span className={styles.panelSub}>binding view</span>
        <span className={`mono ${styles.panelLive}`} data-link={link}>
          {"● " + link}
        </span>
        {mobile && (
          <button type="button" className={styles.panelClose} aria-label="Hide inspector" onClick={onHide}>
            ✕
          </button>
        )}
      </div>
      <div className={styles.panelScroll}>
        <InspectorField label="You" value={state.accountId} copied={copied === "me"} onCopy={() => onCopy("me", state.accountId ?? "")} />
        <InspectorField label={group ? "Group" : "Peer"} value={peer} copied={copied === "peer"} onCopy={() => onCopy("peer", peer)} />
        <Card kicker="encryption">
          {group ? (
            <>
              <InspectorRow k="who can read" v="members only" tone="ok" tip="Group messages are sealed so only members can read them — not the relay, not us." />
              <InspectorRow k="protocol" v="MLS group" tone="irid" tip="Uses the MLS group-messaging standard to share keys among members." />
              <InspectorRow k="quantum-safe" v="not yet (v1)" tip="Groups use classical-strength encryption in v1; quantum-safe groups are on the way." />
              <InspectorRow k="members" v={members} tip={membersTip} />
            </>
          ) : (
            <>
              <InspectorRow k="who can read" v="only you two" tone="ok" tip="End-to-end encrypted: only you and the person you're messaging can read these — not the relay, not us." />
              <InspectorRow k="quantum-safe" v="yes" tone="ok" tip="A hybrid X25519 + ML-KEM-768 handshake keeps messages private even against future quantum computers." />
              <InspectorRow k="forward secrecy" v="yes" tone="ok" tip="Every message uses a fresh key (a double ratchet), so even a stolen key can't reveal past or future messages." />
            </>
          )}
        </Card>
        <Card kicker="this conversation">
          {group ? (
            <InspectorRow k="members" v={members} tip={membersTip} />
          ) : (
            <>
              <InspectorRow
                k="safety number"
                v={verified ? "verified" : "not verified"}
                tone={verified ? "ok" : undefined}
                tip="Compare your safety number out-of-band (in person or a call you recognise), then mark the contact verified — that's the one check that proves nobody is impersonating them."
              />
              <InspectorRow
                k="ai access"
                v={blocked ? "blocked" : "only when shared"}
                tone={blocked ? undefined : "ok"}
                tip="The AI assistant only sees a message when you send it to @ai. 'Blocked' turns even that off for this chat."
              />
            </>
          )}
          <InspectorRow
            k="disappearing"
            v={formatTimerShort(timer)}
            tone={timer > 0 ? "irid" : undefined}
            tip="When on, messages auto-delete on both sides after this long. Set it from Conversation settings (the 💬 button, top-right)."
          />
          <InspectorRow k="pinned" v={state.pinned.includes(peer) ? "yes" : "no"} tip="Pinned chats stay at the top of your conversation list." />
          <InspectorRow
            k="notifications"
            v={state.muted.includes(peer) ? "muted" : "on"}
            tip="Whether this chat can notify you. Mute or unmute from Conversation settings (the 💬 button, top-right)."
          />
          <InspectorRow k="shared files" v={String(counts.files)} tip="Files exchanged in this chat — all end-to-end encrypted, same as messages." />
        </Card>
        <Card kicker="the server">
          <InspectorRow k="role" v="blind relay" tip="The server only stores and forwards sealed bytes between devices — there's no separate message or file server." />
          <InspectorRow k="can read" v="nothing" tone="ok" tip="The relay only ever sees ciphertext — never your messages, names, or files." />
          <InspectorRow k="sent" v={String(counts.sent)} tip="Messages you've sent in this chat." />
          <InspectorRow k="received" v={String(counts.received)} tip="Messages you've received in this chat." />
        </Card>
        <EventLog events={state.events} />
        {decisions ? (
          <details className={`mono ${styles.decisions}`}>
            <summary>{nativeSide} decision views</summary>
            <DecisionCard title="bootstrap" view={decisions.bootstrap} />
            <DecisionCard title="outbound send" view={decisions.outbound} />
            <DecisionCard title="last receive" view={decisions.receive} />
          </details>
        ) : (
          <div className={styles.decisionsPending}>{"fetching " + nativeSide + " decision views…"}</div>
        )}
        <p className={card.panelNote}>
          The server stores and forwards only sealed bytes. Keys never leave the device; this screen only sees plaintext you send or receive.
        </p>
      </div>
    </aside>
  );
}
