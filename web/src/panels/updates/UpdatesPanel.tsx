// The signed update channel as the user sees it: its state, a manual check and install, and the
// two start-up switches. Installing goes through the desktop updater only.
import { useEffect, useState } from "react";
import { isLaunchAtLoginEnabled, setLaunchAtLogin } from "../notifications/notifications";
import { shellHost, type Host } from "../../platform/host";
import { GhostButton, IrisButton, KeyValueRow, PanelFrame, PanelSection, ScopeTile, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import {
  checkForUpdate,
  INSTALLER_URL,
  installUpdate,
  MANIFEST_URL,
  probeUpdateManifest,
  readAutoUpdate,
  readUpdateLog,
  writeAutoUpdate,
  type UpdateOutcome,
} from "./updateOps";

export function outcomeTone(outcome: UpdateOutcome | null): "ok" | "warn" | "bad" {
  if (outcome?.state === "available" || outcome?.state === "current") return "ok";
  return outcome?.state === "dormant" ? "warn" : "bad";
}

export interface UpdatesPanelProps {
  mobile: boolean;
  onClose: () => void;
  host?: Host;
  fetcher?: typeof fetch;
}

export function UpdatesPanel({ mobile, onClose, host = shellHost, fetcher }: UpdatesPanelProps) {
  const inShell = host.isInShell();
  const [probe, setProbe] = useState<UpdateOutcome | null>(null);
  const [action, setAction] = useState<UpdateOutcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [atLogin, setAtLogin] = useState<boolean | null>(null);
  const [autoUpdate, setAutoUpdate] = useState(readAutoUpdate);

  useEffect(() => {
    let open = true;
    void probeUpdateManifest(fetcher).then((o) => open && setProbe(o));
    if (inShell) void isLaunchAtLoginEnabled(host).then((on) => open && setAtLogin(on));
    return () => {
      open = false;
    };
  }, [host, inShell, fetcher]);

  async function run(work: () => Promise<UpdateOutcome>) {
    setBusy(true);
    try {
      setAction(await work());
    } finally {
      setBusy(false);
    }
  }

  async function flipLogin() {
    if (busy || atLogin === null) return;
    setBusy(true);
    try {
      setAtLogin(await setLaunchAtLogin(!atLogin, host));
    } finally {
      setBusy(false);
    }
  }

  const shown = action ?? probe;
  // Newest first; re-read on every drawing so the automatic flow's entries show up too.
  const log = readUpdateLog().slice().reverse();
  const installable = action?.state === "available" && action.version !== undefined ? action.version : null;

  const footer = (
    <>
      <GhostButton onClick={onClose}>Close</GhostButton>
      {installable !== null && (
        <IrisButton disabled={busy} onClick={() => void run(() => installUpdate(host))}>
          {busy ? "Installing…" : "Install v" + installable + " & restart"}
        </IrisButton>
      )}
      <IrisButton disabled={busy} onClick={() => void run(() => checkForUpdate(host))}>
        {busy ? "Checking…" : "Check now"}
      </IrisButton>
    </>
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Updates" title="Signed update channel" footer={footer}>
      <StatusRow tone={outcomeTone(shown)} label={shown?.title ?? "Checking update channel"} sub={shown?.detail ?? "Probing latest.json"} />
      {log.length > 0 && (
        <PanelSection kicker="Recent activity">
          <div className={kit.colGap}>
            {log.map((entry, i) => (
              <div key={i} className={kit.monoCard}>
                <b>{entry.kind}</b>
                {" → " + entry.state}
                {entry.version ? " (v" + entry.version + ")" : ""}
                {entry.detail ? <div>{entry.detail}</div> : null}
              </div>
            ))}
          </div>
        </PanelSection>
      )}
      <PanelSection kicker="Release path">
        <div className={kit.featureGrid}>
          <ScopeTile label="Installer" value="Authenticode" tone="ok" note="Azure Artifact Signing" />
          <ScopeTile label="Checksum" value="SHA-256" tone="ok" note="published beside installer" />
          <ScopeTile
            label="Updater"
            value={probe?.state === "available" ? "live" : "dormant"}
            tone={probe?.state === "available" ? "ok" : "warn"}
            note="signed update manifest of the desktop framework"
          />
          <ScopeTile label="Apply" value="next launch" note="desktop app only" />
        </div>
      </PanelSection>
      {inShell && (
        <PanelSection kicker="Startup">
          <div className={kit.colGap}>
            <StartupCard
              title="Update automatically at launch"
              text="Install the latest signed build when Velsora starts (applies on the next restart). The signature is always verified first — this only changes whether you have to click."
              value={autoUpdate ? "On" : "Off"}
              onClick={() => setAutoUpdate(writeAutoUpdate(!autoUpdate))}
            />
            <StartupCard
              title="Launch at login"
              text="Start Velsora minimized in the tray at sign-in, so messages arrive without opening it."
              value={atLogin === null ? "…" : atLogin ? "On" : "Off"}
              onClick={() => void flipLogin()}
            />
          </div>
        </PanelSection>
      )}
      <PanelSection kicker="Endpoints">
        <KeyValueRow k="Download" v={<span className="mono">{INSTALLER_URL}</span>} />
        <KeyValueRow k="Manifest" v={<span className="mono">{MANIFEST_URL}</span>} />
        <KeyValueRow k="Version" v={shown?.version ?? "not advertised"} />
      </PanelSection>
      <PanelSection kicker="What Velsora verifies">
        <div className={kit.colGap}>
          <div className={kit.monoCard}>1. Windows verifies the installer publisher and timestamp.</div>
          <div className={kit.monoCard}>2. The website publishes a SHA-256 checksum for manual downloads.</div>
          <div className={kit.monoCard}>3. In-app updates require the desktop updater's signature over the final installer bytes; an unsigned or altered build is refused.</div>
        </div>
      </PanelSection>
    </PanelFrame>
  );
}

function StartupCard({ title, text, value, onClick }: { title: string; text: string; value: string; onClick: () => void }) {
  return (
    <div className={kit.card} style={{ display: "flex", alignItems: "center", gap: 12 }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <b>{title}</b>
        <div className={kit.rowSub}>{text}</div>
      </div>
      <GhostButton onClick={onClick}>{value}</GhostButton>
    </div>
  );
}
