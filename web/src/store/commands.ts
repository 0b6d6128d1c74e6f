// The commands: start, and every action a screen takes, composed from one unit per feature over
// the same box. Each sends its command and puts what it changed into the state.
import type { CommandApi } from "../api/commandApi";
import { createAccountCommands } from "./accountCommands";
import type { StoreBox } from "./box";
import { createContactCommands } from "./contactCommands";
import { createConversationCommands } from "./conversationCommands";
import type { Conversations } from "./conversations";
import { createGroupCommands } from "./groupCommands";

export function createCommands(api: CommandApi, box: StoreBox, held: Conversations) {
  const { show, open, ...conversation } = createConversationCommands(api, box, held);
  return {
    ...createAccountCommands(api, box, held),
    ...conversation,
    ...createContactCommands(api, box, open),
    ...createGroupCommands(api, box, held, show),
  };
}

export type Commands = ReturnType<typeof createCommands>;
