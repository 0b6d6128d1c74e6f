// Deterministic encodings of the stored records.

#include "state.hpp"

#include <vl/mls/client.hpp>

namespace vl::mls::detail {
namespace {

SecretBytes finish(Writer&& w) { return std::move(w).take_secret(); }
void header(Writer& w, std::uint8_t kind) {
  w.u8(kind);
  w.u8(kRecordVersion);
}
bool read_header(Reader& r, std::uint8_t kind) {
  return r.u8() == kind && r.u8() == kRecordVersion && r.ok();
}
SecretBytes secret(Reader& r) {
  std::size_t n = r.varint();
  return SecretBytes(r.raw(n));
}

void encode_ratchet(Writer& w, const Ratchet& ra) {
  w.u32(ra.generation);
  w.opaque(ra.secret.view());
  w.vec([&](Writer& x) {
    for (const auto& [g, kn] : ra.retained) {
      x.u32(g);
      x.opaque(kn.key.view());
      x.opaque(kn.nonce.view());
    }
  });
}
Ratchet decode_ratchet(Reader& r) {
  Ratchet ra;
  ra.generation = r.u32();
  ra.secret = secret(r);
  Reader sub = r.vec();
  std::optional<std::uint32_t> last;
  while (sub.ok() && !sub.at_end()) {
    std::uint32_t g = sub.u32();
    KeyNonce kn{secret(sub), secret(sub)};
    if (last && g <= *last) sub.fail();
    last = g;
    ra.retained.emplace(g, std::move(kn));
  }
  r.absorb(sub);
  return ra;
}

// A list of (u32 key, secret) pairs in ascending, unique key order.
void encode_secret_map(Writer& w, const std::map<std::uint32_t, SecretBytes>& m) {
  w.vec([&](Writer& x) {
    for (const auto& [k, v] : m) {
      x.u32(k);
      x.opaque(v.view());
    }
  });
}
std::map<std::uint32_t, SecretBytes> decode_secret_map(Reader& r) {
  std::map<std::uint32_t, SecretBytes> m;
  Reader sub = r.vec();
  std::optional<std::uint32_t> last;
  while (sub.ok() && !sub.at_end()) {
    std::uint32_t k = sub.u32();
    SecretBytes v = secret(sub);
    if (last && k <= *last) sub.fail();
    last = k;
    m.emplace(k, std::move(v));
  }
  r.absorb(sub);
  return m;
}

void encode_past(Writer& w, const std::vector<PastEpoch>& past) {
  w.vec([&](Writer& x) {
    for (const PastEpoch& p : past) {
      p.context.encode(x);
      x.opaque(p.sender_data_secret.view());
      x.vec([&](Writer& y) {
        for (const auto& [leaf, sender] : p.senders) {
          y.u32(leaf);
          y.opaque(sender.signature_key);
          y.u16(sender.credential_type);
          y.opaque(sender.identity);
          encode_ratchet(y, sender.application);
        }
      });
    }
  });
}
// Past epochs come oldest first, each older than the current one and within the bound; their
// senders in leaf order, never our own leaf.
std::vector<PastEpoch> decode_past(Reader& r, const GroupState& g) {
  std::vector<PastEpoch> past;
  Reader sub = r.vec();
  while (sub.ok() && !sub.at_end()) {
    PastEpoch p;
    p.context = GroupContext::decode(sub);
    p.sender_data_secret = secret(sub);
    Reader senders = sub.vec();
    std::optional<std::uint32_t> last;
    while (senders.ok() && !senders.at_end()) {
      std::uint32_t leaf = senders.u32();
      PastEpoch::Sender s;
      s.signature_key = senders.opaque();
      s.credential_type = senders.u16();
      s.identity = senders.opaque();
      s.application = decode_ratchet(senders);
      if ((last && leaf <= *last) || leaf == g.own_leaf) senders.fail();
      last = leaf;
      p.senders.emplace(leaf, std::move(s));
    }
    sub.absorb(senders);
    const std::uint64_t e = p.context.epoch;
    if (e >= g.context.epoch || e < g.first_epoch || g.context.epoch - e > kMaxPastEpochs ||
        (!past.empty() && e <= past.back().context.epoch) ||
        p.context.group_id != g.context.group_id)
      sub.fail();
    past.push_back(std::move(p));
  }
  r.absorb(sub);
  return past;
}

}  // namespace

SecretBytes encode_group(const GroupState& g) {
  Writer w;
  w.u8(kRecordGroup);
  w.u8(kGroupRecordVersion);
  w.boolean(g.active);
  g.context.encode(w);
  encode_node_list(w, g.tree.to_list());
  w.opaque(g.interim_transcript_hash);
  w.u32(g.own_leaf);
  encode_secret_map(w, g.keys);
  w.opaque(g.init_secret.view());
  w.opaque(g.sender_data_secret.view());
  w.opaque(g.epoch_authenticator.view());
  w.opaque(g.membership_key.view());
  w.u32(g.secret_tree.n_leaves);
  encode_secret_map(w, g.secret_tree.node_secrets);
  w.vec([&](Writer& x) {
    for (const auto& [leaf, pair] : g.secret_tree.ratchets) {
      x.u32(leaf);
      encode_ratchet(x, pair.first);
      encode_ratchet(x, pair.second);
    }
  });
  w.u64(g.first_epoch);
  encode_past(w, g.past);
  return finish(std::move(w));
}

std::optional<GroupState> decode_group(ByteView record) {
  Reader r(record);
  const std::uint8_t kind = r.u8();
  const std::uint8_t version = r.u8();
  if (!r.ok() || kind != kRecordGroup || (version != 1 && version != kGroupRecordVersion))
    return std::nullopt;
  GroupState g;
  g.active = r.boolean();
  g.context = GroupContext::decode(r);
  NodeList nl = decode_node_list(r);
  g.interim_transcript_hash = r.opaque();
  g.own_leaf = r.u32();
  g.keys = decode_secret_map(r);
  g.init_secret = secret(r);
  g.sender_data_secret = secret(r);
  g.epoch_authenticator = secret(r);
  g.membership_key = secret(r);
  g.secret_tree.n_leaves = r.u32();
  g.secret_tree.node_secrets = decode_secret_map(r);
  Reader sub = r.vec();
  std::optional<std::uint32_t> last;
  while (sub.ok() && !sub.at_end()) {
    std::uint32_t leaf = sub.u32();
    Ratchet hs = decode_ratchet(sub);
    Ratchet app = decode_ratchet(sub);
    if (last && leaf <= *last) sub.fail();
    last = leaf;
    g.secret_tree.ratchets.emplace(leaf, std::make_pair(std::move(hs), std::move(app)));
  }
  r.absorb(sub);
  if (version == kGroupRecordVersion) {
    g.first_epoch = r.u64();
    g.past = decode_past(r, g);
    if (g.first_epoch > g.context.epoch || (!g.active && !g.past.empty())) return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  auto tree = RatchetTree::from_list(nl);
  if (!tree || (g.active && !tree->leaf(g.own_leaf))) return std::nullopt;
  g.tree = std::move(*tree);
  if (g.active && g.secret_tree.n_leaves != g.tree.n_leaves()) return std::nullopt;
  return g;
}

SecretBytes encode_key_package_record(const KeyPackageRecord& k) {
  Writer w;
  header(w, kRecordKeyPackage);
  w.u64(k.sequence);
  w.u64(k.not_after);
  w.opaque(k.init_secret_key.view());
  w.opaque(k.leaf_secret_key.view());
  w.opaque(k.key_package);
  return finish(std::move(w));
}
std::optional<KeyPackageRecord> decode_key_package_record(ByteView record) {
  Reader r(record);
  if (!read_header(r, kRecordKeyPackage)) return std::nullopt;
  KeyPackageRecord k;
  k.sequence = r.u64();
  k.not_after = r.u64();
  k.init_secret_key = secret(r);
  k.leaf_secret_key = secret(r);
  k.key_package = r.opaque();
  if (!r.done() || k.init_secret_key.size() != 32 || k.leaf_secret_key.size() != 32)
    return std::nullopt;
  if (!decode_all<KeyPackage>(k.key_package)) return std::nullopt;
  return k;
}
SecretBytes encode_signer_record(ByteView seed) {
  Writer w;
  header(w, kRecordSigner);
  w.opaque(seed);
  return finish(std::move(w));
}
std::optional<SecretBytes> decode_signer_record(ByteView record) {
  Reader r(record);
  if (!read_header(r, kRecordSigner)) return std::nullopt;
  SecretBytes s = secret(r);
  if (!r.done() || s.size() != 32) return std::nullopt;
  return s;
}
Bytes encode_meta(std::uint64_t next_sequence) {
  Writer w;
  header(w, kRecordMeta);
  w.u64(next_sequence);
  return std::move(w).take();
}
std::optional<std::uint64_t> decode_meta(ByteView record) {
  Reader r(record);
  if (!read_header(r, kRecordMeta)) return std::nullopt;
  std::uint64_t v = r.u64();
  if (!r.done()) return std::nullopt;
  return v;
}

}  // namespace vl::mls::detail
