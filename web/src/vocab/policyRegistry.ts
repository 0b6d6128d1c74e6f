// The fixed registry of the deterministic policies behind the decisions the page shows: which
// policy decided a stage and what evidence stands behind it. Constant data; nothing is fetched.

export const corvaneStatement =
  "Corvane owns deterministic policy, validators, state-machine checks, and proof artifacts. The Velsora native core and reviewed libraries own production cryptography, ratchets, key storage, and platform bindings.";

export const REQUIRED_GATES = [
  "reference_vector_check",
  "native_vector_or_exhaustive_test",
  "corvane_hash",
  "corvane_proof_obligations",
  "corvane_proof_manifest",
  "corvane_elf_exit_42",
] as const;

export interface PolicyRecord {
  componentPolicies: readonly string[];
  displayName: string;
  name: string;
  optionalGates: readonly string[];
  /** The policy's definition, by its path among the policy engine's own sources (not in this checkout). */
  policyJson: string;
  productionRuntime: string;
  proofManifestShort: string;
  requiredGates: readonly string[];
  role: string;
  /**
   * The tests of the native side's decisions under this policy, by their path in the checkout;
   * empty for a policy whose decisions the native side does not make.
   */
  mirrorTests: readonly string[];
  sourceHash: string;
  sourceHashShort: string;
  testHashShort: string;
  vectorFileCount: number;
  vectorHashShort: string;
}

type RecordInput = Omit<PolicyRecord, "optionalGates" | "productionRuntime" | "requiredGates" | "sourceHashShort">;

function record(r: RecordInput): PolicyRecord {
  return Object.freeze({
    componentPolicies: Object.freeze([...r.componentPolicies]),
    displayName: r.displayName,
    name: r.name,
    optionalGates: Object.freeze(["from_raw_k1_elf_exit_42"]),
    policyJson: r.policyJson,
    productionRuntime: "native_mirror",
    proofManifestShort: r.proofManifestShort,
    requiredGates: REQUIRED_GATES,
    role: r.role,
    mirrorTests: Object.freeze([...r.mirrorTests]),
    sourceHash: r.sourceHash,
    sourceHashShort: r.sourceHash.slice(0, 12),
    testHashShort: r.testHashShort,
    vectorFileCount: r.vectorFileCount,
    vectorHashShort: r.vectorHashShort,
  });
}

export const policyRegistry: Readonly<Record<string, PolicyRecord>> = Object.freeze({
  account_recovery: record({
    componentPolicies: [],
    displayName: "Account recovery",
    name: "account_recovery",
    policyJson: "policy/account_recovery_v1.json",
    role: "account recovery gate",
    mirrorTests: [],
    sourceHash: "ddefe34e8f186403505735f6d43a1961e93e55f7fd103f5ee21bbe5b36c25628",
    proofManifestShort: "29ca8c586827",
    testHashShort: "666f516b00c5",
    vectorFileCount: 24,
    vectorHashShort: "eb707f1f2ba7",
  }),
  ai_grant: record({
    componentPolicies: [],
    displayName: "AI grant",
    name: "ai_grant",
    policyJson: "policy/ai_grant_policy_v1.json",
    role: "AI principal scope gate",
    mirrorTests: [],
    sourceHash: "27f03b7cd6866f5025444f8800eb5bc520d5641633d97d0f6624b4c49a42f8dd",
    proofManifestShort: "8d37d2dfda4c",
    testHashShort: "2834fcd3c1bf",
    vectorFileCount: 20,
    vectorHashShort: "a51142fbbca1",
  }),
  ai_grant_lifecycle: record({
    componentPolicies: [],
    displayName: "AI grant lifecycle",
    name: "ai_grant_lifecycle",
    policyJson: "policy/ai_grant_lifecycle_policy_v1.json",
    role: "AI grant expiry and revoke gate",
    mirrorTests: [],
    sourceHash: "0d62618823af47c5cc2fc1c6e46394bc48420ca0d789a98dbd0b452add39b2f8",
    proofManifestShort: "747cf4d334a3",
    testHashShort: "4fdfa7b2f99c",
    vectorFileCount: 15,
    vectorHashShort: "34adb897d0d8",
  }),
  bootstrap_decide: record({
    componentPolicies: [],
    displayName: "Client bootstrap",
    name: "bootstrap_decide",
    policyJson: "policy/bootstrap_decide_v1.json",
    role: "client bootstrap and startup gate",
    mirrorTests: ["velsora-controller/tests/controller_decisions_test.cpp"],
    sourceHash: "13ee41bce82489f972af1f2f35a4f8a401a1b05de6a4cfa7e8b71a78f36d4af9",
    proofManifestShort: "38d1b4614d31",
    testHashShort: "100f98465b57",
    vectorFileCount: 29,
    vectorHashShort: "df468a0c004e",
  }),
  envelope: record({
    componentPolicies: [],
    displayName: "Envelope",
    name: "envelope",
    policyJson: "policy/envelope_policy_v1.json",
    role: "message envelope and downgrade gate",
    mirrorTests: [],
    sourceHash: "f691c774ec923879d437efc024c8549b1b15a88997cbb0c6deca1bc8372a6968",
    proofManifestShort: "59ee86eab498",
    testHashShort: "d074370a843e",
    vectorFileCount: 12,
    vectorHashShort: "bc14d5182458",
  }),
  inbound_sync: record({
    componentPolicies: [],
    displayName: "Inbound sync",
    name: "inbound_sync",
    policyJson: "policy/inbound_sync_v1.json",
    role: "client inbound sync gate",
    mirrorTests: [],
    sourceHash: "b4a09fc11fd53ab413064c08eafc6733232a2dd9e297496f76caf9a6cc226ace",
    proofManifestShort: "ec21641e8f5f",
    testHashShort: "d4fa115572fd",
    vectorFileCount: 15,
    vectorHashShort: "5e4c85d0d4f1",
  }),
  outbound_decide: record({
    componentPolicies: [],
    displayName: "Outbound send",
    name: "outbound_decide",
    policyJson: "policy/outbound_decide_v1.json",
    role: "client outbound send gate",
    mirrorTests: ["velsora-controller/tests/controller_decisions_test.cpp"],
    sourceHash: "204114725c436a94e57da2a37306a4592d1a2fd50b47fa5ba2a6cbc7c0ac68e7",
    proofManifestShort: "1318d68b996a",
    testHashShort: "f19cb90fe610",
    vectorFileCount: 16,
    vectorHashShort: "25584e2a70cf",
  }),
  platform_decision: record({
    componentPolicies: [],
    displayName: "Platform decision",
    name: "platform_decision",
    policyJson: "policy/platform_decision_v1.json",
    role: "capability view projection",
    mirrorTests: ["velsora-model/tests/command_results_test.cpp"],
    sourceHash: "4448f968a196f61f5ee043d8a815e120f780a12138baee24b4fd7ef8887c581a",
    proofManifestShort: "15437b6102e4",
    testHashShort: "fc774858d21d",
    vectorFileCount: 44,
    vectorHashShort: "dd09395cd2cb",
  }),
  policy_pipeline: record({
    componentPolicies: ["envelope", "room_epoch", "ai_grant", "ai_grant_lifecycle"],
    displayName: "Policy pipeline",
    name: "policy_pipeline",
    policyJson: "policy/policy_pipeline_v1.json",
    role: "component policy composition",
    mirrorTests: [],
    sourceHash: "c554034041be077194397a908ae855b7887601ea104e10e6d71b2c864919ec50",
    proofManifestShort: "05b4385f89ce",
    testHashShort: "d680ef88bc38",
    vectorFileCount: 15,
    vectorHashShort: "867fba0a60a3",
  }),
  receive_decide: record({
    componentPolicies: [],
    displayName: "Client receive",
    name: "receive_decide",
    policyJson: "policy/receive_decide_v1.json",
    role: "client receive gate",
    mirrorTests: ["velsora-controller/tests/controller_decisions_test.cpp"],
    sourceHash: "23bd5c2cce708168793dcdd1291a48a3dc93accf92b27e46ae342316e26fc467",
    proofManifestShort: "de613a4dc110",
    testHashShort: "66eb4e1cd2fa",
    vectorFileCount: 19,
    vectorHashShort: "dd1b2cbaa223",
  }),
  relay_submit: record({
    componentPolicies: [],
    displayName: "Relay submit",
    name: "relay_submit",
    policyJson: "policy/relay_submit_policy_v1.json",
    role: "opaque relay submission gate",
    mirrorTests: [],
    sourceHash: "4366d75d057043e006f4cb06fd0c0ef6f80761338fcdb2e4d799457ea76b06f8",
    proofManifestShort: "cdfc2b736937",
    testHashShort: "73ac8f607aa3",
    vectorFileCount: 15,
    vectorHashShort: "510cdafe065b",
  }),
  room_epoch: record({
    componentPolicies: [],
    displayName: "Room epoch",
    name: "room_epoch",
    policyJson: "policy/room_epoch_policy_v1.json",
    role: "room epoch and membership state gate",
    mirrorTests: [],
    sourceHash: "5ab380addc46a87fe7c4c78e1e2529420eaa5512691a6b13256deb79afed138c",
    proofManifestShort: "001bc540a361",
    testHashShort: "bb65c43adb00",
    vectorFileCount: 19,
    vectorHashShort: "92c3035adb1c",
  }),
});

export const stagePolicies: Readonly<Record<string, string>> = Object.freeze({
  client_bootstrap: "bootstrap_decide",
  client_policy: "policy_pipeline",
  client_receive: "receive_decide",
  outbound_send: "outbound_decide",
  policy_pipeline: "policy_pipeline",
});

/** The policy that decides a stage, or null for a stage the registry does not map. */
export function policyForStage(stage: string): PolicyRecord | null {
  if (!Object.hasOwn(stagePolicies, stage)) return null;
  const name = stagePolicies[stage]!;
  return Object.hasOwn(policyRegistry, name) ? policyRegistry[name]! : null;
}

/** The records a policy composes, in order; empty for every policy but the pipeline. */
export function componentPoliciesOf(name: string): PolicyRecord[] {
  const parent = Object.hasOwn(policyRegistry, name) ? policyRegistry[name]! : null;
  if (!parent) return [];
  return parent.componentPolicies.filter((c) => Object.hasOwn(policyRegistry, c)).map((c) => policyRegistry[c]!);
}

export function runtimeLabel(tag: string): string {
  return tag === "native_mirror" ? "native core mirror" : tag;
}
