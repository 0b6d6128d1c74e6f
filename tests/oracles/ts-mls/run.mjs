// Interoperability of vl::mls (through mls-interop-peer) with ts-mls: groups made on either
// side, joined from the other, application messages both ways, add and remove commits in both
// directions, up to 16 members. After every epoch both sides must agree on epoch, member order
// and epoch authenticator. Usage: node run.mjs <path to mls-interop-peer>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import * as mls from "ts-mls";

const peerPath = process.argv[2];
if (!peerPath) throw new Error("usage: node run.mjs <mls-interop-peer>");

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const impl = await mls.getCiphersuiteImpl(
  mls.getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"),
);

// --- our side ---------------------------------------------------------------------------
class Peer {
  constructor(name, { bound = false } = {}) {
    this.name = name;
    this.proc = spawn(peerPath, bound ? [name, "--bound"] : [name], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
  }
  async call(req, { expectError = false } = {}) {
    this.proc.stdin.write(JSON.stringify(req) + "\n");
    const { value } = await this.lines.next();
    const reply = JSON.parse(value);
    if (!expectError && reply.error) throw new Error(`${this.name} ${req.op}: ${reply.error}`);
    return reply;
  }
  async keyPackage() {
    return unhex((await this.call({ op: "key_package" })).key_package);
  }
  async state(group) {
    const s = await this.call({ op: "state", group: hex(group) });
    return { epoch: BigInt(s.epoch), members: s.members, auth: s.epoch_authenticator, active: s.active };
  }
  close() {
    this.proc.stdin.end();
  }
}

// --- ts-mls side --------------------------------------------------------------------------
class TsMember {
  static async create(name) {
    const m = new TsMember();
    m.name = name;
    m.identity = enc.encode(name);
    m.kp = await mls.generateKeyPackage(
      { credentialType: "basic", identity: m.identity },
      mls.defaultCapabilities(),
      mls.defaultLifetime,
      [],
      impl,
    );
    return m;
  }
  // The bare KeyPackage, as our side exchanges it.
  keyPackageBytes() {
    const framed = mls.encodeMlsMessage({ keyPackage: this.kp.publicPackage, wireformat: "mls_key_package", version: "mls10" });
    return framed.subarray(4);
  }
  async createGroup(id) {
    this.group = await mls.createGroup(id, this.kp.publicPackage, this.kp.privatePackage, [], impl);
  }
  async join(welcomeBytes) {
    const [msg] = mls.decodeMlsMessage(welcomeBytes, 0);
    assert.equal(msg.wireformat, "mls_welcome");
    this.group = await mls.joinGroup(msg.welcome, this.kp.publicPackage, this.kp.privatePackage, mls.emptyPskIndex, impl);
  }
  async commit(proposals) {
    const r = await mls.createCommit(
      { state: this.group, cipherSuite: impl },
      { extraProposals: proposals, ratchetTreeExtension: true, wireAsPublicMessage: false },
    );
    this.group = r.newState;
    return {
      commit: mls.encodeMlsMessage(r.commit),
      welcome: r.welcome ? mls.encodeMlsMessage({ welcome: r.welcome, wireformat: "mls_welcome", version: "mls10" }) : undefined,
    };
  }
  async process(bytes) {
    const [msg] = mls.decodeMlsMessage(bytes, 0);
    assert.equal(msg.wireformat, "mls_private_message");
    const r = await mls.processPrivateMessage(this.group, msg.privateMessage, mls.emptyPskIndex, impl);
    this.group = r.newState;
    return r;
  }
  async encrypt(text) {
    const r = await mls.createApplicationMessage(this.group, enc.encode(text), impl);
    this.group = r.newState;
    return mls.encodeMlsMessage({ privateMessage: r.privateMessage, wireformat: "mls_private_message", version: "mls10" });
  }
  leafOf(identityName) {
    const tree = this.group.ratchetTree;
    for (let i = 0; i < tree.length; i += 2) {
      const n = tree[i];
      if (n && Buffer.from(n.leaf.credential.identity).toString() === identityName) return i / 2;
    }
    throw new Error(`no leaf for ${identityName}`);
  }
  view() {
    const members = [];
    const tree = this.group.ratchetTree;
    for (let i = 0; i < tree.length; i += 2) {
      if (tree[i]) members.push(hex(tree[i].leaf.credential.identity));
    }
    return { epoch: this.group.groupContext.epoch, members, auth: hex(this.group.keySchedule.epochAuthenticator) };
  }
}

const add = (m) => ({ proposalType: "add", add: { keyPackage: m.kp.publicPackage } });
const remove = (leaf) => ({ proposalType: "remove", remove: { removed: leaf } });

async function agree(peer, group, tsMembers, label) {
  const ours = await peer.state(group);
  for (const t of tsMembers) {
    const theirs = t.view();
    assert.equal(ours.epoch, theirs.epoch, `${label}: epoch (${t.name})`);
    assert.deepEqual(ours.members, theirs.members, `${label}: members (${t.name})`);
    assert.equal(ours.auth, theirs.auth, `${label}: epoch authenticator (${t.name})`);
  }
}

async function messagesBothWays(peer, group, t, label) {
  const ours = await peer.call({ op: "encrypt", group: hex(group), text: hex(enc.encode(`from ${peer.name}`)) });
  const got = await t.process(unhex(ours.message));
  assert.equal(got.kind, "applicationMessage", label);
  assert.equal(Buffer.from(got.message).toString(), `from ${peer.name}`, label);
  const theirs = await t.encrypt(`from ${t.name}`);
  const opened = await peer.call({ op: "decrypt", group: hex(group), message: hex(theirs) });
  assert.equal(Buffer.from(unhex(opened.text)).toString(), `from ${t.name}`, label);
  assert.equal(Buffer.from(unhex(opened.sender)).toString(), t.name, label);
}

async function ourAdd(peer, group, t, followers) {
  const r = await peer.call({ op: "add", group: hex(group), key_package: hex(t.keyPackageBytes()), identity: hex(t.identity) });
  for (const f of followers) await f.process(unhex(r.commit));
  await t.join(unhex(r.welcome));
}

let checks = 0;
async function scenario(name, body) {
  const started = Date.now();
  await body();
  checks += 1;
  console.log(`ok ${checks} - ${name} (${Date.now() - started} ms)`);
}

// We create; ts-mls joins, adds with an add-only commit, removes and adds in one commit, follows
// our remove, and finally removes us.
await scenario("group made here, joined there", async () => {
  const peer = new Peer("ours");
  const group = new Uint8Array(32).fill(1);
  const [t1, t2, t3] = await Promise.all(["t1", "t2", "t3"].map(TsMember.create));
  await peer.call({ op: "create", group: hex(group) });
  await ourAdd(peer, group, t1, []);
  await agree(peer, group, [t1], "after our add");
  await messagesBothWays(peer, group, t1, "two members");

  const a = await t1.commit([add(t2)]);
  await peer.call({ op: "process", group: hex(group), message: hex(a.commit) });
  await t2.join(a.welcome);
  await agree(peer, group, [t1, t2], "after ts-mls add-only commit");
  await messagesBothWays(peer, group, t2, "three members");

  const b = await t1.commit([remove(t1.leafOf("t2")), add(t3)]);
  await peer.call({ op: "process", group: hex(group), message: hex(b.commit) });
  await t3.join(b.welcome);
  await agree(peer, group, [t1, t3], "after ts-mls remove and add");

  const c = await peer.call({ op: "remove", group: hex(group), leaves: [t1.leafOf("t3")] });
  await t1.process(unhex(c.commit));
  await agree(peer, group, [t1], "after our remove");
  await messagesBothWays(peer, group, t1, "after our remove");

  const d = await t1.commit([remove(t1.leafOf("ours"))]);
  const out = await peer.call({ op: "process", group: hex(group), message: hex(d.commit) });
  assert.equal(out.active, false);
  const s = await peer.state(group);
  assert.deepEqual(s.members, [hex(t1.identity)]);
  const refused = await peer.call({ op: "encrypt", group: hex(group), text: "00" }, { expectError: true });
  assert.equal(refused.error, "MLS group is inactive");
  peer.close();
});

// ts-mls creates; we join, add and remove, and follow ts-mls's next commit.
await scenario("group made there, joined here", async () => {
  const peer = new Peer("ours");
  const group = new Uint8Array(32).fill(2);
  const [t1, t2, t3] = await Promise.all(["t1", "t2", "t3"].map(TsMember.create));
  await t1.createGroup(group);
  const kp = await peer.keyPackage();
  const [decoded] = mls.decodeMlsMessage(new Uint8Array([0, 1, 0, 5, ...kp]), 0);
  const a = await t1.commit([{ proposalType: "add", add: { keyPackage: decoded.keyPackage } }]);
  const joined = await peer.call({ op: "join", welcome: hex(a.welcome) });
  assert.equal(joined.group, hex(group));
  await agree(peer, group, [t1], "after joining");
  await messagesBothWays(peer, group, t1, "two members");

  await ourAdd(peer, group, t2, [t1]);
  await agree(peer, group, [t1, t2], "after our add");
  await messagesBothWays(peer, group, t2, "three members");

  const r = await peer.call({ op: "remove", group: hex(group), leaves: [t1.leafOf("t2")] });
  await t1.process(unhex(r.commit));
  await agree(peer, group, [t1], "after our remove");

  const b = await t1.commit([add(t3)]);
  await peer.call({ op: "process", group: hex(group), message: hex(b.commit) });
  await t3.join(b.welcome);
  const c = await t1.commit([]);  // a full commit with a fresh path
  await peer.call({ op: "process", group: hex(group), message: hex(c.commit) });
  await t3.process(c.commit);
  await agree(peer, group, [t1, t3], "after ts-mls commits");
  await messagesBothWays(peer, group, t3, "after ts-mls commits");
  peer.close();
});

// Sixteen members: fifteen ts-mls members added here one by one, then a ts-mls member removes
// two others and everyone, us included, follows.
await scenario("sixteen members", async () => {
  const peer = new Peer("ours");
  const group = new Uint8Array(32).fill(3);
  const ts = await Promise.all(Array.from({ length: 15 }, (_, i) => TsMember.create(`m${i + 1}`)));
  await peer.call({ op: "create", group: hex(group) });
  for (let i = 0; i < ts.length; i++) await ourAdd(peer, group, ts[i], ts.slice(0, i));
  await agree(peer, group, ts, "sixteen members");
  const r = await ts[7].commit([remove(ts[7].leafOf("m3")), remove(ts[7].leafOf("m12"))]);
  await peer.call({ op: "process", group: hex(group), message: hex(r.commit) });
  const rest = ts.filter((t) => t.name !== "m3" && t.name !== "m12" && t !== ts[7]);
  for (const t of rest) await t.process(r.commit);
  await agree(peer, group, [ts[7], ...rest], "fourteen members");
  await messagesBothWays(peer, group, ts[14], "fourteen members");
  peer.close();
});

// Leaves that carry a private-use extension binding their key (as the application's leaves
// do): ts-mls takes our key package, and a ts-mls member joins a tree holding our leaf with the
// extension intact; our side refuses the ts-mls leaves, which carry no such binding, and takes
// those of another bound peer.
await scenario("bound leaves", async () => {
  const peer = new Peer("ours", { bound: true });
  const other = new Peer("ours2", { bound: true });
  const group = new Uint8Array(32).fill(4);
  const [t1, t2] = await Promise.all(["t1", "t2"].map(TsMember.create));
  await t1.createGroup(group);
  const [decoded] = mls.decodeMlsMessage(new Uint8Array([0, 1, 0, 5, ...(await peer.keyPackage())]), 0);
  const a = await t1.commit([{ proposalType: "add", add: { keyPackage: decoded.keyPackage } }, add(t2)]);
  await t2.join(a.welcome);
  const leaf = t2.group.ratchetTree[2 * t2.leafOf("ours")].leaf;
  assert.ok(leaf.extensions.some((e) => e.extensionType === 0xf0a1), "our leaf keeps its extension");
  const refused = await peer.call({ op: "join", welcome: hex(a.welcome) }, { expectError: true });
  assert.equal(refused.error, "MLS ratchet tree invalid");
  const kp = await peer.call({ op: "add", group: hex(group), key_package: hex(t1.keyPackageBytes()), identity: hex(t1.identity) }, { expectError: true });
  assert.ok(kp.error, "a ts-mls key package is refused by a bound side");

  const own = new Uint8Array(32).fill(5);
  await peer.call({ op: "create", group: hex(own) });
  const kp2 = unhex((await other.call({ op: "key_package" })).key_package);
  const added = await peer.call({ op: "add", group: hex(own), key_package: hex(kp2), identity: hex(enc.encode("ours2")) });
  const joined = await other.call({ op: "join", welcome: added.welcome });
  assert.equal(joined.group, hex(own));
  const refusedKp = await peer.call({ op: "add", group: hex(own), key_package: hex(t2.keyPackageBytes()), identity: hex(t2.identity) }, { expectError: true });
  assert.equal(refusedKp.error, "MLS key package invalid");
  peer.close();
  other.close();
});

console.log(`1..${checks}`);
