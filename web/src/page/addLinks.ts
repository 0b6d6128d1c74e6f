// Add links from the desktop program: the start link and links of later launches. A link only
// ever yields an account id, which opens a conversation; nothing else in it is acted on.
import { extractAccountId } from "../display/ids";
import type { Host, UnlistenFn } from "../platform/host";

/** The account id an add link carries: a piece exactly "add" must stand in it. */
export function accountIdFromAddLink(link: string): string | null {
  const lowered = link.trim().toLowerCase();
  const pieces = lowered.split(/[:/#?]+/).filter((p) => p !== "");
  return pieces.includes("add") ? extractAccountId(lowered) : null;
}

/** Hands every add link to addPeer while installed; the returned function uninstalls. */
export function installAddLinks(host: Host, addPeer: (id: string) => void): () => void {
  let stopped = false;
  let unlisten: UnlistenFn | undefined;
  const handle = (link: unknown) => {
    if (typeof link !== "string") return;
    const id = accountIdFromAddLink(link);
    if (id !== null) addPeer(id);
  };
  void (async () => {
    try {
      const current = await host.deepLink.currentLinks();
      if (!stopped && Array.isArray(current)) current.forEach(handle);
    } catch {
      // no deep-link support: add links are simply off
    }
    if (stopped) return;
    try {
      const stop = await host.deepLink.onLink((links) => {
        if (!stopped && Array.isArray(links)) links.forEach(handle);
      });
      if (stopped) stop();
      else unlisten = stop;
    } catch {
      // as above
    }
  })();
  return () => {
    stopped = true;
    unlisten?.();
  };
}
