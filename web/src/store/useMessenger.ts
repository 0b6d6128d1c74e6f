import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { CommandApi } from "../api/commandApi";
import { displayedError } from "../api/errors";
import { installAddLinks } from "../page/addLinks";
import type { MessageView } from "../display/messages";
import { mePerson } from "../display/persons";
import { notifyNewMessages } from "../platform/notifications";
import { shellHost, type Host } from "../platform/host";
import { createControllerStore, type ControllerStore, type StoreOptions } from "./controllerStore";
import { activeConversation, activeMessageViews, conversationRows, decisionViews } from "./derived";
import { runShellPollLoop, runWebPollLoop } from "./pollLoop";
import type { ThreadModel } from "./state";

export type RunMode = "shell" | "web";

export interface MessengerOptions extends StoreOptions {
  mode?: RunMode;
  host?: Host;
}

const nothing = () => {};

export function useMessenger(api: CommandApi, options: MessengerOptions = {}) {
  const host = options.host ?? shellHost;
  const mode: RunMode = options.mode ?? (host.isInShell() ? "shell" : "web");

  // One store per window, built with the API of the first render.
  const storeRef = useRef<ControllerStore | null>(null);
  if (storeRef.current === null) {
    storeRef.current = createControllerStore(api, {
      ...options,
      notify: options.notify ?? ((count, sender) => void notifyNewMessages(count, sender, host)),
    });
  }
  const store = storeRef.current;
  const apiRef = useRef(api);
  // What the last add link that failed says; shown by the add field, never in a thread.
  const [linkNotice, setLinkNotice] = useState<string | null>(null);

  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);

  useEffect(() => {
    void store.start();
    if (mode === "shell") {
      const stopLoop = runShellPollLoop(store, apiRef.current.waitForDelivery);
      const stopLinks = installAddLinks(host, (id) => {
        setLinkNotice(null);
        store.openLink(id).catch((e: unknown) => setLinkNotice(e instanceof Error ? e.message : displayedError(e)));
      });
      return () => {
        stopLoop();
        stopLinks();
      };
    }
    return runWebPollLoop(store);
  }, [store, mode, host]);

  const [draft, setDraft] = useState("");
  const draftRef = useRef(draft);
  draftRef.current = draft;
  // Sends from the composer still on their way, until a failed one has put its text back: the
  // composer is empty meanwhile, yet the window is not idle.
  const [sending, setSending] = useState(0);

  const peers = useMemo(
    () => conversationRows(state.conversations, state),
    [state.conversations, state.aliases, state.groups, state.pinned],
  );
  const active = useMemo(
    () => activeConversation(state),
    [state.conversations, state.activePeer, state.aliases, state.groups],
  );
  const messages = useMemo(
    () => activeMessageViews(state.conversations, state.activePeer),
    [state.conversations, state.activePeer],
  );

  const composer = useMemo<ThreadModel<MessageView>>(
    () => ({
      messages,
      draft,
      setDraft,
      ...decisionViews(state.activeDecisions),
      pendingTofu: null,
      acceptTofu: nothing,
      cancelTofu: nothing,
      retryGap: nothing,
      retryingGap: false,
      draftMentionsAi: false,
      send: (text?: string) => {
        const body = (text ?? draftRef.current).trim();
        if (!body) return;
        setDraft("");
        setSending((n) => n + 1);
        void store.send(body).then((ok) => {
          // A failed send gives the text back, unless the user has started a new one.
          if (!ok) setDraft((current) => (current === "" ? body : current));
          setSending((n) => n - 1);
        });
      },
    }),
    [messages, draft, state.activeDecisions, store],
  );

  const dismissLinkNotice = () => setLinkNotice(null);
  return { state, controller: store, peers, active, messages, composer, mePerson, sending: sending > 0, linkNotice, dismissLinkNotice };
}
