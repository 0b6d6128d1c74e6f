// The signed update channel as the user sees it: its state, a manual check and install, and the
// two start-up switches. Installing goes through the desktop updater only.
import { useEffect, useState } from "react";
import { shellHost, type Host } from "../../platform/host";
import { GhostButton, IrisButton, KeyValueRow, PanelFrame, PanelSection, ScopeTile, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import {
  checkForUpdate,
  DOWNLOAD_URL,
  installUpdate,
  MANIFEST_URL,
  probeUpdateManifest,
  readAutoUpdate,
  readUpdateLog,
  UPDATES_CONFIGURED,
  writeAutoUpdate,
  type UpdateOutcome,
} from "./updateOps";

/** What the panel says for a build without an update site or signing key. */
export const NOT_CONFIGURED_TITLE = "Updates are not configured for this build";
export const NOT_CONFIGURED_DETAIL =
  "This build has no update site or release-signing key, so it never checks for or installs updates. Install a newer build by hand.";

export function outcomeTone(outcome: UpdateOutcome | null): "ok" | "warn" | "bad" {
  if (outcome?.state === "available" || outcome?.state === "current") return "ok";
  return outcome?.state === "dormant" ? "warn" : "bad";
}

export interface UpdatesPanelProps {
  mobile: boolean;
  onClose: () => void;
  host?: Host;
  fetcher?: typeof fetch;
  /** Whether the build has an update site and signing key (the build's own setting by default). */
  configured?: boolean;
  /** Opens another panel (launch at login has its one switch in Notifications). */
  openPanel?: (kind: string) => void;
}

export function UpdatesPanel({ mobile, onClose, host = shellHost, fetcher, configured = UPDATES_CONFIGURED, openPanel }: UpdatesPanelProps) {
  const inShell = host.isInShell();
  const [probe, setProbe] = useState<UpdateOutcome | null>(null);
  const [action, setAction] = useState<UpdateOutcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [autoUpdate, setAutoUpdate] = useState(readAutoUpdate);
  // Set once an install from this panel went through: offering it again would download again.
  const [installed, setInstalled] = useState(false);

  useEffect(() => {
    let open = true;
    if (configured) void probeUpdateManifest(fetcher).then((o) => open && setProbe(o));
    return () => {
      open = false;
    };
  }, [fetcher, configured]);

  async function run(work: () => Promise<UpdateOutcome>, install = false) {
    setBusy(true);
    try {
      const result = await work();
      setAction(result);
      if (install && result.state === "available") setInstalled(true);
    } finally {
      setBusy(false);
    }
  }

  const shown = action ?? probe;
  // Newest first; re-read on every drawing so the automatic flow's entries show up too.
  const log = readUpdateLog().slice().reverse();
  const installable = !installed && action?.state === "available" && action.version !== undefined ? action.version : null;

  const footer = (
    <>
      <GhostButton onClick={onClose}>Close</GhostButton>
      {installable !== null && (
        <IrisButton disabled={busy} onClick={() => void run(() => installUpdate(host), true)}>
          {busy ? "Installing…" : "Install v" + installable + " & restart"}
        </IrisButton>
      )}
      {configured && (
        <IrisButton disabled={busy} onClick={() => void run(() => checkForUpdate(host))}>
          {busy ? "Checking…" : "Check now"}
        </IrisButton>
      )}
    </>
  );

  const status = configured ? (
    <StatusRow tone={outcomeTone(shown)} label={shown?.title ?? "Checking update channel"} sub={shown?.detail ?? "Probing latest.json"} />
  ) : (
    <StatusRow tone="warn" label={NOT_CONFIGURED_TITLE} sub={NOT_CONFIGURED_DETAIL} />
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Updates" title="Signed update channel" footer={footer}>
      {status}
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
          <ScopeTile label="Release" value="single file" tone="ok" note="the program file, replaced in place" />
          <ScopeTile label="Signature" value="minisign" tone="ok" note="checked against the key built in" />
          <ScopeTile
            label="Updater"
            value={!configured ? "not configured" : probe?.state === "available" ? "live" : "dormant"}
            tone={configured && probe?.state === "available" ? "ok" : "warn"}
            note="signed update manifest of the desktop framework"
          />
          <ScopeTile label="Apply" value="next launch" note="desktop app only" />
        </div>
      </PanelSection>
      {inShell && (
        <PanelSection kicker="Startup">
          <div className={kit.colGap}>
            {configured && (
              <StartupCard
                title="Update automatically at launch"
                text="Install the latest signed build when Velsora starts (applies on the next restart). The signature is always verified first — this only changes whether you have to click."
                value={autoUpdate ? "On" : "Off"}
                onClick={() => setAutoUpdate(writeAutoUpdate(!autoUpdate))}
              />
            )}
            {/* One switch for one setting: it lives with notifications and background delivery. */}
            <StartupCard
              title="Launch at login"
              text="Start Velsora minimized in the tray at sign-in, so messages arrive without opening it. Its switch is in Notifications & background delivery."
              value="Open Notifications"
              onClick={() => openPanel?.("notifications")}
            />
          </div>
        </PanelSection>
      )}
      <PanelSection kicker="Endpoints">
        <KeyValueRow k="Download" v={configured ? <span className="mono">{DOWNLOAD_URL}</span> : "not configured"} />
        <KeyValueRow k="Manifest" v={configured ? <span className="mono">{MANIFEST_URL}</span> : "not configured"} />
        <KeyValueRow k="Version" v={shown?.version ?? "not advertised"} />
      </PanelSection>
      <PanelSection kicker="What Velsora verifies">
        <div className={kit.colGap}>
          <div className={kit.monoCard}>1. The program file is replaced only when it is yours to replace; an installation managed by the system package manager is updated there.</div>
          <div className={kit.monoCard}>2. The website publishes a SHA-256 checksum for manual downloads.</div>
          <div className={kit.monoCard}>3. In-app updates require a minisign signature over the downloaded program file by the release key built into this build; an unsigned or altered file is refused and nothing is replaced.</div>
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
