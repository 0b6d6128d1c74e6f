// Test kit: a panel opened through the messenger's panel router over a real store, redrawn from
// the store's state like the window does, so "once the store has applied it" is what is tested.
import { render } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { PanelRouter } from "../messenger/PanelRouter";
import type { PanelKind } from "../page/hooks";
import type { FakeHost } from "./fakeHost";
import { createControllerStore, type ControllerStore } from "../store/controllerStore";
import { activeConversation } from "../store/derived";
import { scriptedApi, type Handler } from "./scriptedApi";

function Routed({ store, kind, host, onClose, openPanel }: { store: ControllerStore; kind: PanelKind; host?: FakeHost; onClose: () => void; openPanel: (k: string) => void }) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return (
    <PanelRouter
      kind={kind}
      mobile={false}
      controller={store}
      convState={state}
      active={activeConversation(state)}
      onClose={onClose}
      openPanel={openPanel}
      {...(host ? { host } : {})}
    />
  );
}

export function routedPanel(kind: PanelKind, handlers: Record<string, Handler> = {}, host?: FakeHost) {
  const s = scriptedApi(handlers);
  const store = createControllerStore(s.api, { notify: () => {} });
  const closed: number[] = [];
  const opened: string[] = [];
  const view = render(<Routed store={store} kind={kind} host={host} onClose={() => closed.push(1)} openPanel={(k) => opened.push(k)} />);
  return { s, store, view, closed, opened };
}
