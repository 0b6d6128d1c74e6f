import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { CommandApi } from "../api/commandApi";
import { mePerson } from "../display/persons";
import { notifyNewMessages } from "../platform/notifications";
import { shellHost, type Host } from "../platform/host";
import { createControllerStore, type ControllerStore, type StoreOptions } from "./controllerStore";
import { activeConversation, activeMessageViews, conversationRows, decisionViews } from "./derived";
import { readKept, withDraft, withoutGone, writeKept, type Drafts } from "./drafts";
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

  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);

  // What a reload kept (the open conversation, the drafts) comes back once the conversations are
  // loaded; nothing is written over it before then.
  const [restored, setRestored] = useState(false);
  const [drafts, setDrafts] = useState<Drafts>({});
  // The one start of this store: a second mount (strict mode) waits for the same one.
  const started = useRef<Promise<void> | null>(null);
  useEffect(() => {
    let live = true;
    started.current ??= store.start();
    void started.current.then(() => {
      const account = store.getState().accountId;
      if (!live || account === null) return;
      const kept = readKept(account);
      setDrafts((typed) => ({ ...kept.drafts, ...typed }));
      if (kept.open !== null && store.getState().activePeer === null) store.setActive(kept.open);
      setRestored(true);
    });
    // A poll goes to the network holding the account: it starts once the list is read, so
    // that the list never waits for the service.
    let stopLoop = nothing;
    void store.listed().then(() => {
      if (!live) return;
      stopLoop = mode === "shell" ? runShellPollLoop(store, apiRef.current.waitForDelivery) : runWebPollLoop(store);
    });
    if (mode === "shell") {
      return () => {
        live = false;
        stopLoop();
      };
    }
    return () => {
      live = false;
      stopLoop();
    };
  }, [store, mode]);

  useEffect(() => {
    if (restored && state.accountId !== null) writeKept(state.accountId, { open: state.activePeer, drafts });
  }, [restored, state.accountId, state.activePeer, drafts]);

  // A conversation that goes (deleted, left) takes its draft with it.
  const heldPeers = useRef<string[]>([]);
  useEffect(() => {
    const now = state.conversations.map((c) => c.peer);
    const before = heldPeers.current;
    heldPeers.current = now;
    setDrafts((d) => withoutGone(d, before, now));
  }, [state.conversations]);

  // Each conversation has its own draft; the composer shows the open one's.
  const activePeer = state.activePeer;
  const draft = activePeer === null ? "" : (drafts[activePeer] ?? "");
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const setDraft = useCallback(
    (text: string) => {
      if (activePeer !== null) setDrafts((d) => withDraft(d, activePeer, text));
    },
    [activePeer],
  );
  // Sends from the composer still on their way, until a failed one has put its text back: the
  // composer is empty meanwhile, yet the window is not idle.
  const [sending, setSending] = useState(0);

  const peers = useMemo(
    () => conversationRows(state.conversations, { aliases: state.aliases, groups: state.groups, pinned: state.pinned, blocked: state.blocked }),
    [state.conversations, state.aliases, state.groups, state.pinned, state.blocked],
  );
  const active = useMemo(
    () =>
      activeConversation({
        conversations: state.conversations,
        activePeer: state.activePeer,
        aliases: state.aliases,
        groups: state.groups,
      }),
    [state.conversations, state.activePeer, state.aliases, state.groups],
  );
  const messages = useMemo(
    () => activeMessageViews(state.conversations, state.activePeer),
    [state.conversations, state.activePeer],
  );

  const composer = useMemo<ThreadModel>(
    () => ({
      messages,
      draft,
      setDraft,
      ...decisionViews(state.activeDecisions),
      send: (text?: string) => {
        const body = (text ?? draftRef.current).trim();
        const peer = store.getState().activePeer;
        if (!body || peer === null) return;
        setDrafts((d) => withDraft(d, peer, ""));
        setSending((n) => n + 1);
        void store.send(body).then((ok) => {
          // A failed send gives the text back, unless the user has started a new one.
          if (!ok) setDrafts((d) => ((d[peer] ?? "") === "" ? withDraft(d, peer, body) : d));
          setSending((n) => n - 1);
        });
      },
    }),
    [messages, draft, setDraft, state.activeDecisions, store],
  );
  // Unsent text of any conversation: a relaunch of the program would lose it.
  const unsentDraft = Object.values(drafts).join("");

  return { state, controller: store, peers, active, messages, composer, mePerson, sending: sending > 0, unsentDraft };
}
