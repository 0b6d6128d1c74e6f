// The service in memory. Each operation answers as the service's endpoint does and as
// HttpRelayTransport reads that answer, so a controller cannot tell the two apart by what it is
// handed: the same refusal texts, "none" for what the service answers with 404.

#include <algorithm>
#include <array>
#include <utility>
#include <velsora/controller/testing/fake_relay.hpp>
#include <velsora/model/card.hpp>
#include <velsora/model/clock.hpp>
#include <velsora/sealedbox/envelope.hpp>
#include <velsora/session/bundle.hpp>
#include <velsora/session/identity.hpp>
#include <velsora/session/proofs.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>

namespace velsora::controller::testing {
namespace {

using client::TransportError;
using model::AccountId;

constexpr std::size_t kMaxCiphertext = client::kMaxEnvelopeBytes;
constexpr std::size_t kMaxCard = 65536;
constexpr std::int64_t kRoutePopWindow = 120;
constexpr std::int64_t kPairingLife = 600;
constexpr char kPairingAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

AccountId id_of(std::span<const std::uint8_t, 32> raw) {
  AccountId id;
  std::copy(raw.begin(), raw.end(), id.raw().begin());
  return id;
}

// The account whose identity key this is; none for a key that does not parse.
std::optional<AccountId> account_of(std::span<const std::uint8_t> key) {
  auto parsed = session::decode_hybrid_public_key(key);
  if (!parsed) return std::nullopt;
  return session::derive_account_id(*parsed);
}

bool signed_by(std::span<const std::uint8_t> key, vl::ByteView message, vl::ByteView signature) {
  auto parsed = session::decode_hybrid_public_key(key);
  return parsed && session::hybrid_verify(*parsed, message, signature);
}

// The refusal reason of a published card and its proof, as the directory and the broker check
// them; none when both hold.
std::optional<std::string> card_refusal(client::HybridPublicKeyView key, vl::ByteView card,
                                        client::HybridSignatureView sig,
                                        vl::Bytes (*message)(vl::ByteView)) {
  if (card.empty() || card.size() > kMaxCard) return "bad_request";
  if (!signed_by(key, message(card), sig)) return "bad_pop";
  auto parsed = model::parse_contact_card_json(card);
  if (!parsed) return "bad_card";
  const auto& bundle = parsed->bundle;
  if (bundle.account_id != account_of(key) ||
      !std::equal(bundle.identity_ed25519.begin(), bundle.identity_ed25519.end(), key.begin(),
                  key.end())) {
    return "account_mismatch";
  }
  if (!session::verify_prekey_bundle(bundle)) return "bad_bundle";
  return std::nullopt;
}

TransportError refused(const FakeRelay::Fault& f, FakeRelay::Op op) {
  switch (op) {
    case FakeRelay::Op::Submit:
      return TransportError::rejected(f.reason, f.status);
    case FakeRelay::Op::Poll:
      return TransportError::rejected("poll refused");
    case FakeRelay::Op::Fetch:
      return TransportError::rejected("fetch refused");
    case FakeRelay::Op::PairFetch:
      return TransportError::rejected("pairing fetch refused");
    case FakeRelay::Op::Publish:
    case FakeRelay::Op::PairPublish:
      break;
  }
  return TransportError::rejected(f.reason);
}

TransportError unanswered() { return TransportError::network("the service did not answer"); }

}  // namespace

FakeRelay::Fault FakeRelay::Fault::refuse(Op op, int status, std::string reason) {
  Fault f;
  f.op = op;
  f.status = status;
  f.reason = std::move(reason);
  return f;
}

FakeRelay::Fault FakeRelay::Fault::unreachable(Op op) {
  Fault f;
  f.op = op;
  f.act = Act::Unreachable;
  f.times = -1;
  return f;
}

FakeRelay::Fault FakeRelay::Fault::proceed(Op op) {
  Fault f;
  f.op = op;
  f.act = Act::Proceed;
  return f;
}

FakeRelay::Fault FakeRelay::Fault::item_already_pending(const AccountId& route) {
  Fault f = refuse(Op::Submit, 409, "item_already_pending");
  f.route = route;
  return f;
}

FakeRelay::Fault FakeRelay::Fault::hand_out(const AccountId& route, vl::Bytes envelope, int times) {
  Fault f;
  f.op = Op::Poll;
  f.route = route;
  f.times = times;
  f.act = Act::HandOut;
  f.envelope = std::move(envelope);
  return f;
}

FakeRelay::Fault FakeRelay::Fault::after_taking_it(Fault f) {
  f.after_taking = true;
  return f;
}

class FakeRelay::Transport final : public client::RelayTransport {
 public:
  explicit Transport(FakeRelay& relay) : relay_(relay) {}

  client::TransportResult<void> submit_envelope(client::RouteIdView route,
                                                vl::ByteView ciphertext) override {
    return relay_.submit(route, ciphertext);
  }
  client::TransportResult<std::optional<vl::Bytes>> poll_relay(
      client::RouteIdView route, const client::RoutePop& pop) override {
    return relay_.poll(route, pop, false, {}, std::nullopt);
  }
  client::TransportResult<std::optional<vl::Bytes>> poll_relay_acknowledging(
      client::RouteIdView route, const client::RoutePop& pop,
      std::span<const client::EnvelopeDigest> kept,
      const std::optional<client::EnvelopeDigest>& after) override {
    return relay_.poll(route, pop, true, kept.first(std::min(kept.size(), client::kMaxAcksPerPoll)),
                       after);
  }
  client::TransportResult<void> publish_card(client::HybridPublicKeyView identity_pub,
                                             vl::ByteView card,
                                             client::HybridSignatureView pop_sig) override {
    return relay_.publish(identity_pub, card, pop_sig);
  }
  client::TransportResult<std::optional<vl::Bytes>> fetch_card(
      client::RouteIdView account_id) override {
    return relay_.fetch(account_id);
  }
  std::int64_t server_time() override { return relay_.now(); }
  client::TransportResult<bool> wait_relay(client::RouteIdView route,
                                           const client::RoutePop& pop) override {
    return relay_.wait(route, pop);
  }
  client::TransportResult<std::string> publish_pairing(
      client::HybridPublicKeyView identity_pub, vl::ByteView card,
      client::HybridSignatureView pop_sig) override {
    return relay_.publish_pairing(identity_pub, card, pop_sig);
  }
  client::TransportResult<std::optional<vl::Bytes>> fetch_pairing(std::string_view code) override {
    return relay_.fetch_pairing(code);
  }
  client::TransportResult<client::ClaimOutcome> post_username_claim(
      client::HybridPublicKeyView, std::string_view, client::HybridSignatureView) override {
    return client::ClaimOutcome::Unavailable;
  }
  client::TransportResult<std::optional<client::UsernameLookup>> lookup_username(
      std::string_view) override {
    return std::optional<client::UsernameLookup>{};
  }
  client::TransportResult<std::optional<client::KtKeys>> fetch_kt_keys() override {
    return std::optional<client::KtKeys>{};
  }
  client::TransportResult<std::optional<client::SignedTreeHead>> fetch_sth() override {
    return std::optional<client::SignedTreeHead>{};
  }
  client::TransportResult<std::optional<client::WitnessedTreeHead>> fetch_witnessed_sth() override {
    return std::optional<client::WitnessedTreeHead>{};
  }

 private:
  FakeRelay& relay_;
};

FakeRelay::FakeRelay() = default;
FakeRelay::~FakeRelay() = default;

std::unique_ptr<client::RelayTransport> FakeRelay::transport() {
  return std::make_unique<Transport>(*this);
}

void FakeRelay::script(Fault fault) { faults_.push_back(std::move(fault)); }

void FakeRelay::clear_faults() { faults_.clear(); }

std::size_t FakeRelay::count(Op op) const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

void FakeRelay::clear_calls() { calls_.clear(); }

std::int64_t FakeRelay::now() const {
  return static_cast<std::int64_t>(model::unix_now_secs()) + offset_;
}

void FakeRelay::seed_envelope(const AccountId& route, vl::Bytes ciphertext) {
  const client::EnvelopeDigest digest = vl::crypto::sha256(ciphertext);
  routes_[route].push_back({std::move(ciphertext), digest});
}

std::vector<vl::Bytes> FakeRelay::queue(const AccountId& route) const {
  std::vector<vl::Bytes> out;
  if (auto it = routes_.find(route); it != routes_.end()) {
    for (const Envelope& e : it->second) out.push_back(e.ciphertext);
  }
  return out;
}

void FakeRelay::rotate_queue(const AccountId& route, std::size_t first) {
  auto& q = routes_[route];
  std::rotate(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(first, q.size())),
              q.end());
}

const FakeRelay::Fault* FakeRelay::fault_for(Op op, const AccountId* route) {
  for (Fault& f : faults_) {
    if (f.op != op || f.times == 0) continue;
    if (f.route && (route == nullptr || *f.route != *route)) continue;
    if (f.times > 0) --f.times;
    return &f;
  }
  return nullptr;
}

client::TransportResult<void> FakeRelay::submit(client::RouteIdView raw_route,
                                                vl::ByteView ciphertext) {
  const AccountId route = id_of(raw_route);
  calls_.push_back({Op::Submit, route, false, {}, std::nullopt});
  const Fault* f = fault_for(Op::Submit, &route);
  if (f && f->act != Fault::Act::Proceed && !f->after_taking) {
    if (f->act == Fault::Act::Unreachable) return std::unexpected(unanswered());
    return std::unexpected(refused(*f, Op::Submit));
  }
  if (ciphertext.empty()) return std::unexpected(TransportError::rejected("empty_ciphertext", 400));
  if (ciphertext.size() > kMaxCiphertext)
    return std::unexpected(TransportError::rejected("ciphertext_too_large", 413));
  auto envelope = sealedbox::decode_sealed_envelope(ciphertext);
  if (!envelope || envelope->header.version != 1 ||
      envelope->header.suite != sealedbox::Suite::s0101) {
    return std::unexpected(TransportError::rejected("bad_envelope", 400));
  }
  seed_envelope(route, vl::Bytes(ciphertext.begin(), ciphertext.end()));
  if (f && f->after_taking && f->act == Fault::Act::Unreachable)
    return std::unexpected(unanswered());
  if (f && f->after_taking && f->act == Fault::Act::Refuse)
    return std::unexpected(refused(*f, Op::Submit));
  return {};
}

bool FakeRelay::proven(const AccountId& route, const client::RoutePop& pop) {
  std::int64_t skew = 0;
  if (__builtin_sub_overflow(now(), pop.timestamp, &skew) || skew < -kRoutePopWindow ||
      skew > kRoutePopWindow) {
    return false;
  }
  if (auto held = proofs_.find(route);
      held != proofs_.end() && held->second.timestamp == pop.timestamp &&
      held->second.identity_pub == pop.identity_pub && held->second.signature == pop.signature) {
    return true;
  }
  if (account_of(pop.identity_pub) != route) return false;
  const vl::Bytes message =
      session::route_pop_message(route, 0x01, static_cast<std::uint64_t>(pop.timestamp));
  if (!signed_by(pop.identity_pub, message, pop.signature)) return false;
  proofs_.insert_or_assign(route, pop);
  return true;
}

client::TransportResult<std::optional<vl::Bytes>> FakeRelay::poll(
    client::RouteIdView raw_route, const client::RoutePop& pop, bool acknowledging,
    std::span<const client::EnvelopeDigest> kept,
    const std::optional<client::EnvelopeDigest>& after) {
  const AccountId route = id_of(raw_route);
  calls_.push_back({Op::Poll, route, acknowledging,
                    std::vector<client::EnvelopeDigest>(kept.begin(), kept.end()), after});
  if (const Fault* f = fault_for(Op::Poll, &route); f && f->act != Fault::Act::Proceed) {
    if (f->act == Fault::Act::Unreachable) return std::unexpected(unanswered());
    if (f->act == Fault::Act::HandOut) return std::optional<vl::Bytes>(f->envelope);
    return std::unexpected(refused(*f, Op::Poll));
  }
  if (!proven(route, pop)) return std::unexpected(TransportError::rejected("poll refused"));
  auto it = routes_.find(route);
  if (it == routes_.end()) return std::optional<vl::Bytes>{};
  std::deque<Envelope>& q = it->second;
  // A poll that acknowledges nothing is handed each envelope once.
  if (!acknowledging) {
    if (q.empty()) return std::optional<vl::Bytes>{};
    vl::Bytes out = std::move(q.front().ciphertext);
    q.pop_front();
    return std::optional<vl::Bytes>(std::move(out));
  }
  // Every copy of an acknowledged envelope goes; the rest stay until a poll acknowledges them.
  std::erase_if(q, [&](const Envelope& e) {
    return std::find(kept.begin(), kept.end(), e.digest) != kept.end();
  });
  std::size_t at = 0;
  if (after) {
    const auto named =
        std::find_if(q.begin(), q.end(), [&](const Envelope& e) { return e.digest == *after; });
    if (named != q.end()) at = static_cast<std::size_t>(named - q.begin()) + 1;
  }
  if (at >= q.size()) return std::optional<vl::Bytes>{};
  return std::optional<vl::Bytes>(q[at].ciphertext);
}

bool FakeRelay::wait(client::RouteIdView raw_route, const client::RoutePop& pop) {
  const AccountId route = id_of(raw_route);
  if (!proven(route, pop)) return false;
  auto it = routes_.find(route);
  return it != routes_.end() && !it->second.empty();
}

client::TransportResult<void> FakeRelay::publish(client::HybridPublicKeyView identity_pub,
                                                 vl::ByteView card,
                                                 client::HybridSignatureView pop_sig) {
  calls_.push_back({Op::Publish, AccountId{}, false, {}, std::nullopt});
  if (const Fault* f = fault_for(Op::Publish, nullptr); f && f->act != Fault::Act::Proceed) {
    if (f->act == Fault::Act::Unreachable) return std::unexpected(unanswered());
    return std::unexpected(refused(*f, Op::Publish));
  }
  if (auto why = card_refusal(identity_pub, card, pop_sig, session::directory_publish_message))
    return std::unexpected(TransportError::rejected(*why));
  directory_.insert_or_assign(*account_of(identity_pub), vl::Bytes(card.begin(), card.end()));
  return {};
}

client::TransportResult<std::optional<vl::Bytes>> FakeRelay::fetch(client::RouteIdView raw) {
  const AccountId account = id_of(raw);
  calls_.push_back({Op::Fetch, account, false, {}, std::nullopt});
  if (const Fault* f = fault_for(Op::Fetch, &account); f && f->act != Fault::Act::Proceed) {
    if (f->act == Fault::Act::Unreachable) return std::unexpected(unanswered());
    return std::unexpected(refused(*f, Op::Fetch));
  }
  auto it = directory_.find(account);
  if (it == directory_.end()) return std::optional<vl::Bytes>{};
  return std::optional<vl::Bytes>(it->second);
}

client::TransportResult<std::string> FakeRelay::publish_pairing(
    client::HybridPublicKeyView identity_pub, vl::ByteView card,
    client::HybridSignatureView pop_sig) {
  calls_.push_back({Op::PairPublish, AccountId{}, false, {}, std::nullopt});
  if (const Fault* f = fault_for(Op::PairPublish, nullptr); f && f->act != Fault::Act::Proceed) {
    if (f->act == Fault::Act::Unreachable) return std::unexpected(unanswered());
    return std::unexpected(refused(*f, Op::PairPublish));
  }
  if (auto why = card_refusal(identity_pub, card, pop_sig, session::pairing_publish_message))
    return std::unexpected(TransportError::rejected(*why));
  // Eight symbols of five bits each, never one that is held.
  std::string code;
  do {
    code.clear();
    std::array<std::uint8_t, 5> bits{};
    vl::crypto::os_random().fill(bits);
    std::uint64_t v = 0;
    for (auto b : bits) v = (v << 8) | b;
    for (int i = 0; i < 8; ++i) code.push_back(kPairingAlphabet[(v >> (35 - 5 * i)) & 31]);
  } while (pairing_.contains(code));
  pairing_.insert_or_assign(code, Held{vl::Bytes(card.begin(), card.end()), now() + kPairingLife});
  return code.substr(0, 4) + "-" + code.substr(4);
}

client::TransportResult<std::optional<vl::Bytes>> FakeRelay::fetch_pairing(std::string_view code) {
  calls_.push_back({Op::PairFetch, AccountId{}, false, {}, std::nullopt});
  if (const Fault* f = fault_for(Op::PairFetch, nullptr); f && f->act != Fault::Act::Proceed) {
    if (f->act == Fault::Act::Unreachable) return std::unexpected(unanswered());
    return std::unexpected(refused(*f, Op::PairFetch));
  }
  // As the HTTP transport asks: the code's letters and digits, upper-cased.
  auto normalised = client::normalize_pairing_code(code);
  if (!normalised) return std::optional<vl::Bytes>{};
  std::erase_if(pairing_, [&](const auto& entry) { return entry.second.expires <= now(); });
  auto it = pairing_.find(*normalised);
  if (it == pairing_.end()) return std::optional<vl::Bytes>{};
  return std::optional<vl::Bytes>(it->second.card);
}

}  // namespace velsora::controller::testing
