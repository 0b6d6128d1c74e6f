// What lies over the window: one modal at a time (a panel, the settings hub, the encryption card
// or a profile), the conversation's settings dialog and the new-group dialog.
import { useState } from "react";
import type { Person } from "../display/persons";
import { isPanelKind, type PanelKind } from "../page/hooks";

export type Modal =
  | { kind: PanelKind | "settings" | "encryption" }
  | { kind: "profile"; person: Person; id: string; self: boolean }
  | null;

export function useDialogs() {
  const [modal, setModal] = useState<Modal>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [newGroupOpen, setNewGroupOpen] = useState(false);

  return {
    modal,
    /** Opens a panel by the kind a screen names; a kind the window has no panel for does nothing. */
    openPanel: (kind: string) => {
      if (kind === "settings" || kind === "encryption" || isPanelKind(kind)) setModal({ kind });
    },
    openProfile: (person: Person, id: string, self: boolean) => setModal({ kind: "profile", person, id, self }),
    closeModal: () => setModal(null),
    settingsOpen,
    openSettings: () => setSettingsOpen(true),
    closeSettings: () => setSettingsOpen(false),
    newGroupOpen,
    openNewGroup: () => setNewGroupOpen(true),
    closeNewGroup: () => setNewGroupOpen(false),
  };
}
