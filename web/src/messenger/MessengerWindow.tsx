// The whole messenger screen: it owns the store and frames the rail, the centre and the
// inspector. Its view state has hooks of its own: the layout (useWindowLayout), the add boxes
// (useAddBox), what lies over the window (useDialogs), the rail's filter (useRailFilter).
import { useMemo } from "react";
import type { CommandApi } from "../api/commandApi";
import { isPanelKind, useOnline, useProfile, useTheme, type PanelKind } from "../page/hooks";
import { initialsOf } from "../page/preferences";
import { nativeSideName } from "../page/runMode";
import type { Person } from "../display/persons";
import { useConnectionPrefs } from "../panels/connection/connectionPrefs";
import { useRecoveryRunning } from "../panels/backup/recoveryActivity";
import { InfoModal, infoModalValue } from "../panels/settings/InfoModal";
import { SettingsHub } from "../panels/settings/SettingsHub";
import { useCopyMark } from "../panels/settings/useCopy";
import { shellHost, type Host } from "../platform/host";
import { startPhase } from "../store/derived";
import { useMessenger, type RunMode } from "../store/useMessenger";
import { ConversationSettingsDialog } from "./dialogs/ConversationSettingsDialog";
import { NewGroupDialog } from "./dialogs/NewGroupDialog";
import { InspectorPanel, type CopyKey } from "./inspector/InspectorPanel";
import { linkView, shownFailure } from "./connection";
import { AccountNotices } from "./AccountNotices";
import { AppBar } from "./AppBar";
import { AddLinkDialog } from "./links/AddLinkDialog";
import { useAddLinks } from "./links/useAddLinks";
import styles from "./MessengerWindow.module.css";
import { PanelRouter } from "./PanelRouter";
import { ConversationRail } from "./rail/ConversationRail";
import { useRailFilter } from "./rail/useRailFilter";
import { useAddBox } from "./useAddBox";
import { useDialogs } from "./useDialogs";
import { useWindowLayout } from "./useWindowLayout";
import { StartScreen } from "./start/StartScreen";
import { Thread } from "./thread/Thread";
import { TitleBar } from "./TitleBar";
import { UpdateBar } from "./updateBar/UpdateBar";

export interface MessengerWindowProps {
  api: CommandApi;
  mode: RunMode;
  host?: Host;
  /** Where the commands go; kept for diagnostics, not drawn. */
  backendLabel?: string;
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

export function MessengerWindow({ api, mode, host = shellHost, backendLabel }: MessengerWindowProps) {
  const { state, controller, peers, active, messages, composer, mePerson, sending, unsentDraft } = useMessenger(api, {
    mode,
    host,
  });
  const links = useAddLinks(host, mode === "shell", controller.openLink);
  const inShell = mode === "shell";
  const nativeSide = nativeSideName(mode);

  const { theme, setTheme, dark } = useTheme();
  const [profile, setProfile] = useProfile();
  const prefs = useConnectionPrefs();
  const dialogs = useDialogs();
  const rail = useRailFilter(peers, state.conversations, state.groups);
  const phase = startPhase(state.connection);
  const ready = phase === "ready";
  const layout = useWindowLayout({ activePeer: state.activePeer, nothingToList: !active && peers.length === 0 && ready });
  const { mobile } = layout;
  const { copied, copy } = useCopyMark<CopyKey>();
  const online = useOnline();
  const addBox = useAddBox(controller, prefs, {
    // Narrow: the conversation is shown once it is there.
    opened: layout.showThread,
    // A name that changed hands: the new account is added, then compared before anything else.
    acceptedNew: dialogs.openSettings,
  });

  const me: Person = useMemo(() => {
    const name = profile.name.trim();
    const person: Person = { ...mePerson, name: name || "You", short: name ? initialsOf(name) : "YOU", hue: profile.hue };
    if (profile.avatar) person.avatar = profile.avatar;
    if (profile.color) person.color = profile.color;
    return person;
  }, [mePerson, profile]);

  /** Back to the start card: the invite link, QR code and own id. */
  function goHome() {
    controller.closeConversation();
    addBox.clearTofu();
    layout.showHome();
  }

  const conn = linkView(state.connection, online);
  const dot = <span className={`${styles.dot} ${styles[conn.dotClass] ?? ""}`} data-tip={conn.tip} />;
  const badge = conn.badge && (
    <span className={styles.reconnect} role="status" data-offline={conn.kind === "reconnecting" ? undefined : "true"}>
      {conn.badge}
    </span>
  );

  const group = active && Object.hasOwn(state.groups, active.peer) ? state.groups[active.peer]! : null;
  const shownStoreError = shownFailure(state.connection, state.failure, conn);
  const { view } = layout;
  // A backup, restore or erase may run inside the settings hub, or go on after its panel closed.
  const recoveryBusy = useRecoveryRunning();
  const { modal, openPanel } = dialogs;
  const info = infoModalValue(modal, state.verified, (peer) => peers.some((p) => p.peer === peer && p.connected));
  // The same panels open alone and inside the settings hub; closing either closes the modal.
  const routePanel = (kind: PanelKind) => (
    <PanelRouter kind={kind} mobile={mobile} controller={controller} convState={state} active={active} host={host} thread={composer} openPanel={openPanel} onClose={dialogs.closeModal} />
  );
  const top = inShell ? 36 : 0;
  const relaunchBlocker = relaunchWaitsFor({
    draft: unsentDraft,
    sending: sending || state.busy > 0,
    recovery: modal?.kind === "recovery" || recoveryBusy,
  });

  return (
    <div className="velsora" data-theme={dark ? "dark" : "light"} style={{ height: "100%" }}>
      {inShell && <TitleBar host={host} />}
      <UpdateBar host={host} mayRelaunch={relaunchBlocker === null} waitingFor={relaunchBlocker} />
      <AccountNotices saveFailure={state.saveFailure} startNotices={state.startNotices} top={top} onDismiss={controller.dismissStartNotices} />
      <AppBar
        top={top}
        homeShown={!active && (!mobile || view === "thread")}
        dark={dark}
        inspectorOn={layout.inspectorOn}
        conversationShown={!!active && (!mobile || view === "thread")}
        onHome={goHome}
        onSettings={() => openPanel("settings")}
        onTheme={() => setTheme(dark ? "light" : "dark")}
        onInspector={layout.toggleInspector}
        onConversationSettings={dialogs.openSettings}
      />
      <div className={styles.shell} style={{ top: top + 44 }} data-mobile={mobile ? "true" : undefined} data-view={view} data-messenger={phase}>
        <div className="shimmer-bg" aria-hidden="true" />
        <ConversationRail
          layoutClass={styles.railSlot}
          collapsed={layout.collapsed}
          setCollapsed={layout.setCollapsed}
          tab={rail.tab}
          setTab={rail.setTab}
          search={rail.search}
          setSearch={rail.setSearch}
          addText={addBox.textOf("rail")}
          setAddText={(t) => addBox.setText("rail", t)}
          addNotice={addBox.noticeFor("rail")}
          onAdd={() => addBox.submit("rail")}
          addDisabled={state.busy > 0 || addBox.adding || !ready}
          prefs={prefs}
          onNewGroup={dialogs.openNewGroup}
          rows={rail.rows}
          hasPeers={peers.length > 0}
          activePeer={state.activePeer}
          onSelect={(peer) => {
            // What the last add said belongs to that try; moving on to a conversation ends it.
            addBox.clearNotice();
            // The open row keeps its conversation: the start card is the logo's and the app
            // bar's, never a second click's.
            controller.setActive(peer);
            layout.showThread();
          }}
          onHome={goHome}
          me={me}
          accountId={state.accountId}
          myUsername={state.myUsername}
          dot={dot}
          badge={badge}
          onIdCard={() => state.accountId && dialogs.openProfile(me, state.accountId, true)}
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
              search={rail.key}
              mobile={mobile}
              dot={dot}
              host={host}
              onBack={layout.showList}
              openPanel={openPanel}
              onProfile={() => dialogs.openProfile(active.person, active.peer, false)}
              markRead={(peer) => void controller.markRead(peer)}
              onAttach={(name, mime, data) => controller.sendAttachment(name, mime, data)}
              fileBytes={controller.fileBytes}
            />
          ) : (
            <StartScreen
              accountId={state.accountId}
              error={shownStoreError ?? conn.banner}
              busy={state.busy > 0 || addBox.adding}
              status={phase}
              hasPeers={peers.length > 0}
              peerInput={addBox.textOf("start")}
              setPeerInput={(t) => addBox.setText("start", t)}
              onAdd={() => addBox.submit("start")}
              addNotice={addBox.noticeFor("start")}
              conversations={state.conversations}
              onBack={mobile ? layout.chooseList : undefined}
              onCopy={() => copy("me", state.accountId)}
              copied={copied === "me"}
              onRestore={() => openPanel("recovery")}
              controller={controller}
              connPrefs={prefs}
              myUsername={state.myUsername}
            />
          )}
        </main>
        {active && layout.inspectorOn && (
          <InspectorPanel
            layoutClass={styles.panelSlot}
            state={state}
            peer={active.peer}
            group={group}
            mobile={mobile}
            link={conn.label}
            onHide={layout.closeInspectorSheet}
            onCopy={copy}
            copied={copied}
            nativeSide={nativeSide}
          />
        )}
      </div>
      {dialogs.settingsOpen && active && (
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
          onClose={dialogs.closeSettings}
          group={group}
          isCreator={group !== null && state.accountId !== null && group.creator === state.accountId}
        />
      )}
      {dialogs.newGroupOpen && (
        <NewGroupDialog
          controller={controller}
          candidates={peers.filter((p) => !Object.hasOwn(state.groups, p.peer)).map((p) => ({ id: p.peer, name: p.person.name }))}
          onClose={dialogs.closeNewGroup}
          onCreated={() => {
            dialogs.closeNewGroup();
            // A group is listed under Messages only: the new one must be where the person looks.
            rail.setTab("messages");
            layout.showThread();
          }}
        />
      )}
      {modal && isPanelKind(modal.kind) && routePanel(modal.kind)}
      {modal?.kind === "settings" && (
        <SettingsHub
          mobile={mobile}
          onClose={dialogs.closeModal}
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
      {info && <InfoModal value={info} conversations={peers.length} profile={profile} setProfile={setProfile} onClose={dialogs.closeModal} />}
    </div>
  );
}
