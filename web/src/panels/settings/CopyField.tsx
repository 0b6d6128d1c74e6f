import styles from "./settings.module.css";
import card from "../../conversation/InspectorRow/InspectorRow.module.css";

export function CopyField({ label, value, onCopy, copied }: { label: string; value: string | null; onCopy: () => void; copied: boolean }) {
  return (
    <button type="button" className={styles.modalField} data-tip="Copy" onClick={onCopy} style={{ color: "inherit", textAlign: "left", cursor: "pointer" }}>
      <span className={`mono ${card.fieldLabel}`}>{label}</span>
      <span className={`mono ${styles.modalFieldVal}`}>{copied ? "copied ✓" : value ? value : "…"}</span>
    </button>
  );
}
