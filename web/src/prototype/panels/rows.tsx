// Row pieces shared by the prototype's own panels.
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";

export function NavRow({ label, sub, onClick, divider }: { label: string; sub: string; onClick: () => void; divider?: boolean }) {
  return (
    <button type="button" className={kit.navRow} style={divider ? { marginTop: 6 } : undefined} onClick={onClick}>
      <span style={{ flex: 1, minWidth: 0, textAlign: "left" }}>
        <span className={kit.rowLabel}>{label}</span>
        <span className={kit.rowSub}>{sub}</span>
      </span>
      <span className={kit.chev}>&gt;</span>
    </button>
  );
}

export interface DeviceRowProps {
  name: string;
  id: string;
  added: string;
  tone?: string;
  badge?: string;
  current?: boolean;
  action?: string;
}

export function DeviceRow({ name, id, added, tone = "ok", badge, current, action }: DeviceRowProps) {
  return (
    <div className={kit.deviceRow} data-device={id}>
      <span className={kit.dot6} style={{ background: toneColor(tone) }} />
      <span style={{ flex: 1, minWidth: 0 }}>
        <span style={{ display: "flex", gap: 6, alignItems: "center" }}>
          <b style={{ fontSize: 12.5 }}>{name}</b>
          {badge && (
            <span className={kit.tag} style={{ color: "var(--vl-warn)" }}>
              {badge}
            </span>
          )}
          {current && (
            <span className={kit.tag} style={{ color: "var(--vl-ok)" }}>
              current
            </span>
          )}
        </span>
        <span className={`mono ${kit.rowSub}`}>{"device " + id + " / " + added}</span>
      </span>
      {action && !current && (
        <button type="button" className={kit.btnGhost} style={{ fontSize: 10.5, padding: "4px 8px", color: "var(--vl-muted)" }}>
          {action}
        </button>
      )}
    </div>
  );
}

export function SharedRoomRow({ name, last }: { name: string; last: string }) {
  return (
    <div className={kit.sharedRoom}>
      <span style={{ color: "var(--vl-muted)" }}>#</span>
      <b style={{ flex: 1, fontSize: 12.5 }}>{name}</b>
      <span className={`mono ${kit.rowSub}`}>{"last / " + last}</span>
    </div>
  );
}

export const plural = (n: number, word: string) => n + " " + word + (n === 1 ? "" : "s");
