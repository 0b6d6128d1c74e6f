// The store's one observable state: every change replaces the state object and tells the
// listeners. The units of the store (the conversations held, the receive loop, the commands)
// read and change it only through here.
import { displayedError, failureCode, isSaveFailure } from "../api/errors";
import { initialMessengerState, MAX_EVENTS, type ErrorSource, type EventKind, type MessengerState } from "./state";

export const CLEAR_ERROR = { error: null, errorSource: undefined, errorCode: null } satisfies Partial<MessengerState>;

/** What a failure changes: the error shown, and, when the core said the account's state could
 * not be written, the notice that stays until a poll (which writes first) goes through again;
 * any command may be the one that finds it. */
export function failurePatch(e: unknown, source?: ErrorSource): Partial<MessengerState> {
  const error = displayedError(e);
  const errorCode = failureCode(e);
  const patch: Partial<MessengerState> = source === undefined ? { error, errorCode } : { error, errorSource: source, errorCode };
  if (isSaveFailure(e)) patch.saveFailure = error;
  return patch;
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
      // An error set without a code has none: the code of an earlier failure never outlives it.
      state = "error" in patch && !("errorCode" in patch) ? { ...state, ...patch, errorCode: null } : { ...state, ...patch };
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
