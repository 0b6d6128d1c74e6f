// Key schedule, transcript hashes, PSK secret and secret tree (RFC 9420 sections 8 and 9).

#include <vl/mls/detail/schedule.hpp>
#include <vl/mls/detail/tree.hpp>

namespace vl::mls::detail {

SecretBytes zero_secret() { return SecretBytes(kNh); }

namespace {
EpochSecrets from_member_secret(SecretBytes joiner, ByteView psk_secret, ByteView ctx) {
  EpochSecrets s;
  SecretBytes member = extract(joiner.view(), psk_secret);
  s.welcome_secret = derive_secret(member.view(), "welcome");
  s.epoch_secret = expand_with_label(member.view(), "epoch", ctx, kNh);
  ByteView e = s.epoch_secret.view();
  s.sender_data_secret = derive_secret(e, "sender data");
  s.encryption_secret = derive_secret(e, "encryption");
  s.exporter_secret = derive_secret(e, "exporter");
  s.external_secret = derive_secret(e, "external");
  s.confirmation_key = derive_secret(e, "confirm");
  s.membership_key = derive_secret(e, "membership");
  s.resumption_psk = derive_secret(e, "resumption");
  s.epoch_authenticator = derive_secret(e, "authentication");
  s.init_secret = derive_secret(e, "init");
  s.joiner_secret = std::move(joiner);
  return s;
}
}  // namespace

EpochSecrets key_schedule(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                          ByteView group_context) {
  SecretBytes pre = extract(init_secret, commit_secret);
  SecretBytes joiner = expand_with_label(pre.view(), "joiner", group_context, kNh);
  return from_member_secret(std::move(joiner), psk_secret, group_context);
}
EpochSecrets key_schedule_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                      ByteView group_context) {
  return from_member_secret(SecretBytes(joiner_secret), psk_secret, group_context);
}
SecretBytes welcome_secret_of(ByteView joiner_secret, ByteView psk_secret) {
  SecretBytes member = extract(joiner_secret, psk_secret);
  return derive_secret(member.view(), "welcome");
}
SecretBytes welcome_key(ByteView ws) { return expand_with_label(ws, "key", {}, kNk); }
SecretBytes welcome_nonce(ByteView ws) { return expand_with_label(ws, "nonce", {}, kNn); }
SecretBytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                         std::size_t length) {
  SecretBytes s = derive_secret(exporter_secret, label);
  return expand_with_label(s.view(), "exported", hash(context), length);
}

SecretBytes psk_secret(const std::vector<PskInput>& psks) {
  SecretBytes acc = zero_secret();
  for (std::size_t i = 0; i < psks.size(); ++i) {
    SecretBytes extracted = extract({}, psks[i].psk);
    Writer label;
    psks[i].id.encode(label);
    label.u16(static_cast<std::uint16_t>(i));
    label.u16(static_cast<std::uint16_t>(psks.size()));
    SecretBytes input = expand_with_label(extracted.view(), "derived psk", label.bytes(), kNh);
    acc = extract(input.view(), acc.view());
  }
  return acc;
}

Bytes confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format,
                                const FramedContent& content, ByteView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(wire_format));
  content.encode(w);
  w.opaque(signature);
  return hash(w.bytes());
}
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return hash(w.bytes());
}

KeyNonce ratchet_key_nonce(ByteView secret, std::uint32_t generation) {
  return KeyNonce{derive_tree_secret(secret, "key", generation, kNk),
                  derive_tree_secret(secret, "nonce", generation, kNn)};
}

namespace {
ByteView sample(ByteView ciphertext) {
  return ciphertext.subspan(0, std::min(ciphertext.size(), kNh));
}
}  // namespace
SecretBytes sender_data_key(ByteView sds, ByteView ciphertext) {
  return expand_with_label(sds, "key", sample(ciphertext), kNk);
}
SecretBytes sender_data_nonce(ByteView sds, ByteView ciphertext) {
  return expand_with_label(sds, "nonce", sample(ciphertext), kNn);
}

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaves) : n_leaves(leaves) {
  node_secrets.emplace(tm::root(leaves), SecretBytes(encryption_secret));
}

Ratchet& SecretTree::ratchet(std::uint32_t leaf, RatchetKind kind) {
  auto it = ratchets.find(leaf);
  if (it == ratchets.end()) {
    // Walk down from the nearest stored ancestor, keeping the siblings' secrets and wiping
    // every secret on the way once it has been used.
    std::uint32_t target = 2 * leaf;
    std::vector<std::uint32_t> path{target};
    for (auto p : tm::direct_path(target, n_leaves)) path.push_back(p);
    std::size_t start = 0;
    while (start < path.size() && !node_secrets.count(path[start])) ++start;
    expect_or_fault(start < path.size(), "secret tree leaf already consumed");
    for (std::size_t i = start; i > 0; --i) {
      std::uint32_t x = path[i];
      SecretBytes s = std::move(node_secrets.at(x));
      node_secrets.erase(x);
      node_secrets.emplace(tm::left(x), expand_with_label(s.view(), "tree", as_bytes("left"), kNh));
      node_secrets.emplace(tm::right(x),
                           expand_with_label(s.view(), "tree", as_bytes("right"), kNh));
    }
    SecretBytes leaf_secret = std::move(node_secrets.at(target));
    node_secrets.erase(target);
    Ratchet hs, app;
    hs.secret = expand_with_label(leaf_secret.view(), "handshake", {}, kNh);
    app.secret = expand_with_label(leaf_secret.view(), "application", {}, kNh);
    it = ratchets.emplace(leaf, std::make_pair(std::move(hs), std::move(app))).first;
  }
  return kind == RatchetKind::Handshake ? it->second.first : it->second.second;
}

std::optional<std::pair<std::uint32_t, KeyNonce>> SecretTree::next(std::uint32_t leaf,
                                                                   RatchetKind kind) {
  if (leaf >= n_leaves) return std::nullopt;
  Ratchet& r = ratchet(leaf, kind);
  if (r.generation == UINT32_MAX) return std::nullopt;
  std::uint32_t g = r.generation;
  KeyNonce kn = ratchet_key_nonce(r.secret.view(), g);
  r.secret = derive_tree_secret(r.secret.view(), "secret", g, kNh);
  ++r.generation;
  return std::make_pair(g, std::move(kn));
}

void SecretTree::skip(std::uint32_t leaf, RatchetKind kind, std::uint32_t count) {
  if (leaf >= n_leaves) return;
  Ratchet& r = ratchet(leaf, kind);
  for (std::uint32_t i = 0; i < count && r.generation < UINT32_MAX; ++i) {
    r.secret = derive_tree_secret(r.secret.view(), "secret", r.generation, kNh);
    ++r.generation;
  }
}

std::optional<KeyNonce> SecretTree::get(std::uint32_t leaf, RatchetKind kind, std::uint32_t g) {
  if (leaf >= n_leaves) return std::nullopt;
  return take_generation(ratchet(leaf, kind), g);
}

std::optional<KeyNonce> take_generation(Ratchet& r, std::uint32_t g) {
  if (g < r.generation) {
    auto it = r.retained.find(g);
    if (it == r.retained.end()) return std::nullopt;
    KeyNonce kn = std::move(it->second);
    r.retained.erase(it);
    return kn;
  }
  if (g - r.generation > kMaximumForwardDistance) return std::nullopt;
  while (r.generation < g) {
    if (g - r.generation <= kOutOfOrderTolerance) {
      r.retained.emplace(r.generation, ratchet_key_nonce(r.secret.view(), r.generation));
    }
    r.secret = derive_tree_secret(r.secret.view(), "secret", r.generation, kNh);
    ++r.generation;
  }
  KeyNonce kn = ratchet_key_nonce(r.secret.view(), g);
  r.secret = derive_tree_secret(r.secret.view(), "secret", g, kNh);
  ++r.generation;
  // Keep only the generations within the tolerance behind the newest one used.
  std::uint32_t oldest = g >= kOutOfOrderTolerance ? g - kOutOfOrderTolerance : 0;
  while (!r.retained.empty() && r.retained.begin()->first < oldest) {
    r.retained.erase(r.retained.begin());
  }
  return kn;
}

Ratchet SecretTree::take_application(std::uint32_t leaf) {
  ratchet(leaf, RatchetKind::Application);
  auto node = ratchets.extract(leaf);
  return std::move(node.mapped().second);
}

KeyNonce SecretTree::peek(std::uint32_t leaf, RatchetKind kind, std::uint32_t g) {
  Ratchet& r = ratchet(leaf, kind);
  SecretBytes s = r.secret.clone();
  for (std::uint32_t i = r.generation; i < g; ++i)
    s = derive_tree_secret(s.view(), "secret", i, kNh);
  return ratchet_key_nonce(s.view(), g);
}

}  // namespace vl::mls::detail
