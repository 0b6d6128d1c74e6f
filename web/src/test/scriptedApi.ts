// A command API over a scripted transport: the real command building and result reading, with
// the controller replaced by per-command handlers. Every command sent is recorded.
import { createCommandApi } from "../api/commandApi";
import { MessagingError, type ErrorCode } from "../api/errors";
import type { CommandObject } from "../api/types";

/** Answers a command with its result, or with a promise of it. */
export type Handler = (command: CommandObject) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const ME = "a".repeat(64);
export const BOB = "b".repeat(64);
export const CAROL = "c".repeat(64);
export const GROUP = "d".repeat(64);

export function scriptedApi(handlers: Record<string, Handler> = {}) {
  const sent: CommandObject[] = [];
  const defaults: Record<string, Handler> = {
    account_id: () => ({ account_id: ME }),
    publish_self: () => null,
    conversation_flags: () => ({}),
    poll: () => ({ messages: [], updated: [] }),
    history: () => ({ messages: [] }),
    decisions: () => new Promise(() => {}),
  };
  const table: Record<string, Handler> = { ...defaults, ...handlers };
  const api = createCommandApi(
    async (command) => {
      sent.push(command);
      const handler = table[command.cmd];
      return handler ? await handler(command) : null;
    },
    async () => false,
  );
  return {
    api,
    sent,
    /** The commands sent with one name. */
    commands: (cmd: string) => sent.filter((c) => c.cmd === cmd),
    on(cmd: string, handler: Handler) {
      table[cmd] = handler;
    },
  };
}

export const failWith = (message: string, code: ErrorCode | null = null): Handler => () => {
  throw new MessagingError(message, code);
};

/** Lets every queued promise callback run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}
