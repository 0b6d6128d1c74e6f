// The open conversation: header, send-readiness strip, messages and the composer.
import { useMemo, type ReactNode } from "react";
import type { GroupMeta, PlatformDecisionView } from "../../api/types";
import type { MessageView } from "../../display/messages";
import type { Person } from "../../display/persons";
import type { Host } from "../../platform/host";
import type { ThreadModel } from "../../store/state";
import type { LinkView } from "../connection";
import { firstTurning, lastIncomingId, matchIds, threadRows } from "./rows";
import { SendReadinessStrip } from "./SendReadinessStrip";
import { ThreadFoot } from "./ThreadFoot";
import { ThreadHead } from "./ThreadHead";
import { ThreadList } from "./ThreadList";
import { useReadMarkers } from "./useReadMarkers";
import styles from "./Thread.module.css";

export { BLOCKED_NOTE } from "./SendReadinessStrip";
export { TURNING_RINGS } from "./rows";

export interface ThreadProps {
  peer: string;
  person: Person;
  group: GroupMeta | null;
  messages: MessageView[];
  composer: ThreadModel;
  /** The native side the messages go through (its folder's name), drawn before the composer's caret. */
  nativeSide: string;
  verified: boolean;
  aliases: Record<string, string>;
  outbound: PlatformDecisionView | null;
  error: string | null;
  me: Person;
  search: string;
  mobile: boolean;
  dot: ReactNode;
  onBack: () => void;
  openPanel: (kind: string) => void;
  onProfile: () => void;
  markRead: (peer: string) => void;
  onAttach: (name: string, mime: string, dataB64: string) => Promise<unknown>;
  /** Reads the bytes of a file of this conversation that is held without them. */
  fileBytes?: (peer: string, seq: number) => Promise<string>;
  host?: Host;
  /** How the window reaches the account and the service. */
  link?: LinkView;
  /** A one-to-one conversation with a blocked contact. */
  blocked?: boolean;
  /** The conversation's disappearing timer in seconds (0 or absent: off). */
  disappearingSecs?: number;
  onUnblock?: () => void;
}

export function Thread(props: ThreadProps) {
  const { peer, person, group, messages, search, mobile, aliases } = props;
  const isGroup = group !== null;
  const matches = useMemo(() => matchIds(messages, search), [messages, search]);
  // What each row is, worked out once per change of the messages (not per scroll step); its
  // element only while it is in the window.
  const rows = useMemo(() => threadRows(messages, matches, isGroup, firstTurning(messages), aliases), [messages, matches, isGroup, aliases]);
  const lastIncoming = useMemo(() => lastIncomingId(messages), [messages]);
  useReadMarkers(peer, props.markRead, lastIncoming);

  return (
    <div className={styles.thread}>
      <ThreadHead
        person={person}
        group={group}
        mobile={mobile}
        verified={props.verified}
        blocked={props.blocked}
        disappearingSecs={props.disappearingSecs}
        dot={props.dot}
        onBack={props.onBack}
        openPanel={props.openPanel}
        onProfile={props.onProfile}
      />
      <SendReadinessStrip
        onClick={() => props.openPanel(isGroup ? "group" : "encryption")}
        outbound={props.outbound}
        group={isGroup}
        link={props.link}
        blocked={props.blocked}
      />
      {search && matches.size > 0 && (
        <div className="mono" style={{ fontSize: 11, color: "var(--vl-muted)", padding: "4px 28px" }}>
          {(matches.size === 1 ? "1 match" : matches.size + " matches") + " in this conversation"}
        </div>
      )}
      {props.link?.banner && (
        <div className={styles.banner} role="status" data-link={props.link.kind}>
          {props.link.banner}
        </div>
      )}
      {props.error && (
        <div className={styles.banner} role="alert">
          {props.error}
        </div>
      )}
      <ThreadList
        peer={peer}
        messages={messages}
        rows={rows}
        me={props.me}
        person={person}
        onProfile={props.onProfile}
        host={props.host}
        fileBytes={props.fileBytes}
      />
      <ThreadFoot
        peer={peer}
        isGroup={isGroup}
        ended={group?.ended ?? false}
        blocked={props.blocked}
        onUnblock={props.onUnblock}
        composer={props.composer}
        nativeSide={props.nativeSide}
        mobile={mobile}
        offline={props.link?.kind === "offline"}
        openPanel={props.openPanel}
        onAttach={props.onAttach}
      />
    </div>
  );
}
