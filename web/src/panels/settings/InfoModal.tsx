// The smaller modal of the messenger: what protects a conversation, or a profile (the user's own,
// editable, or a contact's).
import type { ReactNode } from "react";
import { useEscapeKey } from "../../page/hooks";
import type { Profile } from "../../page/preferences";
import type { Person } from "../../display/persons";
import { InspectorRow } from "../../conversation/InspectorRow/InspectorRow";
import styles from "./settings.module.css";
import card from "../../conversation/InspectorRow/InspectorRow.module.css";
import { Avatar } from "../../ui/Avatar";
import { CopyField } from "./CopyField";
import { CustomiseCard, DeviceCard, ProfileHead } from "./ProfileEditor";
import { useCopy } from "./useCopy";

export const MODAL_TITLE_ID = "velsora-modal-title";

type Row = { k: string; v: string; tone?: "ok"; tip: string };

export const ENCRYPTION_CARDS: ReadonlyArray<{ kicker: string; rows: readonly Row[] }> = [
  {
    kicker: "what protects your messages",
    rows: [
      {
        k: "who can read them",
        v: "only you two",
        tone: "ok",
        tip: "End-to-end encrypted: messages are sealed on your device and can only be opened on the other person's — not the relay, not us.",
      },
      {
        k: "quantum-safe",
        v: "yes",
        tone: "ok",
        tip: "The handshake combines classical X25519 with post-quantum ML-KEM-768 — an attacker would have to break BOTH, so it stays private even against future quantum computers.",
      },
    ],
  },
  {
    kicker: "how it stays safe over time",
    rows: [
      {
        k: "fresh key per message",
        v: "yes",
        tone: "ok",
        tip: "A double ratchet gives every message its own key (forward secrecy), so a stolen key can't unlock your past messages.",
      },
      {
        k: "heals if a device is hacked",
        v: "yes",
        tone: "ok",
        tip: "If a device is compromised, the ratchet recovers so future messages become private again (post-compromise / break-in recovery).",
      },
      {
        k: "tamper-proof",
        v: "yes",
        tone: "ok",
        tip: "Every message is encrypted AND authenticated (AEAD), so nobody can read it or quietly change it in transit.",
      },
    ],
  },
  {
    kicker: "what the server can see",
    rows: [
      {
        k: "the server's job",
        v: "just relays bytes",
        tip: "The relay only stores and forwards sealed bytes — there's no separate message or file server.",
      },
      { k: "server can read", v: "nothing", tone: "ok", tip: "It only ever sees ciphertext — never your messages, names, or files." },
      {
        k: "how people find you",
        v: "verifiable directory",
        tip: "Usernames live in a key-transparency directory with self-authenticating entries, so the server can't quietly swap in a fake key for someone.",
      },
    ],
  },
];

export const ENCRYPTION_NOTE =
  "In plain terms: every message is locked on your device so only the person you're messaging can open it, each message gets its own key, and the relay only ever moves sealed bytes it can't read. Hover any line for the detail.";
export const OWN_PROFILE_NOTE =
  "Your profile is saved on this device and shown in your app. Sharing your name with contacts is coming — for now, share your account id so they can reach you.";
export const CONTACT_NOTE =
  "This contact's card was fetched from the directory and verified against their account id — the relay can't substitute or forge it.";
export const UNVERIFIED_CONTACT_NOTE =
  "You have not compared safety numbers with this contact yet. Compare them in Conversation settings (the 💬 button, top-right) and mark them verified once they match on both devices.";

export type InfoModalValue =
  | { kind: "encryption" }
  | { kind: "profile"; self: true; id: string }
  | { kind: "profile"; self: false; id: string; person: Person; verified: boolean; connected: boolean };

export interface InfoModalProps {
  value: InfoModalValue;
  conversations: number;
  profile: Profile;
  setProfile: (profile: Profile) => void;
  onClose: () => void;
}

function Card({ kicker, children }: { kicker: string; children: ReactNode }) {
  return (
    <div className={card.card}>
      <div className={`mono ${card.cardKicker}`}>{kicker}</div>
      {children}
    </div>
  );
}

export function InfoModal({ value, conversations, profile, setProfile, onClose }: InfoModalProps) {
  const { copied, copy } = useCopy();
  useEscapeKey(onClose);

  const title = value.kind === "encryption" ? "Encryption" : value.self ? "Your profile" : "Profile";

  function body(): ReactNode {
    if (value.kind === "encryption") {
      return (
        <>
          {ENCRYPTION_CARDS.map((card) => (
            <Card key={card.kicker} kicker={card.kicker}>
              {card.rows.map((r) => (
                <InspectorRow key={r.k} k={r.k} v={r.v} {...(r.tone ? { tone: r.tone } : {})} tip={r.tip} />
              ))}
            </Card>
          ))}
          <div className={card.panelNote}>{ENCRYPTION_NOTE}</div>
        </>
      );
    }
    const field = <CopyField label="Account id" value={value.id} onCopy={() => copy(value.id)} copied={copied} />;
    if (value.self) {
      return (
        <>
          <ProfileHead profile={profile} />
          {field}
          <CustomiseCard profile={profile} setProfile={setProfile} />
          <DeviceCard conversations={conversations} />
          <div className={card.panelNote}>{OWN_PROFILE_NOTE}</div>
        </>
      );
    }
    // What the contact card says follows the conversation's real state: a mark the user never
    // recorded, or a session that does not exist yet, is not claimed.
    return (
      <>
        <div className={styles.profileHead}>
          <Avatar person={value.person} size={54} />
          <div className={styles.profileName}>{value.person.name}</div>
          <div className={styles.profileTag}>{value.verified ? "verified contact" : "contact"}</div>
        </div>
        {field}
        <Card kicker="contact">
          {value.verified ? <InspectorRow k="card" v="verified" tone="ok" /> : <InspectorRow k="card" v="not verified yet" />}
          <InspectorRow k="source" v="directory" />
          {value.connected ? <InspectorRow k="session" v="connected" tone="ok" /> : <InspectorRow k="session" v="not connected yet" />}
        </Card>
        <div className={card.panelNote}>{value.verified ? CONTACT_NOTE : UNVERIFIED_CONTACT_NOTE}</div>
      </>
    );
  }

  return (
    <div
      className={styles.scrim}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={styles.modal} role="dialog" aria-modal="true" aria-labelledby={MODAL_TITLE_ID}>
        <div className={styles.modalHead}>
          <div id={MODAL_TITLE_ID} className={styles.modalTitle}>
            {title}
          </div>
          <button type="button" className={styles.modalClose} aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className={styles.modalBody}>{body()}</div>
      </div>
    </div>
  );
}

/** The info modal for the window's open-modal value, or none when it names no info modal. */
export function infoModalValue(
  modal: { kind: string; person?: Person; id?: string; self?: boolean } | null,
  verified: readonly string[],
  connected: (peer: string) => boolean,
): InfoModalValue | null {
  if (modal?.kind === "encryption") return { kind: "encryption" };
  if (modal?.kind !== "profile" || !modal.id) return null;
  if (modal.self) return { kind: "profile", self: true, id: modal.id };
  if (!modal.person) return null;
  return { kind: "profile", self: false, id: modal.id, person: modal.person, verified: verified.includes(modal.id), connected: connected(modal.id) };
}
