// The strip under the thread's head: what protects the conversation and whether a message can go
// now, one button that opens the full encryption details.
import { Fragment } from "react";
import type { PlatformDecisionView } from "../../api/types";
import type { LinkView } from "../connection";
import styles from "./Thread.module.css";

export const BLOCKED_NOTE = "You blocked this contact: nothing is sent to them and what they send is dropped.";

interface Cell {
  label: string;
  tip: string;
  tone?: "ok" | "irid" | "muted" | "warn" | "bad";
  dot?: boolean;
}

export function readinessCells(outbound: PlatformDecisionView | null, group: boolean, link?: LinkView, blocked = false): Cell[] {
  const cells: Cell[] = group
    ? [
        { label: "End-to-end encrypted", tip: "Group messages are sealed so only members can read them — not the relay, not us.", tone: "ok", dot: true },
        { label: "Group encryption (MLS)", tip: "Uses the MLS group-messaging standard. Groups are classical-strength in v1 — quantum-safe groups are on the way.", tone: "irid" },
      ]
    : [
        { label: "End-to-end encrypted", tip: "Only you and the person you're messaging can read these — not the relay, not us, nobody in between.", tone: "ok", dot: true },
        { label: "Quantum-safe", tip: "A hybrid X25519 + ML-KEM-768 handshake keeps your messages private even against future quantum computers.", tone: "irid" },
      ];
  // What stops a message now comes before what the last decision said.
  if (blocked) cells.push({ label: "Blocked", tip: BLOCKED_NOTE, tone: "bad" });
  else if (link?.kind === "offline") cells.push({ label: "Offline", tip: link.banner ?? "", tone: "warn", dot: true });
  else if (link?.kind === "reconnecting" || link?.kind === "refused") cells.push({ label: link.badge ?? "", tip: link.banner ?? "", tone: "warn", dot: true });
  else if (!outbound) cells.push({ label: "Checking…", tip: "Working out whether this message can be sent." });
  else if (outbound.accepted) cells.push({ label: "Ready to send", tip: "Checked — you can send right now.", tone: "ok", dot: true });
  else cells.push({ label: "Sending paused", tip: "Sending is on hold — usually the contact still needs to be set up or verified." });
  return cells;
}

export function SendReadinessStrip({
  onClick,
  outbound,
  group,
  link,
  blocked,
}: {
  onClick: () => void;
  outbound: PlatformDecisionView | null;
  group: boolean;
  link?: LinkView;
  blocked?: boolean;
}) {
  const cells = readinessCells(outbound, group, link, blocked);
  // Its name says what it shows, then what it does.
  const name = [...cells.map((cell) => cell.label), "details ›"].join(" · ") + " — What this means — open the full encryption details";
  return (
    <button type="button" className={styles.dataStrip} onClick={onClick} aria-label={name}>
      {cells.map((cell) => (
        // The space before each cell keeps its words apart from the last one's in what the
        // button reads as.
        <Fragment key={cell.label}>
          {" "}
          <span className={styles.cell} data-tone={cell.tone} data-tip={cell.tip}>
            {cell.dot && <span className={styles.cellDot} />}
            <span className={cell.tone === "irid" ? "iris-text" : styles.cellVal} style={cell.tone === "irid" ? { fontWeight: 700 } : undefined}>
              {cell.label}
            </span>
          </span>
        </Fragment>
      ))}
      {" "}
      <span className={styles.cell} data-tone="muted" data-tip="See the full encryption breakdown." style={{ marginLeft: "auto" }}>
        <span className={styles.cellVal} style={{ color: "var(--vl-muted)" }}>
          details ›
        </span>
      </span>
    </button>
  );
}
