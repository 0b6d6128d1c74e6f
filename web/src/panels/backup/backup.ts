// The rules of the backup panel that do not need a screen.

export const MIN_PASSPHRASE = 9;
export const ERASE_WORD = "DELETE";
export const RELOAD_AFTER_MS = 900;

export const TOO_SHORT = "The passphrase must be at least 9 characters.";
export const MISMATCH = "The passphrases don't match.";

/** The saved file's name carries the UTC date, whatever the local time zone. */
export function backupFileName(now: Date): string {
  return "velsora-backup-" + now.toISOString().slice(0, 10) + ".velsbak";
}

/** The warning under the export fields, or none. Lengths count UTF-16 code units. */
export function exportWarning(passphrase: string, repeat: string): string | null {
  if (passphrase !== "" && passphrase.length < MIN_PASSPHRASE) return TOO_SHORT;
  if (repeat !== "" && repeat !== passphrase) return MISMATCH;
  return null;
}

export function exportReady(passphrase: string, repeat: string): boolean {
  return passphrase.length >= MIN_PASSPHRASE && repeat === passphrase;
}
