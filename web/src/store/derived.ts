// Pure views of the store state that the screens draw.
import type { Decisions, PlatformDecisionView } from "../api/types";
import { conversationPerson, distinctPersons, type Person } from "../display/persons";
import { lastMessageText, PENDING_DECISION_VIEW, toMessageViews, type MessageView } from "../display/messages";
import { listOrder } from "./order";
import type { Connection, Conversation, MessengerState } from "./state";

export interface ConversationRow {
  peer: string;
  person: Person;
  unread: number;
  connected: boolean;
  lastText: string;
  count: number;
  pinned: boolean;
  blocked: boolean;
}

function personOf(state: Pick<MessengerState, "aliases" | "groups">, peer: string): Person {
  const alias = Object.hasOwn(state.aliases, peer) ? state.aliases[peer] : undefined;
  const group = Object.hasOwn(state.groups, peer) ? state.groups[peer] : undefined;
  return conversationPerson(peer, alias, group?.name);
}

/** The people of the conversations, in their order, each told apart from the others. */
function personsOf(conversations: readonly Conversation[], state: Pick<MessengerState, "aliases" | "groups">): Person[] {
  return distinctPersons(conversations.map((c) => personOf(state, c.peer)));
}

/** Rows of the rail: pinned first, each part by most recent activity. */
export function conversationRows(
  conversations: Conversation[],
  state: Pick<MessengerState, "aliases" | "groups" | "pinned"> & Partial<Pick<MessengerState, "blocked">>,
): ConversationRow[] {
  const pinned = new Set(state.pinned);
  const ordered = listOrder(conversations, state.pinned);
  const persons = personsOf(ordered, state);
  return ordered.map((c, i) => ({
    peer: c.peer,
    person: persons[i]!,
    unread: c.unread,
    connected: c.connected,
    lastText: lastMessageText(c.messages[c.messages.length - 1]),
    count: c.messages.length,
    pinned: pinned.has(c.peer),
    blocked: state.blocked?.includes(c.peer) ?? false,
  }));
}

export function activeConversation(
  state: Pick<MessengerState, "conversations" | "activePeer" | "aliases" | "groups">,
): { peer: string; person: Person } | null {
  const i = state.conversations.findIndex((conv) => conv.peer === state.activePeer);
  if (i < 0) return null;
  return { peer: state.conversations[i]!.peer, person: personsOf(state.conversations, state)[i]! };
}

export function activeMessageViews(conversations: Conversation[], activePeer: string | null): MessageView[] {
  const c = conversations.find((conv) => conv.peer === activePeer);
  return c ? toMessageViews(c.messages) : [];
}

export function decisionViews(decisions: Decisions | null): {
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
} {
  return {
    bootstrapView: decisions?.bootstrap ?? PENDING_DECISION_VIEW,
    outboundView: decisions?.outbound ?? PENDING_DECISION_VIEW,
    receiveView: decisions?.receive ?? PENDING_DECISION_VIEW,
  };
}

/** Where start stands, as the start card and the window's own mark tell it: a lost connection
 * is still a started account. */
export type StartPhase = "connecting" | "ready" | "error";

export function startPhase(connection: Connection): StartPhase {
  if (connection.kind === "connecting") return "connecting";
  return connection.kind === "failed" ? "error" : "ready";
}
