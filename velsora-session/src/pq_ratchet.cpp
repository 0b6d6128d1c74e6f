// The post-quantum ratchet. Decryption stages every new key, chain and root in locals and
// writes the ratchet only after the body has authenticated, so a refused message consumes
// nothing.

#include <algorithm>
#include <vector>
#include <velsora/session/pq_ratchet.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/kdf.hpp>

#include "pq_internal.hpp"

namespace velsora::session {
namespace {

using vl::crypto::Secret;
using vl::crypto::SecretBytes;

constexpr std::string_view kRootSeedLabel = "velsora-pq-ratchet-root-seed-v1";
constexpr std::string_view kRootStepLabel = "velsora-pq-ratchet-root-step-v1";
constexpr std::string_view kChainMsgLabel = "velsora-pq-ratchet-chain-msg-v1";
constexpr std::string_view kChainStepLabel = "velsora-pq-ratchet-chain-step-v1";
constexpr std::string_view kEpochIdLabel = "velsora-pq-ratchet-epoch-id-v1";
constexpr std::string_view kAadLabel = "velsora-pq-ratchet-msg-aad-v1";
constexpr std::uint32_t kLastIndex = 0xFFFFFFFFu;

const std::unexpected<SessionError> kFailed{SessionError::PqRatchetFailed};

Secret<32> expand32(ByteView prk, std::string_view label) {
  SecretBytes out = vl::crypto::hkdf_sha256_expand(prk, vl::as_bytes(label), 32);
  vl::expect_or_fault(out.size() == 32, "32 is a valid HKDF-SHA256 output length");
  return Secret<32>::from_exact(out.view());
}

Secret<32> root0(ByteView encapsulation_key) {
  const Secret<32> prk =
      vl::crypto::hkdf_sha256_extract(vl::as_bytes(kRootSeedLabel), encapsulation_key);
  return expand32(prk.view(), kRootSeedLabel);
}

struct RootStep {
  Secret<32> root;
  Secret<32> chain_key;
};

RootStep root_step(const Secret<32>& root, const Secret<32>& shared) {
  const Secret<32> prk = vl::crypto::hkdf_sha256_extract(root.view(), shared.view());
  SecretBytes okm = vl::crypto::hkdf_sha256_expand(prk.view(), vl::as_bytes(kRootStepLabel), 64);
  vl::expect_or_fault(okm.size() == 64, "64 is a valid HKDF-SHA256 output length");
  return {Secret<32>::from_exact(okm.view().first(32)),
          Secret<32>::from_exact(okm.view().subspan(32, 32))};
}

struct ChainStep {
  Secret<32> message_key;
  Secret<32> next;
};

ChainStep chain_step(const Secret<32>& chain_key) {
  return {expand32(chain_key.view(), kChainMsgLabel), expand32(chain_key.view(), kChainStepLabel)};
}

Bytes message_aad(const EpochId& epoch, std::uint32_t index, std::uint32_t prev_send_count) {
  Bytes aad = vl::to_bytes(kAadLabel);
  aad.reserve(69);
  vl::append(aad, epoch);
  vl::put_u32le(aad, index);
  vl::put_u32le(aad, prev_send_count);
  return aad;
}

// Steps a chain from position `from` to `to`, keeping the keys passed over; returns the
// message key of `to` and leaves the chain key after it in chain_key.
Secret<32> walk(Secret<32>& chain_key, const EpochId& epoch, std::uint32_t from, std::uint32_t to,
                std::vector<Pending>& pending) {
  for (std::uint32_t i = from; i < to; ++i) {
    ChainStep s = chain_step(chain_key);
    pending.push_back({{epoch, i}, std::move(s.message_key)});
    chain_key = std::move(s.next);
  }
  ChainStep s = chain_step(chain_key);
  chain_key = std::move(s.next);
  return std::move(s.message_key);
}

void store_skipped_key(PqRatchet& r, const SkippedKeyId& id, Secret<32> key) {
  r.skipped.insert_or_assign(id, SkippedKey{std::move(key), r.skip_seq++});
  while (r.skipped.size() > kPqMaxSkipped) {
    auto oldest = r.skipped.begin();
    for (auto it = r.skipped.begin(); it != r.skipped.end(); ++it)
      if (it->second.seq < oldest->second.seq) oldest = it;
    r.skipped.erase(oldest);
  }
}

void retire_epoch(PqRatchet& r, const EpochId& id) {
  if (std::find(r.retired_epochs.begin(), r.retired_epochs.end(), id) != r.retired_epochs.end())
    return;
  r.retired_epochs.push_back(id);
  while (r.retired_epochs.size() > kPqMaxRetiredEpochs) r.retired_epochs.pop_front();
}

PqRatchet fresh(Secret<32> root) {
  PqRatchet r;
  r.root = std::move(root);
  return r;
}

}  // namespace

EpochId pq_epoch_id(ByteView epoch_pub) noexcept {
  vl::crypto::Sha256 h;
  h.update(vl::as_bytes(kEpochIdLabel)).update(epoch_pub);
  return h.finish();
}

PqRatchet pq_ratchet_init_initiator(const KemEncapsulationKey& peer) {
  PqRatchet r = fresh(root0(peer.bytes()));
  r.peer_pub = peer;
  return r;
}

PqRatchet pq_ratchet_init_responder(KemKeyPair kp) {
  PqRatchet r = fresh(root0(kp.public_key().bytes()));
  r.self_kp = std::move(kp);
  return r;
}

std::expected<Bytes, SessionError> pq_open_message_body(const Secret<32>& message_key,
                                                        const EpochId& epoch_id,
                                                        std::uint32_t index,
                                                        std::uint32_t prev_send_count,
                                                        ByteView body) {
  if (body.size() < 40) return kFailed;
  const Secret<32> key = message_key.clone();
  auto plain = vl::crypto::xchacha20poly1305_decrypt(
      key.view(), vl::crypto::FixedView<24>(body.data(), 24), body.subspan(24),
      message_aad(epoch_id, index, prev_send_count));
  if (!plain) return kFailed;
  return Bytes(plain->view().begin(), plain->view().end());
}

std::expected<PqMessage, SessionError> pq_ratchet_encrypt(PqRatchet& r, ByteView plaintext,
                                                          vl::crypto::Random& rng) {
  if (r.need_send_ratchet || !r.send) {
    if (!r.peer_pub) return kFailed;
    KemEncapsulation enc = kem_encapsulate(*r.peer_pub, rng);
    RootStep step = root_step(r.root, enc.shared_secret);
    const std::uint32_t previous = r.send ? r.send->index : 0;
    KemKeyPair kp = generate_kem_keypair(rng);
    SendChain chain;
    chain.chain_key = std::move(step.chain_key);
    chain.epoch_pub.assign(kp.public_key().bytes().begin(), kp.public_key().bytes().end());
    chain.epoch_ct.assign(enc.ciphertext.begin(), enc.ciphertext.end());
    r.root = std::move(step.root);
    r.self_kp = std::move(kp);
    r.prev_send_count = previous;
    r.send = std::move(chain);
    r.need_send_ratchet = false;
    // The peer's key has done its one job: the next sending epoch waits for a new epoch of the
    // peer's, which brings the key it is built on. Kept, it would be a third of every stored
    // session.
    r.peer_pub.reset();
  } else if (r.send->index == kLastIndex) {
    return kFailed;
  }
  vl::expect_or_fault(r.send.has_value(), "send chain established above");
  SendChain& chain = *r.send;
  const std::uint32_t i = chain.index;
  ChainStep step = chain_step(chain.chain_key);
  chain.chain_key = std::move(step.next);
  chain.index = i + 1;

  const EpochId epoch = pq_epoch_id(chain.epoch_pub);
  std::array<std::uint8_t, 24> nonce{};
  rng.fill(nonce);
  const Bytes sealed = vl::crypto::xchacha20poly1305_encrypt(
      step.message_key.view(), nonce, plaintext, message_aad(epoch, i, r.prev_send_count));
  PqMessage m;
  m.epoch_pub = chain.epoch_pub;
  m.epoch_ct = chain.epoch_ct;
  m.prev_send_count = r.prev_send_count;
  m.index = i;
  m.body.reserve(24 + sealed.size());
  vl::append(m.body, nonce);
  vl::append(m.body, sealed);
  return m;
}

std::expected<PqStaged, SessionError> pq_stage_decrypt(const PqRatchet& r, const PqMessage& m) {
  if (m.epoch_pub.size() != kKemEncapsulationKeyLen || m.epoch_ct.size() != kKemCiphertextLen)
    return kFailed;
  const EpochId e = pq_epoch_id(m.epoch_pub);
  const std::uint32_t i = m.index;
  const std::uint32_t p = m.prev_send_count;
  PqStaged st;

  if (auto hit = r.skipped.find({e, i}); hit != r.skipped.end()) {
    auto plain = pq_open_message_body(hit->second.message_key, e, i, p, m.body);
    if (!plain) return std::unexpected(plain.error());
    st.kind = PqStaged::Kind::skipped;
    st.skipped_id = hit->first;
    st.plaintext = std::move(*plain);
    return st;
  }

  if (r.recv && r.recv->epoch_id == e) {
    const std::uint32_t next = r.recv->index;
    if (i < next || i - next > kPqMaxGap || i == kLastIndex) return kFailed;
    st.chain_key = r.recv->chain_key.clone();
    const Secret<32> mk = walk(st.chain_key, e, next, i, st.pending);
    auto plain = pq_open_message_body(mk, e, i, p, m.body);
    if (!plain) return std::unexpected(plain.error());
    st.kind = PqStaged::Kind::current;
    st.index = i;
    st.plaintext = std::move(*plain);
    return st;
  }

  // A new epoch of the peer's.
  if (std::find(r.retired_epochs.begin(), r.retired_epochs.end(), e) != r.retired_epochs.end())
    return kFailed;
  auto peer = kem_parse_encapsulation_key(m.epoch_pub);
  if (!peer || !r.self_kp || i > kPqMaxGap) return kFailed;
  if (r.recv && r.recv->index < p) {
    if (p - r.recv->index > kPqMaxGap) return kFailed;
    // The keys of the old epoch's messages not seen yet; the chain after them is not needed.
    Secret<32> old_chain_key = r.recv->chain_key.clone();
    for (std::uint32_t k = r.recv->index; k < p; ++k) {
      ChainStep s = chain_step(old_chain_key);
      st.pending.push_back({{r.recv->epoch_id, k}, std::move(s.message_key)});
      old_chain_key = std::move(s.next);
    }
  }
  auto shared = kem_decapsulate(*r.self_kp, m.epoch_ct);
  if (!shared) return kFailed;
  RootStep step = root_step(r.root, *shared);
  st.chain_key = std::move(step.chain_key);
  const Secret<32> mk = walk(st.chain_key, e, 0, i, st.pending);
  auto plain = pq_open_message_body(mk, e, i, p, m.body);
  if (!plain) return std::unexpected(plain.error());
  st.kind = PqStaged::Kind::new_epoch;
  st.index = i;
  st.epoch_id = e;
  st.root = std::move(step.root);
  st.peer_pub = std::move(*peer);
  st.plaintext = std::move(*plain);
  return st;
}

Bytes pq_commit_decrypt(PqRatchet& r, PqStaged st) {
  switch (st.kind) {
    case PqStaged::Kind::skipped: {
      auto hit = r.skipped.find(st.skipped_id);
      vl::expect_or_fault(hit != r.skipped.end(), "checked present");
      r.skipped.erase(hit);
      break;
    }
    case PqStaged::Kind::current:
      for (auto& k : st.pending) store_skipped_key(r, k.id, std::move(k.key));
      vl::expect_or_fault(r.recv.has_value(), "recv chain still present");
      r.recv->chain_key = std::move(st.chain_key);
      r.recv->index = st.index + 1;
      break;
    case PqStaged::Kind::new_epoch:
      // The old epoch's keys were staged first, each run in increasing index order.
      for (auto& k : st.pending) store_skipped_key(r, k.id, std::move(k.key));
      if (r.recv) retire_epoch(r, r.recv->epoch_id);
      r.root = std::move(st.root);
      r.recv = RecvChain{std::move(st.chain_key), st.index + 1, st.epoch_id};
      r.peer_pub = std::move(st.peer_pub);
      r.need_send_ratchet = true;
      break;
  }
  return std::move(st.plaintext);
}

bool pq_can_encrypt(const PqRatchet& r) noexcept {
  if (r.need_send_ratchet || !r.send) return r.peer_pub.has_value();
  return r.send->index != kLastIndex;
}

std::expected<Bytes, SessionError> pq_ratchet_decrypt(PqRatchet& r, const PqMessage& m) {
  auto st = pq_stage_decrypt(r, m);
  if (!st) return std::unexpected(st.error());
  return pq_commit_decrypt(r, std::move(*st));
}

Bytes encode_pq_message(const PqMessage& m) {
  Bytes out;
  out.reserve(1 + m.epoch_pub.size() + m.epoch_ct.size() + 8 + m.body.size());
  out.push_back(1);
  vl::append(out, m.epoch_pub);
  vl::append(out, m.epoch_ct);
  vl::put_u32le(out, m.prev_send_count);
  vl::put_u32le(out, m.index);
  vl::append(out, m.body);
  return out;
}

std::expected<PqMessage, SessionError> decode_pq_message(ByteView b) {
  if (b.size() < kPqMessageOverhead || b[0] != 1) return kFailed;
  PqMessage m;
  m.epoch_pub.assign(b.begin() + 1, b.begin() + 1185);
  m.epoch_ct.assign(b.begin() + 1185, b.begin() + 2273);
  m.prev_send_count = vl::get_u32le(b.data() + 2273);
  m.index = vl::get_u32le(b.data() + 2277);
  m.body.assign(b.begin() + 2281, b.end());
  return m;
}

}  // namespace velsora::session
