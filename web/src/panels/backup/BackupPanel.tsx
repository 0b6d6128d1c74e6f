// Export the account as one passphrase-sealed file, replace it from such a file, or erase it from
// this device. The real work is the core's export and the shell's save, restore and erase; this
// panel collects and checks the inputs and reports the outcome. Passphrases live only in this
// panel's state: never logged or stored.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../api/errors";
import { openSavedFolder, sendFileInPieces } from "../../api/files";
import { shellHost, type Host } from "../../platform/host";
import type { ControllerStore } from "../../store/controllerStore";
import { GhostButton, PanelFrame, PanelSection, StatusRow } from "../../ui/panelKit/PanelKit";
import form from "../../ui/panelKit/panelForm.module.css";
import kit from "../../ui/panelKit/panelKit.module.css";
import { USERNAME_STAYS, backupFileName, ERASE_WORD, exportReady, exportWarning, RELOAD_AFTER_MS } from "./backup";
import styles from "./BackupPanel.module.css";
import { setRecoveryRunning } from "./recoveryActivity";

type Operation = "export" | "restore" | "delete";
type Result = { kind: "ok" | "warn"; text: string } | null;

export interface BackupPanelProps {
  controller?: Pick<ControllerStore, "backupExport"> | null;
  mobile: boolean;
  onClose: () => void;
  host?: Host;
  /** Reloads the page after a restore; tests replace it. */
  reload?: () => void;
  now?: () => Date;
}

function ResultLine({ result }: { result: Result }) {
  const line = useRef<HTMLDivElement>(null);
  // The panel scrolls; an outcome below its fold would go unseen.
  useEffect(() => {
    if (result) line.current?.scrollIntoView?.({ block: "nearest" });
  }, [result]);
  if (!result) return null;
  return (
    <div ref={line} className={styles.result} data-kind={result.kind} role="status">
      {result.text}
    </div>
  );
}

export function BackupPanel({
  controller,
  mobile,
  onClose,
  host = shellHost,
  reload = () => window.location.reload(),
  now = () => new Date(),
}: BackupPanelProps) {
  const available = host.isInShell() && !!controller;
  const [passphrase, setPassphrase] = useState("");
  const [repeat, setRepeat] = useState("");
  const [restoreFile, setRestoreFile] = useState<File | null>(null);
  const [restorePassphrase, setRestorePassphrase] = useState("");
  const [confirmText, setConfirmText] = useState("");
  const [everyone, setEveryone] = useState(false);
  const [running, setRunningOp] = useState<Operation | null>(null);
  const [exportResult, setExportResult] = useState<Result>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [restoreResult, setRestoreResult] = useState<Result>(null);
  const [eraseResult, setEraseResult] = useState<Result>(null);

  const idle = available && running === null;
  const warning = exportWarning(passphrase, repeat);
  const canExport = idle && exportReady(passphrase, repeat);
  const canRestore = idle && restoreFile !== null && restorePassphrase !== "";
  const canErase = idle && confirmText === ERASE_WORD;

  function begin(op: Operation) {
    setRunningOp(op);
    setRecoveryRunning(true);
  }
  function end() {
    setRunningOp(null);
    setRecoveryRunning(false);
  }

  async function runExport() {
    if (!canExport || !controller) return;
    begin("export");
    setExportResult(null);
    setSavedPath(null);
    try {
      // The shell writes the file itself, sealed as it goes, and says where.
      const path = await host.invoke<string>("save_backup", { name: backupFileName(now()), passphrase });
      setExportResult({ kind: "ok", text: "Saved: " + path });
      setSavedPath(path);
      setPassphrase("");
      setRepeat("");
    } catch (e) {
      setExportResult({ kind: "warn", text: errorText(e) });
    } finally {
      end();
    }
  }

  async function runRestore() {
    if (!canRestore || !restoreFile) return;
    begin("restore");
    setRestoreResult(null);
    try {
      // The file goes to the shell a piece at a time and the restore reads it from disk: a
      // backup with years of files is never whole in the page or the shell.
      await sendFileInPieces(restoreFile, (at, dataB64) => host.invoke("backup_upload", { at, dataB64 }));
      await host.invoke("restore_uploaded_backup", { passphrase: restorePassphrase });
    } catch (e) {
      setRestoreResult({ kind: "warn", text: errorText(e) });
      end();
      return;
    }
    // The mark stays set until the reload, so nothing can be pressed under the new account.
    setRestoreResult({ kind: "ok", text: "Backup restored — reloading…" });
    setTimeout(reload, RELOAD_AFTER_MS);
  }

  async function runErase() {
    if (!canErase) return;
    begin("delete");
    setEraseResult(null);
    try {
      await host.invoke("delete_account", { scope: everyone ? "everyone" : "local" });
    } catch (e) {
      setEraseResult({ kind: "warn", text: errorText(e) });
      end();
      return;
    }
    // The shell restarts the application on success; an answer at all is unusual, and the mark
    // stays set so nothing runs against an erased account.
    setEraseResult({ kind: "ok", text: "Erased — restarting…" });
  }

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Recovery" title="Encrypted account backup" footer={<GhostButton onClick={onClose}>Close</GhostButton>}>
      {available ? (
        <StatusRow tone="ok" label="Backup & restore available" sub="passphrase-sealed, saved locally" />
      ) : (
        <StatusRow tone="warn" label="Desktop app required" sub="the browser build cannot write or replace the account store" />
      )}

      <PanelSection kicker="Export a backup">
        <div className={`${kit.card} ${styles.card}`}>
          <div className={styles.text}>
            Seals your <b>entire account</b> — identity keys, contacts, sessions, and message history — into one file
            encrypted with the passphrase you type here. The passphrase <b>is</b> the security: it is never stored
            anywhere, and a lost passphrase makes the file permanently unreadable.
          </div>
          <input
            type="password"
            className={`${form.field} ${styles.input}`}
            placeholder="Backup passphrase (at least 9 characters)"
            aria-label="Backup passphrase"
            autoComplete="off"
            value={passphrase}
            disabled={!available}
            onChange={(e) => setPassphrase(e.target.value)}
          />
          <input
            type="password"
            className={`${form.field} ${styles.input}`}
            placeholder="Repeat the passphrase"
            aria-label="Repeat backup passphrase"
            autoComplete="off"
            value={repeat}
            disabled={!available}
            onChange={(e) => setRepeat(e.target.value)}
          />
          <div className={styles.actions}>
            <button type="button" className={form.primary} disabled={!canExport} onClick={() => void runExport()}>
              {running === "export" ? "Exporting…" : "Export encrypted backup"}
            </button>
          </div>
          {warning && <div className={styles.warnLine}>{warning}</div>}
          <ResultLine result={exportResult} />
          {savedPath !== null && (
            <div className={styles.actions}>
              <GhostButton
                onClick={() =>
                  void openSavedFolder(savedPath, host).catch((e: unknown) => {
                    setSavedPath(null);
                    setExportResult({ kind: "warn", text: errorText(e) });
                  })
                }
              >
                Show in folder
              </GhostButton>
            </div>
          )}
        </div>
      </PanelSection>

      <PanelSection kicker="Restore from a backup">
        <div className={`${kit.card} ${styles.card}`}>
          <div className={styles.text}>
            Replaces what this app currently holds with the backup's account. A wrong passphrase or a damaged file is
            rejected outright — nothing changes on failure.
          </div>
          <input
            type="file"
            className={styles.fileInput}
            accept=".velsbak,application/octet-stream"
            aria-label="Backup file to restore"
            disabled={!available}
            onChange={(e) => {
              setRestoreFile(e.target.files?.[0] ?? null);
              setRestoreResult(null);
            }}
          />
          <input
            type="password"
            className={`${form.field} ${styles.input}`}
            placeholder="Backup passphrase"
            aria-label="Passphrase of the backup being restored"
            autoComplete="off"
            value={restorePassphrase}
            disabled={!available}
            onChange={(e) => setRestorePassphrase(e.target.value)}
          />
          <div className={styles.actions}>
            <button type="button" className={form.primary} disabled={!canRestore} onClick={() => void runRestore()}>
              {running === "restore" ? "Restoring…" : "Restore backup"}
            </button>
          </div>
          <ResultLine result={restoreResult} />
        </div>
      </PanelSection>

      <PanelSection kicker="Handle the file like your identity">
        <div className={`${kit.card} ${styles.card}`}>
          <div className={styles.text}>
            The backup contains <b>everything</b>. Anyone holding the file <b>and</b> the passphrase IS you — they can
            read your history and message as you. Store it offline (a USB stick in a drawer beats a cloud folder), and
            prefer a long passphrase you don't use anywhere else.
          </div>
        </div>
      </PanelSection>

      <PanelSection kicker="Delete everything on this device">
        <div className={`${kit.card} ${styles.card}`}>
          <div className={styles.text}>
            Permanently erases your Velsora account from <b>this device</b> — identity keys, contacts, sessions, and all
            message history — and removes the device key from your OS keychain. <b>This cannot be undone.</b> If you
            haven't exported a backup, the account is gone for good. Messages already delivered to other people stay on
            their devices; undelivered messages waiting on the relay expire on their own.
          </div>
          <div className={styles.text}>{USERNAME_STAYS}</div>
          <label className={styles.check}>
            <input type="checkbox" checked={everyone} disabled={!available} onChange={(e) => setEveryone(e.target.checked)} />
            <span>
              Also delete my messages from the people I've messaged. Best-effort — it reaches contacts who are reachable
              now; someone offline, or who already kept a copy, is beyond reach.
            </span>
          </label>
          <input
            type="text"
            className={`${form.field} ${styles.input}`}
            placeholder="Type DELETE to confirm"
            aria-label="Type DELETE to confirm erasing this device"
            autoComplete="off"
            spellCheck={false}
            value={confirmText}
            disabled={!available}
            onChange={(e) => {
              setConfirmText(e.target.value);
              setEraseResult(null);
            }}
          />
          <div className={styles.actions}>
            <button type="button" className={form.warning} disabled={!canErase} onClick={() => void runErase()}>
              {running === "delete" ? "Erasing…" : "Delete my data"}
            </button>
          </div>
          <ResultLine result={eraseResult} />
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
