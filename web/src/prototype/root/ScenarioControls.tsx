// The developer's knobs of the simulated world, floating at the window's corner.
import { useState, type ReactNode } from "react";
import type { Scenario } from "../engine/engine";
import styles from "./ScenarioControls.module.css";

export type Theme = "light" | "dark" | "auto";
export type BindingMode = "sim" | "core";

export const BRIDGE_START_COMMAND = "velsora-dev-bridge (serves /api/bridge on this origin)";

/** How many decisions the development bridge served, or why there are none yet. */
export function fixtureNote(count: number): string {
  if (count > 0) return "bridge · " + count + " fixtures";
  if (count < 0) return "bridge offline — run: " + BRIDGE_START_COMMAND;
  return "loading…";
}

export interface SegmentFieldProps<V extends string> {
  label: string;
  value: V;
  options: readonly (readonly [V, string])[];
  onChange: (value: V) => void;
}

export function SegmentField<V extends string>({ label, value, options, onChange }: SegmentFieldProps<V>) {
  return (
    <div className={styles.field}>
      <div className={`mono ${styles.fieldLabel}`}>{label}</div>
      <div role="radiogroup" aria-label={label} className={styles.segments}>
        {options.map(([v, text]) => (
          <button
            key={v}
            type="button"
            role="radio"
            aria-checked={v === value}
            data-on={v === value ? "true" : undefined}
            className={`mono ${styles.segment}`}
            onClick={() => onChange(v)}
          >
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

const same = <V extends string>(...values: V[]) => values.map((v) => [v, v] as const);

export interface ScenarioControlsProps {
  scenario: Scenario;
  setScenario: (patch: Partial<Scenario>) => void;
  theme: Theme;
  setTheme: (theme: Theme) => void;
  mobile: boolean;
  setMobile: (mobile: boolean) => void;
  mode: BindingMode;
  setMode: (mode: BindingMode) => void;
  fixtureCount: number;
}

export function ScenarioControls(props: ScenarioControlsProps) {
  const { scenario, setScenario, theme, setTheme, mobile, setMobile, mode, setMode, fixtureCount } = props;
  const [open, setOpen] = useState(false);

  if (!open) {
    return (
      <button type="button" className={`mono ${styles.fab}`} aria-label="Open dev scenario controls" onClick={() => setOpen(true)}>
        scenario
      </button>
    );
  }

  const divider: ReactNode = <div className={styles.divider} />;
  return (
    <section className={styles.panel} aria-label="Scenario controls">
      <div className={styles.head}>
        <div>
          <div className={`mono ${styles.headTitle}`}>scenario</div>
          <div className={`mono ${styles.headSub}`}>dev simulation knobs</div>
        </div>
        <button type="button" className={styles.close} aria-label="Hide scenario controls" onClick={() => setOpen(false)}>
          ✕
        </button>
      </div>
      <div className={styles.body}>
        <SegmentField label="decisions" value={mode} options={[["sim", "simulator"], ["core", "core (live)"]]} onChange={setMode} />
        {mode === "core" && (
          <div className={`mono ${styles.note}`} role="status">
            {fixtureNote(fixtureCount)}
          </div>
        )}
        {divider}
        <SegmentField
          label="bootstrap"
          value={scenario.bootstrap}
          options={[["accepted", "accepted"], ["sync_incomplete", "sync"], ["recovery_required", "recovery"]]}
          onChange={(bootstrap) => setScenario({ bootstrap })}
        />
        <SegmentField
          label="trust"
          value={scenario.trust}
          options={[["trusted", "trusted"], ["sendable_not_full", "sendable"], ["unverified", "new"], ["stale", "stale"], ["rejected", "rejected"]]}
          onChange={(trust) => setScenario({ trust })}
        />
        <SegmentField label="ai grant" value={scenario.ai} options={same("granted", "absent", "revoked", "expired")} onChange={(ai) => setScenario({ ai })} />
        <SegmentField
          label="receive mode"
          value={scenario.receiveMode}
          options={[["accepted", "accepted"], ["ordering_gap", "ordering gap"]]}
          onChange={(receiveMode) => setScenario({ receiveMode })}
        />
        <SegmentField label="sender trust" value={scenario.senderTrust} options={same("trusted", "rejected")} onChange={(senderTrust) => setScenario({ senderTrust })} />
        <SegmentField
          label="force send"
          value={scenario.forceSendOutcome}
          options={[["auto", "auto"], ["accepted", "accept"], ["tofu", "tofu"], ["rejected", "reject"], ["stale", "stale"]]}
          onChange={(forceSendOutcome) => setScenario({ forceSendOutcome })}
        />
        {divider}
        <SegmentField label="theme" value={theme} options={same<Theme>("light", "dark", "auto")} onChange={setTheme} />
        <SegmentField
          label="layout"
          value={mobile ? "mobile" : "desktop"}
          options={same("desktop", "mobile")}
          onChange={(v) => setMobile(v === "mobile")}
        />
      </div>
    </section>
  );
}
