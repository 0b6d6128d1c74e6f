// Groups: creating one (which opens it) and leaving one.
import type { CommandApi } from "../api/commandApi";
import type { ChatMessage } from "../api/types";
import { abbreviateId } from "../display/ids";
import type { StoreBox } from "./box";
import { actionRunner, withoutKey } from "./commandSteps";
import type { ConversationCommands } from "./conversationCommands";
import type { Conversations } from "./conversations";

export function createGroupCommands(api: CommandApi, box: StoreBox, held: Conversations, show: ConversationCommands["show"]) {
  const action = actionRunner(box);

  return {
    async createGroup(name: string, members: string[]): Promise<{ group: string }> {
      const result = await api.createGroup(name, members);
      const group = result.group;
      try {
        box.set({ groups: (await api.conversationFlags()).groups });
      } catch {
        // the group is still opened below; its name arrives with the next flags read
      }
      let messages: ChatMessage[] = [];
      try {
        messages = await held.readWhole(group);
      } catch {
        // the group exists now: show it empty rather than lose it
      }
      show(group, messages, "group " + abbreviateId(group) + " created");
      return result;
    },

    leaveGroup: (group: string) =>
      action(async () => {
        await api.leaveGroup(group);
        box.set({ groups: withoutKey(box.get().groups, group), ...held.removal(group) });
      }),
  };
}
