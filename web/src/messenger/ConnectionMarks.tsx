// How the window shows its connection beside the names: a dot, and a badge while it is not there.
import type { LinkView } from "./connection";
import styles from "./MessengerWindow.module.css";

export function ConnectionDot({ conn }: { conn: LinkView }) {
  return <span className={`${styles.dot} ${styles[conn.dotClass] ?? ""}`} data-tip={conn.tip} />;
}

export function ReconnectBadge({ conn }: { conn: LinkView }) {
  return (
    <span className={styles.reconnect} role="status" data-offline={conn.kind === "reconnecting" ? undefined : "true"}>
      {conn.badge}
    </span>
  );
}
