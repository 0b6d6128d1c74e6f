// What protects the demo room, and what it leaves visible.
import { BulletLine, GhostButton, KeyValueRow, PanelFrame, PanelSection } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";

export function RoomEncryptionPanel({ mobile, onClose }: { mobile: boolean; onClose: () => void }) {
  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Encryption" title="End-to-end · scoped to this room" footer={<GhostButton onClick={onClose}>Close</GhostButton>}>
      <div
        style={{
          display: "flex",
          gap: 10,
          alignItems: "flex-start",
          background: "var(--vl-ok-soft)",
          border: "1px solid color-mix(in srgb, var(--vl-ok) 27%, transparent)",
          borderRadius: 10,
          padding: "12px 14px",
          marginBottom: 16,
          fontSize: 12.5,
        }}
      >
        <span className={kit.dot8} style={{ background: "var(--vl-ok)", marginTop: 5 }} />
        <span>Messages are encrypted on your device. The server stores only ciphertext. Velsora never sees the plaintext of any message in this room.</span>
      </div>
      <PanelSection kicker="What this means">
        <BulletLine tone="ok">Only the people in this room can read what's said here.</BulletLine>
        <BulletLine tone="ok">The server can't read messages, even with a subpoena.</BulletLine>
        <BulletLine tone="ok">If a device key changes, the next send is held until you verify.</BulletLine>
        <BulletLine tone="muted">Metadata (room id, peer list, timestamps) is still server-visible.</BulletLine>
      </PanelSection>
      <PanelSection kicker="Algorithm">
        <div className={kit.card}>
          <KeyValueRow k="Cipher" v="XChaCha20-Poly1305" />
          <KeyValueRow k="Ratchet" v="Double Ratchet · per-message forward secrecy" />
          <KeyValueRow k="Identity" v="Ed25519 long-term · X25519 ephemeral" />
          <KeyValueRow k="Group" v="Sender keys + per-recipient envelope" />
          <KeyValueRow k="Audit" v="Key Transparency log · binding-enforced" />
        </div>
      </PanelSection>
      <PanelSection kicker="Room fingerprint">
        <div className={`mono ${kit.card}`} style={{ textAlign: "center", fontWeight: 700 }}>
          a1f3 · 9c20 · 8e4b · 7d12 · 6b8e · 0a35
        </div>
        <div className={kit.rowSub} style={{ marginTop: 8 }}>
          Open Trust to compare the full safety number with your correspondents.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
