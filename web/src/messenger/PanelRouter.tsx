// Opens the panel of a kind.
import { useEffect } from "react";
import { BackupPanel } from "../panels/backup/BackupPanel";
import { ConnectionsPanel } from "../panels/connection/ConnectionsPanel";
import { TrustPanel } from "../panels/trust/TrustPanel";
import { DecisionPanel } from "../panels/decision/DecisionPanel";
import { GroupPanel } from "../panels/group/GroupPanel";
import { AiAccessPanel } from "../panels/info/AiAccessPanel";
import { AttachmentsPanel } from "../panels/info/AttachmentsPanel";
import { WhatWorksPanel } from "../panels/info/WhatWorksPanel";
import { NotificationsPanel } from "../panels/notifications/NotificationsPanel";
import { UpdatesPanel } from "../panels/updates/UpdatesPanel";
import { PanelBoundary } from "../ui/panelKit/PanelBoundary";
import { decisionViews } from "../store/derived";
import type { ThreadModel } from "../store/state";
import type { Person } from "../display/persons";
import type { Host } from "../platform/host";
import type { MessengerState } from "../store/state";
import type { ControllerStore } from "../store/controllerStore";
import type { PanelKind } from "../page/hooks";

export interface PanelRouterProps {
  kind: PanelKind;
  mobile: boolean;
  controller: ControllerStore;
  onClose: () => void;
  /** The store state the panels read (verified list ...). */
  convState?: MessengerState;
  /** The open conversation, or none. */
  active?: { peer: string; person: Person } | null;
  host?: Host;
  /** The open conversation's decision views (the composer object). */
  thread?: Pick<ThreadModel, "bootstrapView" | "outboundView" | "receiveView">;
  /** Replaces this panel by another one. */
  openPanel?: (kind: string) => void;
}

function ClosesAtOnce({ onClose }: { onClose: () => void }) {
  useEffect(() => {
    onClose();
  }, [onClose]);
  return null;
}

export function PanelRouter(props: PanelRouterProps) {
  return (
    <PanelBoundary key={props.kind} mobile={props.mobile} onClose={props.onClose}>
      <RoutedPanel {...props} />
    </PanelBoundary>
  );
}

function RoutedPanel(props: PanelRouterProps) {
  const { kind, mobile, controller, onClose, convState, active, host, thread, openPanel } = props;
  switch (kind) {
    case "trust":
      return (
        <TrustPanel
          controller={controller}
          mobile={mobile}
          onClose={onClose}
          active={active ?? null}
          verified={!!active && !!convState && convState.verified.includes(active.peer)}
        />
      );
    case "recovery":
      return <BackupPanel controller={controller} mobile={mobile} onClose={onClose} {...(host ? { host } : {})} />;
    case "connection":
      return <ConnectionsPanel controller={controller} mobile={mobile} onClose={onClose} accountId={convState?.accountId ?? null} conversations={convState?.conversations} />;
    case "ai":
      return (
        <AiAccessPanel
          controller={controller}
          mobile={mobile}
          onClose={onClose}
          active={active ?? null}
          blocked={!!active && !!convState && convState.blocked.includes(active.peer)}
        />
      );
    case "updates":
      return <UpdatesPanel mobile={mobile} onClose={onClose} openPanel={openPanel} {...(host ? { host } : {})} />;
    case "attachments":
      return <AttachmentsPanel mobile={mobile} onClose={onClose} />;
    case "notifications":
      return (
        <NotificationsPanel
          controller={controller}
          mobile={mobile}
          onClose={onClose}
          muted={convState?.muted ?? []}
          aliases={convState?.aliases ?? {}}
          readReceipts={convState?.readReceipts ?? true}
          {...(host ? { host } : {})}
        />
      );
    case "group": {
      // A group panel needs the core's metadata for the open conversation; nothing else is a group.
      const group = active && convState && Object.hasOwn(convState.groups, active.peer) ? convState.groups[active.peer]! : null;
      // The group panel belongs to the open group: once another conversation is open (or none),
      // it closes rather than show something else over it.
      if (!active || !convState || !group) return <ClosesAtOnce onClose={onClose} />;
      return (
        <GroupPanel
          controller={controller}
          mobile={mobile}
          onClose={onClose}
          group={group}
          groupId={active.peer}
          aliases={convState.aliases}
          accountId={convState.accountId}
        />
      );
    }
    case "policy":
      return <DecisionPanel mobile={mobile} onClose={onClose} thread={thread ?? decisionViews(convState?.activeDecisions ?? null)} />;
    case "onboarding":
      return <WhatWorksPanel mobile={mobile} onClose={onClose} openPanel={openPanel ?? (() => {})} />;
    default:
      // every kind has its panel: a new kind does not compile without one
      kind satisfies never;
      return null;
  }
}
