// What the window tells of the account itself, above everything: that it cannot be saved, while
// that lasts, and what the start told of its files, until dismissed.
import styles from "./MessengerWindow.module.css";

/** The window's notice while the account cannot be saved, with the system's reason. */
export function saveFailureNotice(error: string): string {
  const open = error.indexOf("(");
  const close = error.indexOf(")", open + 1);
  const reason = open >= 0 && close > open ? error.slice(open + 1, close) : error;
  return `This account cannot be saved (${reason}). Nothing is sent or received until it can be; what was sent before is kept.`;
}

// A start notice's line begins with the name of the program that holds the account: the
// desktop program, or in web mode velsora-app-server.
const PROGRAM_PREFIX = /^velsora-(?:desktop|app-server): /;

/** A start notice as the window shows it: the core's line without the program's name. */
export function startNoticeText(line: string): string {
  const text = line.replace(PROGRAM_PREFIX, "");
  return text.charAt(0).toUpperCase() + text.slice(1) + ".";
}

export interface AccountNoticesProps {
  saveFailure: string | null;
  startNotices: readonly string[];
  /** Where the window's content begins (below the title bar, if any). */
  top: number;
  onDismiss: () => void;
}

export function AccountNotices({ saveFailure, startNotices, top, onDismiss }: AccountNoticesProps) {
  return (
    <>
      {saveFailure !== null && (
        <div className={styles.saveFailure} role="alert" style={{ top }}>
          {saveFailureNotice(saveFailure)}
        </div>
      )}
      {startNotices.length > 0 && (
        <div className={styles.startNotice} role="alert" style={{ top: saveFailure !== null ? top + 56 : top }}>
          {startNotices.map((line) => (
            <p key={line}>{startNoticeText(line)}</p>
          ))}
          <button type="button" className={styles.startNoticeDismiss} onClick={onDismiss}>
            Dismiss
          </button>
        </div>
      )}
    </>
  );
}
