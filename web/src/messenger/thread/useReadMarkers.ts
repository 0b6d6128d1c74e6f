import { useEffect, useRef } from "react";

/** Sends the read marker on opening, on focus, on returning to a visible page, and when new
 * incoming messages arrive while the person is looking at them (page visible and focused). A
 * group's marker goes to no one; it keeps what was seen, so its unread count outlives a reload. */
export function useReadMarkers(peer: string, markRead: (peer: string) => void, lastIncoming: number | null) {
  const markRef = useRef(markRead);
  markRef.current = markRead;
  const seen = useRef<{ peer: string; last: number | null } | null>(null);
  useEffect(() => {
    const before = seen.current;
    seen.current = { peer, last: lastIncoming };
    // Opening is marked by the effect below; only news in the same conversation counts here.
    if (before?.peer !== peer || lastIncoming === null || lastIncoming === before.last) return;
    if (!document.hidden && document.hasFocus()) markRef.current(peer);
  }, [peer, lastIncoming]);
  useEffect(() => {
    const mark = () => markRef.current(peer);
    const onVisible = () => {
      if (!document.hidden) mark();
    };
    mark();
    window.addEventListener("focus", mark);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", mark);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [peer]);
}
