// The open conversation: header, send-readiness strip, messages and the composer.
import { Fragment, memo, useEffect, useLayoutEffect, useMemo, useRef, type ReactNode } from "react";
import type { GroupMeta, PlatformDecisionView } from "../../api/types";
import type { MessageView } from "../../display/messages";
import { senderPerson, type Person } from "../../display/persons";
import type { Host } from "../../platform/host";
import type { ThreadModel } from "../../store/state";
import { Avatar } from "../../ui/Avatar";
import { isNearBottom } from "../../ui/panelKit/PanelKit";
import { Composer, GROUP_FILES_NOTE } from "../../conversation/Composer/Composer";
import { DayDivider } from "../../conversation/DayDivider/DayDivider";
import styles from "./Thread.module.css";
import { formatTimerShort, isSameDay, timerWords } from "../../conversation/labels";
import { ContentGrew } from "../../conversation/contentGrew";
import { AttachmentBytesContext } from "../../conversation/attachmentBytes";
import { MessageBubble } from "../../conversation/MessageBubble/MessageBubble";
import { useListWindow } from "../../ui/windowing";
import type { LinkView } from "../connection";

export const BLOCKED_NOTE = "You blocked this contact: nothing is sent to them and what they send is dropped.";
/** The list's gap (Thread.module.css, .list) and a row's height before it is drawn. */
const ROW_GAP = 10;
const ROW_ESTIMATE = 64;
/** How many of the newest outgoing bubbles turn their ring. */
export const TURNING_RINGS = 3;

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

export function memberLine(group: GroupMeta): string {
  const n = group.members.length;
  let text = n + " member" + (n === 1 ? "" : "s");
  if (group.pending.length > 0) text += " (+" + group.pending.length + " invited)";
  return text + (group.ended ? " · closed" : " · end-to-end encrypted");
}

export function matchIds(messages: MessageView[], key: string): Set<number> {
  if (!key) return new Set();
  return new Set(messages.filter((m) => m.text.toLowerCase().includes(key)).map((m) => m.id));
}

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

/** Sends the read marker on opening, on focus, on returning to a visible page, and when new
 * incoming messages arrive while the person is looking at them (page visible and focused). A
 * group's marker goes to no one; it keeps what was seen, so its unread count outlives a reload. */
function useReadMarkers(peer: string, markRead: (peer: string) => void, lastIncoming: number | null) {
  const markRef = useRef(markRead);
  markRef.current = markRead;
  const seen = useRef<{ peer: string; last: number | null } | null>(null);
  useEffect(() => {
    const before = seen.current;
    seen.current = { peer, last: lastIncoming };
    // Opening is marked by the effect below; only news in the same conversation counts here.
    if (before?.peer !== peer || lastIncoming === null || lastIncoming === before.last) return;
    if (!document.hidden && document.hasFocus()) markRef.current(peer);
  }, [peer, lastIncoming]);
  useEffect(() => {
    const mark = () => markRef.current(peer);
    const onVisible = () => {
      if (!document.hidden) mark();
    };
    mark();
    window.addEventListener("focus", mark);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", mark);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [peer]);
}

/** How far apart two messages of one author may be and still read as one run. */
export const RUN_GAP_MS = 5 * 60_000;

/** A line the account logs itself, drawn as a notice row rather than a bubble. */
function isNoticeRow(m: MessageView, isGroup: boolean): boolean {
  return m.notice === "system" || m.notice === "timer" || m.notice === "pairing" || m.notice === "deleted" || (isGroup && m.notice === "group");
}

/** Whether `m` goes on the run of bubbles `prev` is in: the same author, the same day, a few
 * minutes apart, with no notice between. */
export function continuesRun(prev: MessageView, m: MessageView, isGroup: boolean): boolean {
  if (isNoticeRow(prev, isGroup) || isNoticeRow(m, isGroup) || prev.kind !== m.kind) return false;
  if (!isSameDay(prev.ts, m.ts) || Math.abs(m.ts - prev.ts) > RUN_GAP_MS) return false;
  return m.kind === "outgoing" || !isGroup || (prev.fromId !== null && prev.fromId === m.fromId);
}

/** One row of the thread: a day's divider, a notice line or a bubble. */
export type ThreadRow =
  | { key: string; kind: "day"; ts: number }
  | { key: string; kind: "notice"; m: MessageView; highlight: boolean }
  | { key: string; kind: "bubble"; m: MessageView; sender: Person | null; showSender: boolean; continued: boolean; highlight: boolean; recent: boolean };

/** The thread's rows in order: a divider before each day's first message, notices as lines. */
export function threadRows(
  messages: readonly MessageView[],
  matches: ReadonlySet<number>,
  isGroup: boolean,
  firstTurning: number,
  aliases: Record<string, string>,
): ThreadRow[] {
  const rows: ThreadRow[] = [];
  messages.forEach((m, i) => {
    const prev = messages[i - 1];
    if (!prev || !isSameDay(prev.ts, m.ts)) rows.push({ key: "d" + m.id, kind: "day", ts: m.ts });
    const highlight = matches.has(m.id);
    // A deletion for everyone wipes the conversation, so its notice is always the first message.
    const deletedNotice = !isGroup && i === 0 && m.notice === "deleted";
    // The account's own lines about a person's conversation (a timer change, a pairing code used,
    // what it removed or could not open) are never the other person's bubble.
    const ownLine = m.notice === "system" || m.notice === "timer" || m.notice === "pairing";
    if (deletedNotice || ownLine || (isGroup && m.notice === "group")) {
      rows.push({ key: String(m.id), kind: "notice", m, highlight });
      return;
    }
    const sender = isGroup && m.kind === "incoming" && m.fromId ? senderPerson(m.fromId, aliases) : null;
    rows.push({
      key: String(m.id),
      kind: "bubble",
      m,
      sender,
      showSender: sender !== null && prev?.fromId !== m.fromId,
      continued: prev !== undefined && continuesRun(prev, m, isGroup),
      highlight,
      recent: i >= firstTurning,
    });
  });
  return rows;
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

export function Thread(props: ThreadProps) {
  const { peer, person, group, messages, search, mobile } = props;
  const isGroup = group !== null;
  const matches = useMemo(() => matchIds(messages, search), [messages, search]);
  // Only the newest few outgoing bubbles turn their ring: a long conversation would otherwise
  // repaint every ring it holds, on every step.
  let firstTurning = messages.length;
  for (let i = messages.length - 1, left = TURNING_RINGS; i >= 0 && left > 0; i--) {
    if (messages[i]!.kind === "outgoing") {
      firstTurning = i;
      left--;
    }
  }

  const readFile = props.fileBytes;
  const fileBytes = useMemo(() => (readFile ? (seq: number) => readFile(peer, seq) : null), [readFile, peer]);

  // What each row is, worked out once per change of the messages (not per scroll step); its
  // element only while it is in the window.
  const aliases = props.aliases;
  const rows = useMemo(() => threadRows(messages, matches, isGroup, firstTurning, aliases), [messages, matches, isGroup, firstTurning, aliases]);

  // Only the rows in view are rendered: a long thread keeps a page of bubbles in the document,
  // however many it holds. Following the newest message, the window is the end of the thread.
  const stick = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);
  const win = useListWindow(listRef, {
    count: rows.length,
    keyOf: (i) => rows[i]!.key,
    estimate: ROW_ESTIMATE,
    gap: ROW_GAP,
    atEnd: () => stick.current,
    onMeasured: () => toBottom(false),
  });
  const lastPeer = useRef<string | null>(null);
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

  const lastIncoming = useMemo(() => {
    let last: number | null = null;
    for (const m of messages) if (m.kind === "incoming" && (last === null || m.id > last)) last = m.id;
    return last;
  }, [messages]);
  useReadMarkers(peer, props.markRead, lastIncoming);

  const lastTop = useRef(0);
  const toBottom = (smooth: boolean) => {
    const list = listRef.current;
    if (!list || !stick.current) return;
    if (!smooth || typeof list.scrollTo !== "function") list.scrollTop = list.scrollHeight;
    else list.scrollTo({ top: list.scrollHeight, behavior: "smooth" });
  };

  const newest = messages.length > 0 ? messages[messages.length - 1]! : null;
  const newestOwn = newest !== null && newest.kind === "outgoing" ? newest.id : null;
  const lastOwn = useRef<number | null>(null);
  useLayoutEffect(() => {
    const switched = lastPeer.current !== peer;
    lastPeer.current = peer;
    // What the person has just sent is followed, wherever they had scrolled to.
    const sent = !switched && newestOwn !== null && newestOwn !== lastOwn.current;
    lastOwn.current = newestOwn;
    if (switched || sent) stick.current = true;
    toBottom(!switched);
  }, [messages.length, peer, newestOwn]);
  // A banner that comes or goes makes the list shorter or taller: the bottom stays in view.
  useEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => toBottom(false));
    watch.observe(list);
    return () => watch.disconnect();
  }, []);

  const openDetails = () => props.openPanel(isGroup ? "group" : "encryption");

  const spacer = (height: number) => height > 0 && <div aria-hidden="true" style={{ height: height - ROW_GAP, flexShrink: 0 }} />;

  return (
    <div className={styles.thread}>
      <div className={styles.threadHead}>
        {mobile && (
          <button type="button" className={styles.backBtn} aria-label="Back to conversations" onClick={props.onBack}>
            ‹
          </button>
        )}
        <Avatar person={person} size={32} onClick={isGroup ? () => props.openPanel("group") : props.onProfile} />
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
            {props.blocked && (
              <span
                data-tip={BLOCKED_NOTE}
                style={{ marginLeft: 8, fontSize: 11, padding: "1px 7px", borderRadius: 99, color: "var(--vl-bad)", background: "var(--vl-bad-soft)" }}
              >
                ⛔ blocked
              </span>
            )}
            {!isGroup && props.verified && (
              <span
                data-tip="You compared safety numbers for this contact"
                style={{ marginLeft: 8, fontSize: 11, padding: "1px 7px", borderRadius: 99, color: "var(--vl-ok)", background: "var(--vl-ok-soft)" }}
              >
                ✓ verified
              </span>
            )}
            {props.disappearingSecs !== undefined && props.disappearingSecs > 0 && (
              <span
                data-tip={"Disappearing messages are on: messages go " + timerWords(props.disappearingSecs) + " after they were sent"}
                aria-label={"Disappearing messages: " + timerWords(props.disappearingSecs)}
                style={{ marginLeft: 8, fontSize: 11, padding: "1px 7px", borderRadius: 99, color: "var(--vl-warn)", background: "var(--vl-warn-soft)" }}
              >
                {"⏱ " + formatTimerShort(props.disappearingSecs)}
              </span>
            )}
          </h2>
          <div className={`mono ${styles.threadMeta}`}>
            {group ? (
              <button
                type="button"
                data-tip="Group members"
                aria-label={memberLine(group) + " — Show group members"}
                onClick={() => props.openPanel("group")}
                style={{ border: "none", background: "none", padding: 0, color: "inherit", font: "inherit", cursor: "pointer" }}
              >
                {memberLine(group)}
              </button>
            ) : (
              "direct · end-to-end encrypted"
            )}
          </div>
        </div>
        {props.dot}
      </div>
      <SendReadinessStrip onClick={openDetails} outbound={props.outbound} group={isGroup} link={props.link} blocked={props.blocked} />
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
      <div
        ref={listRef}
        className={styles.list}
        role="log"
        aria-live="polite"
        aria-label="Conversation messages"
        onScroll={(e) => {
          const el = e.currentTarget;
          // Only the person scrolling up lets go of the bottom: the list's own smooth scroll
          // passes through positions far from the bottom and must not count as that.
          if (isNearBottom(el.scrollHeight, el.scrollTop, el.clientHeight)) stick.current = true;
          else if (el.scrollTop < lastTop.current) stick.current = false;
          lastTop.current = el.scrollTop;
          win.onScroll();
        }}
      >
        {/* An image that finishes decoding after its row was added makes the list taller. */}
        <ContentGrew.Provider value={() => toBottom(false)}>
          {messages.length === 0 ? (
            <div className={styles.empty}>No messages yet — say hello. This thread is sealed end-to-end.</div>
          ) : (
            <AttachmentBytesContext.Provider value={fileBytes}>
              {spacer(win.before)}
              {rows.slice(win.start, win.end).map((row) => (
                <div key={row.key} data-row-key={row.key} data-still={rises(row) ? undefined : ""} className={styles.row}>
                  <ThreadRowView row={row} me={props.me} person={person} onProfile={props.onProfile} host={props.host} />
                </div>
              ))}
              {spacer(win.after)}
            </AttachmentBytesContext.Provider>
          )}
        </ContentGrew.Provider>
      </div>
      {group?.ended ? (
        <div role="note" className={styles.empty}>
          This group was closed by its creator — sending is disabled.
        </div>
      ) : props.blocked ? (
        <div role="note" className={styles.blockedBar}>
          <span>{BLOCKED_NOTE}</span>
          {props.onUnblock && (
            <button type="button" className={styles.unblockBtn} onClick={props.onUnblock}>
              Unblock
            </button>
          )}
        </div>
      ) : (
        <section aria-labelledby="vl-composer-heading">
          <h2 id="vl-composer-heading" className="sr-only">
            Write a message
          </h2>
          {/* One composer per conversation: what it says of a failed attach stays with the
              conversation it happened in. */}
          <Composer
          key={peer}
          thread={props.composer}
          prompt={"~/" + props.nativeSide}
          mobile={mobile}
          onOpenPanel={props.openPanel}
          onAttach={isGroup ? undefined : (f) => props.onAttach(f.name, f.mime, f.dataB64)}
          noFiles={isGroup ? GROUP_FILES_NOTE : undefined}
          offline={props.link?.kind === "offline"}
          />
        </section>
      )}
    </div>
  );
}
