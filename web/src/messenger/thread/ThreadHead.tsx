// The thread's head: who the conversation is with, what holds for it (blocked, verified, a
// disappearing timer), and the way to its profile or its group's members.
import type { ReactNode } from "react";
import type { GroupMeta } from "../../api/types";
import type { Person } from "../../display/persons";
import { Avatar } from "../../ui/Avatar";
import { formatTimerShort, timerWords } from "../../conversation/labels";
import { BLOCKED_NOTE } from "./SendReadinessStrip";
import styles from "./Thread.module.css";

export function memberLine(group: GroupMeta): string {
  const n = group.members.length;
  let text = n + " member" + (n === 1 ? "" : "s");
  if (group.pending.length > 0) text += " (+" + group.pending.length + " invited)";
  return text + (group.ended ? " · closed" : " · end-to-end encrypted");
}

const BADGE = { marginLeft: 8, fontSize: 11, padding: "1px 7px", borderRadius: 99 } as const;

export function ThreadHead({
  person,
  group,
  mobile,
  verified,
  blocked,
  disappearingSecs,
  dot,
  onBack,
  openPanel,
  onProfile,
}: {
  person: Person;
  group: GroupMeta | null;
  mobile: boolean;
  verified: boolean;
  blocked?: boolean;
  disappearingSecs?: number;
  dot: ReactNode;
  onBack: () => void;
  openPanel: (kind: string) => void;
  onProfile: () => void;
}) {
  const isGroup = group !== null;
  return (
    <div className={styles.threadHead}>
      {mobile && (
        <button type="button" className={styles.backBtn} aria-label="Back to conversations" onClick={onBack}>
          ‹
        </button>
      )}
      <Avatar person={person} size={32} onClick={isGroup ? () => openPanel("group") : onProfile} />
      <div className={styles.threadHeadText}>
        <h2 className={styles.threadPeer}>
          <span className={styles.lock} aria-hidden="true">
            🔒
          </span>{" "}
          {isGroup && (
            <>
              <span data-tip="Group" aria-hidden="true">
                {"👥 "}
              </span>
              <span className="sr-only">group </span>
            </>
          )}
          <bdi>{person.name}</bdi>
          {blocked && (
            <span data-tip={BLOCKED_NOTE} style={{ ...BADGE, color: "var(--vl-bad)", background: "var(--vl-bad-soft)" }}>
              ⛔ blocked
            </span>
          )}
          {!isGroup && verified && (
            <span data-tip="You compared safety numbers for this contact" style={{ ...BADGE, color: "var(--vl-ok)", background: "var(--vl-ok-soft)" }}>
              ✓ verified
            </span>
          )}
          {disappearingSecs !== undefined && disappearingSecs > 0 && (
            <span
              data-tip={"Disappearing messages are on: messages go " + timerWords(disappearingSecs) + " after they were sent"}
              aria-label={"Disappearing messages: " + timerWords(disappearingSecs)}
              style={{ ...BADGE, color: "var(--vl-warn)", background: "var(--vl-warn-soft)" }}
            >
              {"⏱ " + formatTimerShort(disappearingSecs)}
            </span>
          )}
        </h2>
        <div className={`mono ${styles.threadMeta}`}>
          {group ? (
            <button
              type="button"
              data-tip="Group members"
              aria-label={memberLine(group) + " — Show group members"}
              onClick={() => openPanel("group")}
              style={{ border: "none", background: "none", padding: 0, color: "inherit", font: "inherit", cursor: "pointer" }}
            >
              {memberLine(group)}
            </button>
          ) : (
            "direct · end-to-end encrypted"
          )}
        </div>
      </div>
      {dot}
    </div>
  );
}
