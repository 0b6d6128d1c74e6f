// Our pickle format: a fixed little-endian record sealed with XChaCha20-Poly1305 under the
// caller's key and written as canonical base64. Only our own secrets are stored; their public
// halves are recomputed on reading, so a record cannot pair a secret with a foreign key.

#include <algorithm>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/ed25519.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/x25519.hpp>

#include "internal.hpp"

namespace vl::olm {
namespace {

constexpr std::uint8_t kPickleFormat = 0x01;
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kFlagReceived = 0x01;
constexpr std::uint8_t kFlagInitiator = 0x02;
constexpr std::string_view kPickleLabel = "vl-olm-pickle";

class Writer {
 public:
  void u8(std::uint8_t v) { out_.append(ByteView(&v, 1)); }
  void u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    out_.append(b);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.append(b);
  }
  void bytes(ByteView b) { out_.append(b); }
  SecretBytes take() { return std::move(out_); }

 private:
  SecretBytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  [[nodiscard]] bool done() const noexcept { return ok_ && pos_ == b_.size(); }
  [[nodiscard]] bool ok() const noexcept { return ok_; }

  std::uint8_t u8() {
    const auto p = take(1);
    return p ? p[0] : 0;
  }
  std::uint16_t u16() {
    const auto p = take(2);
    return p ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
  }
  std::uint32_t u32() {
    const auto p = take(4);
    return p ? get_u32le(p) : 0;
  }
  Secret<32> secret() {
    const auto p = take(32);
    return p ? Secret<32>(crypto::FixedView<32>(p, 32)) : Secret<32>();
  }
  PublicKey key() {
    PublicKey k{};
    if (const auto p = take(32)) std::copy(p, p + 32, k.begin());
    return k;
  }
  void fail() noexcept { ok_ = false; }

 private:
  const std::uint8_t* take(std::size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  ByteView b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Bytes pickle_ad(std::uint8_t kind) {
  Bytes ad = to_bytes(kPickleLabel);
  ad.push_back(kPickleFormat);
  ad.push_back(kind);
  return ad;
}

}  // namespace

SecretBytes account_to_record(const Account::State& s) {
  Writer w;
  w.u8(kRecordVersion);
  w.bytes(s.curve25519_secret.view());
  w.bytes(s.ed25519_seed.view());
  w.u16(static_cast<std::uint16_t>(s.one_time_keys.size()));
  for (const auto& k : s.one_time_keys) {
    w.u8(k.published ? 1 : 0);
    w.bytes(k.secret.view());
  }
  return w.take();
}

std::expected<std::unique_ptr<Account::State>, Error> account_from_record(ByteView b) {
  const auto bad = std::unexpected(Error::BadPickle);
  Reader r(b);
  if (r.u8() != kRecordVersion) return bad;
  auto s = std::make_unique<Account::State>();
  s->curve25519_secret = r.secret();
  s->ed25519_seed = r.secret();
  const std::uint16_t count = r.u16();
  if (count > kMaxOneTimeKeys) return bad;
  for (std::uint16_t i = 0; i < count && r.ok(); ++i) {
    OneTimeKey k;
    const std::uint8_t published = r.u8();
    if (published > 1) r.fail();
    k.published = published == 1;
    k.secret = r.secret();
    k.public_key = crypto::x25519_public_key(k.secret.view());
    s->one_time_keys.push_back(std::move(k));
  }
  if (!r.done()) return bad;
  s->curve25519_public = crypto::x25519_public_key(s->curve25519_secret.view());
  s->ed25519_public = crypto::ed25519_public_key(s->ed25519_seed.view());
  return s;
}

SecretBytes session_to_record(const Session::State& s) {
  Writer w;
  w.u8(kRecordVersion);
  w.u8(static_cast<std::uint8_t>(s.config));
  w.u8(static_cast<std::uint8_t>((s.received ? kFlagReceived : 0) |
                                 (s.initiator ? kFlagInitiator : 0)));
  w.bytes(s.our_identity);
  w.bytes(s.peer_identity);
  w.bytes(s.base_key);
  w.bytes(s.one_time_key);
  w.bytes(s.root.view());
  w.u8(s.sender ? 1 : 0);
  if (s.sender) {
    w.bytes(s.sender->ratchet_secret.view());
    w.bytes(s.sender->chain_key.view());
    w.u32(s.sender->index);
  }
  w.u8(static_cast<std::uint8_t>(s.receivers.size()));
  for (const auto& c : s.receivers) {
    w.bytes(c.ratchet_public);
    w.bytes(c.chain_key.view());
    w.u32(c.index);
  }
  w.u16(static_cast<std::uint16_t>(s.skipped.size()));
  for (const auto& k : s.skipped) {
    w.bytes(k.ratchet_public);
    w.u32(k.index);
    w.bytes(k.message_key.view());
  }
  return w.take();
}

std::expected<std::unique_ptr<Session::State>, Error> session_from_record(ByteView b) {
  const auto bad = std::unexpected(Error::BadPickle);
  Reader r(b);
  if (r.u8() != kRecordVersion) return bad;
  auto s = std::make_unique<Session::State>();
  const std::uint8_t config = r.u8();
  if (config != 1 && config != 2) return bad;
  s->config = static_cast<SessionConfig>(config);
  const std::uint8_t flags = r.u8();
  if ((flags & ~(kFlagReceived | kFlagInitiator)) != 0) return bad;
  s->received = (flags & kFlagReceived) != 0;
  s->initiator = (flags & kFlagInitiator) != 0;
  s->our_identity = r.key();
  s->peer_identity = r.key();
  s->base_key = r.key();
  s->one_time_key = r.key();
  s->root = r.secret();
  const std::uint8_t has_sender = r.u8();
  if (has_sender > 1) return bad;
  if (has_sender == 1) {
    SenderChain c;
    c.ratchet_secret = r.secret();
    c.ratchet_public = crypto::x25519_public_key(c.ratchet_secret.view());
    c.chain_key = r.secret();
    c.index = r.u32();
    s->sender = std::move(c);
  }
  const std::uint8_t chains = r.u8();
  if (chains > kMaxReceiverChains) return bad;
  for (std::uint8_t i = 0; i < chains && r.ok(); ++i) {
    ReceiverChain c;
    c.ratchet_public = r.key();
    c.chain_key = r.secret();
    c.index = r.u32();
    s->receivers.push_back(std::move(c));
  }
  const std::uint16_t skipped = r.u16();
  if (skipped > kMaxSkippedKeys) return bad;
  for (std::uint16_t i = 0; i < skipped && r.ok(); ++i) {
    SkippedKey k;
    k.ratchet_public = r.key();
    k.index = r.u32();
    k.message_key = r.secret();
    s->skipped.push_back(std::move(k));
  }
  if (!r.done()) return bad;
  // A session with neither chain could never send again.
  if (!s->sender && s->receivers.empty()) return bad;
  return s;
}

std::string seal_pickle(std::uint8_t kind, ByteView record, PickleKey key, crypto::Random& rng) {
  std::array<std::uint8_t, 24> nonce{};
  rng.fill(nonce);
  Bytes out{kPickleFormat, kind};
  out.insert(out.end(), nonce.begin(), nonce.end());
  const Bytes sealed = crypto::xchacha20poly1305_encrypt(key, nonce, record, pickle_ad(kind));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return crypto::base64_encode(out);
}

std::expected<SecretBytes, Error> open_pickle(std::uint8_t kind, std::string_view text,
                                              PickleKey key) {
  const auto bad = std::unexpected(Error::BadPickle);
  auto raw = crypto::base64_decode(text);
  if (!raw || raw->size() < 2 + 24 + 16) return bad;
  if ((*raw)[0] != kPickleFormat || (*raw)[1] != kind) return bad;
  const ByteView all(*raw);
  auto plain = crypto::xchacha20poly1305_decrypt(key, crypto::FixedView<24>(all.data() + 2, 24),
                                                 all.subspan(26), pickle_ad(kind));
  if (!plain) return bad;
  return std::move(*plain);
}

std::array<std::uint8_t, 32> Account::state_digest() const {
  return crypto::sha256(account_to_record(*s_).view());
}

namespace detail {
SecretBytes account_record(const Account& a) { return account_to_record(Access::state(a)); }
SecretBytes session_record(const Session& s) { return session_to_record(Access::state(s)); }
}  // namespace detail

}  // namespace vl::olm
