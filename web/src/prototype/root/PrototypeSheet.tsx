// A side column of the phone frame: slides over the room, with a scrim that closes it.
import type { ReactNode } from "react";
import styles from "./PrototypeRoot.module.css";

export function PrototypeSheet({ side, open, onClose, children }: { side: "left" | "right"; open: boolean; onClose: () => void; children: ReactNode }) {
  const on = open ? "true" : undefined;
  return (
    <>
      <div className={styles.scrim} data-open={on} data-side={side} aria-hidden="true" onClick={open ? onClose : undefined} />
      {/* The content stays mounted while closed, so its state (the event tail) lives on. */}
      <div className={`${styles.sheet} ${side === "left" ? styles.sheetLeft : styles.sheetRight}`} data-open={on} inert={!open}>
        {children}
      </div>
    </>
  );
}
