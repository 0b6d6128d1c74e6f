// What lies over the window: the open conversation's settings, the new-group dialog, the open
// panel or settings hub, the links handed to the desktop program, and the info cards.
import { isPanelKind, type PanelKind } from "../page/hooks";
import type { Profile, ThemeChoice } from "../page/preferences";
import { InfoModal, infoModalValue } from "../panels/settings/InfoModal";
import { SettingsHub } from "../panels/settings/SettingsHub";
import type { Host } from "../platform/host";
import { ConversationSettingsDialog } from "./dialogs/ConversationSettingsDialog";
import { NewGroupDialog } from "./dialogs/NewGroupDialog";
import { AddLinkDialog } from "./links/AddLinkDialog";
import type { AddLinks } from "./links/useAddLinks";
import { openGroup, type Messenger } from "./OpenThread";
import { PanelRouter } from "./PanelRouter";
import type { useDialogs } from "./useDialogs";

export function WindowOverlays({
  messenger,
  dialogs,
  links,
  mobile,
  host,
  inShell,
  ready,
  backendLabel,
  theme,
  setTheme,
  profile,
  setProfile,
  onGroupCreated,
}: {
  messenger: Messenger;
  dialogs: ReturnType<typeof useDialogs>;
  links: AddLinks;
  mobile: boolean;
  host: Host;
  inShell: boolean;
  /** The account has started: a link handed over may be added. */
  ready: boolean;
  backendLabel?: string;
  theme: ThemeChoice;
  setTheme: (choice: ThemeChoice) => void;
  profile: Profile;
  setProfile: (next: Profile) => void;
  /** After a group was made: it is shown where groups are listed. */
  onGroupCreated: () => void;
}) {
  const { state, controller, peers, active, composer } = messenger;
  const { modal, openPanel } = dialogs;
  const info = infoModalValue(modal, state.verified, (peer) => peers.some((p) => p.peer === peer && p.connected));
  // The same panels open alone and inside the settings hub; closing either closes the modal.
  const routePanel = (kind: PanelKind) => (
    <PanelRouter kind={kind} mobile={mobile} controller={controller} convState={state} active={active} host={host} thread={composer} openPanel={openPanel} onClose={dialogs.closeModal} />
  );
  const group = openGroup(messenger);
  return (
    <>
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
            onGroupCreated();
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
    </>
  );
}
