// The prototype's three decisions without a core: a simulator computing them from the scenario,
// and a bridge engine answering from fixtures a development bridge serves, falling back to the
// simulator wherever no fixture was loaded.
import { validateDecisionView } from "../../api/decisions";
import type { PlatformDecisionView } from "../../api/types";
import { reasonCodeFor, type AiGrantState, type DecisionFlag, type TrustState } from "../../vocab/decisionVocabulary";

export type BootstrapState = "accepted" | "sync_incomplete" | "recovery_required";
export type ReceiveMode = "accepted" | "ordering_gap";
export type SenderTrust = "trusted" | "rejected";
export type ForcedSend = "auto" | "accepted" | "tofu" | "rejected" | "stale";

export interface Scenario {
  bootstrap: BootstrapState;
  trust: TrustState;
  ai: AiGrantState;
  receiveMode: ReceiveMode;
  senderTrust: SenderTrust;
  forceSendOutcome: ForcedSend;
}

export const defaultScenario: Scenario = Object.freeze({
  bootstrap: "accepted",
  trust: "trusted",
  ai: "granted",
  receiveMode: "accepted",
  senderTrust: "trusted",
  forceSendOutcome: "auto",
});

export interface DecisionEngine {
  bootstrapStatus(bootstrap: string): PlatformDecisionView;
  prepareSend(trust: string, ai: string, draftMentionsAi: boolean, forceSendOutcome?: string): PlatformDecisionView;
  acceptReceivedCiphertext(receiveMode: string, senderTrust: string): PlatformDecisionView;
}

export const bridgeBase = "/api/bridge";

export function makeDecisionView(
  stage: string,
  accepted: boolean,
  label: string,
  flags: Partial<Record<DecisionFlag, boolean>> = {},
): PlatformDecisionView {
  return {
    source: stage,
    accepted,
    reason_label: label,
    reason_code: reasonCodeFor(label),
    can_open_message_ui: false,
    can_start_sync: false,
    can_send: false,
    can_receive: false,
    can_persist_ciphertext: false,
    requires_sync: false,
    requires_recovery: false,
    requires_client_retry: false,
    requires_user_action: false,
    ...flags,
  };
}

const send = (accepted: boolean, label: string, flags: Partial<Record<DecisionFlag, boolean>> = {}) =>
  makeDecisionView("outbound_send", accepted, label, flags);

const SEND_ROWS = {
  accepted: () => send(true, "ACCEPTED", { can_send: true, can_persist_ciphertext: true }),
  tofu: () => send(true, "TOFU_PENDING", { can_send: true, can_persist_ciphertext: true, requires_user_action: true }),
  rejected: () => send(false, "RECIPIENT_TRUST_REJECTED"),
  stale: () => send(false, "KEY_STALE", { requires_user_action: true }),
} as const;

function simulatedSend(trust: string, ai: string, mentionsAi: boolean, forced?: string): PlatformDecisionView {
  if (forced !== undefined && forced !== "auto" && Object.hasOwn(SEND_ROWS, forced)) {
    return SEND_ROWS[forced as keyof typeof SEND_ROWS]();
  }
  if (trust === "rejected") return SEND_ROWS.rejected();
  if (trust === "stale") return SEND_ROWS.stale();
  if (mentionsAi && ai === "absent") return send(false, "AI_GRANT_ABSENT");
  if (mentionsAi && ai === "revoked") return send(false, "AI_GRANT_REVOKED");
  if (mentionsAi && ai === "expired") return send(false, "AI_GRANT_EXPIRED");
  if (trust === "unverified") return SEND_ROWS.tofu();
  return SEND_ROWS.accepted();
}

export function createSimulatedEngine(): DecisionEngine {
  return {
    bootstrapStatus(bootstrap) {
      if (bootstrap === "accepted") {
        return makeDecisionView("client_bootstrap", true, "ACCEPTED", { can_open_message_ui: true, can_start_sync: true });
      }
      if (bootstrap === "sync_incomplete") {
        return makeDecisionView("client_bootstrap", false, "SYNC_INCOMPLETE", { can_start_sync: true, requires_sync: true });
      }
      return makeDecisionView("client_bootstrap", false, "RECOVERY_REQUIRED", { requires_recovery: true });
    },
    prepareSend: simulatedSend,
    acceptReceivedCiphertext(receiveMode, senderTrust) {
      if (senderTrust === "rejected") {
        return makeDecisionView("client_receive", false, "SENDER_TRUST_REJECTED", { requires_user_action: true });
      }
      if (receiveMode === "ordering_gap") {
        return makeDecisionView("client_receive", false, "ORDERING_GAP", { requires_client_retry: true });
      }
      return makeDecisionView("client_receive", true, "ACCEPTED", { can_receive: true, can_open_message_ui: true });
    },
  };
}

export function bootstrapFixtureId(bootstrap: string): string | null {
  switch (bootstrap) {
    case "accepted":
    case "sync_incomplete":
    case "recovery_required":
      return "bootstrap_" + bootstrap;
    default:
      return null;
  }
}

export function sendFixtureId(trust: string, ai: string, mentionsAi: boolean): string {
  if (mentionsAi && ai !== "granted") return ai === "expired" ? "policy_ai_lifecycle_expired" : "policy_ai_grant_rejected";
  if (trust === "rejected" || trust === "stale") return "outbound_device_trust_rejected";
  return "outbound_send_accepted";
}

export function receiveFixtureId(receiveMode: string, senderTrust: string): string {
  if (senderTrust === "rejected") return "receive_sender_device_trust_rejected";
  if (receiveMode === "ordering_gap") return "client_receive_ordering_gap";
  return "client_receive_accepted";
}

// Page-wide: kept across prototype remounts and engine switches, never emptied.
const fixtureCache = new Map<string, PlatformDecisionView>();
let runningLoad: Promise<number> | null = null;

function cached(id: string | null): PlatformDecisionView | undefined {
  return id === null ? undefined : fixtureCache.get(id);
}

export function createBridgeEngine(): DecisionEngine {
  const sim = createSimulatedEngine();
  return {
    bootstrapStatus: (bootstrap) => cached(bootstrapFixtureId(bootstrap)) ?? sim.bootstrapStatus(bootstrap),
    prepareSend: (trust, ai, mentionsAi, forced) =>
      cached(sendFixtureId(trust, ai, mentionsAi)) ?? sim.prepareSend(trust, ai, mentionsAi, forced),
    acceptReceivedCiphertext: (mode, sender) =>
      cached(receiveFixtureId(mode, sender)) ?? sim.acceptReceivedCiphertext(mode, sender),
  };
}

export type Fetcher = (url: string) => Promise<Pick<Response, "ok" | "status" | "json">>;

async function loadOnce(base: string, fetcher: Fetcher): Promise<number> {
  const list = await fetcher(base + "/decisions");
  if (!list.ok) throw new Error("bridge /decisions -> " + list.status);
  const body: unknown = await list.json();
  const ids = typeof body === "object" && body !== null ? (body as { decisions?: unknown }).decisions : undefined;
  if (!Array.isArray(ids)) throw new Error("bridge /decisions: no list of decisions");
  // Every fixture request finishes before the load settles, so no request of this load is still
  // in flight when the next load may start; the first failure then fails the load.
  const outcomes = await Promise.allSettled(
    ids.map(async (raw) => {
      const id = String(raw);
      const res = await fetcher(base + "/decision/" + encodeURIComponent(id));
      if (!res.ok) return;
      const fixture: unknown = await res.json();
      // A fixture is held to the same shape as a controller's decision; a malformed one is
      // skipped so the simulator answers that case instead of the screens drawing garbage.
      try {
        fixtureCache.set(id, validateDecisionView(fixture, id));
      } catch {
        // skipped
      }
    }),
  );
  const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === "rejected");
  if (failed) throw failed.reason;
  return fixtureCache.size;
}

/** Loads the bridge's fixtures into the page-wide cache; a call during a load shares it. */
export function loadBridgeFixtures(base: string = bridgeBase, fetcher: Fetcher = (url) => fetch(url)): Promise<number> {
  if (runningLoad) return runningLoad;
  const load = loadOnce(base, fetcher).finally(() => {
    runningLoad = null;
  });
  runningLoad = load;
  return load;
}

/** For tests: forget every fixture. */
export function clearFixtureCacheForTests(): void {
  fixtureCache.clear();
  runningLoad = null;
}
