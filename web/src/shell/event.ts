// Events the desktop program sends to the page ("vl:visibility", "deep-link://new-url", ...),
// delivered through the bridge's page-side listener registry.
import { bridge } from "./core";

export type UnlistenFn = () => void;

/**
 * Listens to a native event; the handler gets the event's payload. The returned function stops
 * listening (calling it twice is harmless).
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = bridge();
  const token = b.listen(event, (e) => handler(e.payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    if (typeof token === "function") token();
    else b.unlisten(event, token);
  };
}

/** Listens until the first event arrives. */
export async function once<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  let stop: UnlistenFn | undefined;
  let fired = false;
  // Not a `const`: the handler may run before listen() has returned, and then finds no handle
  // yet where a `const` would throw.
  // eslint-disable-next-line prefer-const
  stop = await listen<T>(event, (payload) => {
    if (fired) return;
    fired = true;
    stop?.();
    handler(payload);
  });
  // The event may have come while the registry was still answering.
  if (fired) stop();
  return stop;
}

/** Removes a listener by the id the bridge gave it. */
export async function unlisten(event: string, id: number): Promise<void> {
  bridge().unlisten(event, id);
}
