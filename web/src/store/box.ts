// The store's one observable state: every change replaces the state object and tells the
// listeners. The units of the store (the conversations held, the receive loop, the commands)
// read and change it only through here.
import { displayedError, failureCode, isSaveFailure } from "../api/errors";
import { initialMessengerState, MAX_EVENTS, type EventKind, type FailureSource, type MessengerState } from "./state";

/** What an action clears as it begins: the failure told before it. */
export const NO_FAILURE = { failure: null } satisfies Partial<MessengerState>;

/** The failure of an action, and, when the core said the account's state could not be
 * written, the notice that stays until a poll (which writes first) goes through again; any
 * command may be the one that finds it. */
export function failurePatch(e: unknown, source: FailureSource = "action"): Partial<MessengerState> {
  const text = displayedError(e);
  const patch: Partial<MessengerState> = { failure: { text, code: failureCode(e), source } };
  if (isSaveFailure(e)) patch.saveFailure = text;
  return patch;
}

/** A refusal of the page's own, before any command: no code. */
export const refusalPatch = (text: string): Partial<MessengerState> => ({ failure: { text, code: null, source: "action" } });

/** A start that did not end well: failed for good, with its reason. */
export function startFailurePatch(e: unknown): Partial<MessengerState> {
  const error = displayedError(e);
  return { connection: { kind: "failed", error, code: failureCode(e) }, ...(isSaveFailure(e) ? { saveFailure: error } : {}) };
}

/** A poll that failed. An account that cannot be saved is no lost connection: that is told like
 * an action's failure, and the relay did answer. Otherwise a started connection is lost, and
 * what the poll said is the connection's; before start ended, it is told like an action's. */
export function pollFailurePatch(state: MessengerState, e: unknown): Partial<MessengerState> {
  if (isSaveFailure(e)) return { ...failurePatch(e, "poll"), ...(state.connection.kind === "lost" ? { connection: { kind: "ready" } } : {}) };
  const { kind } = state.connection;
  if (kind === "ready" || kind === "lost") return { connection: { kind: "lost", error: displayedError(e), code: failureCode(e) }, failure: null };
  return failurePatch(e, "poll");
}

/** A poll that went through: the connection is back, the account was saved, and a poll's own
 * failure goes; null when nothing changes. */
export function pollSuccessPatch(state: MessengerState): Partial<MessengerState> | null {
  const patch: Partial<MessengerState> = {};
  if (state.connection.kind === "lost") patch.connection = { kind: "ready" };
  if (state.saveFailure !== null) patch.saveFailure = null;
  if (state.failure?.source === "poll") patch.failure = null;
  return Object.keys(patch).length > 0 ? patch : null;
}

export interface StoreBox {
  get(): MessengerState;
  set(patch: Partial<MessengerState>): void;
  subscribe(listener: () => void): () => void;
  /** Adds an entry to the event list (newest first, at most MAX_EVENTS). */
  event(kind: EventKind, detail: string): void;
}

export function createStoreBox(now: () => number = Date.now): StoreBox {
  let state: MessengerState = initialMessengerState;
  const listeners: Array<() => void> = [];
  const box: StoreBox = {
    get: () => state,
    set(patch) {
      state = { ...state, ...patch };
      for (const listener of listeners.slice()) listener();
    },
    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const i = listeners.indexOf(listener);
        if (i >= 0) listeners.splice(i, 1);
      };
    },
    event(kind, detail) {
      box.set({ events: [{ t: now(), kind, detail }, ...state.events].slice(0, MAX_EVENTS) });
    },
  };
  return box;
}

export const isGroupIn = (state: MessengerState, id: string) => Object.hasOwn(state.groups, id);

export const isOwnIdIn = (state: MessengerState, id: string) =>
  state.accountId !== null && id.toLowerCase() === state.accountId.toLowerCase();
