import type { CSSProperties } from "react";
import type { MessageView } from "../../display/messages";
import type { Person } from "../../display/persons";
import type { Host } from "../../platform/host";
import { Avatar } from "../../ui/Avatar";
import { AttachmentView } from "./AttachmentView";
import { outgoingStatusText, timeLabel } from "../labels";
import styles from "./MessageBubble.module.css";

export interface MessageBubbleProps {
  m: MessageView;
  me: Person;
  peer: Person;
  sender?: Person | null;
  showSender?: boolean;
  highlight?: boolean;
  /** One of the newest outgoing bubbles: only these turn their ring, the rest hold it still. */
  recent?: boolean;
  onProfile?: () => void;
  host?: Host;
}

const HIGHLIGHT: CSSProperties = {
  background: "color-mix(in srgb, var(--vl-warn) 13%, transparent)",
  borderRadius: 14,
};

function hueStyle(hue: number, highlight: boolean | undefined): CSSProperties {
  return { ["--hue" as string]: String(hue), ...(highlight ? HIGHLIGHT : {}) };
}

/** The text a bubble shows under its attachment: the controller logs a file as "📎 " and its
 * name, which the attachment's own line already shows. */
export function bubbleText(m: Pick<MessageView, "text" | "att">): string {
  if (m.att && m.text === "📎 " + m.att.name) return "";
  return m.text;
}

export function MessageBubble({ m, me, peer, sender, showSender, highlight, recent = true, onProfile, host }: MessageBubbleProps) {
  const text = bubbleText(m);
  const body = (
    <>
      {m.att && <AttachmentView att={m.att} seq={m.id} host={host} />}
      {text !== "" && <span style={{ whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>{text}</span>}
    </>
  );

  if (m.kind === "outgoing") {
    return (
      <div className={styles.outgoingRow} style={hueStyle(me.hue, highlight)} data-status={m.status}>
        <div className={styles.outBubble} style={{ position: "relative" }}>
          <span className={recent ? "iris-ring" : "iris-ring still-ring"} aria-hidden="true" />
          <div style={{ position: "relative" }}>{body}</div>
        </div>
        <div className={`mono ${styles.outFooter}`}>
          <span className={m.status === "failed" ? styles.failed : styles.delivered}>{outgoingStatusText(m.status)}</span>
          <span>{"· " + timeLabel(m.ts)}</span>
        </div>
      </div>
    );
  }

  const author = sender ?? peer;
  return (
    <div className={styles.incomingRow} style={hueStyle(author.hue, highlight)}>
      <Avatar person={author} size={28} onClick={sender ? undefined : onProfile} />
      <div className={styles.bubbleCol}>
        {(!sender || showSender) && (
          <div className={styles.nameRow}>
            <span className={styles.authorName}>{author.name}</span>
          </div>
        )}
        <div className={`${styles.bubble} ${styles.tintBubble}`}>{body}</div>
        <span className={`mono ${styles.time}`} data-tip={m.arrivedTs !== undefined ? "written then · arrived " + timeLabel(m.arrivedTs) : undefined}>
          {timeLabel(m.ts)}
        </span>
      </div>
    </div>
  );
}
