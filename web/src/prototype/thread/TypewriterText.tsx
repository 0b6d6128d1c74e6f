// An AI reply typed out once per page load: a reply that finished is shown whole from then on.
import { useEffect, useState } from "react";
import bubble from "../../conversation/MessageBubble/MessageBubble.module.css";

export const TYPE_INTERVAL_MS = 18;

const finished = new Set<number>();

/** Characters added per step: a long reply takes as many steps as a reply of 80. */
export function typeStep(length: number): number {
  return Math.max(1, Math.round(length / 80));
}

export function TypewriterText({ id, text }: { id: number; text: string }) {
  const [shown, setShown] = useState(() => (finished.has(id) ? text.length : 0));

  useEffect(() => {
    if (finished.has(id)) {
      setShown(text.length);
      return;
    }
    let n = 0;
    setShown(0);
    const step = typeStep(text.length);
    const timer = setInterval(() => {
      n = Math.min(text.length, n + step);
      setShown(n);
      if (n >= text.length) {
        finished.add(id);
        clearInterval(timer);
      }
    }, TYPE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [id, text]);

  const done = shown >= text.length;
  return (
    <span data-typing={done ? undefined : "true"}>
      {text.slice(0, shown)}
      {!done && <span className={`${bubble.caret} blink`} aria-hidden="true" />}
    </span>
  );
}

/** For tests: forget which replies finished. */
export function resetTypewriterForTests(): void {
  finished.clear();
}
