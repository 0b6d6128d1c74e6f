// The prototype's right-hand column: the three live decisions as verdict cards with the policy
// behind each, the room's participants and a running tail of decision changes.
import { useEffect, useRef, useState } from "react";
import type { PlatformDecisionView } from "../../api/types";
import { Avatar } from "../../ui/Avatar";
import { CorvaneIcon } from "../../ui/icons";
import { toneVar } from "../../ui/tones";
import { componentPoliciesOf, policyForStage, runtimeLabel, type PolicyRecord } from "../../vocab/policyRegistry";
import { explainDecision, flagLabels, flagOrder } from "../../vocab/decisionVocabulary";
import type { PrototypeThreadModel } from "../conversation/usePrototypeThread";
import { personas, type PersonaId } from "../../conversation/demoCast";
import styles from "./DecisionInspector.module.css";

export interface DecisionInspectorProps {
  thread: PrototypeThreadModel;
  ai: string;
  onClose?: () => void;
  fullWidth?: boolean;
  onOpenProfile: (id: PersonaId) => void;
}

const PARTICIPANTS: readonly PersonaId[] = ["core_dev", "reviewer", "ai"];

export function DecisionInspector({ thread, ai, onClose, fullWidth, onOpenProfile }: DecisionInspectorProps) {
  return (
    <aside className={styles.inspector} data-full={fullWidth ? "true" : undefined} aria-label="Decision inspector">
      <div className={styles.head}>
        <CorvaneIcon size={14} color="var(--vl-ai)" />
        <span className={styles.headTitle}>Inspector</span>
        <span className={styles.headSub}>· binding view</span>
        <span className={styles.live}>● live</span>
        {onClose && (
          <button type="button" className={styles.close} onClick={onClose} data-tip="Hide inspector" aria-label="Hide inspector">
            ✕
          </button>
        )}
      </div>
      <div className={styles.scroll}>
        <VerdictCard title="Bootstrap" source="client_bootstrap" view={thread.bootstrapView} />
        <VerdictCard title="Outbound send" source="outbound_send" view={thread.outboundView} />
        <VerdictCard title="Last receive" source="client_receive" view={thread.receiveView} />
        <div>
          <div className={styles.kicker}>Participants</div>
          {PARTICIPANTS.map((id) => {
            const p = personas[id];
            return (
              <button key={id} type="button" className={styles.participant} onClick={() => onOpenProfile(id)}>
                <Avatar person={p} size={22} />
                <span style={{ minWidth: 0 }}>
                  <span className={p.isAi ? `${styles.pName} iris-text` : styles.pName}>{p.name}</span>
                  <span className={`mono ${styles.pSub}`}>{p.isAi ? "ai · " + ai : "2 devices · verified"}</span>
                </span>
              </button>
            );
          })}
        </div>
      </div>
      <DecisionEventTail thread={thread} />
    </aside>
  );
}

export function setFlags(view: PlatformDecisionView): string[] {
  return flagOrder.filter((f) => view[f] === true);
}

const flagTone = (flag: string) => (flag.startsWith("requires_") ? "warn" : "ok");

export function VerdictCard({ title, source, view }: { title: string; source: string; view: PlatformDecisionView }) {
  // Rebuilt when the verdict changes, so the raw fields close and the entry plays again.
  return <VerdictCardBody key={`${view.source}-${view.reason_label}-${view.accepted}`} title={title} source={source} view={view} />;
}

function VerdictCardBody({ title, source, view }: { title: string; source: string; view: PlatformDecisionView }) {
  const [rawOpen, setRawOpen] = useState(false);
  const tone = view.accepted ? "ok" : "bad";
  const color = toneVar(tone);
  const flags = setFlags(view);
  const attestation = policyForStage(String(view.source)) ?? policyForStage(source);
  const components = attestation ? componentPoliciesOf(attestation.name) : [];

  return (
    <section className="card-in" aria-label={title + " decision"}>
      <div className={styles.kicker}>{title}</div>
      <div className={styles.card}>
        <div className={styles.cardHead} style={{ borderLeft: `3px solid ${color}` }}>
          <span
            className={`mono ${styles.verdict}`}
            style={{ background: view.accepted ? "var(--vl-ok-soft)" : "var(--vl-bad-soft)", color }}
          >
            {view.accepted ? "ACCEPT" : "REJECT"}
          </span>
          <span className={`mono ${styles.cardLabel}`}>{view.reason_label}</span>
          <span className={`mono ${styles.cardRc}`}>rc={view.reason_code}</span>
        </div>
        <div className={styles.explain}>{explainDecision(view, source)}</div>
        {attestation && <PolicyProvenance attestation={attestation} components={components} />}
        {flags.length > 0 && (
          <div className={styles.flags}>
            {flags.map((f) => (
              <div key={f} className={styles.flagRow}>
                <span className={styles.flagDot} style={{ background: toneVar(flagTone(f)) }} />
                {Object.hasOwn(flagLabels, f) ? flagLabels[f as keyof typeof flagLabels] : f}
              </div>
            ))}
          </div>
        )}
        <button type="button" className={`mono ${styles.rawToggle}`} aria-expanded={rawOpen} onClick={() => setRawOpen((o) => !o)}>
          {rawOpen ? "▾" : "▸"} raw fields
        </button>
        {rawOpen && (
          <div className={`mono ${styles.raw}`}>
            <span className={styles.rawKey}>source</span>
            <span className={styles.rawVal}>{String(view.source)}</span>
            <span className={styles.rawKey}>accepted</span>
            <span className={styles.rawVal} style={{ color, fontWeight: 700 }}>
              {String(view.accepted)}
            </span>
            {flagOrder
              .filter((f) => typeof view[f] === "boolean")
              .map((f) => (
                <RawFlag key={f} name={f} on={view[f] === true} />
              ))}
          </div>
        )}
      </div>
    </section>
  );
}

function RawFlag({ name, on }: { name: string; on: boolean }) {
  const style = on ? { color: toneVar(flagTone(name)), fontWeight: 600 } : { color: "var(--vl-dim)", fontWeight: 400 };
  return (
    <>
      <span className={styles.rawKey}>{name}</span>
      <span className={styles.rawVal} style={style}>
        {on ? "true" : "false"}
      </span>
    </>
  );
}

export function componentsLine(components: readonly PolicyRecord[]): string {
  return "components: " + components.map((c) => c.name + ":" + c.sourceHashShort).join(" / ");
}

export function PolicyProvenance({ attestation, components }: { attestation: PolicyRecord; components: readonly PolicyRecord[] }) {
  return (
    <div className={styles.provenance} aria-label="Policy provenance">
      <div className={styles.provHead}>
        <CorvaneIcon size={11} color="var(--vl-ai)" />
        <span className={styles.provName}>{attestation.displayName}</span>
        <span className={`mono ${styles.provHash}`}>cv {attestation.sourceHashShort}</span>
      </div>
      <div className={`mono ${styles.provGrid}`}>
        <span>vectors</span>
        <span>
          {attestation.vectorFileCount} / {attestation.vectorHashShort}
        </span>
        <span>runtime</span>
        <span>{runtimeLabel(attestation.productionRuntime)}</span>
        <span>gates</span>
        <span>hash + proof + ELF 42</span>
      </div>
      {components.length > 0 && <div className={`mono ${styles.provComponents}`}>{componentsLine(components)}</div>}
    </div>
  );
}

export type EventSource = "bootstrap" | "outbound" | "receive";

export interface DecisionEvent {
  id: string;
  when: number;
  source: EventSource;
  view: PlatformDecisionView;
}

export const MAX_EVENTS = 40;

const signature = (v: PlatformDecisionView) => `${v.accepted}-${v.reason_label}`;

function newEventId(taken: readonly DecisionEvent[]): string {
  for (;;) {
    const id = Math.random().toString(36).slice(2, 10);
    if (!taken.some((e) => e.id === id)) return id;
  }
}

/** The events a set of current views adds to the tail, with the signatures they leave behind. */
export function appendDecisionEvents(
  events: readonly DecisionEvent[],
  remembered: Readonly<Record<EventSource, string>>,
  views: Readonly<Record<EventSource, PlatformDecisionView>>,
  now: number,
): { events: DecisionEvent[]; remembered: Record<EventSource, string> } {
  let next = [...events];
  const sigs = { ...remembered };
  for (const source of ["bootstrap", "outbound", "receive"] as const) {
    const sig = signature(views[source]);
    if (sig === sigs[source]) continue;
    sigs[source] = sig;
    next.push({ id: newEventId(next), when: now, source, view: views[source] });
  }
  if (next.length > MAX_EVENTS) next = next.slice(next.length - MAX_EVENTS);
  return { events: next, remembered: sigs };
}

export function DecisionEventTail({ thread }: { thread: Pick<PrototypeThreadModel, "bootstrapView" | "outboundView" | "receiveView"> }) {
  const [events, setEvents] = useState<DecisionEvent[]>([]);
  const remembered = useRef<Record<EventSource, string>>({ bootstrap: "", outbound: "", receive: "" });
  const listRef = useRef<HTMLDivElement>(null);
  const { bootstrapView, outboundView, receiveView } = thread;

  useEffect(() => {
    const views = { bootstrap: bootstrapView, outbound: outboundView, receive: receiveView };
    const before = remembered.current;
    const { remembered: after } = appendDecisionEvents([], before, views, 0);
    if ((["bootstrap", "outbound", "receive"] as const).every((s) => after[s] === before[s])) return;
    remembered.current = after;
    const now = Date.now();
    setEvents((prev) => appendDecisionEvents(prev, before, views, now).events);
  }, [bootstrapView, outboundView, receiveView]);

  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [events.length]);

  return (
    <div className={styles.tail}>
      <div className={`mono ${styles.tailHead}`}>
        <CorvaneIcon size={11} color="var(--vl-ai)" />
        <span style={{ color: "var(--vl-ink)" }}>events</span>
        <span>· most recent below</span>
        <span style={{ marginLeft: "auto" }}>{events.length}</span>
      </div>
      <div ref={listRef} className={`mono ${styles.tailScroll}`} role="log" aria-label="Decision events">
        {events.map((e) => (
          <DecisionEventRow key={e.id} event={e} />
        ))}
      </div>
    </div>
  );
}

const pad = (n: number) => String(n).padStart(2, "0");

export function clockText(when: number): string {
  const d = new Date(when);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

const REQUIREMENTS = ["requires_sync", "requires_recovery", "requires_client_retry", "requires_user_action"] as const;

export function DecisionEventRow({ event }: { event: DecisionEvent }) {
  const v = event.view;
  const color = toneVar(v.accepted ? "ok" : "bad");
  const reqs = REQUIREMENTS.filter((r) => v[r] === true);
  return (
    <div className={`card-in ${styles.tailRow}`} data-testid="decision-event">
      <div className={styles.tailLine}>
        <span className={styles.tailClk}>{clockText(event.when)}</span>
        <span style={{ color: "var(--vl-ai)" }}>{event.source}</span>
        <span style={{ color: "var(--vl-muted)" }}>→</span>
        <b style={{ color }}>{v.accepted ? "ACCEPT" : "REJECT"}</b>
        <span className={styles.tailRc}>rc={v.reason_code}</span>
      </div>
      <div className={styles.tailLabel}>
        <span style={{ color: "var(--vl-muted)" }}>label=</span>
        <span style={{ color: v.accepted ? "var(--vl-ink2)" : "var(--vl-bad)" }}>{v.reason_label}</span>
      </div>
      {reqs.length > 0 && (
        <div className={styles.tailReqs}>
          <span style={{ color: "var(--vl-muted)" }}>&gt; </span>
          {reqs.join(" · ")}
        </div>
      )}
    </div>
  );
}
