import { shellHost, type Host } from "../platform/host";

/** Reads a picked file and answers the base64 text of its bytes. */
export function readFileAsBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const fail = () => reject(new Error(`could not read "${file.name}"`));
    const reader = new FileReader();
    reader.onerror = fail;
    reader.onabort = fail;
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const comma = url.indexOf(",");
      if (comma < 0) fail();
      else resolve(url.slice(comma + 1));
    };
    try {
      reader.readAsDataURL(file);
    } catch {
      fail();
    }
  });
}

/** What a large file is read and handed to the shell at a time: a piece, never the whole. Each
 * piece leaves a few copies of its base64 behind until the web process collects them; at a
 * mebibyte or more they piled up past a hundred MiB during a restore of gigabytes. */
export const FILE_PIECE_BYTES = 256 * 1024;

/** Hands a picked file to the shell a piece at a time through `send` (the piece's offset and its
 * base64), so that neither the page nor the shell ever holds it whole. An empty file is one empty
 * piece. A piece that cannot be read fails with "could not read "<file name>"". */
export async function sendFileInPieces(
  file: File,
  send: (at: number, dataB64: string) => Promise<unknown>,
  pieceBytes: number = FILE_PIECE_BYTES,
): Promise<void> {
  let at = 0;
  do {
    const piece = new File([file.slice(at, at + pieceBytes)], file.name);
    await send(at, await readFileAsBase64(piece));
    at += pieceBytes;
  } while (at < file.size);
}

/** Saves through the shell's "save_file"; answers the saved file's path. */
export async function saveFileToDisk(name: string, dataB64: string, host: Host = shellHost): Promise<string> {
  if (!host.isInShell()) throw new Error("saving to disk needs the desktop app");
  return host.invoke<string>("save_file", { name, dataB64 });
}

/** Opens, in the desktop's file manager, the folder of a file that "save_file" answered. */
export async function openSavedFolder(path: string, host: Host = shellHost): Promise<void> {
  if (!host.isInShell()) throw new Error("opening a folder needs the desktop app");
  await host.invoke<null>("open_saved_folder", { path });
}

/** Decodes standard base64 into bytes. */
export function base64ToBytes(dataB64: string): Uint8Array<ArrayBuffer> {
  const binary = atob(dataB64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export const DOWNLOAD_URL_LIFETIME_MS = 5_000;

/** The saving road without a shell: a generated file handed to the browser's download. */
export function downloadInBrowser(name: string, mime: string, dataB64: string): void {
  const blob = new Blob([base64ToBytes(dataB64)], { type: mime || "application/octet-stream" });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
  }
}
