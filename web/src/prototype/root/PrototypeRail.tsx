// The prototype's left column: the wordmark, a search field that only shows, the fixed rooms and
// the own profile at the foot.
import { Avatar } from "../../ui/Avatar";
import { SearchIcon } from "../../ui/icons";
import { toneVar } from "../../ui/tones";
import { DEMO_ROOM, personas, type PersonaId } from "../../conversation/demoCast";
import styles from "./PrototypeRail.module.css";

export const prototypeRooms: readonly { num: string; name: string; sub: string; tone: string }[] = [
  { num: "01", name: DEMO_ROOM, sub: "4 · just now", tone: "ok" },
  { num: "02", name: "security-review", sub: "6 · 12m", tone: "ok" },
  { num: "03", name: "eng-leads", sub: "11 · 1h", tone: "warn" },
  { num: "04", name: "ai-policy", sub: "3 · 2h", tone: "ok" },
  { num: "05", name: "You · notes", sub: "yesterday", tone: "ok" },
];

export function PrototypeRail({ onClose, onOpenProfile }: { onClose?: () => void; onOpenProfile: (id: PersonaId) => void }) {
  return (
    <nav className={styles.rail} aria-label="Rooms">
      <div className={styles.header}>
        <span className={`display iris-text ${styles.wordmark}`}>Velsora</span>
        <span className={`mono ${styles.version}`}>v0.1.12</span>
        {onClose && (
          <button type="button" className={styles.close} onClick={onClose} data-tip="Hide rooms" aria-label="Hide rooms">
            ✕
          </button>
        )}
      </div>
      <div className={styles.searchWrap}>
        <div className={styles.search} aria-hidden="true">
          <SearchIcon size={12} />
          <span style={{ flex: 1 }}>Search</span>
          <span className={`mono ${styles.kbd}`}>⌘K</span>
        </div>
      </div>
      <div className={`mono ${styles.kicker}`}>rooms</div>
      <div className={styles.rooms}>
        {prototypeRooms.map((room, i) => (
          <div key={room.num} className={styles.room} data-active={i === 0 ? "true" : undefined}>
            <span className={`mono ${styles.roomNum}`}>{room.num}</span>
            <span className={styles.roomDot} style={{ background: toneVar(room.tone) }} />
            <span style={{ minWidth: 0 }}>
              <span className={styles.roomName}>{room.name}</span>
              <span className={`mono ${styles.roomSub}`}>{room.sub}</span>
            </span>
          </div>
        ))}
      </div>
      <button type="button" className={styles.footer} data-tip="Your profile" onClick={() => onOpenProfile("me")}>
        <Avatar person={personas.me} size={26} />
        <span style={{ flex: 1, minWidth: 0, textAlign: "left" }}>
          <span className={styles.footerName}>You</span>
          <span className={`mono ${styles.footerSub}`}>device a1f3 · trusted</span>
        </span>
        <span className={styles.footerArrow}>›</span>
      </button>
    </nav>
  );
}
