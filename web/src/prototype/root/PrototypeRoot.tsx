// The design prototype: one simulated room whose screens are all driven by decision records.
// It owns the scenario, the engine choice, theme, layout, open columns and the open panel, and
// calls no shell command and stores nothing.
import { useCallback, useEffect, useLayoutEffect, useMemo, useState } from "react";
import { INITIAL_LAYOUT_WIDTH, useEscapeKey, useLayoutWidth, usePrefersDark } from "../../page/hooks";
import { bridgeBase, createBridgeEngine, createSimulatedEngine, defaultScenario, loadBridgeFixtures, type Scenario } from "../engine/engine";
import { usePrototypeThread } from "../conversation/usePrototypeThread";
import type { PersonaId } from "../../conversation/demoCast";
import { DecisionInspector } from "../inspector/DecisionInspector";
import { PrototypePanelRouter } from "../panels/PrototypePanelRouter";
import { PrototypeThread } from "../thread/PrototypeThread";
import { PrototypeRail } from "./PrototypeRail";
import { PrototypeSheet } from "./PrototypeSheet";
import { ScenarioControls, type BindingMode, type Theme } from "./ScenarioControls";
import styles from "./PrototypeRoot.module.css";

export const MOBILE_BELOW = 680;
export const RAIL_FROM = 880;
export const INSPECTOR_FROM = 1100;


export function useDarkTheme(theme: Theme): boolean {
  const prefersDark = usePrefersDark();
  return theme === "dark" || (theme === "auto" && prefersDark);
}

export type LayoutOverride = "desktop" | "mobile" | null;

export function PrototypeRoot() {
  const [scenario, setScenarioState] = useState<Scenario>(defaultScenario);
  const [theme, setTheme] = useState<Theme>("light");
  const [layout, setLayout] = useState<LayoutOverride>(null);
  const [panel, setPanel] = useState<string | null>(null);
  const [mode, setMode] = useState<BindingMode>("sim");
  const [generation, setGeneration] = useState(0);
  const [fixtureCount, setFixtureCount] = useState(0);

  // Measured at once, so the first frame already has the right layout.
  const width = useLayoutWidth(typeof window === "undefined" ? INITIAL_LAYOUT_WIDTH : window.innerWidth);
  const mobile = layout !== null ? layout === "mobile" : width < MOBILE_BELOW;
  const dark = useDarkTheme(theme);

  // The columns follow the width only when their condition changes; the user's toggles stand between.
  const railAuto = !mobile && width >= RAIL_FROM;
  const inspectorAuto = !mobile && width >= INSPECTOR_FROM;
  const [railOpen, setRailOpen] = useState(railAuto);
  const [inspectorOpen, setInspectorOpen] = useState(inspectorAuto);
  // Before paint, so a layout switch never flashes a sheet open.
  useLayoutEffect(() => setRailOpen(railAuto), [railAuto]);
  useLayoutEffect(() => setInspectorOpen(inspectorAuto), [inspectorAuto]);

  // A new engine restarts the thread's clock; a finished fixture load makes one that reads them
  // (the generation is that load's count, which the engine itself does not read).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const engine = useMemo(() => (mode === "core" ? createBridgeEngine() : createSimulatedEngine()), [mode, generation]);

  useEffect(() => {
    if (mode !== "core") return;
    let current = true;
    loadBridgeFixtures(bridgeBase).then(
      (count) => {
        if (!current) return;
        setFixtureCount(count);
        setGeneration((g) => g + 1);
      },
      () => {
        if (current) setFixtureCount(-1);
      },
    );
    return () => {
      current = false;
    };
  }, [mode]);

  const thread = usePrototypeThread(scenario, engine);

  const setScenario = useCallback((patch: Partial<Scenario>) => setScenarioState((s) => ({ ...s, ...patch })), []);
  const openPanel = useCallback((name: string) => setPanel(name), []);
  const closePanel = useCallback(() => setPanel(null), []);
  const openProfile = useCallback((id: PersonaId) => setPanel("profile:" + id), []);
  useEscapeKey(() => {
    if (panel !== null) setPanel(null);
  });

  const themeName = dark ? "dark" : "light";
  const closeRail = () => setRailOpen(false);
  const closeInspector = () => setInspectorOpen(false);

  return (
    <div className={styles.viewport}>
      <div className={`velsora ${styles.app} ${mobile ? styles.mobile : styles.desktop}`} data-theme={themeName} data-mobile={mobile ? "true" : undefined}>
        <div className="shimmer-bg" aria-hidden="true" />
        {!mobile && railOpen && <PrototypeRail onOpenProfile={openProfile} />}
        <main className={styles.center}>
          <PrototypeThread
            thread={thread}
            mobile={mobile}
            trust={scenario.trust}
            ai={scenario.ai}
            inspectorOpen={inspectorOpen}
            onToggleInspector={() => setInspectorOpen((o) => !o)}
            railOpen={railOpen}
            onToggleRail={() => setRailOpen((o) => !o)}
            onOpenPanel={openPanel}
            onOpenProfile={openProfile}
          />
        </main>
        {!mobile && inspectorOpen && <DecisionInspector thread={thread} ai={scenario.ai} onClose={closeInspector} onOpenProfile={openProfile} />}
        {mobile && (
          <>
            <PrototypeSheet side="left" open={railOpen} onClose={closeRail}>
              <PrototypeRail
                onClose={closeRail}
                onOpenProfile={(id) => {
                  closeRail();
                  openProfile(id);
                }}
              />
            </PrototypeSheet>
            <PrototypeSheet side="right" open={inspectorOpen} onClose={closeInspector}>
              <DecisionInspector
                thread={thread}
                ai={scenario.ai}
                fullWidth
                onClose={closeInspector}
                onOpenProfile={(id) => {
                  closeInspector();
                  openProfile(id);
                }}
              />
            </PrototypeSheet>
          </>
        )}
        <PrototypePanelRouter
          panel={panel}
          mobile={mobile}
          onClose={closePanel}
          thread={thread}
          scenario={scenario}
          setScenario={setScenario}
          theme={theme}
          setTheme={setTheme}
          openPanel={openPanel}
          dark={dark}
        />
      </div>
      {/* Fixed to the window, not the frame, yet in the frame's theme. */}
      <div className="velsora" data-theme={themeName} style={{ display: "contents" }}>
        <ScenarioControls
          scenario={scenario}
          setScenario={setScenario}
          theme={theme}
          setTheme={setTheme}
          mobile={mobile}
          setMobile={(m) => setLayout(m ? "mobile" : "desktop")}
          mode={mode}
          setMode={setMode}
          fixtureCount={fixtureCount}
        />
      </div>
    </div>
  );
}
