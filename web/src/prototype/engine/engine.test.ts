// @vitest-environment node
import { afterEach, describe, expect, test } from "vitest";
import {
  clearFixtureCacheForTests,
  createBridgeEngine,
  createSimulatedEngine,
  loadBridgeFixtures,
  makeDecisionView,
  receiveFixtureId,
  sendFixtureId,
  type Fetcher,
} from "./engine";

afterEach(() => clearFixtureCacheForTests());

const sim = createSimulatedEngine();
const setFlags = (v: object) =>
  Object.entries(v)
    .filter(([k, val]) => k !== "accepted" && val === true)
    .map(([k]) => k)
    .sort();

describe("simulated engine", () => {
  test.each([
    ["accepted", true, "ACCEPTED", 0, ["can_open_message_ui", "can_start_sync"]],
    ["sync_incomplete", false, "SYNC_INCOMPLETE", 18, ["can_start_sync", "requires_sync"]],
    ["recovery_required", false, "RECOVERY_REQUIRED", 19, ["requires_recovery"]],
    ["anything else", false, "RECOVERY_REQUIRED", 19, ["requires_recovery"]],
  ])("bootstrap %s", (input, accepted, label, code, flags) => {
    const v = sim.bootstrapStatus(input);
    expect(v).toMatchObject({ source: "client_bootstrap", accepted, reason_label: label, reason_code: code });
    expect(setFlags(v)).toEqual(flags);
  });

  test.each([
    // trust, ai, mentions, forced -> label
    ["rejected", "granted", false, "auto", "RECIPIENT_TRUST_REJECTED"],
    ["stale", "absent", true, "auto", "KEY_STALE"],
    ["trusted", "absent", true, "auto", "AI_GRANT_ABSENT"],
    ["trusted", "revoked", true, "auto", "AI_GRANT_REVOKED"],
    ["trusted", "expired", true, "auto", "AI_GRANT_EXPIRED"],
    ["trusted", "absent", false, "auto", "ACCEPTED"],
    ["unverified", "granted", true, "auto", "TOFU_PENDING"],
    ["sendable_not_full", "granted", true, "auto", "ACCEPTED"],
    ["trusted", "granted", false, "rejected", "RECIPIENT_TRUST_REJECTED"],
    ["rejected", "granted", false, "accepted", "ACCEPTED"],
    ["trusted", "absent", true, "tofu", "TOFU_PENDING"],
    ["trusted", "granted", false, "stale", "KEY_STALE"],
  ])("send with trust %s, ai %s, mention %s, forced %s gives %s", (trust, ai, mentions, forced, label) => {
    const v = sim.prepareSend(trust, ai, mentions, forced);
    expect(v.source).toBe("outbound_send");
    expect(v.reason_label).toBe(label);
  });

  test("send rows carry their flags", () => {
    expect(setFlags(sim.prepareSend("unverified", "granted", false))).toEqual(["can_persist_ciphertext", "can_send", "requires_user_action"]);
    expect(setFlags(sim.prepareSend("stale", "granted", false))).toEqual(["requires_user_action"]);
    expect(setFlags(sim.prepareSend("trusted", "granted", false))).toEqual(["can_persist_ciphertext", "can_send"]);
    expect(sim.prepareSend("stale", "granted", false).accepted).toBe(false);
  });

  test.each([
    ["accepted", "rejected", "SENDER_TRUST_REJECTED", ["requires_user_action"]],
    ["ordering_gap", "trusted", "ORDERING_GAP", ["requires_client_retry"]],
    ["accepted", "trusted", "ACCEPTED", ["can_open_message_ui", "can_receive"]],
  ])("receive %s from a %s sender", (mode, sender, label, flags) => {
    const v = sim.acceptReceivedCiphertext(mode, sender);
    expect(v).toMatchObject({ source: "client_receive", reason_label: label });
    expect(setFlags(v)).toEqual(flags);
  });

  test("a label without a code gets 0", () => {
    expect(makeDecisionView("x", false, "NOT_A_LABEL").reason_code).toBe(0);
  });
});

describe("fixture ids", () => {
  test.each([
    ["trusted", "absent", true, "policy_ai_grant_rejected"],
    ["stale", "absent", true, "policy_ai_grant_rejected"],
    ["trusted", "expired", true, "policy_ai_lifecycle_expired"],
    ["trusted", "granted", true, "outbound_send_accepted"],
    ["rejected", "absent", false, "outbound_device_trust_rejected"],
    ["stale", "granted", false, "outbound_device_trust_rejected"],
    ["unverified", "granted", false, "outbound_send_accepted"],
  ])("send with trust %s, ai %s, mention %s asks %s", (trust, ai, mentions, id) => {
    expect(sendFixtureId(trust, ai, mentions)).toBe(id);
  });

  test.each([
    ["ordering_gap", "rejected", "receive_sender_device_trust_rejected"],
    ["ordering_gap", "trusted", "client_receive_ordering_gap"],
    ["accepted", "trusted", "client_receive_accepted"],
  ])("receive %s / %s asks %s", (mode, sender, id) => {
    expect(receiveFixtureId(mode, sender)).toBe(id);
  });
});

const fixture = (label: string, extra: object = {}) => ({ ...makeDecisionView("outbound_send", true, label), note: "from bridge", ...extra });

function bridge(routes: Record<string, { status?: number; body?: unknown; bad?: "json" | "network" }>) {
  const calls: string[] = [];
  const fetcher: Fetcher = async (url) => {
    calls.push(url);
    const r = routes[url];
    if (!r) return { ok: false, status: 404, json: async () => ({}) };
    if (r.bad === "network") throw new TypeError("Failed to fetch");
    const status = r.status ?? 200;
    return {
      ok: status >= 200 && status < 300,
      status,
      json: async () => {
        if (r.bad === "json") throw new SyntaxError("Unexpected token <");
        return r.body;
      },
    };
  };
  return { calls, fetcher };
}

describe("bridge engine", () => {
  test("with nothing cached it answers exactly as the simulator, forced outcomes included", () => {
    const b = createBridgeEngine();
    expect(b.prepareSend("trusted", "granted", false, "rejected")).toEqual(sim.prepareSend("trusted", "granted", false, "rejected"));
    expect(b.prepareSend("unverified", "granted", false)).toEqual(sim.prepareSend("unverified", "granted", false));
    expect(b.bootstrapStatus("weird")).toEqual(sim.bootstrapStatus("weird"));
    expect(b.acceptReceivedCiphertext("ordering_gap", "trusted")).toEqual(sim.acceptReceivedCiphertext("ordering_gap", "trusted"));
  });

  test("a cached fixture wins over the forced outcome; a skipped or malformed one leaves the simulator", async () => {
    const { fetcher, calls } = bridge({
      "/api/bridge/decisions": { body: { decisions: ["outbound_send_accepted", "client_receive_accepted", "bootstrap_accepted"] } },
      "/api/bridge/decision/outbound_send_accepted": { body: fixture("ACCEPTED") },
      "/api/bridge/decision/client_receive_accepted": { status: 500 },
      "/api/bridge/decision/bootstrap_accepted": { body: { source: "client_bootstrap", accepted: "yes" } },
    });
    expect(await loadBridgeFixtures("/api/bridge", fetcher)).toBe(1);
    expect(calls).toHaveLength(4);
    const b = createBridgeEngine();
    expect(b.prepareSend("trusted", "granted", false, "rejected")).toMatchObject({ reason_label: "ACCEPTED", note: "from bridge" });
    // unverified has no first-use fixture id: the accepted fixture answers it
    expect(b.prepareSend("unverified", "granted", false).note).toBe("from bridge");
    expect(b.acceptReceivedCiphertext("accepted", "trusted")).toEqual(sim.acceptReceivedCiphertext("accepted", "trusted"));
    expect(b.bootstrapStatus("accepted")).toEqual(sim.bootstrapStatus("accepted"));
  });

  test("two loads started together share one list request, and a later load counts earlier fixtures", async () => {
    const { fetcher, calls } = bridge({
      "/b/decisions": { body: { decisions: ["outbound_send_accepted"] } },
      "/b/decision/outbound_send_accepted": { body: fixture("ACCEPTED") },
    });
    const [one, two] = await Promise.all([loadBridgeFixtures("/b", fetcher), loadBridgeFixtures("/b", fetcher)]);
    expect([one, two]).toEqual([1, 1]);
    expect(calls.filter((c) => c.endsWith("/decisions"))).toHaveLength(1);

    const second = bridge({
      "/b/decisions": { body: { decisions: ["client_receive_ordering_gap"] } },
      "/b/decision/client_receive_ordering_gap": { body: fixture("ORDERING_GAP", { source: "client_receive" }) },
    });
    expect(await loadBridgeFixtures("/b", second.fetcher)).toBe(2);
  });

  test.each([
    [{ "/b/decisions": { status: 503 } }, "bridge /decisions -> 503"],
    [{ "/b/decisions": { bad: "json" as const } }, /Unexpected token/],
    [{ "/b/decisions": { body: { decisions: "all" } } }, /no list/],
    [{ "/b/decisions": { bad: "network" as const } }, "Failed to fetch"],
  ])("a failed list fails the load (%#)", async (routes, message) => {
    await expect(loadBridgeFixtures("/b", bridge(routes).fetcher)).rejects.toThrow(message);
  });

  test("a fixture that fails outright fails the load but keeps what was stored, and the next call loads again", async () => {
    const { fetcher } = bridge({
      "/b/decisions": { body: { decisions: ["outbound_send_accepted", "client_receive_accepted"] } },
      "/b/decision/outbound_send_accepted": { body: fixture("ACCEPTED") },
      "/b/decision/client_receive_accepted": { bad: "json" },
    });
    await expect(loadBridgeFixtures("/b", fetcher)).rejects.toThrow();
    expect(createBridgeEngine().prepareSend("trusted", "granted", false).note).toBe("from bridge");
    const again = bridge({ "/b/decisions": { body: { decisions: [] } } });
    expect(await loadBridgeFixtures("/b", again.fetcher)).toBe(1);
    expect(again.calls).toEqual(["/b/decisions"]);
  });

  test("a failed fixture fails the load only once every other fixture request has finished", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const inner = bridge({
      "/b/decisions": { body: { decisions: ["client_receive_accepted", "outbound_send_accepted"] } },
      "/b/decision/client_receive_accepted": { bad: "network" },
      "/b/decision/outbound_send_accepted": { body: fixture("ACCEPTED") },
    });
    const fetcher: Fetcher = async (url) => {
      if (url.endsWith("/outbound_send_accepted")) await held;
      return inner.fetcher(url);
    };
    let settled = false;
    const load = loadBridgeFixtures("/b", fetcher).finally(() => (settled = true));
    load.catch(() => {});
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(false);
    // Still one load: a second call shares it rather than asking for the list again.
    void loadBridgeFixtures("/b", fetcher).catch(() => {});
    expect(inner.calls.filter((c) => c.endsWith("/decisions"))).toHaveLength(1);
    release();
    await expect(load).rejects.toThrow("Failed to fetch");
    expect(createBridgeEngine().prepareSend("trusted", "granted", false).note).toBe("from bridge");
  });
});
