// The composer's file pick: the button that opens the file chooser (or, where the composer takes
// no files itself, the attachments panel), the size check before anything is read, and what the
// pick says meanwhile: that it is attaching, or why it failed.
import { useRef, useState, type ChangeEvent } from "react";
import { readFileAsBase64 } from "../../api/files";
import { displayedError } from "../../api/errors";
import { AttachIcon } from "../../ui/icons";
import { fileSizeText } from "../labels";
import styles from "./Composer.module.css";

export const MAX_ATTACHMENT_BYTES = 4 * 1024 * 1024;

export interface AttachmentPick {
  name: string;
  mime: string;
  dataB64: string;
}

export function tooLargeText(name: string, size: number): string {
  return `"${name}" is ${fileSizeText(size)} — files up to 4 MiB are supported for now.`;
}

export interface FilePick {
  attaching: boolean;
  error: string | null;
  /** A failed attach is news until the person does the next thing in the composer. */
  clearError(): void;
  onFile(e: ChangeEvent<HTMLInputElement>): Promise<void>;
}

export function useFilePick(onAttach?: (file: AttachmentPick) => Promise<unknown>): FilePick {
  const [attaching, setAttaching] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function onFile(e: ChangeEvent<HTMLInputElement>) {
    const input = e.currentTarget;
    const file = input.files?.[0];
    // Emptied at once so that picking the same file again fires another change.
    input.value = "";
    if (!file || !onAttach) return;
    setError(null);
    if (file.size > MAX_ATTACHMENT_BYTES) {
      setError(tooLargeText(file.name, file.size));
      return;
    }
    setAttaching(true);
    try {
      const dataB64 = await readFileAsBase64(file);
      await onAttach({ name: file.name, mime: file.type || "application/octet-stream", dataB64 });
    } catch (err) {
      setError(err instanceof Error ? err.message : displayedError(err));
    } finally {
      setAttaching(false);
    }
  }

  return { attaching, error, clearError: () => setError(null), onFile };
}

export interface AttachButtonProps {
  pick: FilePick;
  canSend: boolean;
  onAttach?: (file: AttachmentPick) => Promise<unknown>;
  onOpenPanel: (kind: string) => void;
  /** Files cannot be sent here: no button at all. */
  noFiles?: string;
}

export function AttachButton({ pick, canSend, onAttach, onOpenPanel, noFiles }: AttachButtonProps) {
  const fileRef = useRef<HTMLInputElement>(null);
  return (
    <div className={styles.attachCell}>
      {noFiles !== undefined ? null : onAttach ? (
        <>
          <input ref={fileRef} type="file" hidden onChange={(e) => void pick.onFile(e)} data-testid="attach-input" />
          <button
            type="button"
            className={styles.attachBtn}
            data-tip="Attach a file (≤4 MiB, end-to-end encrypted)"
            aria-label="Attach a file (up to 4 MiB, end-to-end encrypted)"
            disabled={pick.attaching || !canSend}
            onClick={() => fileRef.current?.click()}
          >
            <AttachIcon />
          </button>
        </>
      ) : (
        <button type="button" className={styles.attachBtn} data-tip="Encrypted attachments" aria-label="Open encrypted attachments" onClick={() => onOpenPanel("attachments")}>
          <AttachIcon />
        </button>
      )}
    </div>
  );
}
