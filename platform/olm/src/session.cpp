// Olm sessions: the 3DH start, the double ratchet and the receive path. Receiving works on
// staged values and writes the session only once the message has authenticated and its
// padding is sound, so a refused message leaves the session exactly as it was; the layer
// wrapped around Olm depends on that.

#include <algorithm>
#include <vl/crypto/x25519.hpp>

#include "internal.hpp"

namespace vl::olm {
namespace {

constexpr std::string_view kRootInfo = "OLM_ROOT";
constexpr std::string_view kRatchetInfo = "OLM_RATCHET";

std::expected<Secret<32>, Error> dh(const Secret<32>& secret, const PublicKey& peer) {
  auto r = crypto::x25519(secret.view(), peer);
  if (!r) return std::unexpected(Error::KeyAgreement);
  return std::move(*r);
}

// R0 || C0 from the three shared secrets, in the initiator's order.
std::expected<RootAndChain, Error> triple_dh(const Secret<32>& a, const PublicKey& a_peer,
                                             const Secret<32>& b, const PublicKey& b_peer,
                                             const Secret<32>& c, const PublicKey& c_peer) {
  SecretBytes s;
  s.reserve(96);
  for (auto [sk, pk] : {std::pair{&a, &a_peer}, std::pair{&b, &b_peer}, std::pair{&c, &c_peer}}) {
    auto d = dh(*sk, *pk);
    if (!d) return std::unexpected(d.error());
    s.append(d->view());
  }
  return derive_root({}, s.view(), as_bytes(kRootInfo));
}

// Everything one received message would change, computed before anything is written.
struct Staged {
  std::optional<std::size_t> skipped_hit;  // index into State::skipped to remove
  std::optional<std::size_t> chain;        // receiver chain that advances
  std::optional<RootAndChain> new_chain;   // a ratchet step: new root, base chain key
  Secret<32> next_chain_key;
  std::vector<SkippedKey> pending;  // keys passed over, in index order
};

// Derives forward from chain_key at position from to position to, keeping the keys passed
// over; returns the message key of position to and leaves the successor in staged.
Secret<32> walk_chain(Secret<32> chain_key, std::uint32_t from, std::uint32_t to,
                      const PublicKey& ratchet, Staged& staged) {
  staged.pending.reserve(to - from);
  for (std::uint32_t i = from; i < to; ++i) {
    staged.pending.push_back({ratchet, i, chain_message_key(chain_key)});
    chain_key = chain_advance(chain_key);
  }
  staged.next_chain_key = chain_advance(chain_key);
  return chain_message_key(chain_key);
}

void commit_skipped(Session::State& s, std::vector<SkippedKey>& pending) {
  for (auto& k : pending) s.skipped.push_back(std::move(k));
  while (s.skipped.size() > kMaxSkippedKeys) s.skipped.pop_front();
}

std::expected<Bytes, Error> receive(Session::State& s, const NormalView& m) {
  Staged st;
  for (std::size_t i = 0; i < s.skipped.size(); ++i) {
    if (s.skipped[i].index == m.index && s.skipped[i].ratchet_public == m.ratchet_key) {
      auto plain = open_message(s.skipped[i].message_key, m);
      if (!plain) return plain;
      s.skipped.erase(s.skipped.begin() + static_cast<std::ptrdiff_t>(i));
      s.received = true;
      return plain;
    }
  }
  // No chain position past the last u32 exists to hold the successor.
  if (m.index == 0xFFFFFFFFu) return std::unexpected(Error::MessageKeyUnavailable);

  Secret<32> message_key;
  const auto known = std::find_if(s.receivers.begin(), s.receivers.end(),
                                  [&](const auto& c) { return c.ratchet_public == m.ratchet_key; });
  if (known != s.receivers.end()) {
    if (m.index < known->index) return std::unexpected(Error::MessageKeyUnavailable);
    if (m.index - known->index > kMaxGap) return std::unexpected(Error::GapTooLarge);
    st.chain = static_cast<std::size_t>(known - s.receivers.begin());
    message_key = walk_chain(known->chain_key.clone(), known->index, m.index, m.ratchet_key, st);
  } else {
    // Honest peers only introduce a new ratchet key in answer to ours.
    if (!s.sender) return std::unexpected(Error::UnknownRatchetKey);
    if (m.index > kMaxGap) return std::unexpected(Error::GapTooLarge);
    auto shared = dh(s.sender->ratchet_secret, m.ratchet_key);
    if (!shared) return std::unexpected(shared.error());
    st.new_chain = derive_root(s.root.view(), shared->view(), as_bytes(kRatchetInfo));
    message_key = walk_chain(st.new_chain->chain_key.clone(), 0, m.index, m.ratchet_key, st);
  }

  auto plain = open_message(message_key, m);
  if (!plain) return plain;

  if (st.chain) {
    auto& c = s.receivers[*st.chain];
    c.chain_key = std::move(st.next_chain_key);
    c.index = m.index + 1;
  } else {
    s.root = std::move(st.new_chain->root);
    s.receivers.push_front({m.ratchet_key, std::move(st.next_chain_key), m.index + 1});
    while (s.receivers.size() > kMaxReceiverChains) s.receivers.pop_back();
    s.sender.reset();
  }
  commit_skipped(s, st.pending);
  s.received = true;
  return plain;
}

}  // namespace

Session::Session(std::unique_ptr<State> s) : s_(std::move(s)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, Error> Session::create_outbound(const Account& account, SessionConfig config,
                                                       const PublicKey& their_identity_key,
                                                       const PublicKey& their_one_time_key,
                                                       crypto::Random& rng) {
  const auto& acc = Access::state(account);
  Secret<32> base = rng.secret<32>();
  Secret<32> ratchet = rng.secret<32>();
  auto rc = triple_dh(acc.curve25519_secret, their_one_time_key, base, their_identity_key, base,
                      their_one_time_key);
  if (!rc) return std::unexpected(rc.error());

  auto s = std::make_unique<State>();
  s->config = config;
  s->initiator = true;
  s->our_identity = acc.curve25519_public;
  s->peer_identity = their_identity_key;
  s->base_key = crypto::x25519_public_key(base.view());
  s->one_time_key = their_one_time_key;
  s->root = std::move(rc->root);
  SenderChain chain;
  chain.ratchet_public = crypto::x25519_public_key(ratchet.view());
  chain.ratchet_secret = std::move(ratchet);
  chain.chain_key = std::move(rc->chain_key);
  s->sender = std::move(chain);
  return Session(std::move(s));
}

std::expected<InboundSession, Error> Session::create_inbound(
    Account& account, SessionConfig config, const PublicKey& expected_sender_identity_key,
    const Message& prekey_message, OneTimeKeyUse use) {
  if (prekey_message.type() != MessageType::PreKey) return std::unexpected(Error::BadMessageFormat);
  auto p = parse_prekey(prekey_message.bytes());
  if (!p) return std::unexpected(p.error());
  // The downgrade guard: a caller asking for v2 never gets a v1 session.
  if (p->message.version != version_byte(config)) return std::unexpected(Error::ConfigRefused);
  if (p->identity_key != expected_sender_identity_key)
    return std::unexpected(Error::IdentityMismatch);
  auto& acc = Access::state(account);
  const auto otk = std::find_if(acc.one_time_keys.begin(), acc.one_time_keys.end(),
                                [&](const auto& k) { return k.public_key == p->one_time_key; });
  if (otk == acc.one_time_keys.end()) return std::unexpected(Error::UnknownOneTimeKey);

  auto rc = triple_dh(otk->secret, p->identity_key, acc.curve25519_secret, p->base_key, otk->secret,
                      p->base_key);
  if (!rc) return std::unexpected(rc.error());

  auto s = std::make_unique<State>();
  s->config = config;
  s->initiator = false;
  s->our_identity = acc.curve25519_public;
  s->peer_identity = p->identity_key;
  s->base_key = p->base_key;
  s->one_time_key = p->one_time_key;
  s->root = std::move(rc->root);
  s->receivers.push_back({p->message.ratchet_key, std::move(rc->chain_key), 0});

  auto plain = receive(*s, p->message);
  if (!plain) return std::unexpected(plain.error());
  // Only a pre-key message that decrypted uses up its one-time key.
  if (use == OneTimeKeyUse::consume) acc.one_time_keys.erase(otk);
  return InboundSession{Session(std::move(s)), std::move(*plain)};
}

std::expected<Message, Error> Session::encrypt(ByteView plaintext, crypto::Random& rng) {
  State& s = *s_;
  std::optional<SenderChain> fresh;
  Secret<32> fresh_root;
  if (!s.sender) {
    if (s.receivers.empty()) throw Fault("an olm session holds a sender or a receiver chain");
    SenderChain c;
    c.ratchet_secret = rng.secret<32>();
    c.ratchet_public = crypto::x25519_public_key(c.ratchet_secret.view());
    auto shared = dh(c.ratchet_secret, s.receivers.front().ratchet_public);
    if (!shared) return std::unexpected(shared.error());
    auto rc = derive_root(s.root.view(), shared->view(), as_bytes(kRatchetInfo));
    fresh_root = std::move(rc.root);
    c.chain_key = std::move(rc.chain_key);
    fresh = std::move(c);
  }
  const SenderChain& chain = fresh ? *fresh : *s.sender;
  if (chain.index == 0xFFFFFFFFu) return std::unexpected(Error::CounterExhausted);

  const Secret<32> message_key = chain_message_key(chain.chain_key);
  Secret<32> next = chain_advance(chain.chain_key);
  Bytes normal = seal_message(message_key, version_byte(s.config), chain.ratchet_public,
                              chain.index, plaintext);
  if (fresh) {
    s.root = std::move(fresh_root);
    s.sender = std::move(fresh);
  }
  s.sender->chain_key = std::move(next);
  ++s.sender->index;

  if (s.received) return Access::make_message(MessageType::Normal, std::move(normal));
  return Access::make_message(MessageType::PreKey,
                              encode_prekey(s.one_time_key, s.base_key, s.our_identity, normal));
}

std::expected<Bytes, Error> Session::decrypt(const Message& message) {
  State& s = *s_;
  NormalView m;
  if (message.type() == MessageType::PreKey) {
    auto p = parse_prekey(message.bytes());
    if (!p) return std::unexpected(p.error());
    if (p->one_time_key != s.one_time_key || p->base_key != s.base_key ||
        p->identity_key != s.initiator_identity())
      return std::unexpected(Error::SessionMismatch);
    m = p->message;
  } else {
    auto n = parse_normal(message.bytes());
    if (!n) return std::unexpected(n.error());
    m = *n;
  }
  if (m.version != version_byte(s.config)) return std::unexpected(Error::WrongVersion);
  return receive(s, m);
}

SessionConfig Session::config() const noexcept { return s_->config; }
bool Session::has_received_message() const noexcept { return s_->received; }

std::string Session::pickle(PickleKey key, crypto::Random& rng) const {
  const SecretBytes record = session_to_record(*s_);
  return seal_pickle(kPickleSession, record.view(), key, rng);
}

std::expected<Session, Error> Session::unpickle(std::string_view text, PickleKey key) {
  auto record = open_pickle(kPickleSession, text, key);
  if (!record) return std::unexpected(record.error());
  auto state = session_from_record(record->view());
  if (!state) return std::unexpected(state.error());
  return Session(std::move(*state));
}

}  // namespace vl::olm
