// The messenger's store: one observable state (box.ts) and three units that change it, each with
// its own job and tests: the conversations held (conversations.ts), the receive loop
// (receiveLoop.ts) and the commands (commands.ts). Every change replaces the state object;
// every step that waited reads the state again afterwards, so results merge into the newest
// state. The store does work in proportion to what changed: a poll's own reply updates the
// conversations it names, a conversation is read whole only while its state is unknown, and
// files' bytes are held once, in the file cache, never in the conversations.
import type { CommandApi } from "../api/commandApi";
import { notifyNewMessages } from "../platform/notifications";
import { createStoreBox } from "./box";
import { createCommands } from "./commands";
import { createConversations } from "./conversations";
import { createFileCache, type FileCache } from "./fileCache";
import { createReceiver } from "./receiveLoop";

export interface StoreOptions {
  /** Raises the desktop notification of a poll (count, abbreviated first sender). */
  notify?: (count: number, sender: string) => void;
  /** Whether the page has the input focus. */
  hasFocus?: () => boolean;
  now?: () => number;
  /** Where files' bytes are held (by default a cache over the API's one-message read). */
  files?: FileCache;
}

function documentHasFocus(): boolean {
  return typeof document !== "undefined" && document.hasFocus();
}

/** A file's bytes through the narrowest read there is: that one message, with its bytes. */
export function fileReader(api: CommandApi) {
  return async (peer: string, seq: number): Promise<string> => {
    const [m] = await api.history(peer, { seq });
    const data = m?.att?.data_b64;
    if (typeof data !== "string") throw new Error("that file is no longer here");
    return data;
  };
}

export function createControllerStore(api: CommandApi, options: StoreOptions = {}) {
  const box = createStoreBox(options.now ?? Date.now);
  const held = createConversations(api, box, options.files ?? createFileCache(fileReader(api)));
  const commands = createCommands(api, box, held);
  const receiver = createReceiver(api, box, held, {
    notify: options.notify ?? ((count, sender) => void notifyNewMessages(count, sender)),
    hasFocus: options.hasFocus ?? documentHasFocus,
    loadDecisions: commands.loadDecisions,
  });
  const { loadDecisions: _loadDecisions, ...actions } = commands;
  return {
    getState: box.get,
    subscribe: box.subscribe,
    poll: receiver.poll,
    ...actions,
  };
}

export type ControllerStore = ReturnType<typeof createControllerStore>;
