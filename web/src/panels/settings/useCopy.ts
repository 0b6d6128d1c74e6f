import { useEffect, useRef, useState } from "react";

export const COPIED_MS = 1_200;

/** Copies a non-empty text and marks, for a moment, which of several fields it came from; a
 * refused clipboard marks nothing. */
export function useCopyMark<K>(): { copied: K | null; copy: (key: K, text: string | null | undefined) => void } {
  const [copied, setCopied] = useState<K | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  function copy(key: K, text: string | null | undefined) {
    if (!text) return;
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    writing.then(
      () => {
        setCopied(() => key);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(null), COPIED_MS);
      },
      () => {},
    );
  }

  return { copied, copy };
}

/** Copies a non-empty text and shows the copied mark for a moment; a refused clipboard shows nothing. */
export function useCopy(): { copied: boolean; copy: (text: string | null | undefined) => void } {
  const { copied, copy } = useCopyMark<true>();
  return { copied: copied !== null, copy: (text) => copy(true, text) };
}
