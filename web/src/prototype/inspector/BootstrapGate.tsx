// Stands in for the whole thread while the client bootstrap decision keeps the message UI closed.
import type { PlatformDecisionView } from "../../api/types";
import { LockLargeIcon } from "../../ui/icons";
import styles from "./BootstrapGate.module.css";

export function BootstrapGate({ view, onOpenPanel }: { view: PlatformDecisionView; onOpenPanel: (name: string) => void }) {
  return (
    <div className={styles.wrap}>
      <div className={styles.inner}>
        <div className={styles.icon}>
          <span className="iris-ring" style={{ borderRadius: "50%" }} aria-hidden="true" />
          <LockLargeIcon size={24} color="var(--vl-warn)" className={styles.glyph} />
        </div>
        <h2 className={`display ${styles.title}`}>{view.requires_recovery ? "Recovery required" : "Finishing sync"}</h2>
        <p className={styles.body}>
          Message UI stays closed until <span className="mono" style={{ color: "var(--vl-ink)" }}>client_bootstrap</span> accepts. The gate is core's decision, not the UI's.
        </p>
        <div className={`mono ${styles.chip}`}>{view.reason_label + " · rc=" + view.reason_code}</div>
        <div className={styles.actions}>
          {view.can_start_sync && (
            <button type="button" className={styles.iridBtn} onClick={() => onOpenPanel("sync")}>
              <span className="iris-ring" style={{ borderRadius: 8 }} aria-hidden="true" />
              <span style={{ position: "relative" }}>Continue sync</span>
            </button>
          )}
          {view.requires_recovery && (
            <button type="button" className={styles.iridBtn} onClick={() => onOpenPanel("recovery")}>
              <span className="iris-ring" style={{ borderRadius: 8 }} aria-hidden="true" />
              <span style={{ position: "relative" }}>Open recovery</span>
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
