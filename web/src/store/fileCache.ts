// The bytes of the files the page shows, held once: a conversation is read without them, and a
// file's bytes cross the bridge once, when a bubble first needs them (or as they arrived with
// a poll or went out with a send). Held within a bound, least recently used first out; what
// falls out is read again if it is needed again.

/** Base64 characters held at most (about 24 MiB of files). */
export const FILE_CACHE_CHARS = 32 * 1024 * 1024;

export interface FileCache {
  /** The file of that message: held, or read once (callers asking meanwhile share the read). */
  bytes(peer: string, seq: number): Promise<string>;
  /** Holds bytes the page has anyway (a poll carried them, or this side sent them). */
  put(peer: string, seq: number, dataB64: string): void;
  /** Lets go of every file of a conversation (deleted or cleared). */
  forget(peer: string): void;
  /** Base64 characters held now. */
  held(): number;
}

export function createFileCache(
  read: (peer: string, seq: number) => Promise<string>,
  limit: number = FILE_CACHE_CHARS,
): FileCache {
  // A Map keeps insertion order: re-inserting on use makes its first key the least recent.
  const held = new Map<string, string>();
  const reading = new Map<string, Promise<string>>();
  let chars = 0;
  const key = (peer: string, seq: number) => peer + ":" + seq;

  function keep(k: string, data: string): void {
    const before = held.get(k);
    if (before !== undefined) {
      chars -= before.length;
      held.delete(k);
    }
    // A file larger than the whole bound is handed over but not held.
    if (data.length > limit) return;
    held.set(k, data);
    chars += data.length;
    for (const [old, value] of held) {
      if (chars <= limit) break;
      held.delete(old);
      chars -= value.length;
    }
  }

  return {
    bytes(peer, seq) {
      const k = key(peer, seq);
      const data = held.get(k);
      if (data !== undefined) {
        keep(k, data);
        return Promise.resolve(data);
      }
      const pending = reading.get(k);
      if (pending) return pending;
      const started = read(peer, seq).then(
        (got) => {
          reading.delete(k);
          keep(k, got);
          return got;
        },
        (e: unknown) => {
          reading.delete(k);
          throw e;
        },
      );
      reading.set(k, started);
      return started;
    },
    put(peer, seq, dataB64) {
      keep(key(peer, seq), dataB64);
    },
    forget(peer) {
      for (const [k, value] of held) {
        if (k.startsWith(peer + ":")) {
          held.delete(k);
          chars -= value.length;
        }
      }
    },
    held: () => chars,
  };
}
