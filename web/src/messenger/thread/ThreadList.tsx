// The thread's messages: only the rows in view are in the document (a long thread keeps a page
// of bubbles, however many it holds), between spacers that stand for the rest. Following the
// newest message, the window is the end of the thread.
import { memo, useMemo, useRef } from "react";
import type { MessageView } from "../../display/messages";
import type { Person } from "../../display/persons";
import type { Host } from "../../platform/host";
import { DayDivider } from "../../conversation/DayDivider/DayDivider";
import { ContentGrew } from "../../conversation/contentGrew";
import { AttachmentBytesContext } from "../../conversation/attachmentBytes";
import { MessageBubble } from "../../conversation/MessageBubble/MessageBubble";
import { useGlowHole } from "../../ui/glowHole";
import { useScrollingMark } from "../../ui/scrolling";
import { useListWindow } from "../../ui/windowing";
import type { ThreadRow } from "./rows";
import { useBottomHold, useFollowNewest } from "./stickToBottom";
import styles from "./Thread.module.css";

/** The list's gap (Thread.module.css, .list) and a row's height before it is drawn. */
const ROW_GAP = 10;
const ROW_ESTIMATE = 64;

export function GroupNoticeRow({ text, highlight }: { text: string; highlight?: boolean }) {
  return (
    <div
      dir="auto"
      role="note"
      className="mono"
      style={{
        alignSelf: "center",
        // Clipped, it would otherwise give up its height to a long thread and vanish.
        flexShrink: 0,
        maxWidth: "92%",
        whiteSpace: "nowrap",
        overflow: "hidden",
        textOverflow: "ellipsis",
        fontSize: 10.5,
        color: "var(--vl-muted)",
        ...(highlight ? { background: "color-mix(in srgb, var(--vl-warn) 13%, transparent)", borderRadius: 14 } : {}),
      }}
    >
      {text}
    </div>
  );
}

/** A row as drawn: the same row with the same people is not drawn again when the window moves. */
const ThreadRowView = memo(function ThreadRowView({
  row,
  me,
  person,
  onProfile,
  host,
}: {
  row: ThreadRow;
  me: Person;
  person: Person;
  onProfile: () => void;
  host?: Host;
}) {
  if (row.kind === "day") return <DayDivider ts={row.ts} />;
  if (row.kind === "notice") return <GroupNoticeRow text={row.m.text} highlight={row.highlight} />;
  return (
    <MessageBubble
      m={row.m}
      me={me}
      peer={person}
      sender={row.sender}
      showSender={row.showSender}
      continued={row.continued}
      highlight={row.highlight}
      recent={row.recent}
      onProfile={onProfile}
      host={host}
    />
  );
});

export interface ThreadListProps {
  peer: string;
  messages: MessageView[];
  rows: ThreadRow[];
  me: Person;
  person: Person;
  onProfile: () => void;
  host?: Host;
  /** Reads the bytes of a file of this conversation that is held without them. */
  fileBytes?: (peer: string, seq: number) => Promise<string>;
}

export function ThreadList({ peer, messages, rows, me, person, onProfile, host, fileBytes: readFile }: ThreadListProps) {
  const fileBytes = useMemo(() => (readFile ? (seq: number) => readFile(peer, seq) : null), [readFile, peer]);
  const listRef = useRef<HTMLDivElement>(null);
  const bottom = useBottomHold(listRef);
  useGlowHole(listRef);
  const scrolling = useScrollingMark(listRef);
  const keys = useMemo(() => rows.map((r) => r.key), [rows]);
  const win = useListWindow(listRef, {
    keys,
    estimate: ROW_ESTIMATE,
    gap: ROW_GAP,
    atEnd: bottom.held,
    onMeasured: () => bottom.toBottom(false),
    placed: true,
  });
  // The rows that may rise in: those the conversation opened with, and messages newer than its
  // newest then; a row drawn by scrolling is still.
  const opened = useRef<{ peer: string; newest: number; first: Set<string> } | null>(null);
  if (opened.current?.peer !== peer) {
    opened.current = {
      peer,
      newest: messages.length > 0 ? messages[messages.length - 1]!.id : -1,
      first: new Set(rows.slice(win.start, win.end).map((r) => r.key)),
    };
  }
  const rises = (row: ThreadRow) => opened.current!.first.has(row.key) || (row.kind !== "day" ? row.m.id : -1) > opened.current!.newest;
  useFollowNewest(listRef, bottom, peer, messages);

  // An image that finishes decoding after its row was added makes the list taller.
  const grew = useMemo(() => () => bottom.toBottom(false), [bottom]);

  return (
    <div
      ref={listRef}
      className={styles.list}
      role="log"
      aria-live="polite"
      aria-label="Conversation messages"
      onScroll={(e) => {
        bottom.onScroll(e.currentTarget);
        win.onScroll();
        scrolling();
      }}
    >
      <ContentGrew.Provider value={grew}>
        {messages.length === 0 ? (
          <div className={styles.empty}>No messages yet — say hello. This thread is sealed end-to-end.</div>
        ) : (
          <AttachmentBytesContext.Provider value={fileBytes}>
            {rows.slice(win.start, win.end).map((row, k) => (
              <div
                key={row.key}
                data-row-key={row.key}
                data-still={rises(row) ? undefined : ""}
                className={`${styles.row} ${styles.placed}`}
                style={{ top: win.offset(win.start + k) }}
              >
                <ThreadRowView row={row} me={me} person={person} onProfile={onProfile} host={host} />
              </div>
            ))}
            {/* What the rows take up: they stand out of the flow, each where the window puts it. */}
            <div aria-hidden="true" style={{ height: win.total, flexShrink: 0 }} />
          </AttachmentBytesContext.Provider>
        )}
      </ContentGrew.Provider>
    </div>
  );
}
