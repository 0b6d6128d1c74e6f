// A scripted stand-in for the desktop program, for unit tests only. Every host operation is
// recorded under a name ("command" and other invoked commands by their own name, the rest as
// "window.minimize", "updater.check", ...) and answered from a script: a value, a failure text,
// never, or a function of the arguments. Events are emitted on demand.
import type { Host, UnlistenFn } from "../platform/host";

export type Answer =
  | { value: unknown }
  | { fail: string }
  | { never: true }
  | ((args: unknown) => unknown);

export interface FakeCall {
  op: string;
  args: unknown;
}

export interface FakeHost extends Host {
  readonly calls: FakeCall[];
  /** Arguments of every call of one operation, in order. */
  callsOf(op: string): unknown[];
  /** Answers every later call of the operation this way. */
  answer(op: string, answer: Answer): void;
  /** Answers only the next call of the operation this way (queued before the standing answer). */
  answerOnce(op: string, answer: Answer): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  setInShell(inShell: boolean): void;
}

export const DEEP_LINK_EVENT = "deep-link://new-url";
export const RESIZED_EVENT = "vl-shell://resized";

export function createFakeHost(options: { inShell?: boolean; answers?: Record<string, Answer> } = {}): FakeHost {
  let inShell = options.inShell ?? true;
  const standing = new Map<string, Answer>(Object.entries(options.answers ?? {}));
  const queued = new Map<string, Answer[]>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: FakeCall[] = [];

  async function call<T>(op: string, args?: unknown): Promise<T> {
    calls.push({ op, args });
    const queue = queued.get(op);
    const answer = queue && queue.length > 0 ? queue.shift() : standing.get(op);
    if (answer === undefined) return undefined as T;
    if (typeof answer === "function") return (await answer(args)) as T;
    if ("never" in answer) return new Promise<T>(() => {});
    if ("fail" in answer) throw new Error(answer.fail);
    return answer.value as T;
  }

  function subscribe(event: string, handler: (payload: unknown) => void): UnlistenFn {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const own = (payload: unknown) => handler(payload);
    set.add(own);
    return () => {
      set.delete(own);
    };
  }

  async function listenOp<T>(op: string, event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
    await call(op, { event });
    return subscribe(event, handler as (payload: unknown) => void);
  }

  return {
    calls,
    callsOf: (op) => calls.filter((c) => c.op === op).map((c) => c.args),
    answer: (op, answer) => void standing.set(op, answer),
    answerOnce: (op, answer) => {
      const queue = queued.get(op) ?? [];
      queue.push(answer);
      queued.set(op, queue);
    },
    emit: (event, payload) => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    setInShell: (value) => {
      inShell = value;
    },

    isInShell: () => inShell,
    invoke: (cmd, args) => call(cmd, args ?? {}),
    listen: (event, handler) => listenOp("listen", event, handler),
    window: {
      minimize: () => call("window.minimize"),
      toggleMaximize: () => call("window.toggleMaximize"),
      close: () => call("window.close"),
      isMaximized: () => call("window.isMaximized"),
      isVisible: () => call("window.isVisible"),
      startDragging: () => call("window.startDragging"),
      onResized: (handler) => listenOp("window.onResized", RESIZED_EVENT, handler),
      installDragRegions: async () => {
        await call("window.installDragRegions");
        return () => void calls.push({ op: "window.uninstallDragRegions", args: undefined });
      },
    },
    updater: {
      check: () => call("updater.check"),
      downloadAndInstall: () => call("updater.downloadAndInstall"),
    },
    relaunch: () => call("relaunch"),
    notification: {
      isPermissionGranted: () => call("notification.isPermissionGranted"),
      requestPermission: () => call("notification.requestPermission"),
      send: (title, body) => call("notification.send", { title, body }),
    },
    autostart: {
      enable: () => call("autostart.enable"),
      disable: () => call("autostart.disable"),
      isEnabled: () => call("autostart.isEnabled"),
    },
    deepLink: {
      currentLinks: () => call("deepLink.currentLinks"),
      onLink: (handler) => listenOp("deepLink.onLink", DEEP_LINK_EVENT, handler),
    },
  };
}
