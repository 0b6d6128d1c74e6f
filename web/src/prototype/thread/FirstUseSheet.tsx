// The first-use hold: a send to a new device key waits here for the user's confirmation.
import { ShieldCheckIcon } from "../../ui/icons";
import { reasonCodes } from "../../vocab/decisionVocabulary";
import styles from "./FirstUseSheet.module.css";

export function FirstUseSheet({ onAccept, onCancel, mobile }: { onAccept: () => void; onCancel: () => void; mobile: boolean }) {
  return (
    <div className={`rise ${styles.sheet}`} data-mobile={mobile ? "true" : undefined} role="alertdialog" aria-label="First-use verification">
      <div className={styles.body}>
        <ShieldCheckIcon color="var(--vl-warn)" />
        <div className={styles.copy}>
          <div className={styles.heading}>First-use verification</div>
          <div className={styles.text}>A correspondent has a new device key. Confirm to release the dispatch, or compare safety numbers first.</div>
          <div className={`mono ${styles.sn}`}>SN · a1f3 · 9c20 · 8e4b · 7d12 · 6b8e · 0a35</div>
          <div className={styles.actions}>
            <button type="button" className={styles.ghostBtn} onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className={styles.iridBtn} onClick={onAccept}>
              <span className="iris-ring" style={{ borderRadius: 8 }} aria-hidden="true" />
              <span style={{ position: "relative" }}>Confirm &amp; send</span>
            </button>
          </div>
          <div className={`mono ${styles.diag}`}>{"outbound_send · TOFU_PENDING · rc=" + reasonCodes.TOFU_PENDING + " · requires_user_action"}</div>
        </div>
      </div>
    </div>
  );
}
