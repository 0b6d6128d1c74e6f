// A simulated catch-up per room, until the bootstrap gate may accept.
import { useEffect, useRef, useState } from "react";
import { DEMO_ROOM } from "../../conversation/demoCast";
import { GhostButton, IrisButton, PanelFrame, PanelSection } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";

export interface SyncRoom {
  id: string;
  name: string;
  progress: number;
  speed: number;
  note: string;
}

export const initialSyncRooms: readonly SyncRoom[] = [
  { id: "core", name: DEMO_ROOM, progress: 12, speed: 1.4, note: "8 messages behind" },
  { id: "sec", name: "security-review", progress: 4, speed: 1.1, note: "23 messages behind" },
  { id: "eng", name: "eng-leads", progress: 0, speed: 0.9, note: "142 messages behind" },
  { id: "ai", name: "ai-policy", progress: 32, speed: 1.6, note: "2 messages behind" },
];

export const SYNC_STEP_MS = 280;
export const SYNC_DONE_DELAY_MS = 600;

/** One step of the simulation: every room short of 100 moves on by its speed times 1 to 7. */
export function advanceRooms(rooms: readonly SyncRoom[], random: () => number): SyncRoom[] {
  return rooms.map((r) => (r.progress >= 100 ? r : { ...r, progress: Math.min(100, r.progress + r.speed * (1 + random() * 6)) }));
}

export function ProgressBar({ value, label, tone = "ok" }: { value: number; label: string; tone?: string }) {
  const v = Math.min(100, Math.max(0, value));
  return (
    <div>
      <div className={kit.progLabel}>
        <span>{label}</span>
        <span className="mono">{Math.round(v) + "%"}</span>
      </div>
      <div className={kit.progTrack}>
        <div className={kit.progFill} style={{ width: v + "%", background: toneColor(tone) }} />
      </div>
    </div>
  );
}

export function SyncPanel({
  mobile,
  onClose,
  onComplete,
  random = Math.random,
}: {
  mobile: boolean;
  onClose: () => void;
  onComplete: () => void;
  random?: () => number;
}) {
  const [rooms, setRooms] = useState<SyncRoom[]>(() => initialSyncRooms.map((r) => ({ ...r })));
  const done = rooms.every((r) => r.progress >= 100);
  const complete = useRef(onComplete);
  complete.current = onComplete;

  useEffect(() => {
    if (done) return;
    const timer = setInterval(() => setRooms((prev) => advanceRooms(prev, random)), SYNC_STEP_MS);
    return () => clearInterval(timer);
  }, [done, random]);

  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => complete.current(), SYNC_DONE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [done]);

  const average = rooms.reduce((sum, r) => sum + r.progress, 0) / rooms.length;

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Sync"
      title={done ? "Sync complete" : "Finishing sync"}
      footer={
        <>
          <GhostButton onClick={onClose}>Continue in background</GhostButton>
          {done && (
            <IrisButton
              onClick={() => {
                onComplete();
                onClose();
              }}
            >
              Open Velsora
            </IrisButton>
          )}
        </>
      }
    >
      <div className={kit.soft} style={{ marginBottom: 12 }}>
        Catching up missed messages and replay checkpoints for each room. The message UI stays closed until the bootstrap gate accepts — no stale timelines.
      </div>
      <ProgressBar value={Math.round(average)} label={"Total · " + rooms.length + " rooms"} />
      <div style={{ height: 16 }} />
      <PanelSection kicker="Per-room progress">
        <div className={kit.colGap}>
          {rooms.map((r) => {
            const caught = r.progress >= 100;
            return (
              <div key={r.id} className={kit.card} data-room={r.id}>
                <div style={{ display: "flex", alignItems: "center", gap: 6, marginBottom: 6 }}>
                  <b style={{ flex: 1 }}>{"#" + r.name}</b>
                  <span className={`mono ${kit.rowSub}`}>{caught ? "caught up" : Math.round(r.progress) + "% · " + r.note}</span>
                  {caught && <span style={{ color: "var(--vl-ok)" }}>✓</span>}
                </div>
                <div style={{ height: 4, borderRadius: 2, background: "var(--vl-surface-mute)", overflow: "hidden" }}>
                  <div
                    style={{
                      height: "100%",
                      width: r.progress + "%",
                      background: caught ? "var(--vl-ok)" : "var(--vl-warn)",
                      transition: "width 0.25s ease",
                    }}
                  />
                </div>
              </div>
            );
          })}
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
