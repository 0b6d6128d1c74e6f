import { useEffect, useRef, useState } from "react";

export const COPIED_MS = 1_200;

/** Copies a non-empty text and shows the copied mark for a moment; a refused clipboard shows nothing. */
export function useCopy(): { copied: boolean; copy: (text: string | null | undefined) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  function copy(text: string | null | undefined) {
    if (!text) return;
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    writing.then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  }

  return { copied, copy };
}
