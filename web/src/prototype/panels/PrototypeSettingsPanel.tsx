// The prototype's settings: the own profile, the theme, and the way to every prototype panel.
import { Avatar } from "../../ui/Avatar";
import { GhostButton, KeyValueRow, PanelFrame, PanelSection, SegmentedControl } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { personas } from "../../conversation/demoCast";
import type { Theme } from "../root/ScenarioControls";
import { NavRow } from "./rows";

export interface PrototypeSettingsPanelProps {
  mobile: boolean;
  onClose: () => void;
  theme: Theme;
  setTheme: (theme: Theme) => void;
  dark: boolean;
  openPanel: (name: string) => void;
}

const SECTIONS: readonly { kicker: string; rows: readonly [string, string, string][] }[] = [
  {
    kicker: "Security",
    rows: [
      ["Verify devices", "Compare safety numbers and review the device list.", "trust"],
      ["Encryption", "What protects this room, and what does not.", "encryption"],
      ["Recovery", "Recovery phrase / designated contacts.", "recovery"],
      ["Room safety", "Membership, epoch rotation, and AI revoke state.", "group"],
      ["Policy explanation", "Corvane attestations and current gate decisions.", "policy"],
    ],
  },
  { kicker: "Notifications", rows: [["Lock-screen previews", "Previews / sound / AI alerts.", "notifications"]] },
  {
    kicker: "Files and releases",
    rows: [
      ["Encrypted attachments", "Stage files and review relay-visible metadata.", "attachments"],
      ["Signed updates", "Manual downloads, checksums, and auto-update status.", "updates"],
      ["Launch checklist", "The quick setup pass for a new device or room.", "onboarding"],
    ],
  },
];

export function PrototypeSettingsPanel({ mobile, onClose, theme, setTheme, dark, openPanel }: PrototypeSettingsPanelProps) {
  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Velsora" title="Settings" footer={<GhostButton onClick={onClose}>Done</GhostButton>}>
      <button type="button" className={kit.navRow} style={{ borderRadius: 12, marginBottom: 18 }} onClick={() => openPanel("profile:me")}>
        <Avatar person={personas.me} size={40} />
        <span style={{ flex: 1, minWidth: 0, textAlign: "left" }}>
          <b className={kit.rowLabel}>You</b>
          <span className={`mono ${kit.rowSub}`}>device a1f3 / 3 devices / trusted</span>
        </span>
        <span className={kit.chev}>&gt;</span>
      </button>
      <PanelSection kicker="Appearance">
        <SegmentedControl
          value={theme}
          onChange={setTheme}
          options={[
            { value: "light", label: "Light" },
            { value: "dark", label: "Dark" },
            { value: "auto", label: "Auto", sub: "device / " + (dark ? "dark" : "light") },
          ]}
        />
      </PanelSection>
      {SECTIONS.map((section) => (
        <PanelSection key={section.kicker} kicker={section.kicker}>
          {section.rows.map(([label, sub, name], i) => (
            <NavRow key={name} label={label} sub={sub} divider={i > 0} onClick={() => openPanel(name)} />
          ))}
        </PanelSection>
      ))}
      <PanelSection kicker="About">
        <div className={kit.card}>
          <KeyValueRow k="Build" v="velsora 0.1.12 / client 2026.06.06" />
          <KeyValueRow k="Core" v="velsora-desktop/core 0.1.12 / binding 0.1.12" />
          <KeyValueRow k="Audit" v="Key Transparency log / live" />
          <KeyValueRow k="Region" v="eu-west / scoped to org" />
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
