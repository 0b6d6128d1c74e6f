// How files travel and where their limits are.
import { AttachIcon } from "../../ui/icons";
import { BulletLine, GhostButton, PanelFrame, PanelSection } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";

const warn = { color: "var(--vl-warn)" };

export function AttachmentsPanel({ mobile, onClose }: { mobile: boolean; onClose: () => void }) {
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Attachments"
      title="Small files, same encryption"
      footer={<GhostButton onClick={onClose}>Close</GhostButton>}
    >
      <PanelSection kicker="How it works">
        <div className={kit.card}>
          <div style={{ display: "flex", alignItems: "center", gap: 8, marginBottom: 6 }}>
            <AttachIcon size={15} color="var(--vl-ai)" />
            <b>The 📎 in the composer sends a file to the open conversation.</b>
          </div>
          Files up to <b>4 MiB</b> ride the <b>same end-to-end encryption as text</b> — sealed on your device, ratcheted, and routed through the relay as opaque bytes. Files over 512 KiB are split into <b>encrypted chunks</b> and reassembled on the receiving device. There is no separate file server and no side channel: an attachment is just sealed messages with bytes in them.
        </div>
      </PanelSection>
      <PanelSection kicker="What you get">
        <BulletLine tone="ok">Images preview inline in the conversation; every file shows its name with a Save button.</BulletLine>
        <BulletLine tone="ok">Save writes to your Downloads folder (desktop app); the browser build offers a plain download.</BulletLine>
        <BulletLine tone="ok">The relay sees only ciphertext — no plaintext filename, no content type.</BulletLine>
      </PanelSection>
      <PanelSection kicker="Honest limits">
        <div className={kit.card}>
          <b style={warn}>Attachments need both sides on 0.1.26 or newer.</b> 0.1.26 raised the sealed-frame size limit (and added chunking for files over 512 KiB), so a pre-0.1.26 receiver silently drops any attachment beyond a few KiB — no error on either side, the file just never appears. Only a tiny file reliably reaches an older contact; anything meaningful — a photo, a document — needs you both on 0.1.26+.
          <br />
          <b style={warn}>Larger files are not supported yet.</b> 4 MiB covers documents, screenshots, and most photos; video and full-size media still need more than the current design. The composer rejects oversized picks up front with a clear error rather than silently degrading them.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
