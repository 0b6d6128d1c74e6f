// The parts the store's units are built on, for their tests: a scripted API, the one box (every
// state it holds deep-frozen, so that an edit in place throws) and the conversations held over a
// file cache that reads through the API.
import type { ChatMessage, CommandObject } from "../api/types";
import { createStoreBox } from "../store/box";
import { fileReader } from "../store/controllerStore";
import { createConversations } from "../store/conversations";
import { createFileCache } from "../store/fileCache";
import { deepFreeze, scriptedApi, type Handler } from "./scriptedApi";

export function storeParts(handlers: Record<string, Handler> = {}, now: () => number = () => 42) {
  const scripted = scriptedApi(handlers);
  const box = createStoreBox(now);
  deepFreeze(box.get());
  box.subscribe(() => deepFreeze(box.get()));
  const held = createConversations(scripted.api, box, createFileCache(fileReader(scripted.api)));
  return { ...scripted, box, held, state: () => box.get() };
}

/** A message that came in, at a fixed time. */
export const incoming = (peer: string, seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  direction: "incoming",
  peer,
  text: "hello " + seq,
  seq,
  ts: 1_700_000_000,
  ...extra,
});

/** Answers "history" from a table of conversations. */
export const historyOf =
  (table: Record<string, ChatMessage[]>): Handler =>
  (c: CommandObject) => ({ messages: table[c.peer as string] ?? [] });
