// Opens a prototype panel by name. Nothing here sends a command: every control changes the
// scenario or opens another panel. The messenger's own panels that need a store get none here.
import { BackupPanel } from "../../panels/backup/BackupPanel";
import { DecisionPanel } from "../../panels/decision/DecisionPanel";
import { AttachmentsPanel } from "../../panels/info/AttachmentsPanel";
import { WhatWorksPanel } from "../../panels/info/WhatWorksPanel";
import { UpdatesPanel } from "../../panels/updates/UpdatesPanel";
import type { Scenario } from "../engine/engine";
import type { PrototypeThreadModel } from "../conversation/usePrototypeThread";
import type { Theme } from "../root/ScenarioControls";
import { AiGrantPanel } from "./AiGrantPanel";
import { BackgroundReceivePanel } from "./BackgroundReceivePanel";
import { BootstrapPanel } from "./BootstrapPanel";
import { ParticipantsPanel } from "./ParticipantsPanel";
import { PrototypeProfilePanel } from "./PrototypeProfilePanel";
import { PrototypeSettingsPanel } from "./PrototypeSettingsPanel";
import { RoomEncryptionPanel } from "./RoomEncryptionPanel";
import { RoomSafetyPanel } from "../../conversation/RoomSafety/RoomSafetyPanel";
import { RoomTrustPanel } from "./RoomTrustPanel";
import { SyncPanel } from "./SyncPanel";

export interface PrototypePanelRouterProps {
  panel: string | null;
  mobile: boolean;
  onClose: () => void;
  thread: PrototypeThreadModel;
  scenario: Scenario;
  setScenario: (patch: Partial<Scenario>) => void;
  theme: Theme;
  setTheme: (theme: Theme) => void;
  openPanel: (name: string) => void;
  dark: boolean;
}

const PROFILE = "profile:";

export function PrototypePanelRouter(props: PrototypePanelRouterProps) {
  const { panel, mobile, onClose, thread, scenario, setScenario, theme, setTheme, openPanel, dark } = props;
  if (panel === null) return null;
  const { trust, ai } = scenario;

  if (panel.startsWith(PROFILE)) {
    return <PrototypeProfilePanel id={panel.slice(PROFILE.length)} mobile={mobile} onClose={onClose} trust={trust} ai={ai} openPanel={openPanel} />;
  }

  switch (panel) {
    case "trust":
      return (
        <RoomTrustPanel
          mobile={mobile}
          onClose={onClose}
          trust={trust}
          onMarkAll={() => {
            setScenario({ trust: "trusted" });
            onClose();
          }}
        />
      );
    case "ai":
      return <AiGrantPanel mobile={mobile} onClose={onClose} ai={ai} onChange={(next) => setScenario({ ai: next })} />;
    case "peers":
      return <ParticipantsPanel mobile={mobile} onClose={onClose} trust={trust} ai={ai} openPanel={openPanel} />;
    case "encryption":
      return <RoomEncryptionPanel mobile={mobile} onClose={onClose} />;
    case "attachments":
      return <AttachmentsPanel mobile={mobile} onClose={onClose} />;
    case "group":
      return (
        <RoomSafetyPanel
          mobile={mobile}
          onClose={onClose}
          trust={trust}
          ai={ai}
          onOpenTrust={() => openPanel("trust")}
          onRotate={() => setScenario({ trust: "trusted", ...(ai === "revoked" ? { ai: "absent" } : {}) })}
        />
      );
    case "policy":
      return <DecisionPanel mobile={mobile} onClose={onClose} thread={thread} />;
    case "bootstrap":
      return <BootstrapPanel mobile={mobile} onClose={onClose} view={thread.bootstrapView} />;
    case "recovery":
      return <BackupPanel controller={null} mobile={mobile} onClose={onClose} />;
    case "sync":
      return <SyncPanel mobile={mobile} onClose={onClose} onComplete={() => setScenario({ bootstrap: "accepted" })} />;
    case "notifications":
      return <BackgroundReceivePanel mobile={mobile} onClose={onClose} />;
    case "updates":
      return <UpdatesPanel mobile={mobile} onClose={onClose} />;
    case "onboarding":
      return <WhatWorksPanel mobile={mobile} onClose={onClose} openPanel={openPanel} />;
    case "settings":
      return <PrototypeSettingsPanel mobile={mobile} onClose={onClose} theme={theme} setTheme={setTheme} dark={dark} openPanel={openPanel} />;
    default:
      return null;
  }
}
