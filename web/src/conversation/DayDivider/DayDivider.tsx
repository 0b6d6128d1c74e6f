import { dayLabel } from "../labels";
import styles from "./DayDivider.module.css";

/** The line between two days of a thread, with the later day's label (bold in the design
 * prototype's room). */
export function DayDivider({ ts, bold = false }: { ts: number; bold?: boolean }) {
  return (
    <div className={styles.dayDivider}>
      <span className={styles.rule} />
      <span className={`mono ${styles.dayLabel}`} data-bold={bold ? "true" : undefined}>
        {dayLabel(ts)}
      </span>
      <span className={styles.rule} />
    </div>
  );
}
