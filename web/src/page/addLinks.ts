// Add links from the desktop program: the start link and links of later launches. A link only
// ever yields an account id, which the person is then asked about; nothing else in it is acted
// on, and nothing is added before they say so.
import { extractAccountId } from "../display/ids";
import type { Host, UnlistenFn } from "../platform/host";

/** The account id an add link carries: a piece exactly "add" must stand in it. */
export function accountIdFromAddLink(link: string): string | null {
  const lowered = link.trim().toLowerCase();
  const pieces = lowered.split(/[:/#?]+/).filter((p) => p !== "");
  return pieces.includes("add") ? extractAccountId(lowered) : null;
}

/** What a link handed to the program asks: to add an account, or nothing it can do. */
export type OpenedLink = { kind: "add"; id: string } | { kind: "invalid"; link: string };

export function readOpenedLink(link: string): OpenedLink {
  const id = accountIdFromAddLink(link);
  return id !== null ? { kind: "add", id } : { kind: "invalid", link };
}

/** Hands every link the program is given to onLink while installed; the returned function
 * uninstalls. */
export function installAddLinks(host: Host, onLink: (link: OpenedLink) => void): () => void {
  let stopped = false;
  let unlisten: UnlistenFn | undefined;
  const handle = (link: unknown) => {
    if (typeof link === "string") onLink(readOpenedLink(link));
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
