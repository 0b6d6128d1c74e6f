// The one door to the desktop program. Everything that needs the shell takes a `Host`; the
// page-side shell modules are loaded on first use, so web mode and the prototype never load them.
import * as core from "../shell/core";
import type * as WindowModule from "../shell/window";

export type UnlistenFn = () => void;

export interface UpdateInfo {
  version: string;
  notes?: string | null;
  date?: string | null;
}

export type { WindowSize } from "../shell/window";

/** The page's own window, as the shell's window module offers it. */
export interface HostWindow extends WindowModule.CurrentWindow {
  /** Makes elements marked data-vl-drag move the window; answers the function that stops it. */
  installDragRegions(): Promise<() => void>;
}

export interface Host {
  isInShell(): boolean;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>;
  window: HostWindow;
  updater: {
    check(): Promise<UpdateInfo | null>;
    downloadAndInstall(): Promise<void>;
  };
  relaunch(): Promise<void>;
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<string>;
    send(title: string, body: string): Promise<void>;
  };
  autostart: {
    enable(): Promise<void>;
    disable(): Promise<void>;
    isEnabled(): Promise<boolean>;
  };
  deepLink: {
    currentLinks(): Promise<string[] | null>;
    onLink(handler: (links: string[]) => void): Promise<UnlistenFn>;
  };
}

// The shapes of the page-side shell modules, as host.ts calls them.
interface EventModule {
  listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>;
}
interface ProcessModule {
  restart(): Promise<void>;
}
interface UpdaterModule {
  check(): Promise<UpdateInfo | null>;
  install?(): Promise<void>;
  downloadAndInstall?(): Promise<void>;
}
interface NotificationModule {
  permissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  notify(title: string, body: string): void | Promise<void>;
}
interface AutostartModule {
  enable(): Promise<void>;
  disable(): Promise<void>;
  isEnabled(): Promise<boolean>;
}
interface DeepLinkModule {
  currentLinks(): Promise<string[] | null>;
  onLink(handler: (links: string[]) => void): Promise<UnlistenFn>;
}

interface ShellModules {
  event: EventModule;
  window: typeof WindowModule;
  process: ProcessModule;
  updater: UpdaterModule;
  notification: NotificationModule;
  autostart: AutostartModule;
  deepLink: DeepLinkModule;
}

// Each shell module is its own chunk, fetched only when first needed.
const loaders = import.meta.glob(["../shell/*.ts", "!../shell/*.test.ts", "!../shell/core.ts"]);

const cache = new Map<string, Promise<unknown>>();

function load<K extends keyof ShellModules>(name: K): Promise<ShellModules[K]> {
  let pending = cache.get(name);
  if (!pending) {
    const loader = loaders[`../shell/${name}.ts`];
    pending = loader ? loader() : Promise.reject(new Error(`shell module ${name} is not available`));
    // A failed load may be retried later (for example after a transient error).
    pending.catch(() => cache.delete(name));
    cache.set(name, pending);
  }
  return pending as Promise<ShellModules[K]>;
}

const win = async () => (await load("window")).currentWindow();

/** The host over the real desktop bridge. */
export const shellHost: Host = {
  isInShell: () => core.isInShell(),
  invoke: (cmd, args) => core.invoke(cmd, args),
  listen: async (event, handler) => (await load("event")).listen(event, handler),
  window: {
    minimize: async () => (await win()).minimize(),
    toggleMaximize: async () => (await win()).toggleMaximize(),
    close: async () => (await win()).close(),
    isMaximized: async () => (await win()).isMaximized(),
    isVisible: async () => (await win()).isVisible(),
    startDragging: async () => (await win()).startDragging(),
    onResized: async (handler) => (await win()).onResized(handler),
    installDragRegions: async () => {
      return (await load("window")).installDragRegions(document);
    },
  },
  updater: {
    check: async () => (await load("updater")).check(),
    downloadAndInstall: async () => {
      const m = await load("updater");
      const install = m.install ?? m.downloadAndInstall;
      if (!install) throw new Error("the updater cannot install");
      await install.call(m);
    },
  },
  relaunch: async () => (await load("process")).restart(),
  notification: {
    isPermissionGranted: async () => (await load("notification")).permissionGranted(),
    requestPermission: async () => (await load("notification")).requestPermission(),
    send: async (title, body) => {
      await (await load("notification")).notify(title, body);
    },
  },
  autostart: {
    enable: async () => (await load("autostart")).enable(),
    disable: async () => (await load("autostart")).disable(),
    isEnabled: async () => (await load("autostart")).isEnabled(),
  },
  deepLink: {
    currentLinks: async () => (await load("deepLink")).currentLinks(),
    onLink: async (handler) => (await load("deepLink")).onLink(handler),
  },
};

/** True when the page runs inside the desktop program. */
export function isInShell(): boolean {
  return core.isInShell();
}

/** True when the desktop program's internal bridge is present (the visibility wiring needs it). */
export function hasShellBridge(): boolean {
  return core.hasBridge();
}
