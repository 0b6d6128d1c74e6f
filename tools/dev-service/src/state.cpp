/*
 * Creates the service's state, with new keys or from JSON text, and keeps its mailboxes and their
 * expiry. Both ways in build the log from the VRF seed and the commitment key, so those two must
 * be set before it. Envelopes that are decoded go through the same queueing function as any other,
 * which derives byte totals, sequence numbers and the earliest expiry instead of reading them from
 * the text. Expiry then uses recorded earliest times to skip scans that could drop nothing. No
 * lock is taken here.
 */
#include "state.hpp"

#include <algorithm>
#include <vl/crypto/encoding.hpp>

namespace velsora::devservice {
namespace {

namespace json = vl::json;

// Accepts null so that the result of a find() can be passed straight in: a missing member, a
// non-string and bad hex all come back as nothing.
std::optional<vl::Bytes> unhex(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto b = vl::crypto::hex_decode(*v->as_string());
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The length must match exactly, with no padding or cutting: for N = 32 the text must decode to 32
// bytes, so 64 hex digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex_fixed(const json::Value* v) {
  auto b = unhex(v);
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_i64();
}

template <std::size_t N>
std::optional<vl::crypto::Secret<N>> secret_fixed(const json::Value* v) {
  auto b = unhex(v);
  if (!b || b->size() != N) return std::nullopt;
  auto s = vl::crypto::Secret<N>::from(*b);
  // Wiped before s is tested, so the decoded copy is cleared whether or not the conversion
  // succeeded.
  vl::crypto::wipe(*b);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Null stands for a missing, undecodable or rejected secret alike, so callers have to test the
// pointer before keeping it.
std::unique_ptr<deps::Identity> identity(const json::Value* v) {
  auto b = unhex(v);
  if (!b) return nullptr;
  auto id = deps::identity_from_secret(*b);
  vl::crypto::wipe(*b);
  return id;
}

}  // namespace

State fresh_state(const Config& config) {
  State s;
  s.log_key = deps::new_identity();
  vl::crypto::os_random().fill(s.vrf_seed.mutable_view());
  vl::crypto::os_random().fill(s.commitment_key.mutable_view());
  for (std::uint32_t group : config.witness_groups)
    s.witnesses.push_back({group, deps::new_identity()});
  if (config.auditor) s.auditor = deps::new_identity();
  // Comes last because the log takes the two secrets filled above.
  s.log = deps::new_log(s.vrf_seed, s.commitment_key);
  return s;
}

// bytes_ is kept equal to the sum of the queued ciphertext sizes. The size is added before the
// move, which may leave e.ciphertext empty.
void Mailbox::push_back(Envelope e) {
  bytes_ += e.ciphertext.size();
  items_.push_back(std::move(e));
}

void Mailbox::push_front(Envelope e) {
  bytes_ += e.ciphertext.size();
  items_.push_front(std::move(e));
}

// Needs at <= the number of items; at equal to that number appends.
void Mailbox::insert(std::size_t at, Envelope e) {
  bytes_ += e.ciphertext.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
}

// Needs at below the number of items. The size is read from e because the slot it came from has
// been erased by then.
Envelope Mailbox::take(std::size_t at) {
  Envelope e = std::move(items_[at]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
  bytes_ -= e.ciphertext.size();
  return e;
}

// An envelope whose expiry equals now is already expired. The predicate runs once per item, so
// each dropped ciphertext is subtracted from bytes_ exactly once.
std::size_t Mailbox::drop_expired(std::int64_t now) {
  return std::erase_if(items_, [&](const Envelope& e) {
    if (e.expires > now) return false;
    bytes_ -= e.ciphertext.size();
    return true;
  });
}

// Creates the route's mailbox if there is none. Lowering envelopes_expire_from matters: with a
// value later than this expiry, drop_expired would pass over the envelope. The reference points
// into the mailbox, so use it before that mailbox changes again.
const Envelope& queue_envelope(State& state, const AccountId& route, vl::Bytes ciphertext,
                               std::int64_t expires) {
  Mailbox& q = state.routes[route];
  q.push_back({std::move(ciphertext), expires, state.next_seq++});
  state.envelopes_expire_from = std::min(state.envelopes_expire_from, expires);
  return q.items().back();
}

bool drop_expired(State& state, std::int64_t now) {
  bool dropped = false;
  // With expiries 100 and 200 the recorded time is 100: a call at 99 skips the scan, one at 100
  // drops the first and records 200. Taking an envelope out does not raise the time, which costs
  // at most a needless scan.
  if (now >= state.envelopes_expire_from) {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (auto it = state.routes.begin(); it != state.routes.end();) {
      Mailbox& q = it->second;
      // The call stands left of || so that it still runs for later routes once something has been
      // dropped.
      dropped = q.drop_expired(now) > 0 || dropped;
      for (const auto& e : q.items()) next = std::min(next, e.expires);
      // Emptied mailboxes are removed, so routes that are no longer used do not pile up in the
      // map.
      it = q.empty() ? state.routes.erase(it) : std::next(it);
    }
    state.envelopes_expire_from = next;
  }
  if (now >= state.tokens_expire_from) {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    dropped = std::erase_if(state.tokens,
                            [&](const auto& t) {
                              if (t.second <= now) return true;
                              // The earliest expiry among the survivors is gathered during the
                              // erasing pass, which saves a second loop.
                              next = std::min(next, t.second);
                              return false;
                            }) > 0 ||
              dropped;
    state.tokens_expire_from = next;
  }
  // Pairing codes have no recorded earliest time, so they are scanned on every call.
  dropped =
      std::erase_if(state.pairing, [&](const auto& p) { return p.second.expires <= now; }) > 0 ||
      dropped;
  return dropped;
}

std::expected<State, std::string> decode_state(std::string_view text) {
  json::ParseOptions popts;
  popts.secret = true;
  auto parsed = json::parse(text, popts);
  if (!parsed) return std::unexpected("is not JSON: " + json::describe(parsed.error()));
  json::Value& root = *parsed;
  // The parsed tree holds private keys in hex, so it is wiped on every return from here on, early
  // refusals included. Pointers found in the tree are good only until then.
  struct Wiper {
    json::Value& v;
    ~Wiper() { json::wipe(v); }
  } wiper{root};

  const json::Value* format = root.find("format");
  if (format == nullptr || format->as_u64() != 1u) return std::unexpected("has another format");
  const json::Value* keys = root.find("keys");
  if (keys == nullptr || !keys->is_object()) return std::unexpected("has no keys");

  State s;
  s.log_key = identity(keys->find("log"));
  auto vrf = secret_fixed<32>(keys->find("vrf"));
  auto commitment = secret_fixed<32>(keys->find("commitment"));
  if (!s.log_key || !vrf || !commitment) return std::unexpected("keys are malformed");
  s.vrf_seed = std::move(*vrf);
  s.commitment_key = std::move(*commitment);
  const json::Value* witnesses = keys->find("witnesses");
  if (witnesses == nullptr || !witnesses->is_array())
    return std::unexpected("witnesses are malformed");
  for (const auto& w : *witnesses->as_array()) {
    auto group = integer(w.find("group"));
    auto id = identity(w.find("secret"));
    // The range is checked on the 64-bit value before narrowing: 4294967295 passes, while
    // 4294967296 is refused instead of becoming group 0.
    if (!group || *group < 0 || *group > 0xffffffff || !id)
      return std::unexpected("witness is malformed");
    s.witnesses.push_back({static_cast<std::uint32_t>(*group), std::move(id)});
  }
  // An absent or null auditor means there is none; one that is present but unreadable refuses the
  // whole state.
  if (const json::Value* aud = keys->find("auditor"); aud != nullptr && !aud->is_null()) {
    s.auditor = identity(aud);
    if (!s.auditor) return std::unexpected("auditor is malformed");
  }

  const json::Value* relay = root.find("relay");
  const json::Value* routes = relay ? relay->find("routes") : nullptr;
  const json::Value* tokens = relay ? relay->find("tokens") : nullptr;
  if (routes == nullptr || !routes->is_array() || tokens == nullptr || !tokens->is_array()) {
    return std::unexpected("relay is malformed");
  }
  for (const auto& r : *routes->as_array()) {
    auto route = unhex_fixed<32>(r.find("route"));
    const json::Value* envs = r.find("envelopes");
    if (!route || envs == nullptr || !envs->is_array())
      return std::unexpected("route is malformed");
    for (const auto& e : *envs->as_array()) {
      auto ct = unhex(e.find("ciphertext"));
      auto exp = integer(e.find("expires"));
      if (!ct || !exp) return std::unexpected("envelope is malformed");
      // Sequence numbers are handed out anew in the order of the text, running on from one route
      // to the next, so the order within a mailbox survives.
      queue_envelope(s, AccountId(*route), std::move(*ct), *exp);
    }
  }
  for (const auto& t : *tokens->as_array()) {
    auto token = unhex_fixed<32>(t.find("token"));
    auto exp = integer(t.find("expires"));
    if (!token || !exp) return std::unexpected("token is malformed");
    s.tokens[*token] = *exp;
  }

  const json::Value* directory = root.find("directory");
  if (directory == nullptr || !directory->is_array())
    return std::unexpected("directory is malformed");
  for (const auto& d : *directory->as_array()) {
    auto account = unhex_fixed<32>(d.find("account"));
    auto card = unhex(d.find("card"));
    auto sig = unhex(d.find("pop_sig"));
    const json::Value* replaced = d.find("replaced");
    if (!account || !card || !sig || replaced == nullptr || !replaced->is_array()) {
      return std::unexpected("card is malformed");
    }
    CardEntry entry{std::move(*card), std::move(*sig), {}};
    for (const auto& h : *replaced->as_array()) {
      auto hash = unhex_fixed<32>(&h);
      if (!hash) return std::unexpected("card is malformed");
      entry.replaced.push_back(*hash);
    }
    // If an account appears twice, the later entry replaces the earlier one.
    s.directory[AccountId(*account)] = std::move(entry);
  }
  const json::Value* pairing = root.find("pairing");
  if (pairing == nullptr || !pairing->is_array()) return std::unexpected("pairing is malformed");
  for (const auto& p : *pairing->as_array()) {
    const json::Value* code = p.find("code");
    auto card = unhex(p.find("card"));
    auto sig = unhex(p.find("pop_sig"));
    auto exp = integer(p.find("expires"));
    if (code == nullptr || !code->is_string() || !card || !sig || !exp) {
      return std::unexpected("pairing code is malformed");
    }
    s.pairing[*code->as_string()] = {std::move(*card), std::move(*sig), *exp};
  }

  const json::Value* kt = root.find("kt");
  if (kt == nullptr) return std::unexpected("has no key-transparency log");
  // Uses the seed and key moved into s above. A null result refuses the whole state, so no caller
  // gets a state without its log.
  s.log = deps::restore_log(s.vrf_seed, s.commitment_key, *kt);
  if (!s.log) return std::unexpected("log does not reproduce its epoch and root");
  return s;
}

}  // namespace velsora::devservice
