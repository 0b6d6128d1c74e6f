import { useMemo, useState, type CSSProperties } from "react";
import type { MessageView } from "../../display/messages";
import type { Person } from "../../display/persons";
import type { Host } from "../../platform/host";
import { Avatar } from "../../ui/Avatar";
import { AttachmentView } from "./AttachmentView";
import { outgoingStatusHint, outgoingStatusText, timeLabel } from "../labels";
import styles from "./MessageBubble.module.css";

export interface MessageBubbleProps {
  m: MessageView;
  me: Person;
  peer: Person;
  sender?: Person | null;
  showSender?: boolean;
  /** Follows a bubble of the same author: the avatar and the name stand at the run's first. */
  continued?: boolean;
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

/** How much of a long message shows until the person asks for the rest. */
export const FOLD_CHARS = 1_200;
export const FOLD_LINES = 16;

/** The part of a text shown folded, or null when the whole fits. */
export function foldedPart(text: string): string | null {
  let cut = text.length > FOLD_CHARS ? FOLD_CHARS : -1;
  let lines = 0;
  for (let i = 0; i < text.length && (cut < 0 || i < cut); i++) {
    if (text[i] === "\n" && ++lines >= FOLD_LINES) {
      cut = i;
      break;
    }
  }
  if (cut < 0) return null;
  // Never between the two halves of a character outside the basic plane.
  const code = text.charCodeAt(cut - 1);
  if (code >= 0xd800 && code <= 0xdbff) cut--;
  return text.slice(0, cut).trimEnd() + "…";
}

/** A message's words, in the direction of their own script (each paragraph its own), folded
 * when long. */
function MessageText({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const folded = useMemo(() => foldedPart(text), [text]);
  return (
    <>
      <div dir="auto" className={styles.text}>
        {folded !== null && !open ? folded : text}
      </div>
      {folded !== null && (
        <button type="button" className={styles.fold} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? "Show less" : "Show more"}
        </button>
      )}
    </>
  );
}

/** The secondary time of an incoming message: when it came, or when its sender says it wrote it. */
function SecondaryTime({ m }: { m: MessageView }) {
  if (m.writtenTs !== undefined) return <span className={styles.claim}>{" · says written " + timeLabel(m.writtenTs)}</span>;
  if (m.arrivedTs !== undefined) return <span className={styles.claim}>{" · arrived " + timeLabel(m.arrivedTs)}</span>;
  return null;
}

export function MessageBubble({ m, me, peer, sender, showSender, continued = false, highlight, recent = true, onProfile, host }: MessageBubbleProps) {
  const text = bubbleText(m);
  const body = (
    <>
      {m.att && <AttachmentView att={m.att} seq={m.id} host={host} />}
      {text !== "" && <MessageText text={text} />}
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
          <span
            className={m.status === "failed" ? styles.failed : m.status === "maybe" ? styles.warnLabel : styles.delivered}
            title={outgoingStatusHint(m.status)}
          >
            {outgoingStatusText(m.status)}
          </span>
          <span>{"· " + timeLabel(m.ts)}</span>
        </div>
      </div>
    );
  }

  const author = sender ?? peer;
  // A one-to-one thread's header names the other person; a group's bubbles name their sender
  // once a run.
  return (
    <div className={styles.incomingRow} style={hueStyle(author.hue, highlight)} data-continued={continued ? "true" : undefined}>
      {continued ? <span className={styles.avatarSpacer} aria-hidden="true" /> : <Avatar person={author} size={28} onClick={sender ? undefined : onProfile} />}
      <div className={styles.bubbleCol}>
        {sender && showSender && !continued && (
          <div className={styles.nameRow}>
            <span className={styles.authorName} dir="auto">
              {author.name}
            </span>
          </div>
        )}
        <div className={`${styles.bubble} ${styles.tintBubble}`}>{body}</div>
        <span
          className={`mono ${styles.time}`}
          data-tip={m.arrivedTs !== undefined ? "written then · arrived " + timeLabel(m.arrivedTs) : m.writtenTs !== undefined ? "arrived then · the sender's clock says it was written " + timeLabel(m.writtenTs) : undefined}
        >
          {timeLabel(m.ts)}
          <SecondaryTime m={m} />
        </span>
      </div>
    </div>
  );
}
