// The account itself: start, what the start told of the account's files, the pairing code and
// the username it is found by, the backup, and the read-receipts setting.
import type { CommandApi } from "../api/commandApi";
import type { ConversationFlags } from "../api/types";
import { NO_FAILURE, startFailurePatch, type StoreBox } from "./box";
import { actionRunner } from "./commandSteps";
import type { Conversations } from "./conversations";
import { emptyFlags, type MessengerState } from "./state";

export function flagsPatch(flags: ConversationFlags): Partial<MessengerState> {
  return {
    muted: flags.muted,
    blocked: flags.blocked,
    verified: flags.verified,
    disappearing: flags.disappearing,
    aliases: flags.aliases,
    myUsername: flags.myUsername,
    groups: flags.groups,
    pinned: flags.pinned,
    readReceipts: flags.readReceipts,
  };
}

export function createAccountCommands(api: CommandApi, box: StoreBox, held: Conversations) {
  const action = actionRunner(box);
  let started = false;

  // Settled once start has put the stored conversations in the state (or failed before): what
  // needs the network (the card's publication, the poll loop) comes after the list.
  let markListed!: () => void;
  const listed = new Promise<void>((resolve) => {
    markListed = resolve;
  });

  async function readFlags(): Promise<ConversationFlags> {
    try {
      return await api.conversationFlags();
    } catch {
      return emptyFlags();
    }
  }

  // Best effort: a backend that knows no such command has nothing to tell.
  async function loadStartNotices(): Promise<void> {
    try {
      const notices = await api.startNotices();
      if (notices.length > 0) box.set({ startNotices: notices });
    } catch {
      // nothing to show
    }
  }

  async function start(): Promise<void> {
    // Mounting twice (strict mode) must not start twice.
    if (started) return;
    started = true;
    box.set({ connection: { kind: "connecting" }, ...NO_FAILURE });
    try {
      // What the list shows is read first, all of it from the account on this machine.
      const accountId = await api.accountId();
      const [flags, log] = await Promise.all([readFlags(), held.readLog()]);
      box.set({ accountId, ...flagsPatch(flags) });
      held.loadStored(flags, log);
      markListed();
      // Told beside the rest of the start, which does not wait for it.
      void loadStartNotices();
      await api.publishSelf();
      box.set({ connection: { kind: "ready" } });
      box.event("ready", "session ready · card published");
    } catch (e) {
      box.set(startFailurePatch(e));
    } finally {
      markListed();
    }
  }

  return {
    start,
    /** Settles once start has listed the stored conversations, or failed before it could. */
    listed: () => listed,
    dismissStartNotices: () => box.set({ startNotices: [] }),

    pairingCode: () => api.pairingCode(),

    async claimUsername(name: string) {
      const result = await api.claimUsername(name);
      if (result.status === "created" || result.status === "already_owned") box.set({ myUsername: result.username });
      return result;
    },

    backupExport: async (passphrase: string): Promise<string> => (await api.backupExport(passphrase)).data_b64,

    setReadReceipts: (on: boolean) =>
      action(async () => {
        await api.setReadReceipts(on);
        box.set({ readReceipts: on });
      }),
  };
}
