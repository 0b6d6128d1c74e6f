// A file inside a bubble. Only a short list of raster image types previews, through an object
// URL of the decoded bytes; a peer's type never makes the page draw active content.
import { useContext, useEffect, useRef, useState } from "react";
import { base64ToBytes, downloadInBrowser, saveFileToDisk } from "../../api/files";
import { displayedError } from "../../api/errors";
import type { Attachment } from "../../api/types";
import { shellHost, type Host } from "../../platform/host";
import { ContentGrew } from "../contentGrew";

export const PREVIEW_MIMES: readonly string[] = ["image/png", "image/jpeg", "image/gif", "image/webp"];
export const RESULT_LINE_MS = 4_000;

export const isPreviewable = (mime: string) => PREVIEW_MIMES.includes(mime);

function usePreviewUrl(att: Attachment): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!isPreviewable(att.mime)) return;
    let made: string;
    try {
      made = URL.createObjectURL(new Blob([base64ToBytes(att.data_b64)], { type: att.mime }));
    } catch {
      return; // damaged data: the file row and its save line stay
    }
    setUrl(made);
    return () => {
      URL.revokeObjectURL(made);
      setUrl(null);
    };
  }, [att.mime, att.data_b64]);
  return url;
}

export function AttachmentView({ att, host = shellHost }: { att: Attachment; host?: Host }) {
  const url = usePreviewUrl(att);
  const grew = useContext(ContentGrew);
  const inShell = host.isInShell();
  const [result, setResult] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const show = (text: string) => {
    setResult(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setResult(null), RESULT_LINE_MS);
  };

  async function save() {
    try {
      if (inShell) show("saved → " + (await saveFileToDisk(att.name, att.data_b64, host)));
      else downloadInBrowser(att.name, att.mime, att.data_b64);
    } catch (e) {
      show(e instanceof Error ? e.message : displayedError(e));
    }
  }

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 6, marginBottom: 4 }}>
      {url && <img src={url} alt={att.name} onLoad={grew} style={{ maxWidth: 260, maxHeight: 200, borderRadius: 8, display: "block" }} />}
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <span style={{ overflowWrap: "anywhere", minWidth: 0 }}>{"📎 " + att.name}</span>
        <button
          type="button"
          onClick={() => void save()}
          style={{ fontSize: 11, padding: "2px 8px", borderRadius: 6, border: "1px solid var(--vl-border)", background: "var(--vl-surface)", color: "inherit", cursor: "pointer" }}
        >
          {inShell ? "Save" : "Download"}
        </button>
      </div>
      {result && <span className="mono" style={{ fontSize: 11, overflowWrap: "anywhere" }}>{result}</span>}
    </div>
  );
}
