// The status strip near the top of the messenger and, inside the desktop program, the automatic
// update flow: check at launch, on return to the window (at most every 10 minutes) and every
// 6 hours; install what is found when automatic updating is on; restart after a launch or return
// check. A restart waits while the window says it may not relaunch (unsent text, a backup or
// restore running), so an update never throws away what the user is doing.
import { useEffect, useRef, useState } from "react";
import { shellHost, type Host } from "../../platform/host";
import {
  appendUpdateLog,
  checkForUpdate,
  clearRelaunch,
  installUpdate,
  markRelaunch,
  pendingRelaunchVersion,
  readAutoUpdate,
  relaunchApp,
  UPDATES_CONFIGURED,
} from "../../panels/updates/updateOps";
import styles from "./UpdateBar.module.css";

export const UPDATE_CHECK_INTERVAL = 21_600_000;
export const FOCUS_CHECK_SPACING_MS = 600_000;

export type UpdatePhase = "hidden" | "available" | "installing" | "installed" | "failed" | "checkfailed";
type Trigger = "launch" | "periodic" | "focus";

export interface UpdateBarProps {
  host?: Host;
  /** False while a relaunch would lose the user's work; an installed update waits for true. */
  mayRelaunch?: boolean;
  /** What the relaunch waits for while it may not happen, in words that follow "once". */
  waitingFor?: string | null;
  /** Whether the build has an update site and signing key; without them nothing is checked. */
  configured?: boolean;
}

export function UpdateBar({ host = shellHost, mayRelaunch = true, waitingFor = null, configured = UPDATES_CONFIGURED }: UpdateBarProps) {
  const [phase, setPhaseState] = useState<UpdatePhase>("hidden");
  const [version, setVersion] = useState<string | null>(null);
  const [detail, setDetail] = useState<string | null>(null);
  const phaseRef = useRef<UpdatePhase>("hidden");
  const dismissed = useRef(false);
  const lastCheck = useRef(0);
  const mayRelaunchRef = useRef(mayRelaunch);
  mayRelaunchRef.current = mayRelaunch;
  // A relaunch that was due while the window said no.
  const waiting = useRef<{ trigger: Trigger; version: string } | null>(null);
  const [waitingTick, setWaitingTick] = useState(0);
  const cancelledRef = useRef(false);

  const setPhase = (p: UpdatePhase) => {
    phaseRef.current = p;
    setPhaseState(p);
  };

  function relaunchNow(trigger: Trigger, v: string) {
    markRelaunch(v);
    appendUpdateLog({ at: Date.now(), kind: trigger + "-relaunch", state: "available", detail: "quitting to apply update", version: v });
    setPhase("installing");
    void relaunchApp(host);
  }

  useEffect(() => {
    if (!host.isInShell() || !configured) return;
    let cancelled = false;
    cancelledRef.current = false;

    async function check(trigger: Trigger) {
      if (dismissed.current) return;
      const now = Date.now();
      if (trigger === "focus" && now - lastCheck.current < FOCUS_CHECK_SPACING_MS) return;
      lastCheck.current = now;
      const found = await checkForUpdate(host);
      if (cancelled) return;
      appendUpdateLog({ at: now, kind: trigger, state: found.state, detail: found.detail, version: found.version });

      if (found.state === "available") {
        setVersion(found.version ?? null);
        setDetail(null);
        if (!readAutoUpdate()) {
          if (phaseRef.current === "hidden") setPhase("available");
          return;
        }
        if (found.version !== undefined && pendingRelaunchVersion() === found.version) {
          clearRelaunch();
          appendUpdateLog({ at: Date.now(), kind: trigger + "-relaunch-noop", state: "error", detail: "relaunch did not apply the update", version: found.version });
          setPhase("failed");
          return;
        }
        if (phaseRef.current === "hidden" || phaseRef.current === "available") setPhase("installing");
        const result = await installUpdate(host);
        if (cancelled) return;
        appendUpdateLog({ at: Date.now(), kind: trigger + "-install", state: result.state, detail: result.detail, version: result.version });
        if (result.state !== "available") {
          setDetail(result.detail);
          if (phaseRef.current === "installing") setPhase("failed");
          return;
        }
        if (trigger === "periodic") {
          if (phaseRef.current === "installing") setPhase("installed");
          return;
        }
        if (found.version !== undefined) {
          if (mayRelaunchRef.current) relaunchNow(trigger, found.version);
          else {
            waiting.current = { trigger, version: found.version };
            setWaitingTick((n) => n + 1);
          }
        }
        return;
      }
      if (found.state === "dormant" || found.state === "error") {
        setDetail(found.detail);
        if (phaseRef.current === "hidden") setPhase("checkfailed");
        return;
      }
      if (found.state === "current") clearRelaunch();
    }

    void check("launch");
    const timer = setInterval(() => void check("periodic"), UPDATE_CHECK_INTERVAL);
    const onVisibility = () => {
      if (document.visibilityState === "visible") void check("focus");
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      cancelled = true;
      cancelledRef.current = true;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
    // relaunchNow is made anew with every render and reads only the host besides refs and setters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [host, configured]);

  useEffect(() => {
    const due = waiting.current;
    if (!due || !mayRelaunch || cancelledRef.current) return;
    waiting.current = null;
    relaunchNow(due.trigger, due.version);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mayRelaunch, waitingTick]);

  const hide = () => {
    dismissed.current = true;
    waiting.current = null;
    setPhase("hidden");
  };

  async function installByHand() {
    setPhase("installing");
    const result = await installUpdate(host);
    setPhase(result.state === "available" ? "installed" : "failed");
  }

  if (phase === "hidden") return null;

  const dismiss = (
    <button type="button" className={styles.updateBarLater} onClick={hide}>
      Dismiss
    </button>
  );

  return (
    <div className={styles.updateBar} role="status">
      {phase === "available" && (
        <>
          <span className={styles.updateBarText}>
            Velsora <b>{"v" + (version ?? "")}</b> is available.
          </span>
          <button type="button" className={styles.updateBarInstall} onClick={() => void installByHand()}>
            Install update
          </button>
          <button type="button" className={styles.updateBarLater} onClick={hide}>
            Later
          </button>
        </>
      )}
      {phase === "installing" &&
        (waiting.current && !mayRelaunch ? (
          <span className={styles.updateBarText}>{"Update installed — Velsora will restart to finish once " + (waitingFor ?? "you are done") + "."}</span>
        ) : (
          <span className={styles.updateBarText}>Updating Velsora — it will restart to finish…</span>
        ))}
      {phase === "installed" && (
        <>
          <span className={styles.updateBarText}>Update installed — fully quit Velsora (tray icon → Quit) and reopen to finish.</span>
          {dismiss}
        </>
      )}
      {phase === "failed" && (
        <>
          <span className={styles.updateBarText}>Update couldn't install — try Settings → Updates.</span>
          {dismiss}
        </>
      )}
      {phase === "checkfailed" && (
        <>
          <span className={styles.updateBarText}>{"Couldn't check for updates" + (detail ? " — " + detail : ".")}</span>
          {dismiss}
        </>
      )}
    </div>
  );
}
