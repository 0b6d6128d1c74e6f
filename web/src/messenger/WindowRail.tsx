// The rail as the window fills it: its filter, the add box, the conversations and the own card.
import type { ReactNode } from "react";
import type { Person } from "../display/persons";
import type { ConnectionPrefs } from "../panels/connection/connectionPrefs";
import type { Messenger } from "./OpenThread";
import { ConversationRail } from "./rail/ConversationRail";
import type { useRailFilter } from "./rail/useRailFilter";
import type { useAddBox } from "./useAddBox";
import type { useDialogs } from "./useDialogs";
import type { useWindowLayout } from "./useWindowLayout";
import styles from "./MessengerWindow.module.css";

export function WindowRail({
  messenger,
  rail,
  addBox,
  layout,
  dialogs,
  prefs,
  ready,
  me,
  dot,
  badge,
  onHome,
}: {
  messenger: Messenger;
  rail: ReturnType<typeof useRailFilter>;
  addBox: ReturnType<typeof useAddBox>;
  layout: ReturnType<typeof useWindowLayout>;
  dialogs: ReturnType<typeof useDialogs>;
  prefs: ConnectionPrefs;
  ready: boolean;
  me: Person;
  dot: ReactNode;
  badge: ReactNode;
  onHome: () => void;
}) {
  const { state, controller, peers } = messenger;
  return (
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
      onHome={onHome}
      me={me}
      accountId={state.accountId}
      myUsername={state.myUsername}
      dot={dot}
      badge={badge}
      onIdCard={() => state.accountId && dialogs.openProfile(me, state.accountId, true)}
    />
  );
}
