// A message held back by an ordering gap, while the missing ones are fetched.
import { Spinner } from "../../ui/Spinner";
import { reasonCodes } from "../../vocab/decisionVocabulary";
import styles from "./GapNotice.module.css";

export const DEFAULT_GAP_TEXT = "Ordering gap — fetching missing messages";

export function gapCode(reason: string, code?: number): number {
  if (code !== undefined) return code;
  return Object.hasOwn(reasonCodes, reason) ? reasonCodes[reason]! : 10;
}

export function GapNotice({ reason = "ORDERING_GAP", code, text }: { reason?: string; code?: number; text?: string }) {
  return (
    <div className={`rise ${styles.gap}`} role="status">
      <Spinner color="var(--vl-warn)" />
      <div style={{ display: "flex", flexDirection: "column", gap: 2, minWidth: 0 }}>
        <b>{text ?? DEFAULT_GAP_TEXT}</b>
        <span className={`mono ${styles.diag}`}>
          {"client_receive · " + reason + " · rc=" + gapCode(reason, code) + " · requires_client_retry"}
        </span>
      </div>
    </div>
  );
}
