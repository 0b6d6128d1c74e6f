// The people: adding someone (by id or invite link, pairing code or username), blocking,
// marking verified, and the safety number to compare. An add opens the person's conversation.
import type { CommandApi } from "../api/commandApi";
import { extractAccountId } from "../display/ids";
import { failurePatch, isOwnIdIn, NO_FAILURE, refusalPatch, type StoreBox } from "./box";
import { actionRunner, oneLessBusy, oneMoreBusy, withoutPeer, withPeer } from "./commandSteps";

/** What an add refuses before it sends anything, and what it says of an answer that names the
 * account itself. */
export const ADD_REFUSALS = {
  notAnId: "Enter a valid account id or invite link.",
  ownId: "That's your own id — paste the other person's.",
  noCode: "Enter a pairing code.",
  ownCode: "That code is your own — share it with someone else.",
  noUsername: "Enter a username.",
  ownUsername: "That's your own username.",
} as const;

export function createContactCommands(api: CommandApi, box: StoreBox, open: (peer: string) => Promise<void>) {
  const action = actionRunner(box);
  const isOwnId = (id: string) => isOwnIdIn(box.get(), id);

  return {
    async addPeer(text: string): Promise<void> {
      const id = extractAccountId(text);
      if (id === null) return box.set(refusalPatch(ADD_REFUSALS.notAnId));
      if (isOwnId(id)) return box.set(refusalPatch(ADD_REFUSALS.ownId));
      box.set({ ...oneMoreBusy(box), ...NO_FAILURE });
      try {
        await api.addContact(id);
        await open(id);
      } catch (e) {
        box.set(failurePatch(e, "action"));
      } finally {
        box.set(oneLessBusy(box));
      }
    },

    /** Opens the conversation an add link names. A failure is thrown, not set as the page's
     * error: it belongs to the link, not to whichever conversation is open. */
    async openLink(id: string): Promise<void> {
      if (isOwnId(id)) throw new Error(ADD_REFUSALS.ownId);
      await api.addContact(id);
      await open(id);
    },

    async addByPairing(code: string): Promise<{ account_id: string }> {
      const trimmed = code.trim();
      if (!trimmed) throw new Error(ADD_REFUSALS.noCode);
      const result = await api.addByPairing(trimmed);
      if (isOwnId(result.account_id)) throw new Error(ADD_REFUSALS.ownCode);
      await open(result.account_id);
      return result;
    },

    async addByUsername(name: string, acceptNewAccount = false): Promise<{ account_id: string; tofu: boolean }> {
      const trimmed = name.trim();
      if (!trimmed) throw new Error(ADD_REFUSALS.noUsername);
      const result = await api.addByUsername(trimmed, acceptNewAccount);
      if (isOwnId(result.account_id)) throw new Error(ADD_REFUSALS.ownUsername);
      box.set({ aliases: { ...box.get().aliases, [result.account_id]: trimmed.toLowerCase() } });
      await open(result.account_id);
      return result;
    },

    block: (peer: string) =>
      action(async () => {
        await api.block(peer);
        box.set({ blocked: withPeer(box.get().blocked, peer) });
      }),
    unblock: (peer: string) =>
      action(async () => {
        await api.unblock(peer);
        box.set({ blocked: withoutPeer(box.get().blocked, peer) });
      }),
    setVerified: (peer: string, on: boolean) =>
      action(async () => {
        if (on) await api.setVerified(peer);
        else await api.unsetVerified(peer);
        box.set({ verified: on ? withPeer(box.get().verified, peer) : withoutPeer(box.get().verified, peer) });
      }),

    async safetyNumber(peer: string): Promise<{ digits: string; grouped: string } | null> {
      try {
        return await api.safetyNumber(peer);
      } catch {
        return null;
      }
    },
  };
}
