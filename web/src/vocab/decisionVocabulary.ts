// The words for decision records. The page never decides anything itself: it shows the core's
// (or, in the design prototype, the simulated engine's) records with these labels.
import { DECISION_FLAG_KEYS, type DecisionFlagKey, type PlatformDecisionView } from "../api/types";

export type GlossTone = "ok" | "warn" | "bad";

export interface Gloss {
  gloss: string;
  tone: GlossTone;
}

/** The flags beside "accepted", which the reason label and code already speak for. */
export type DecisionFlag = Exclude<DecisionFlagKey, "accepted">;

export const flagOrder: readonly DecisionFlag[] = DECISION_FLAG_KEYS.filter((k): k is DecisionFlag => k !== "accepted");

export const flagLabels: Readonly<Record<DecisionFlag, string>> = {
  can_open_message_ui: "Message UI may open",
  can_start_sync: "Background sync allowed",
  can_send: "Sending allowed",
  can_receive: "Receiving allowed",
  can_persist_ciphertext: "Ciphertext will persist",
  requires_sync: "Needs sync",
  requires_recovery: "Needs recovery",
  requires_client_retry: "Needs retry",
  requires_user_action: "Needs your confirmation",
};

/** The codes the prototype's engine writes into reason_code. */
export const reasonCodes: Readonly<Record<string, number>> = {
  ACCEPTED: 0,
  ORDERING_GAP: 10,
  REPLAY_DETECTED: 11,
  SENDER_TRUST_REJECTED: 12,
  SYNC_INCOMPLETE: 18,
  RECOVERY_REQUIRED: 19,
  RECIPIENT_TRUST_REJECTED: 20,
  TOFU_PENDING: 21,
  KEY_STALE: 22,
  AI_GRANT_ABSENT: 30,
  AI_GRANT_REVOKED: 31,
  AI_GRANT_EXPIRED: 32,
};

/** The code of a label; 0 for any label not listed. */
export function reasonCodeFor(label: string): number {
  return Object.hasOwn(reasonCodes, label) ? reasonCodes[label]! : 0;
}

/** The label in lower case with spaces for "_", first letter upper case. */
export function humanizeCode(label: string): string {
  const words = label.toLowerCase().replaceAll("_", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

const WARN_PATTERNS = ["GAP", "INCOMPLETE", "NOT_READY", "STALE", "PENDING", "ROTATION_REQUIRED", "RETRY"];

export function toneForCode(label: string): GlossTone {
  if (label === "ACCEPT" || label === "ACCEPTED") return "ok";
  return WARN_PATTERNS.some((p) => label.includes(p)) ? "warn" : "bad";
}

function fallback(label: string): Gloss {
  return { gloss: humanizeCode(label), tone: toneForCode(label) };
}

// These labels read exactly as the fallback renders them; they are listed so that the glossary
// names every label the core and the prototype produce.
const FALLBACK_LABELS = [
  "ACCEPTED",
  "DEVICE_TRUST_REJECTED",
  "MESSAGE_POLICY_REJECTED",
  "LOCAL_STORE_SEALING_REJECTED",
  "RELAY_DELIVERY_REJECTED",
  "DELIVERY_ACK_REJECTED",
  "SENDER_DEVICE_TRUST_REJECTED",
  "PLAINTEXT_IDENTITY_FORBIDDEN",
  "MISSING_ACCOUNT_ID",
  "MISSING_DEVICE_ID",
  "PLAINTEXT_CACHE_FORBIDDEN",
  "KEY_TRANSPARENCY_NOT_READY",
  "KEY_TRANSPARENCY_REJECTED",
  "ACCOUNT_SECRET_MISSING",
  "ACCOUNT_SECRET_CORRUPT",
  "DEVICE_SECRET_MISSING",
  "DEVICE_SECRET_CORRUPT",
  "ROOM_STATE_CORRUPT",
  "PLAINTEXT_SECRET_FORBIDDEN",
  "REPLAY_CHECKPOINT_STALE",
  "REPLAY_GAP_DETECTED",
  "SYNC_GAP_DETECTED",
  "SYNC_FAILED",
  "SYNC_INCOMPLETE",
  "RECOVERY_REQUIRED",
  "RECIPIENT_TRUST_REJECTED",
  "SENDER_TRUST_REJECTED",
];

const OWN_GLOSSES: Record<string, Gloss> = {
  ACCEPT: { gloss: "Accepted", tone: "ok" },
  BAD_VERSION: { gloss: "Unsupported protocol version", tone: "bad" },
  BAD_ACTOR_KIND: { gloss: "Invalid actor kind", tone: "bad" },
  BAD_ENVELOPE_REASON: { gloss: "Invalid envelope", tone: "bad" },
  BAD_ROOM_EPOCH_REASON: { gloss: "Invalid room epoch", tone: "bad" },
  BAD_AI_GRANT_REASON: { gloss: "Invalid AI grant", tone: "bad" },
  BAD_AI_LIFECYCLE_REASON: { gloss: "Invalid AI lifecycle", tone: "bad" },
  AI_COMPONENT_FOR_HUMAN: { gloss: "AI component addressed to a human", tone: "bad" },
  ENVELOPE_REJECT: { gloss: "Envelope rejected", tone: "bad" },
  ROOM_EPOCH_REJECT: { gloss: "Room epoch rejected", tone: "bad" },
  AI_GRANT_REJECT: { gloss: "AI grant rejected", tone: "bad" },
  AI_LIFECYCLE_REJECT: { gloss: "AI grant lifecycle rejected", tone: "bad" },
  AI_POST_REVOKE_ACCESS_REJECT: { gloss: "AI access after revoke - blocked", tone: "bad" },
  AI_HIGHSEC_ROTATION_REQUIRED: { gloss: "High-security key rotation required", tone: "warn" },
  UNKNOWN: { gloss: "Unknown reason", tone: "bad" },
  ROOM_MEMBERSHIP_TRANSITION_REJECTED: { gloss: "Room membership change rejected", tone: "bad" },
  ROOM_MEMBERSHIP_EPOCH_NOT_ROTATED: { gloss: "Room epoch not rotated", tone: "bad" },
  RELAY_DELIVERY_NOT_DELIVERED: { gloss: "Relay delivery pending", tone: "warn" },
  DUPLICATE_DELIVERY_ACK: { gloss: "Duplicate delivery ack", tone: "warn" },
  REPLAY_DUPLICATE: { gloss: "Replay - duplicate dropped", tone: "warn" },
  REPLAY_STALE: { gloss: "Replay - stale dropped", tone: "warn" },
  BAD_CIPHERTEXT_DIGEST_LENGTH: { gloss: "Malformed ciphertext digest", tone: "bad" },
  LOCAL_DEVICE_TRUST_REJECTED: { gloss: "This device's trust rejected", tone: "bad" },
  ROOM_STATE_MISSING: { gloss: "Room state missing", tone: "warn" },
  REPLAY_CHECKPOINT_MISSING: { gloss: "Replay checkpoint missing", tone: "warn" },
  ORDERING_GAP: { gloss: "Ordering gap — fetching missing", tone: "warn" },
  TOFU_PENDING: { gloss: "First-use verification needed", tone: "warn" },
  KEY_STALE: { gloss: "Recipient key stale", tone: "bad" },
  AI_GRANT_ABSENT: { gloss: "No AI grant in this room", tone: "bad" },
  AI_GRANT_REVOKED: { gloss: "AI grant revoked", tone: "bad" },
  AI_GRANT_EXPIRED: { gloss: "AI grant expired", tone: "bad" },
  REPLAY_DETECTED: { gloss: "Replay detected — dropped", tone: "bad" },
};

export const reasonGlossary: Readonly<Record<string, Gloss>> = Object.freeze({
  ...Object.fromEntries(FALLBACK_LABELS.map((label) => [label, fallback(label)])),
  ...OWN_GLOSSES,
});

/** The gloss and tone of a reason label, with the computed fallback for unlisted labels. */
export function glossFor(label: string): Gloss {
  return Object.hasOwn(reasonGlossary, label) ? reasonGlossary[label]! : fallback(label);
}

export const decisionExplanations: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  client_bootstrap: {
    ACCEPTED: "Client is ready. Message UI may open.",
    SYNC_INCOMPLETE: "Sync is not complete yet - message UI stays closed.",
    SYNC_GAP_DETECTED: "A gap in synced state was detected - sync must finish first.",
    SYNC_FAILED: "Sync failed - retry before opening the message UI.",
    RECOVERY_REQUIRED: "Account or device secrets need recovery before continuing.",
    KEY_TRANSPARENCY_NOT_READY: "Key transparency proofs aren't ready yet.",
    REPLAY_GAP_DETECTED: "A replay-checkpoint gap was detected - fetch missing state.",
    ACCOUNT_SECRET_MISSING: "Account secret is missing - recovery required.",
    DEVICE_SECRET_MISSING: "Device secret is missing - recovery required.",
  },
  outbound_send: {
    ACCEPTED: "Outgoing message will be sent and ciphertext persisted.",
    TOFU_PENDING: "First-use verification needed before this send goes out.",
    KEY_STALE: "Recipient's key is stale; re-handshake required.",
    RECIPIENT_TRUST_REJECTED: "Recipient's key change is unconfirmed - send is held.",
    DEVICE_TRUST_REJECTED: "A recipient device isn't trusted - send is held.",
    MESSAGE_POLICY_REJECTED: "Message policy rejected this send.",
    ROOM_MEMBERSHIP_TRANSITION_REJECTED: "A room-membership change is unconfirmed - send is held.",
    ROOM_MEMBERSHIP_EPOCH_NOT_ROTATED: "The room epoch hasn't rotated for the new membership.",
    LOCAL_STORE_SEALING_REJECTED: "Outgoing ciphertext could not be sealed locally.",
    AI_GRANT_ABSENT: "No AI grant exists in this room - @ai mentions are held.",
    AI_GRANT_REVOKED: "AI grant has been revoked - @ai mentions are held.",
    AI_GRANT_EXPIRED: "AI grant has lapsed - @ai mentions are held.",
  },
  client_receive: {
    ACCEPTED: "Incoming message accepted and handed to the renderer.",
    ORDERING_GAP: "Out-of-order message - retrying to fill the gap.",
    SENDER_TRUST_REJECTED: "Sender is not trusted - plaintext withheld.",
    SENDER_DEVICE_TRUST_REJECTED: "The sender's device isn't trusted - plaintext withheld.",
    MESSAGE_POLICY_REJECTED: "Message policy rejected this inbound - plaintext withheld.",
    REPLAY_DUPLICATE: "Duplicate message - dropped, nothing rendered.",
    REPLAY_STALE: "Stale (replayed) message - dropped, nothing rendered.",
    RELAY_DELIVERY_REJECTED: "The relay rejected this delivery.",
  },
  policy_pipeline: {
    ACCEPT: "Policy pipeline accepted.",
    AI_GRANT_REJECT: "AI grant policy rejected this - @ai access is held.",
    AI_LIFECYCLE_REJECT: "The AI grant lifecycle (expiry/revoke) rejected this.",
    AI_POST_REVOKE_ACCESS_REJECT: "AI access after revoke is blocked.",
    AI_HIGHSEC_ROTATION_REQUIRED: "High-security rooms require a key rotation first.",
    ENVELOPE_REJECT: "The message envelope was rejected.",
    ROOM_EPOCH_REJECT: "The room epoch was rejected.",
  },
};

/** One sentence for a decision; a given stage wins over the view's own source. */
export function explainDecision(
  view: Pick<PlatformDecisionView, "source" | "reason_label" | "accepted">,
  stage?: string,
): string {
  const key = stage ?? view.source;
  const table = Object.hasOwn(decisionExplanations, key) ? decisionExplanations[key] : undefined;
  const sentence = table && Object.hasOwn(table, view.reason_label) ? table[view.reason_label] : undefined;
  return sentence ?? (view.accepted ? "Decision accepted." : "Decision rejected by the gate.");
}

export type StateTone = "ok" | "warn" | "bad" | "ai" | "muted";

export interface StateEntry {
  tone: StateTone;
  label: string;
  sub: string;
}

export type TrustState = "trusted" | "sendable_not_full" | "unverified" | "rejected" | "stale";
export type AiGrantState = "granted" | "absent" | "revoked" | "expired";

export const trustStates: Readonly<Record<TrustState, StateEntry>> = {
  trusted: { tone: "ok", label: "Verified", sub: "safety number matched" },
  sendable_not_full: { tone: "warn", label: "Sendable", sub: "one key not fully verified" },
  unverified: { tone: "warn", label: "New device", sub: "first-use pending" },
  rejected: { tone: "bad", label: "Key change", sub: "unconfirmed - send blocked" },
  stale: { tone: "bad", label: "Key stale", sub: "rehandshake required" },
};

export const aiGrantStates: Readonly<Record<AiGrantState, StateEntry>> = {
  granted: { label: "Velsora AI", sub: "scoped / read-only / 24h", tone: "ai" },
  absent: { label: "AI off", sub: "no grant in this room", tone: "muted" },
  revoked: { label: "AI revoked", sub: "access removed", tone: "bad" },
  expired: { label: "AI expired", sub: "grant lapsed", tone: "muted" },
};
