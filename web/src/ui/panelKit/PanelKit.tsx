// The one kit every panel is drawn with: a modal on wide windows, a bottom sheet on narrow ones,
// an inline block inside the settings hub; and the rows and tiles panels are made of.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { toneColor } from "../tones";
import { useEmbedded, usePreview } from "./contexts";
import styles from "./panelKit.module.css";

export const PREVIEW_TEXT =
  " This screen is a UI mockup — it is not yet wired to the encrypted backend and enforces nothing. Don’t rely on anything it shows.";

export function PreviewBanner() {
  if (!usePreview()) return null;
  return (
    <div role="note" className={styles.previewBanner}>
      <strong>Preview.</strong>
      {PREVIEW_TEXT}
    </div>
  );
}

export interface PanelFrameProps {
  mobile: boolean;
  onClose: () => void;
  eyebrow?: string;
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
}

export function PanelFrame({ mobile, onClose, eyebrow, title, children, footer }: PanelFrameProps) {
  const embedded = useEmbedded();
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    // Inside the hub, the hub's own Escape handling closes the whole hub.
    if (embedded) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [embedded]);

  if (embedded) {
    return (
      <div className={styles.embedded}>
        {(eyebrow || title) && (
          <div className={styles.embeddedHead}>
            {eyebrow && <div className={styles.eyebrow}>{eyebrow}</div>}
            {title && <div className={`display ${styles.title}`}>{title}</div>}
          </div>
        )}
        <div className={styles.body}>
          <PreviewBanner />
          {children}
        </div>
        {footer && <div className={styles.footer}>{footer}</div>}
      </div>
    );
  }

  return (
    <>
      <div className={styles.backdrop} aria-hidden="true" onClick={onClose} />
      <div className={`${styles.shell} ${mobile ? styles.sheet : styles.modal}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        {mobile && (
          <div className={styles.grab}>
            <div className={styles.grabPill} />
          </div>
        )}
        <div className={styles.head}>
          <div style={{ flex: 1, minWidth: 0 }}>
            {eyebrow && <div className={styles.eyebrow}>{eyebrow}</div>}
            <div className={`display ${styles.title}`} id={titleId}>
              {title}
            </div>
          </div>
          <button type="button" className={styles.close} onClick={onClose} data-tip="Close (Esc)" aria-label="Close panel">
            ✕
          </button>
        </div>
        {/* A body longer than the panel scrolls; it takes focus so that the keyboard can scroll it. */}
        <div className={styles.body} tabIndex={0} role="region" aria-labelledby={titleId}>
          <PreviewBanner />
          {children}
        </div>
        {footer && <div className={styles.footer}>{footer}</div>}
      </div>
    </>
  );
}

export function GhostButton({ onClick, danger, children }: { onClick?: () => void; danger?: boolean; children: ReactNode }) {
  return (
    <button type="button" className={danger ? `${styles.btnGhost} ${styles.btnDanger}` : styles.btnGhost} onClick={onClick}>
      {children}
    </button>
  );
}

export function IrisButton({ onClick, disabled, children }: { onClick?: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      className={styles.btnIrid}
      onClick={onClick}
      disabled={disabled}
      style={disabled ? { opacity: 0.5, cursor: "not-allowed" } : undefined}
    >
      <span className="iris-ring" style={{ borderRadius: 8 }} aria-hidden="true" />
      <span style={{ position: "relative" }}>{children}</span>
    </button>
  );
}

export function PanelSection({ kicker, children }: { kicker: string; children?: ReactNode }) {
  return (
    <div className={styles.section}>
      <div className={styles.kicker}>{kicker}</div>
      {children}
    </div>
  );
}

export function StatusRow({ tone, label, sub }: { tone?: string; label: ReactNode; sub?: ReactNode }) {
  return (
    <div className={styles.statusRow}>
      <span className={styles.dot8} style={{ background: toneColor(tone) }} />
      <span className={styles.statusLabel}>{label}</span>
      {sub !== undefined && <span className={styles.statusSub}>/ {sub}</span>}
    </div>
  );
}

export function ScopeTile({ label, value, note, tone }: { label: string; value: ReactNode; note?: ReactNode; tone?: string }) {
  return (
    <div className={styles.scopeTile}>
      <div className={styles.scopeLabel}>{label}</div>
      <div className={styles.scopeValue} style={{ color: toneColor(tone) }}>
        {value}
      </div>
      {note !== undefined && <div className={styles.scopeNote}>{note}</div>}
    </div>
  );
}

export function HistoryRow({ when, by, event, tone }: { when: ReactNode; by: ReactNode; event: ReactNode; tone?: string }) {
  return (
    <div className={styles.historyRow}>
      <span className={styles.dot4} style={{ background: toneColor(tone ?? "muted") }} />
      <span className={styles.histWhen}>{when}</span>
      <span className={styles.histBy}>{by}</span>
      <span className={styles.histEvent}>{event}</span>
    </div>
  );
}

export interface SegmentOption<V extends string> {
  value: V;
  label: ReactNode;
  sub?: ReactNode;
}

export function SegmentedControl<V extends string>({
  value,
  options,
  onChange,
}: {
  value: V;
  options: readonly SegmentOption<V>[];
  onChange: (value: V) => void;
}) {
  return (
    <div
      role="radiogroup"
      className={styles.segment}
      style={{ display: "grid", gridTemplateColumns: `repeat(${options.length}, 1fr)` }}
    >
      {options.map((option) => {
        const on = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={on}
            data-on={on ? "true" : undefined}
            className={styles.seg}
            onClick={() => onChange(option.value)}
          >
            {on && <span className="iris-ring" style={{ borderRadius: 10 }} aria-hidden="true" />}
            <span className={styles.segLabel}>{option.label}</span>
            {option.sub !== undefined && <span className={styles.segSub}>{option.sub}</span>}
          </button>
        );
      })}
    </div>
  );
}

export function KeyValueRow({ k, v }: { k: ReactNode; v: ReactNode }) {
  return (
    <div className={styles.kv}>
      <span className={styles.kvK}>{k}</span>
      <span className={styles.kvV}>{v}</span>
    </div>
  );
}

export function BulletLine({ tone, children }: { tone?: string; children: ReactNode }) {
  return (
    <div className={styles.bullet}>
      <span className={styles.bulletDot} style={{ background: toneColor(tone ?? "muted") }} />
      <span>{children}</span>
    </div>
  );
}

export function ToggleRow({
  label,
  sub,
  value,
  onChange,
  divider,
}: {
  label: string;
  sub?: ReactNode;
  value: boolean;
  onChange: (value: boolean) => void;
  divider?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      aria-label={label}
      className={styles.toggleRow}
      style={divider ? { borderTop: "1px solid var(--vl-border)" } : undefined}
      onClick={() => onChange(!value)}
    >
      <span style={{ flex: 1, minWidth: 0, textAlign: "left" }}>
        <span className={styles.rowLabel}>{label}</span>
        {sub !== undefined && <span className={styles.rowSub}>{sub}</span>}
      </span>
      <span className={styles.switch} data-on={value ? "true" : undefined}>
        <span className={styles.knob} />
      </span>
    </button>
  );
}

export const NEAR_BOTTOM_PX = 80;

/** Whether a scroll box is close enough to its end to follow new content. */
export function isNearBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < NEAR_BOTTOM_PX;
}
