// The whole messenger screen: it owns the store and frames the rail, the centre and the
// inspector. Its view state has hooks of its own: the layout (useWindowLayout), the add boxes
// (useAddBox), what lies over the window (useDialogs), the rail's filter (useRailFilter).
import { useMemo, useRef } from "react";
import type { CommandApi } from "../api/commandApi";
import { initialsOf, type Profile } from "../page/preferences";
import { useOnline, useProfile, useTheme } from "../page/hooks";
import { nativeSideName } from "../page/runMode";
import type { Person } from "../display/persons";
import { useConnectionPrefs } from "../panels/connection/connectionPrefs";
import { useRecoveryRunning } from "../panels/backup/recoveryActivity";
import { useCopyMark } from "../panels/settings/useCopy";
import { shellHost, type Host } from "../platform/host";
import { startPhase } from "../store/derived";
import { useMessenger, type RunMode } from "../store/useMessenger";
import { ConnectionDot, ReconnectBadge } from "./ConnectionMarks";
import { OpenThread, openGroup } from "./OpenThread";
import { WindowOverlays } from "./WindowOverlays";
import { WindowRail } from "./WindowRail";
import { InspectorPanel, type CopyKey } from "./inspector/InspectorPanel";
import { linkView, shownFailure } from "./connection";
import { AccountNotices } from "./AccountNotices";
import { AppBar } from "./AppBar";
import { useAddLinks } from "./links/useAddLinks";
import styles from "./MessengerWindow.module.css";
import { useRailFilter } from "./rail/useRailFilter";
import { useAddBox } from "./useAddBox";
import { useDialogs } from "./useDialogs";
import { useWindowLayout } from "./useWindowLayout";
import { StartScreen } from "./start/StartScreen";
import { TitleBar } from "./TitleBar";
import { UpdateBar } from "./updateBar/UpdateBar";
import { GlowContext } from "../ui/glowHole";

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

/** The account's own person as the window shows it: the name, initials, hue and picture of the
 * profile set here. */
function shownMe(mePerson: Person, profile: Profile): Person {
  const name = profile.name.trim();
  const person: Person = { ...mePerson, name: name || "You", short: name ? initialsOf(name) : "YOU", hue: profile.hue };
  if (profile.avatar) person.avatar = profile.avatar;
  if (profile.color) person.color = profile.color;
  return person;
}

export function MessengerWindow({ api, mode, host = shellHost, backendLabel }: MessengerWindowProps) {
  const messenger = useMessenger(api, { mode, host });
  const { state, controller, peers, active, mePerson, sending, unsentDraft } = messenger;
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

  const me = useMemo(() => shownMe(mePerson, profile), [mePerson, profile]);

  /** Back to the start card: the invite link, QR code and own id. */
  function goHome() {
    controller.closeConversation();
    addBox.clearTofu();
    layout.showHome();
  }

  const conn = linkView(state.connection, online);
  const dot = <ConnectionDot conn={conn} />;
  const badge = conn.badge && <ReconnectBadge conn={conn} />;

  const shownStoreError = shownFailure(state.connection, state.failure, conn);
  const { view } = layout;
  // A backup, restore or erase may run inside the settings hub, or go on after its panel closed.
  const recoveryBusy = useRecoveryRunning();
  const { modal, openPanel } = dialogs;
  const top = inShell ? 36 : 0;
  const glowRef = useRef<HTMLDivElement>(null);
  const relaunchBlocker = relaunchWaitsFor({
    draft: unsentDraft,
    sending: sending || state.busy > 0,
    recovery: modal?.kind === "recovery" || recoveryBusy,
  });

  return (
    <GlowContext.Provider value={glowRef}>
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
          <div ref={glowRef} className="shimmer-bg" aria-hidden="true" />
          <WindowRail
            messenger={messenger}
            rail={rail}
            addBox={addBox}
            layout={layout}
            dialogs={dialogs}
            prefs={prefs}
            ready={ready}
            me={me}
            dot={dot}
            badge={badge}
            onHome={goHome}
          />
          <main className={styles.center}>
            {active ? (
              <OpenThread
                messenger={messenger}
                active={active}
                me={me}
                conn={conn}
                error={shownStoreError}
                search={rail.key}
                mobile={mobile}
                dot={dot}
                host={host}
                nativeSide={nativeSide}
                onBack={layout.showList}
                openPanel={openPanel}
                openProfile={dialogs.openProfile}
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
              group={openGroup(messenger)}
              mobile={mobile}
              link={conn.label}
              onHide={layout.closeInspectorSheet}
              onCopy={copy}
              copied={copied}
              nativeSide={nativeSide}
            />
          )}
        </div>
        <WindowOverlays
          messenger={messenger}
          dialogs={dialogs}
          links={links}
          mobile={mobile}
          host={host}
          inShell={inShell}
          ready={ready}
          backendLabel={backendLabel}
          theme={theme}
          setTheme={setTheme}
          profile={profile}
          setProfile={setProfile}
          onGroupCreated={() => {
            // A group is listed under Messages only: the new one must be where the person looks.
            rail.setTab("messages");
            layout.showThread();
          }}
        />
      </div>
    </GlowContext.Provider>
  );
}
