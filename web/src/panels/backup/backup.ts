// The rules of the backup panel that do not need a screen.

export const MIN_PASSPHRASE = 9;
export const ERASE_WORD = "DELETE";
export const RELOAD_AFTER_MS = 900;

export const TOO_SHORT = "The passphrase must be at least 9 characters.";
export const MISMATCH = "The passphrases don't match.";

/** What an erase leaves behind at the service, said before it is done. */
export const USERNAME_STAYS =
  "A username you claimed stays with the erased account: the directory keeps it, so neither a new account on this device nor anyone else can claim it again.";

/** The saved file's name carries the UTC date and time of day, whatever the local time zone, so
 * that two backups of one day are told apart by their names. */
export function backupFileName(now: Date): string {
  const iso = now.toISOString();
  return "velsora-backup-" + iso.slice(0, 10) + "-" + iso.slice(11, 19).replaceAll(":", "") + ".velsbak";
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
