// The whole messenger screen: it owns the store and the window-level view state (theme, layout,
// which panel or dialog is open) and frames the rail, the centre and the inspector.
import { useEffect, useMemo, useRef, useState } from "react";
import type { CommandApi } from "../api/commandApi";
import type { ErrorCode } from "../api/errors";
import { isNarrow, isPanelKind, useInstantThemeSwitch, useLayoutWidth, useOnline, usePrefersDark, type PanelKind } from "../page/hooks";
import { effectiveTheme, initialsOf, readProfile, readTheme, writeProfile, writeTheme, type Profile, type ThemeChoice } from "../page/preferences";
import { nativeSideName } from "../page/runMode";
import type { Person } from "../display/persons";
import { CONNECTION_PREFS_EVENT, prefsFromEvent, readConnectionPrefs, type ConnectionPrefs } from "../panels/connection/connectionPrefs";
import { useRecoveryRunning } from "../panels/backup/recoveryActivity";
import { InfoModal, infoModalValue } from "../panels/settings/InfoModal";
import { SettingsHub } from "../panels/settings/SettingsHub";
import { shellHost, type Host } from "../platform/host";
import { useMessenger, type RunMode } from "../store/useMessenger";
import { ConversationSettingsDialog } from "./dialogs/ConversationSettingsDialog";
import { NewGroupDialog } from "./dialogs/NewGroupDialog";
import { InspectorPanel, type CopyKey } from "./inspector/InspectorPanel";
import { linkView, shownError } from "./connection";
import { AddLinkDialog } from "./links/AddLinkDialog";
import { useAddLinks } from "./links/useAddLinks";
import styles from "./MessengerWindow.module.css";
import { PanelRouter } from "./PanelRouter";
import { ConversationRail, type RailTab } from "./rail/ConversationRail";
import { filterContacts, filterConversations, searchKey } from "./rail/railRules";
import { useAddBox, type AddField } from "./useAddBox";
import type { AddNoticeView } from "./AddNoticeLine";
import { StartScreen } from "./start/StartScreen";
import { Thread } from "./thread/Thread";
import { TitleBar } from "./TitleBar";
import { UpdateBar } from "./updateBar/UpdateBar";
import type { AiGrantState, TrustState } from "../vocab/decisionVocabulary";

export const COPIED_MS = 1_200;

export interface MessengerWindowProps {
  api: CommandApi;
  mode: RunMode;
  host?: Host;
  /** Where the commands go; kept for diagnostics, not drawn. */
  backendLabel?: string;
}

type Modal = { kind: string; person?: Person; id?: string; self?: boolean } | null;

/** The window's notice while the account cannot be saved, with the system's reason. */
export function saveFailureNotice(error: string): string {
  const open = error.indexOf("(");
  const close = error.indexOf(")", open + 1);
  const reason = open >= 0 && close > open ? error.slice(open + 1, close) : error;
  return `This account cannot be saved (${reason}). Nothing is sent or received until it can be; what was sent before is kept.`;
}

/** A start notice as the window shows it: the core's line without the program's name. */
export function startNoticeText(line: string): string {
  const text = line.replace(/^velsora-desktop: /, "");
  return text.charAt(0).toUpperCase() + text.slice(1) + ".";
}

/** What an installed update's restart waits for, or none when it may restart now. Send empties
 * the composer before the message is out, so a send in flight holds the restart too: a failed
 * send must still find the window there to put its text back. */
export function relaunchWaitsFor(work: { draft: string; sending: boolean; recovery: boolean }): string | null {
  if (work.sending) return "the message or file being sent has gone out";
  if (work.draft.trim() !== "") return "the message you are writing is sent or cleared";
  if (work.recovery) return "the backup, restore or erase has finished";
  return null;
}

function useConnectionPrefs(): ConnectionPrefs {
  const [prefs, setPrefs] = useState(readConnectionPrefs);
  useEffect(() => {
    const onChange = (e: Event) => setPrefs(prefsFromEvent(e) ?? readConnectionPrefs());
    window.addEventListener(CONNECTION_PREFS_EVENT, onChange);
    return () => window.removeEventListener(CONNECTION_PREFS_EVENT, onChange);
  }, []);
  return prefs;
}

export function MessengerWindow({ api, mode, host = shellHost, backendLabel }: MessengerWindowProps) {
  const { state, controller, peers, active, messages, composer, mePerson, sending, unsentDraft } = useMessenger(api, {
    mode,
    host,
  });
  const links = useAddLinks(host, mode === "shell", controller.openLink);
  const inShell = mode === "shell";
  const nativeSide = nativeSideName(mode);

  const [theme, setThemeChoice] = useState<ThemeChoice>(readTheme);
  const dark = effectiveTheme(theme, usePrefersDark()) === "dark";
  useInstantThemeSwitch(dark ? "dark" : "light");
  const [profile, setProfileState] = useState(readProfile);
  const setProfile = (next: Profile) => {
    setProfileState(next);
    writeProfile(next);
  };
  const prefs = useConnectionPrefs();
  const [settingsOpen, setSettingsOpen] = useState(false);
  // What the preview of a room's safety panel shows and changes.
  const [trust, setTrust] = useState<TrustState>("trusted");
  const [ai, setAi] = useState<AiGrantState>("absent");
  // Narrow only: the person went back to the list from the start card themselves.
  const [listChosen, setListChosen] = useState(false);
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<RailTab>("messages");
  const [collapsed, setCollapsed] = useState(false);
  const [inspectorWide, setInspectorWide] = useState(true);
  const [inspectorNarrow, setInspectorNarrow] = useState(false);
  const [narrowView, setNarrowView] = useState<"list" | "thread">("list");
  const [modal, setModal] = useState<Modal>(null);
  const [newGroupOpen, setNewGroupOpen] = useState(false);
  const [copied, setCopied] = useState<CopyKey | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);

  const mobile = isNarrow(useLayoutWidth());
  const online = useOnline();
  const addBox = useAddBox(controller, prefs, {
    // Narrow: the conversation is shown once it is there.
    opened: () => mobile && setNarrowView("thread"),
    // A name that changed hands: the new account is added, then compared before anything else.
    acceptedNew: () => setSettingsOpen(true),
  });
  const noticeFor = (field: AddField): AddNoticeView | null =>
    addBox.notice?.field === field ? { text: addBox.notice.text, ...(addBox.notice.rebound !== undefined ? { onAcceptNew: addBox.acceptNewAccount } : {}) } : null;
  // Narrow: a conversation that opens by itself (the one a reload kept open) is shown, not the list.
  const shownPeer = useRef<string | null>(null);
  useEffect(() => {
    if (mobile && shownPeer.current === null && state.activePeer !== null) setNarrowView("thread");
    shownPeer.current = state.activePeer;
  }, [mobile, state.activePeer]);
  const inspectorOn = mobile ? inspectorNarrow : inspectorWide;
  const setInspectorOn = mobile ? setInspectorNarrow : setInspectorWide;

  const me: Person = useMemo(() => {
    const name = profile.name.trim();
    const person: Person = { ...mePerson, name: name || "You", short: name ? initialsOf(name) : "YOU", hue: profile.hue };
    if (profile.avatar) person.avatar = profile.avatar;
    if (profile.color) person.color = profile.color;
    return person;
  }, [mePerson, profile]);

  const setTheme = (choice: ThemeChoice) => {
    setThemeChoice(choice);
    writeTheme(choice);
  };

  const openPanel = (kind: string) => {
    if (kind === "settings" || kind === "encryption" || isPanelKind(kind)) setModal({ kind });
  };

  async function copy(key: CopyKey, text: string) {
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
      setCopied(key);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(null), COPIED_MS);
    } catch {
      // nothing copied, nothing marked
    }
  }

  /** Back to the start card: the invite link, QR code and own id. */
  function goHome() {
    controller.closeConversation();
    addBox.clearTofu();
    if (mobile) {
      setNarrowView("thread");
      setInspectorNarrow(false);
    }
  }
  const narrowInspectorRef = useRef(false);
  narrowInspectorRef.current = mobile && inspectorNarrow;
  useEffect(() => {
    // Escape closes what lies over the window (the narrow inspector's sheet here; dialogs and
    // menus close themselves) and nothing else: the open conversation stays, whatever the
    // composer holds. Capture, so that it looks before a dialog has closed on the same key.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || document.querySelector('[role="dialog"], [role="menu"]')) return;
      if (narrowInspectorRef.current) setInspectorNarrow(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const key = searchKey(search);
  const rows = useMemo(
    () => (tab === "messages" ? filterConversations(peers, state.conversations, key) : filterContacts(peers, state.groups, key)),
    [tab, peers, state.conversations, state.groups, key],
  );

  // What the last failed poll said, for as long as the connection is lost: an action in between
  // (a send, which clears the store's error) must not turn "offline" into something else.
  const lastPollError = useRef<{ text: string; code: ErrorCode | null } | null>(null);
  if (!state.disconnected) lastPollError.current = null;
  else if (state.errorSource === "poll" && state.error !== null) lastPollError.current = { text: state.error, code: state.errorCode ?? null };
  const conn = linkView(state.status, state.disconnected, online, lastPollError.current?.text ?? null, lastPollError.current?.code ?? null);
  const dot = <span className={`${styles.dot} ${styles[conn.dotClass] ?? ""}`} data-tip={conn.tip} />;
  const badge = conn.badge && (
    <span className={styles.reconnect} role="status" data-offline={conn.kind === "reconnecting" ? undefined : "true"}>
      {conn.badge}
    </span>
  );

  const group = active && Object.hasOwn(state.groups, active.peer) ? state.groups[active.peer]! : null;
  // A poll's failure while degraded is told by the connection line; anything else as the core said it.
  const shownStoreError = state.error === null || (state.errorSource === "poll" && conn.banner !== null) ? null : shownError(state.error, state.errorCode ?? null);
  // Narrow: a person with no conversation yet starts on the start card, not on an empty list.
  const view = mobile && !active && peers.length === 0 && !listChosen && state.status === "ready" ? "thread" : narrowView;
  const ready = state.status === "ready";
  // A backup, restore or erase may run inside the settings hub, or go on after its panel closed.
  const recoveryBusy = useRecoveryRunning();
  const info = infoModalValue(modal, state.verified, (peer) => peers.some((p) => p.peer === peer && p.connected));
  // The same panels open alone and inside the settings hub; closing either closes the modal.
  const routePanel = (kind: PanelKind) => (
    <PanelRouter kind={kind} mobile={mobile} controller={controller} convState={state} active={active} host={host} thread={composer} openPanel={openPanel} trust={trust} setTrust={setTrust} ai={ai} setAi={setAi} onClose={() => setModal(null)} />
  );
  const top = inShell ? 36 : 0;
  const relaunchBlocker = relaunchWaitsFor({
    draft: unsentDraft,
    sending: sending || state.busy,
    recovery: modal?.kind === "recovery" || recoveryBusy,
  });

  return (
    <div className="velsora" data-theme={dark ? "dark" : "light"} style={{ height: "100%" }}>
      {inShell && <TitleBar host={host} />}
      <UpdateBar host={host} mayRelaunch={relaunchBlocker === null} waitingFor={relaunchBlocker} />
      {state.saveFailure !== null && (
        <div className={styles.saveFailure} role="alert" style={{ top }}>
          {saveFailureNotice(state.saveFailure)}
        </div>
      )}
      {state.startNotices.length > 0 && (
        <div className={styles.startNotice} role="alert" style={{ top: state.saveFailure !== null ? top + 56 : top }}>
          {state.startNotices.map((line) => (
            <p key={line}>{startNoticeText(line)}</p>
          ))}
          <button type="button" className={styles.startNoticeDismiss} onClick={() => controller.dismissStartNotices()}>
            Dismiss
          </button>
        </div>
      )}
      <div className={styles.appBar} role="toolbar" aria-label="App controls" style={{ top }}>
        <button
          type="button"
          className={styles.appBtn}
          data-tip="Invite link, QR code and your id"
          aria-label="Your invite link, QR code and id"
          data-active={!active && (!mobile || view === "thread") ? "true" : undefined}
          onClick={goHome}
        >
          🔗
        </button>
        <button type="button" className={styles.appBtn} data-tip="Settings" aria-label="Settings" onClick={() => openPanel("settings")}>
          ⚙
        </button>
        <button
          type="button"
          className={styles.appBtn}
          data-tip={dark ? "Light mode" : "Dark mode"}
          aria-label={dark ? "Switch to light mode" : "Switch to dark mode"}
          onClick={() => setTheme(dark ? "light" : "dark")}
        >
          {dark ? "☀" : "☾"}
        </button>
        <button
          type="button"
          className={styles.appBtn}
          data-tip="Inspector"
          aria-label={inspectorOn ? "Hide inspector" : "Show inspector"}
          data-active={inspectorOn ? "true" : undefined}
          onClick={() => setInspectorOn(!inspectorOn)}
        >
          ⓘ
        </button>
        {/* Narrow, the list view shows no conversation: nothing to set there. */}
        {active && (!mobile || view === "thread") && (
          <button type="button" className={styles.appBtn} data-tip="Conversation settings" aria-label="Conversation settings" onClick={() => setSettingsOpen(true)}>
            💬
          </button>
        )}
      </div>
      <div className={styles.shell} style={{ top: top + 44 }} data-mobile={mobile ? "true" : undefined} data-view={view} data-messenger={state.status}>
        <div className="shimmer-bg" aria-hidden="true" />
        <ConversationRail
          layoutClass={styles.railSlot}
          collapsed={collapsed}
          setCollapsed={setCollapsed}
          tab={tab}
          setTab={setTab}
          search={search}
          setSearch={setSearch}
          addText={addBox.text}
          setAddText={addBox.setText}
          addNotice={noticeFor("rail")}
          onAdd={() => addBox.submit("rail")}
          addDisabled={state.busy || addBox.adding || !ready}
          prefs={prefs}
          onNewGroup={() => setNewGroupOpen(true)}
          rows={rows}
          hasPeers={peers.length > 0}
          activePeer={state.activePeer}
          onSelect={(peer) => {
            // What the last add said belongs to that try; moving on to a conversation ends it.
            addBox.clearNotice();
            // The open row keeps its conversation: the start card is the logo's and the app
            // bar's, never a second click's.
            controller.setActive(peer);
            if (mobile) setNarrowView("thread");
          }}
          onHome={goHome}
          me={me}
          accountId={state.accountId}
          myUsername={state.myUsername}
          dot={dot}
          badge={badge}
          onIdCard={() => state.accountId && setModal({ kind: "profile", person: me, id: state.accountId, self: true })}
        />
        <main className={styles.center}>
          {active ? (
            <Thread
              peer={active.peer}
              person={active.person}
              group={group}
              messages={messages}
              composer={composer}
              nativeSide={nativeSide}
              verified={state.verified.includes(active.peer)}
              aliases={state.aliases}
              outbound={state.activeDecisions?.outbound ?? null}
              error={shownStoreError}
              link={conn}
              blocked={!group && state.blocked.includes(active.peer)}
              onUnblock={() => void controller.unblock(active.peer)}
              disappearingSecs={Object.hasOwn(state.disappearing, active.peer) ? state.disappearing[active.peer]! : 0}
              me={me}
              search={key}
              mobile={mobile}
              dot={dot}
              host={host}
              onBack={() => setNarrowView("list")}
              openPanel={openPanel}
              onProfile={() => setModal({ kind: "profile", person: active.person, id: active.peer, self: false })}
              markRead={(peer) => void controller.markRead(peer)}
              onAttach={(name, mime, data) => controller.sendAttachment(name, mime, data)}
              fileBytes={controller.fileBytes}
            />
          ) : (
            <StartScreen
              accountId={state.accountId}
              error={shownStoreError ?? conn.banner}
              busy={state.busy || addBox.adding}
              status={state.status}
              hasPeers={peers.length > 0}
              peerInput={addBox.text}
              setPeerInput={addBox.setText}
              onAdd={() => addBox.submit("start")}
              addNotice={noticeFor("start")}
              conversations={state.conversations}
              onBack={
                mobile
                  ? () => {
                      setListChosen(true);
                      setNarrowView("list");
                    }
                  : undefined
              }
              onCopy={() => void copy("me", state.accountId ?? "")}
              copied={copied === "me"}
              onRestore={() => openPanel("recovery")}
              controller={controller}
              connPrefs={prefs}
              myUsername={state.myUsername}
            />
          )}
        </main>
        {active && inspectorOn && (
          <InspectorPanel
            layoutClass={styles.panelSlot}
            state={state}
            peer={active.peer}
            group={group}
            mobile={mobile}
            link={conn.label}
            onHide={() => setInspectorNarrow(false)}
            onCopy={(k, text) => void copy(k, text)}
            copied={copied}
            nativeSide={nativeSide}
          />
        )}
      </div>
      {settingsOpen && active && (
        <ConversationSettingsDialog
          controller={controller}
          peer={active.peer}
          person={active.person}
          muted={state.muted.includes(active.peer)}
          blocked={state.blocked.includes(active.peer)}
          verified={state.verified.includes(active.peer)}
          pinned={state.pinned.includes(active.peer)}
          onPin={(on) => void controller.setPinned(active.peer, on)}
          disappearingSecs={Object.hasOwn(state.disappearing, active.peer) ? state.disappearing[active.peer]! : 0}
          onClose={() => setSettingsOpen(false)}
          group={group}
          isCreator={group !== null && state.accountId !== null && group.creator === state.accountId}
        />
      )}
      {newGroupOpen && (
        <NewGroupDialog
          controller={controller}
          candidates={peers.filter((p) => !Object.hasOwn(state.groups, p.peer)).map((p) => ({ id: p.peer, name: p.person.name }))}
          onClose={() => setNewGroupOpen(false)}
          onCreated={() => {
            setNewGroupOpen(false);
            // A group is listed under Messages only: the new one must be where the person looks.
            setTab("messages");
            if (mobile) setNarrowView("thread");
          }}
        />
      )}
      {modal && isPanelKind(modal.kind) && routePanel(modal.kind)}
      {modal?.kind === "settings" && (
        <SettingsHub
          mobile={mobile}
          onClose={() => setModal(null)}
          accountId={state.accountId}
          backendUrl={inShell ? null : (backendLabel ?? null)}
          inShell={inShell}
          conversations={peers.length}
          theme={theme}
          setTheme={setTheme}
          profile={profile}
          setProfile={setProfile}
          renderPanel={routePanel}
          openPanel={openPanel}
        />
      )}
      <AddLinkDialog links={links} ownId={state.accountId} ready={ready} />
      {info && <InfoModal value={info} conversations={peers.length} profile={profile} setProfile={setProfile} onClose={() => setModal(null)} />}
    </div>
  );
}
