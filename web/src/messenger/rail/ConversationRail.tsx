// The left column: head, search, add box, tabs, the conversation or contact list, and the id card.
import { useEffect, useLayoutEffect, useMemo, useRef, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { abbreviateLongId } from "../../display/ids";
import type { Person } from "../../display/persons";
import type { ConnectionPrefs } from "../../panels/connection/connectionPrefs";
import type { ConversationRow } from "../../store/derived";
import { Avatar } from "../../ui/Avatar";
import { LogoImage } from "../../ui/LogoImage";
import { steppedRow, useListWindow } from "../../ui/windowing";
import styles from "./ConversationRail.module.css";
import { addPlaceholder } from "./railRules";
import { AddNoticeLine, type AddNoticeView } from "../AddNoticeLine";

export const APP_VERSION = "0.1.45"; // the desktop program's configured version

export type RailTab = "messages" | "contacts";

/** What a screen reader says of a row: who, what came last, and its marks. */
export function rowLabel(p: ConversationRow, second: string): string {
  // In the order the row shows them, so that what is read out contains what is seen.
  const parts = [p.person.group ? "group " + p.person.name : p.person.name];
  if (second) parts.push(second);
  if (p.unread > 0) parts.push(p.unread + " unread");
  if (p.pinned) parts.push("pinned");
  if (p.blocked) parts.push("blocked");
  return parts.join(", ");
}

export function ConvRow({
  p,
  active,
  onClick,
  collapsed,
  contactMode,
}: {
  p: ConversationRow;
  active: boolean;
  onClick: () => void;
  collapsed: boolean;
  contactMode?: boolean;
}) {
  const second = contactMode
    ? p.connected
      ? "connected"
      : "not connected yet"
    : p.lastText || (p.connected ? "no messages yet" : "incoming");
  return (
    <div role="listitem" className={styles.convItem}>
      <button
        type="button"
        className={styles.convRow}
        data-active={active ? "true" : undefined}
        data-blocked={p.blocked ? "true" : undefined}
        aria-current={active ? "true" : undefined}
        aria-label={rowLabel(p, second)}
        data-tip={collapsed ? p.person.name : undefined}
        onClick={onClick}
      >
        <Avatar person={p.person} size={30} />
        <span className={styles.convText}>
          <span className={styles.convName} dir="auto">
            {p.pinned && <span data-tip="Pinned conversation">📌 </span>}
            {p.blocked && <span data-tip="You blocked this contact">⛔ </span>}
            {p.person.group && (
              <span data-tip="Group" aria-hidden="true">
                {"👥 "}
              </span>
            )}
            {p.person.name}
          </span>{" "}
          <span className={styles.convLast} dir="auto">
            {second}
          </span>
        </span>{" "}
        {p.unread > 0 && (
          <span className={styles.unread} data-tip={p.unread + " unread"}>
            {p.unread}
          </span>
        )}
      </button>
    </div>
  );
}

export interface ConversationRailProps {
  collapsed: boolean;
  setCollapsed: (collapsed: boolean) => void;
  tab: RailTab;
  setTab: (tab: RailTab) => void;
  search: string;
  setSearch: (text: string) => void;
  addText: string;
  setAddText: (text: string) => void;
  addNotice: AddNoticeView | null;
  onAdd: () => void;
  addDisabled: boolean;
  prefs: Pick<ConnectionPrefs, "link" | "pairing" | "username">;
  onNewGroup: () => void;
  rows: ConversationRow[];
  hasPeers: boolean;
  activePeer: string | null;
  onSelect: (peer: string) => void;
  me: Person;
  accountId: string | null;
  myUsername: string | null;
  dot: ReactNode;
  badge: ReactNode;
  onIdCard: () => void;
  /** Back to the start card (invite link, QR code, own id). */
  onHome?: () => void;
  /** The window's class for the rail's place in its layout. */
  layoutClass?: string;
}

/** The list's gap (ConversationRail.module.css, .convList) and a row's height before it is drawn. */
const ROW_GAP = 3;
const ROW_ESTIMATE = 48;
/** Rows a page key steps over. */
const PAGE_ROWS = 8;

/** The rows of the rail, only those in view rendered; the arrow, page, Home and End keys step
 * from the focused row to any other, which is rendered and focused. */
function RowList({ label, rows, collapsed, contactMode, activePeer, onSelect, search }: {
  label: string;
  rows: ConversationRow[];
  collapsed: boolean;
  contactMode: boolean;
  activePeer: string | null;
  onSelect: (peer: string) => void;
  search: string;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const keys = useMemo(() => rows.map((r) => r.peer), [rows]);
  const win = useListWindow(listRef, { keys, estimate: ROW_ESTIMATE, gap: ROW_GAP });
  const focusTo = useRef<number | null>(null);
  const focusPending = () => {
    const at = focusTo.current;
    if (at === null) return;
    const button = listRef.current?.querySelector<HTMLElement>(`[data-row-index="${at}"] button`);
    if (!button) return;
    focusTo.current = null;
    button.focus();
  };
  useLayoutEffect(focusPending);
  // What a new search finds starts at the top of the list.
  const toTop = useRef(win.scrollToIndex);
  toTop.current = win.scrollToIndex;
  useEffect(() => toTop.current(0), [search]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>("[data-row-index]");
    if (!row) return;
    const to = steppedRow(e.key, Number(row.dataset.rowIndex), rows.length, PAGE_ROWS);
    if (to === null) return;
    e.preventDefault();
    focusTo.current = to;
    win.scrollToIndex(to);
    focusPending();
  };
  const spacer = (height: number) => height > 0 && <div aria-hidden="true" style={{ height: height - ROW_GAP, flexShrink: 0 }} />;
  return (
    <div ref={listRef} className={styles.convList} role="list" aria-label={label} onScroll={win.onScroll} onKeyDown={onKeyDown}>
      {spacer(win.before)}
      {rows.slice(win.start, win.end).map((p, k) => (
        // The window's own box is no part of the list: each row is the list's item.
        <div key={p.peer} role="presentation" data-row-key={p.peer} data-row-index={win.start + k} style={{ flexShrink: 0 }}>
          <ConvRow p={p} active={p.peer === activePeer} collapsed={collapsed} contactMode={contactMode} onClick={() => onSelect(p.peer)} />
        </div>
      ))}
      {spacer(win.after)}
    </div>
  );
}

export function ConversationRail(props: ConversationRailProps) {
  const { collapsed, tab } = props;
  const placeholder = addPlaceholder(props.prefs);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    props.onAdd();
  };
  const emptyText = props.hasPeers ? "No matches." : tab === "messages" ? "No conversations yet." : "No contacts yet.";
  const listLabel = tab === "messages" ? "Conversations" : "Contacts";

  return (
    <nav className={props.layoutClass ? `${styles.rail} ${props.layoutClass}` : styles.rail} data-collapsed={collapsed ? "true" : undefined} aria-label="Conversations">
      <div className={styles.railHead}>
        <button type="button" className={styles.homeBtn} aria-label="Velsora — Home: your invite link, QR code and id" data-tip={collapsed ? "Home" : undefined} onClick={props.onHome}>
          <LogoImage size={46} className={styles.logo} />
          <span className={`display iris-text ${styles.wordmark}`}>Velsora</span>
        </button>
        <span className={`mono ${styles.version}`}>{"v" + APP_VERSION}</span>
        <button
          type="button"
          className={styles.railToggle}
          aria-label={collapsed ? "Expand conversation list" : "Collapse conversation list"}
          data-tip={collapsed ? "Expand" : "Collapse"}
          onClick={() => props.setCollapsed(!collapsed)}
        >
          {collapsed ? "›" : "‹"}
        </button>
      </div>
      {!collapsed && (
        <>
          <label className={styles.search}>
            <span className={styles.searchIcon} aria-hidden="true">
              ⌕
            </span>
            <input
              className={styles.searchInput}
              value={props.search}
              onChange={(e) => props.setSearch(e.target.value)}
              placeholder={tab === "messages" ? "Search messages" : "Search contacts"}
              aria-label={tab === "messages" ? "Search messages (names and text)" : "Search contacts"}
            />
          </label>
          {placeholder !== null ? (
            <form className={styles.addForm} onSubmit={submit}>
              <input
                className={styles.addInput}
                value={props.addText}
                onChange={(e) => props.setAddText(e.target.value)}
                placeholder={placeholder}
                autoComplete="off"
                spellCheck={false}
                aria-label="Add someone using a connection method you've enabled in Settings"
              />
              <button type="submit" className={styles.addBtn} disabled={props.addDisabled}>
                Add
              </button>
            </form>
          ) : (
            <div className={styles.railEmpty}>All connect methods are off. Turn one on in Settings → Connections.</div>
          )}
          {props.addNotice && <AddNoticeLine notice={props.addNotice} className={styles.railEmpty} style={{ color: "var(--vl-warn)" }} />}
          <button
            type="button"
            className={styles.inviteGhost}
            aria-label="Create a new group from existing contacts"
            data-tip="Group up existing contacts"
            disabled={props.addDisabled}
            onClick={props.onNewGroup}
          >
            + New group
          </button>
          <div className={styles.railSeg} role="tablist" aria-label="Rail view">
            {(["messages", "contacts"] as const).map((t) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={tab === t}
                className={styles.railSegBtn}
                data-active={tab === t ? "true" : undefined}
                onClick={() => props.setTab(t)}
              >
                {t === "messages" ? "Messages" : "Contacts"}
              </button>
            ))}
          </div>
          <div className={styles.kicker}>{tab === "messages" ? "conversations" : "contacts"}</div>
        </>
      )}
      <h2 className="sr-only">{listLabel}</h2>
      {props.rows.length === 0 && !collapsed ? (
        // Nothing to list is a sentence, not a list without items.
        <div className={styles.convList}>
          <p className={styles.railEmpty}>{emptyText}</p>
        </div>
      ) : (
        <RowList label={listLabel} rows={props.rows} collapsed={collapsed} contactMode={tab === "contacts"} activePeer={props.activePeer} onSelect={props.onSelect} search={props.search} />
      )}
      <button type="button" className={styles.idCard} data-tip="Your profile" onClick={props.onIdCard}>
        <Avatar person={props.me} size={28} />
        <span className={styles.idText}>
          <span className={styles.idName}>{props.me.name}</span>
          <span className={`mono ${styles.idSub}`}>{props.accountId ? abbreviateLongId(props.accountId) : "loading…"}</span>
          {props.myUsername && (
            <span className={styles.idSub} data-tip="Your claimed username">
              {"@" + props.myUsername}
            </span>
          )}
        </span>
        {props.dot}
        {!collapsed && props.badge}
        <span className={styles.idArrow}>›</span>
      </button>
    </nav>
  );
}
