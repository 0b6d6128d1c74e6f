// What the messenger does today, with a way into the panel of each line, and what it does not.
import { GhostButton, IrisButton, PanelFrame, PanelSection } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";

export const WORKING_NOW: ReadonlyArray<{ title: string; detail: string; panel: string | null }> = [
  {
    title: "Connect your way",
    detail: "Add people by account id, invite link, QR code, one-shot pairing code, or @username (checked against the key-transparency directory).",
    panel: null,
  },
  {
    title: "Verify who you're talking to",
    detail: "Compare the safety number out-of-band, then mark the conversation verified — the ✓ shows in the thread header.",
    panel: "trust",
  },
  {
    title: "Disappearing messages",
    detail: "Per conversation (1h / 1d / 1w), auto-deleting on both sides. Set it from the conversation's settings (the 💬 button, top-right).",
    panel: null,
  },
  {
    title: "Mute, block, delete",
    detail: "Silence notifications, refuse + drop a contact's messages, or delete a conversation — for you or for everyone.",
    panel: "notifications",
  },
  {
    title: "Group chats",
    detail: "Create a group from your contacts (up to 16) with real MLS encryption, creator-administered. Classical, not-yet-post-quantum — shown honestly in the group panel.",
    panel: null,
  },
  {
    title: "Attachments up to 4 MiB",
    detail: "Files ride the same end-to-end encryption as text (larger ones are chunked into sealed frames); images preview inline. Both sides need 0.1.26+.",
    panel: "attachments",
  },
  {
    title: "Encrypted backup",
    detail: "Export your whole account as one passphrase-sealed file; restore it on the desktop app.",
    panel: "recovery",
  },
  {
    title: "Auto-update & tray delivery",
    detail: "Signed updates replace the program file in place once their signature checks out and apply on the next restart; closing the window hides it to the tray, which keeps receiving (notifications show sender + count, never text), where the desktop shows a tray; without one, closing quits.",
    panel: "updates",
  },
];

export interface WhatWorksPanelProps {
  mobile: boolean;
  onClose: () => void;
  openPanel: (kind: string) => void;
}

export function WhatWorksPanel({ mobile, onClose, openPanel }: WhatWorksPanelProps) {
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Start"
      title="What Velsora does today"
      footer={<GhostButton onClick={onClose}>Close</GhostButton>}
    >
      <PanelSection kicker="Working now — all end-to-end encrypted">
        <div className={kit.colGap}>
          {WORKING_NOW.map((line) => (
            <div key={line.title} className={kit.deviceRow} data-line={line.title}>
              <span className={kit.dot6} style={{ background: toneColor("ok"), flexShrink: 0 }} />
              <div style={{ flex: 1, minWidth: 0 }}>
                <div className={kit.rowLabel}>{line.title}</div>
                <div className={kit.rowSub} style={{ overflowWrap: "anywhere" }}>
                  {line.detail}
                </div>
              </div>
              {line.panel !== null && <IrisButton onClick={() => openPanel(line.panel!)}>Open</IrisButton>}
            </div>
          ))}
        </div>
      </PanelSection>
      <PanelSection kicker="Not yet">
        <div className={kit.card}>
          <b style={{ color: "var(--vl-warn)" }}>Honestly missing:</b> true push while the app is fully quit, post-quantum protection for groups (1:1 is already hybrid post-quantum), and iOS / Android / macOS builds. If a screen here claims otherwise, it carries a preview banner.
        </div>
      </PanelSection>
      <PanelSection kicker="The trust model in one line">
        <div className={kit.card}>
          Keys never leave your device, the relay only ever sees ciphertext, and the one thing that proves you're talking to the real person is comparing the safety number over a channel you trust.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
