import type { ReactNode } from "react";
import { useEscapeKey } from "../../page/hooks";
import styles from "./Dialog.module.css";

/** A modal layer that closes when clicked outside its panel or on Escape, like every modal. */
export function DialogFrame({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  useEscapeKey(onClose);
  return (
    <div
      className={styles.layer}
      data-testid="dialog-layer"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={styles.panel} role="dialog" aria-modal="true" aria-label={title}>
        <div className={styles.head}>
          <span className={styles.title}>{title}</span>
          <button type="button" className={styles.close} aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
