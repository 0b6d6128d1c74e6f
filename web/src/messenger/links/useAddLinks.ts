// The links the desktop program is handed (its start link, later launches, a link opened while
// it runs), one at a time: each waits for the person's answer, and nothing is added before they
// choose Add. In web mode there are none.
import { useEffect, useState } from "react";
import { displayedError, failureCode } from "../../api/errors";
import { installAddLinks, type OpenedLink } from "../../page/addLinks";
import type { Host } from "../../platform/host";
import { addFailureText } from "../../display/addErrors";

export interface AddLinks {
  /** The link waiting for an answer, or null. */
  current: OpenedLink | null;
  adding: boolean;
  /** Why the last Add of this link failed, in the person's words. */
  error: string | null;
  add(): void;
  /** Done with this link (cancelled, or read): the next one, if any, comes up. */
  dismiss(): void;
}

export function useAddLinks(host: Host, enabled: boolean, openLink: (id: string) => Promise<void>): AddLinks {
  const [queue, setQueue] = useState<OpenedLink[]>([]);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!enabled) return;
    return installAddLinks(host, (link) => setQueue((q) => [...q, link]));
  }, [host, enabled]);

  const current = queue[0] ?? null;
  const dismiss = () => {
    setQueue((q) => q.slice(1));
    setError(null);
  };
  const add = () => {
    if (current?.kind !== "add" || adding) return;
    setAdding(true);
    setError(null);
    openLink(current.id).then(
      () => {
        setAdding(false);
        dismiss();
      },
      (e: unknown) => {
        setAdding(false);
        setError(addFailureText(e instanceof Error ? e.message : displayedError(e), failureCode(e)));
      },
    );
  };
  return { current, adding, error, add, dismiss };
}
