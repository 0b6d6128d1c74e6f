import { dayLabel } from "../labels";
import styles from "./DayDivider.module.css";

/** The line between two days of a thread, with the later day's label. */
export function DayDivider({ ts }: { ts: number }) {
  return (
    <div className={styles.dayDivider}>
      <span className={styles.rule} />
      <span className={`mono ${styles.dayLabel}`}>{dayLabel(ts)}</span>
      <span className={styles.rule} />
    </div>
  );
}
