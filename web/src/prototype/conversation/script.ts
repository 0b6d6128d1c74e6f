// The demo room's script: what it opens with, and what arrives later.
import type { PlatformDecisionView } from "../../api/types";
import { firstName, type PersonaId } from "../../conversation/demoCast";

export type MessageKind = "system" | "incoming" | "outgoing" | "gap" | "rejected_inbound" | "send_blocked";

export interface PrototypeMessage {
  id: number;
  kind: MessageKind;
  author?: PersonaId;
  text: string;
  ts: number;
  decision?: Partial<PlatformDecisionView> & { reason_label?: string };
  status?: "sending" | "delivered";
  streamed?: boolean;
}

const DAY = 86_400_000;
const OK = { reason_label: "ACCEPTED" };

export function seedConversation(now: number): PrototypeMessage[] {
  return [
    { id: 0, kind: "system", text: "Room opened · 4 participants · end-to-end encrypted", ts: now - DAY - 28_800_000 },
    {
      id: 1,
      kind: "incoming",
      author: "core_dev",
      text: "The write-up for the receive gate is up. Ordering check is moving into core next sprint.",
      ts: now - DAY - 21_600_000,
      decision: OK,
    },
    {
      id: 2,
      kind: "incoming",
      author: "reviewer",
      text: "Will the platform view still surface requires_client_retry separately, or will you fold it into requires_sync?",
      ts: now - DAY - 20_880_000,
      decision: OK,
    },
    {
      id: 3,
      kind: "incoming",
      author: "core_dev",
      text: "Pushed the receive-gate rewrite. Ordering check is now in core, not the binding.",
      ts: now - 6_800_000,
      decision: OK,
    },
    {
      id: 4,
      kind: "incoming",
      author: "core_dev",
      text: "Separate. Retry is per-message; sync is per-room. UI needs both.",
      ts: now - 6_650_000,
      decision: OK,
    },
    {
      id: 5,
      kind: "outgoing",
      author: "me",
      text: "Good. I’ll wire the thread shell against from_client_receive and use the reason_label, not the codes.",
      ts: now - 6_200_000,
      decision: OK,
      status: "delivered",
    },
    {
      id: 6,
      kind: "incoming",
      author: "reviewer",
      text: "Per the report — never re-run policy from raw fields. Read the view and surface it.",
      ts: now - 5_900_000,
      decision: OK,
    },
    {
      id: 7,
      kind: "incoming",
      author: "ai",
      text: "Summary (scoped to this grant): the ordering check moved into core; the thread renders from_client_receive; the UI surfaces requires_client_retry rather than inferring it.",
      ts: now - 5_600_000,
      decision: OK,
      streamed: true,
    },
  ];
}

export const scriptedLines: readonly { author: PersonaId; text: string }[] = [
  { author: "core_dev", text: "Quick check — what did the binding return for that last send? Was can_persist_ciphertext flipped?" },
  { author: "reviewer", text: "I’m drafting the trust prompt copy. Going with \"First-use verification needed\" for TOFU." },
  { author: "core_dev", text: "Pushed a fixture for ordering_gap with reason_code 10. Test it against your retry path." },
  { author: "reviewer", text: "AI grant lifecycle is in. Revoke flows through policy_pipeline now, not the binding." },
  { author: "core_dev", text: "Reminder: never store plaintext durably. The thread is a render of the binding’s view." },
];

// One counter for the page, so a remounted prototype carries on where the last one stopped.
let lineCounter = 0;

export function nextScriptedLine(): { author: PersonaId; text: string } {
  const line = scriptedLines[lineCounter % scriptedLines.length]!;
  lineCounter += 1;
  return line;
}

/** For tests: the position the next scripted line is taken from. */
export function scriptedLinePosition(): number {
  return lineCounter;
}

const AI_MENTION = /(^|\s)@ai\b/i;

export function mentionsAi(text: string): boolean {
  return AI_MENTION.test(text);
}

export function aiReply(sent: string): string {
  const t = sent.toLowerCase();
  if (t.includes("summarize") || t.includes("summary")) {
    return (
      "Summary (scoped to this grant): " +
      firstName("core_dev") +
      " moved the ordering check into core; the binding now reads from_client_receive; UI must surface requires_client_retry, not infer it."
    );
  }
  if (t.includes("reason") || t.includes("code")) {
    return "reason_code is the wire-level integer; reason_label is the canonical string. Per integration rules, UI should display reason_label.";
  }
  return "Acknowledged. I have read-only access to this room’s decrypted content for the duration of this grant; nothing is persisted past expiry.";
}

export const TIMINGS = Object.freeze({
  tick: 11_000,
  gapFill: 3_000,
  delivery: 900,
  aiAnswer: 1_800,
  retry: 1_200,
});

export const GAP_TEXT = "Ordering gap — fetching missing messages";
export const WITHHELD_TEXT = "[plaintext withheld — receive gate rejected]";
