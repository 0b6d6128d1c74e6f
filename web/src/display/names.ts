// Names that cannot say something other than what they are. A peer chooses a file's name and a
// group's; direction controls in them reorder what follows ("invoice\u202Efdp.exe" reads as
// "invoiceexe.pdf") and zero-width characters hide what stands there. The rules for a file's name
// are the desktop program's own for the name it saves under (`sanitize_saved_file_name`), so the
// name a bubble shows is the name the file gets.

const FALLBACK_FILE_NAME = "velsora-file.bin";
const MAX_CHARS = 120;
const MAX_BYTES = 240;

/** Direction controls and zero-width characters. */
export function isHiddenMark(c: number): boolean {
  return (
    c === 0x061c ||
    c === 0x180e ||
    (c >= 0x200b && c <= 0x200f) ||
    (c >= 0x202a && c <= 0x202e) ||
    (c >= 0x2060 && c <= 0x2064) ||
    (c >= 0x2066 && c <= 0x2069) ||
    c === 0xfeff
  );
}

function isWhite(c: number): boolean {
  return (
    (c >= 0x09 && c <= 0x0d) ||
    c === 0x20 ||
    c === 0x85 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000
  );
}

const DROPPED_ASCII = new Set(['"', "*", ":", "<", ">", "?", "|"].map((ch) => ch.codePointAt(0)!));

function dropped(c: number): boolean {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || DROPPED_ASCII.has(c) || isHiddenMark(c);
}

const trimmed = (c: number) => c === 0x2e || isWhite(c);

function utf8Length(c: number): number {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

function reserved(stem: string): boolean {
  const up = stem.replace(/[a-z]/g, (ch) => ch.toUpperCase());
  if (up === "CON" || up === "PRN" || up === "AUX" || up === "NUL") return true;
  return up.length === 4 && (up.startsWith("COM") || up.startsWith("LPT")) && up[3]! >= "1" && up[3]! <= "9";
}

/** The name a file is shown and saved under: its last path part, without control, reserved,
 * direction and zero-width characters, dots and spaces trimmed at both ends, at most 120
 * characters and 240 bytes; a name left empty or reserved becomes "velsora-file.bin". */
export function fileNameShown(wanted: string): string {
  const cut = Math.max(wanted.lastIndexOf("/"), wanted.lastIndexOf("\\"));
  const cps = [...(cut >= 0 ? wanted.slice(cut + 1) : wanted)].map((ch) => ch.codePointAt(0)!).filter((c) => !dropped(c));
  let b = 0;
  while (b < cps.length && trimmed(cps[b]!)) b++;
  const kept: number[] = [];
  let bytes = 0;
  for (let i = b; i < cps.length && kept.length < MAX_CHARS; i++) {
    const n = utf8Length(cps[i]!);
    if (bytes + n > MAX_BYTES) break;
    bytes += n;
    kept.push(cps[i]!);
  }
  while (kept.length > 0 && trimmed(kept[kept.length - 1]!)) kept.pop();
  const name = String.fromCodePoint(...kept);
  const dot = name.lastIndexOf(".");
  if (name === "" || reserved(dot < 0 ? name : name.slice(0, dot))) return FALLBACK_FILE_NAME;
  return name;
}

/** A peer's name on one line, without direction controls or zero-width characters. */
export function nameShown(name: string): string {
  return [...name]
    .filter((ch) => {
      const c = ch.codePointAt(0)!;
      return !isHiddenMark(c) && c > 0x1f && !(c >= 0x7f && c <= 0x9f);
    })
    .join("")
    .trim();
}
