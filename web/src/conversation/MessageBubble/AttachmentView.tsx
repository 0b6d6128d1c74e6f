// A file inside a bubble. Only a short list of raster image types previews, through an object
// URL of the decoded bytes; a peer's type never makes the page draw active content.
import { useContext, useEffect, useRef, useState } from "react";
import { base64ToBytes, downloadInBrowser, openSavedFolder, saveFileToDisk } from "../../api/files";
import { displayedError } from "../../api/errors";
import type { Attachment } from "../../api/types";
import { shellHost, type Host } from "../../platform/host";
import { AttachmentBytesContext } from "../attachmentBytes";
import { ContentGrew } from "../contentGrew";
import { base64Size, fileSizeText } from "../labels";
import { fileNameShown } from "../../display/names";

export const PREVIEW_MIMES: readonly string[] = ["image/png", "image/jpeg", "image/gif", "image/webp"];
export const RESULT_LINE_MS = 4_000;
/** A saved file's line offers its folder: long enough to reach it, by pointer or by Tab. */
export const SAVED_LINE_MS = 15_000;

export const isPreviewable = (mime: string) => PREVIEW_MIMES.includes(mime);

/** The file's bytes: those it came with, or read once through the thread's reader. */
function useBytes(att: Attachment, seq: number | undefined): () => Promise<string> {
  const read = useContext(AttachmentBytesContext);
  return () => {
    if (att.data_b64 !== undefined) return Promise.resolve(att.data_b64);
    if (read === null || seq === undefined) return Promise.reject(new Error(`the bytes of "${fileNameShown(att.name)}" are not here`));
    return read(seq);
  };
}

function usePreviewUrl(att: Attachment, bytes: () => Promise<string>): string | null {
  const [url, setUrl] = useState<string | null>(null);
  const previewable = isPreviewable(att.mime);
  // The reader is made anew with every render; the file it reads is what names the preview.
  const read = useRef(bytes);
  read.current = bytes;
  useEffect(() => {
    if (!previewable) return;
    let made: string | null = null;
    let gone = false;
    const show = (data: string) => {
      if (gone) return;
      try {
        made = URL.createObjectURL(new Blob([base64ToBytes(data)], { type: att.mime }));
      } catch {
        return; // damaged data: the file row and its save line stay
      }
      setUrl(made);
    };
    // Bytes at hand preview at once; others once their one read is answered.
    if (att.data_b64 !== undefined) show(att.data_b64);
    else read.current().then(show, () => {}); // not readable now: the file row and its save line stay
    return () => {
      gone = true;
      if (made !== null) URL.revokeObjectURL(made);
      setUrl(null);
    };
  }, [previewable, att.mime, att.data_b64, att.name, att.size]);
  return url;
}

export function AttachmentView({ att, seq, host = shellHost }: { att: Attachment; seq?: number; host?: Host }) {
  // The name its sender chose, as it will be saved: nothing in it reorders or hides what it says.
  const name = fileNameShown(att.name);
  const bytes = useBytes(att, seq);
  const url = usePreviewUrl(att, bytes);
  const grew = useContext(ContentGrew);
  const inShell = host.isInShell();
  const size = typeof att.size === "number" ? att.size : att.data_b64 !== undefined ? base64Size(att.data_b64) : null;
  const [result, setResult] = useState<{ text: string; saved: string | null } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // While the line holds the focus or the pointer it stays: it goes once both have left it.
  const held = useRef({ focus: false, pointer: false });
  const due = useRef(false);
  useEffect(() => () => clearTimeout(timer.current), []);

  const dropWhenFree = () => {
    if (held.current.focus || held.current.pointer) due.current = true;
    else setResult(null);
  };
  const show = (text: string, saved: string | null = null) => {
    setResult({ text, saved });
    due.current = false;
    clearTimeout(timer.current);
    timer.current = setTimeout(dropWhenFree, saved !== null ? SAVED_LINE_MS : RESULT_LINE_MS);
  };
  const hold = (what: "focus" | "pointer", on: boolean) => {
    held.current[what] = on;
    if (!on && due.current) dropWhenFree();
  };

  async function save() {
    try {
      const data = await bytes();
      if (inShell) {
        const path = await saveFileToDisk(name, data, host);
        show("saved → " + path, path);
      } else downloadInBrowser(name, att.mime, data);
    } catch (e) {
      show(e instanceof Error ? e.message : displayedError(e));
    }
  }

  async function openFolder(path: string) {
    try {
      await openSavedFolder(path, host);
    } catch (e) {
      show(e instanceof Error ? e.message : displayedError(e));
    }
  }

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 6, marginBottom: 4 }}>
      {url && <img src={url} alt={name} onLoad={grew} style={{ maxWidth: 260, maxHeight: 200, borderRadius: 8, display: "block" }} />}
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <span style={{ overflowWrap: "anywhere", minWidth: 0 }}>
          {"📎 "}
          <bdi>{name}</bdi>
          {size !== null && <span style={{ color: "var(--vl-ink2)", whiteSpace: "nowrap" }}>{" · " + fileSizeText(size)}</span>}
        </span>
        <button
          type="button"
          aria-label={(inShell ? "Save " : "Download ") + name}
          onClick={() => void save()}
          style={{ fontSize: 11, padding: "2px 8px", borderRadius: 6, border: "1px solid var(--vl-border)", background: "var(--vl-surface)", color: "inherit", cursor: "pointer" }}
        >
          {inShell ? "Save" : "Download"}
        </button>
      </div>
      {result && (
        <span
          role="status"
          style={{ display: "flex", alignItems: "center", gap: 8, flexWrap: "wrap" }}
          onFocus={() => hold("focus", true)}
          onBlur={(e) => {
            if (!e.currentTarget.contains(e.relatedTarget)) hold("focus", false);
          }}
          onPointerEnter={() => hold("pointer", true)}
          onPointerLeave={() => hold("pointer", false)}
        >
          <span className="mono" style={{ fontSize: 11, overflowWrap: "anywhere", minWidth: 0 }}>
            {result.text}
          </span>
          {result.saved !== null && (
            <button
              type="button"
              onClick={() => void openFolder(result.saved!)}
              style={{ fontSize: 11, padding: "2px 8px", borderRadius: 6, border: "1px solid var(--vl-border)", background: "var(--vl-surface)", color: "inherit", cursor: "pointer" }}
            >
              Show in folder
            </button>
          )}
        </span>
      )}
    </div>
  );
}
