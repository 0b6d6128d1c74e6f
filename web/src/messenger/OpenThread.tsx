// The open conversation as the store holds it: the thread fed from the window's state.
import type { ReactNode } from "react";
import type { GroupMeta } from "../api/types";
import type { Person } from "../display/persons";
import type { Host } from "../platform/host";
import type { useMessenger } from "../store/useMessenger";
import type { LinkView } from "./connection";
import { Thread } from "./thread/Thread";

/** What the window's store gives: its state, its actions and what is derived for the screen. */
export type Messenger = ReturnType<typeof useMessenger>;

/** The group the open conversation is, or null for a one-to-one conversation (or none open). */
export function openGroup(messenger: Messenger): GroupMeta | null {
  const { state, active } = messenger;
  return active && Object.hasOwn(state.groups, active.peer) ? state.groups[active.peer]! : null;
}

export function OpenThread({
  messenger,
  active,
  me,
  conn,
  error,
  search,
  mobile,
  dot,
  host,
  nativeSide,
  onBack,
  openPanel,
  openProfile,
}: {
  messenger: Messenger;
  active: NonNullable<Messenger["active"]>;
  me: Person;
  conn: LinkView;
  error: string | null;
  search: string;
  mobile: boolean;
  dot: ReactNode;
  host: Host;
  nativeSide: string;
  onBack: () => void;
  openPanel: (kind: string) => void;
  openProfile: (person: Person, peer: string, own: boolean) => void;
}) {
  const { state, controller, messages, composer } = messenger;
  const peer = active.peer;
  const group = openGroup(messenger);
  return (
    <Thread
      peer={peer}
      person={active.person}
      group={group}
      messages={messages}
      composer={composer}
      nativeSide={nativeSide}
      verified={state.verified.includes(peer)}
      aliases={state.aliases}
      outbound={state.activeDecisions?.outbound ?? null}
      error={error}
      link={conn}
      blocked={!group && state.blocked.includes(peer)}
      onUnblock={() => void controller.unblock(peer)}
      disappearingSecs={Object.hasOwn(state.disappearing, peer) ? state.disappearing[peer]! : 0}
      me={me}
      search={search}
      mobile={mobile}
      dot={dot}
      host={host}
      onBack={onBack}
      openPanel={openPanel}
      onProfile={() => openProfile(active.person, peer, false)}
      markRead={(p) => void controller.markRead(p)}
      onAttach={(name, mime, data) => controller.sendAttachment(name, mime, data)}
      fileBytes={controller.fileBytes}
    />
  );
}
