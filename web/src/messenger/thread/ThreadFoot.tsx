// Under the messages: the composer, or what stands in its place (a closed group, a blocked
// contact).
import type { ThreadModel } from "../../store/state";
import { Composer, GROUP_FILES_NOTE } from "../../conversation/Composer/Composer";
import { BLOCKED_NOTE } from "./SendReadinessStrip";
import styles from "./Thread.module.css";

export function ThreadFoot({
  peer,
  isGroup,
  ended,
  blocked,
  onUnblock,
  composer,
  nativeSide,
  mobile,
  offline,
  openPanel,
  onAttach,
}: {
  peer: string;
  isGroup: boolean;
  ended: boolean;
  blocked?: boolean;
  onUnblock?: () => void;
  composer: ThreadModel;
  nativeSide: string;
  mobile: boolean;
  offline: boolean;
  openPanel: (kind: string) => void;
  onAttach: (name: string, mime: string, dataB64: string) => Promise<unknown>;
}) {
  if (ended) {
    return (
      <div role="note" className={styles.empty}>
        This group was closed by its creator — sending is disabled.
      </div>
    );
  }
  if (blocked) {
    return (
      <div role="note" className={styles.blockedBar}>
        <span>{BLOCKED_NOTE}</span>
        {onUnblock && (
          <button type="button" className={styles.unblockBtn} onClick={onUnblock}>
            Unblock
          </button>
        )}
      </div>
    );
  }
  return (
    <section aria-labelledby="vl-composer-heading">
      <h2 id="vl-composer-heading" className="sr-only">
        Write a message
      </h2>
      {/* One composer per conversation: what it says of a failed attach stays with the
          conversation it happened in. */}
      <Composer
        key={peer}
        thread={composer}
        prompt={"~/" + nativeSide}
        mobile={mobile}
        onOpenPanel={openPanel}
        onAttach={isGroup ? undefined : (f) => onAttach(f.name, f.mime, f.dataB64)}
        noFiles={isGroup ? GROUP_FILES_NOTE : undefined}
        offline={offline}
      />
    </section>
  );
}
