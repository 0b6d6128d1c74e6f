// Day and time labels in local time, shared by the thread, the inspector and the prototype.
import type { MessageStatus } from "../display/messages";

const pad = (n: number) => String(n).padStart(2, "0");

export function isSameDay(a: number | null | undefined, b: number | null | undefined): boolean {
  if (!a || !b) return false;
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

export function dayLabel(ts: number, now: number = Date.now()): string {
  if (isSameDay(ts, now)) return "Today";
  const today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1, 12).getTime();
  if (isSameDay(ts, yesterday)) return "Yesterday";
  const d = new Date(ts);
  const label = d.toLocaleString(undefined, { month: "short" }) + " " + d.getDate();
  return d.getFullYear() === today.getFullYear() ? label : label + " " + d.getFullYear();
}

export function timeLabel(ts: number, now: number = Date.now()): string {
  const d = new Date(ts);
  const hm = pad(d.getHours()) + ":" + pad(d.getMinutes());
  if (isSameDay(ts, now)) return hm + ":" + pad(d.getSeconds());
  return dayLabel(ts, now) + " · " + hm;
}

export function outgoingStatusText(status: MessageStatus | undefined): string {
  switch (status) {
    case "sending":
      return "… sending";
    case "read":
      return "✓✓ read";
    case "delivered":
      return "✓ delivered";
    case "failed":
      return "✕ not delivered";
    case "maybe":
      return "⚠ may have been sent";
    default:
      return "● sent";
  }
}

/** What a status says beyond its label, where the label alone leaves the person guessing. */
export function outgoingStatusHint(status: MessageStatus | undefined): string | undefined {
  if (status === "maybe") return "The connection broke while this was being sent: it may or may not have reached them.";
  return undefined;
}

/** A file's size as a person reads it. */
export function fileSizeText(size: number): string {
  return size >= 1_048_576 ? (size / 1_048_576).toFixed(1) + " MiB" : Math.ceil(size / 1024) + " KiB";
}

/** The size of a file's bytes as base64 (padding aside). */
export function base64Size(dataB64: string): number {
  const pad = dataB64.endsWith("==") ? 2 : dataB64.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((dataB64.length * 3) / 4) - pad);
}

/** The short form of a disappearing timer. */
export function formatTimerShort(secs: number | null | undefined): string {
  if (!secs) return "off";
  if (secs < 3600) return Math.round(secs / 60) + "m";
  if (secs < 86400) return Math.round(secs / 3600) + "h";
  return Math.round(secs / 86400) + "d";
}

/** A disappearing timer in words: "1 hour", "2 days", "90 seconds". */
export function timerWords(secs: number): string {
  const units: ReadonlyArray<readonly [number, string]> = [
    [604_800, "week"],
    [86_400, "day"],
    [3_600, "hour"],
    [60, "minute"],
  ];
  for (const [size, unit] of units) {
    if (secs >= size && secs % size === 0) {
      const n = secs / size;
      return n + " " + unit + (n === 1 ? "" : "s");
    }
  }
  return secs + " second" + (secs === 1 ? "" : "s");
}
