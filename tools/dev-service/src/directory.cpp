// The directory and the pairing broker: both take a contact card with a proof of possession of
// its identity key. The directory keeps one card per account and refuses a card it already
// replaced (publish proofs carry no time, so this is what stops a replay); pairing keeps a card
// under a fresh one-time code for a few minutes.

#include <array>
#include <regex>
#include <vl/crypto/hash.hpp>

#include "service_impl.hpp"

namespace velsora::devservice {
namespace {

// Checks a published card, then files it in memory and in the store. check_publish does the work
// common to both publish calls without taking mu, and the caller's message function ties the proof
// to one use. When it returns nothing, res already holds the refusal. Each caller then takes mu
// and holds it from its first look at the state through persist, so no other request sees a
// half-made change. The two fetches read the same maps under mu and build their answers with
// card_answer.
constexpr std::size_t kMaxCard = 65536;
// Exactly 32 characters, with I, O, 0 and 1 left out, since publish_pairing picks each one with a
// five-bit index; a shorter list would be read past its end.
constexpr char kPairingAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

std::optional<DevService::Impl::Publish> DevService::Impl::check_publish(
    const httplib::Request& req, httplib::Response& res, vl::Bytes (*message)(vl::ByteView)) {
  auto v = json::parse(req.body);
  auto get = [&](const char* k) -> std::optional<vl::Bytes> {
    const json::Value* f = v && v->is_object() ? v->find(k) : nullptr;
    if (f == nullptr || !f->is_string()) return std::nullopt;
    return unhex(*f->as_string());
  };
  auto card = get("card");
  auto key = get("identity_pub");
  auto sig = get("pop_sig");
  // The sizes are checked before verify sees the key and signature. The card limit counts decoded
  // bytes, so a card of 65536 bytes arrives as 131072 hex digits.
  if (!card || !key || !sig || key->size() != kPubSize || sig->size() != kSigSize ||
      card->empty() || card->size() > kMaxCard) {
    reason(res, 400, "bad_request");
    return std::nullopt;
  }
  if (!deps::verify(*key, message(*card), *sig)) {
    reason(res, 403, "bad_pop");
    return std::nullopt;
  }
  switch (deps::check_card(*card, *key, config.check_bundles)) {
    case deps::CardVerdict::Ok:
      break;
    case deps::CardVerdict::BadCard:
      reason(res, 400, "bad_card");
      return std::nullopt;
    case deps::CardVerdict::AccountMismatch:
      reason(res, 403, "account_mismatch");
      return std::nullopt;
    case deps::CardVerdict::BadBundle:
      reason(res, 400, "bad_bundle");
      return std::nullopt;
  }
  return Publish{std::move(*card), std::move(*key), std::move(*sig)};
}

void DevService::Impl::publish_card(const httplib::Request& req, httplib::Response& res) {
  auto p = check_publish(req, res, deps::directory_publish_message);
  if (!p) return;
  // The account comes from the proven key and not from a field of the request, so a publisher can
  // change only the entry of its own key.
  const AccountId account = deps::account_id_of(p->key);
  std::lock_guard lock(mu);
  const auto known = state.directory.find(account);
  const CardEntry none;
  const CardEntry& before = known == state.directory.end() ? none : known->second;
  // Sending the current card again succeeds without a write, and the stored proof stays the
  // earlier one.
  if (before.card == p->card) return empty_object(res, 200);
  const Hash digest = vl::crypto::sha256(p->card);
  // After A is replaced by B, A's digest is in the list, so publishing A again gets 409 while a
  // new card C goes on to be stored.
  if (std::find(before.replaced.begin(), before.replaced.end(), digest) != before.replaced.end()) {
    return reason(res, 409, "stale_card");
  }
  // The entry changes only once the change is stored: a refused publish leaves the old card.
  CardEntry after{std::move(p->card), std::move(p->sig), before.replaced};
  std::optional<Hash> replaced;
  if (!before.card.empty()) {
    replaced = vl::crypto::sha256(before.card);
    after.replaced.push_back(*replaced);
  }
  if (!persist([&](Store& s) {
        return s.put_card(account, after) && (!replaced || s.add_replaced(account, *replaced));
      })) {
    return reason(res, 503, "storage_unavailable");
  }
  state.directory[account] = std::move(after);
  empty_object(res, 200);
}

json::Value DevService::Impl::card_answer(const vl::Bytes& card, const vl::Bytes& sig) {
  json::Value body = json::Value::object();
  body.set("card", json::Value::string(hex(card)));
  body.set("pop_sig", json::Value::string(hex(sig)));
  return body;
}

void DevService::Impl::fetch_card(const httplib::Request& req, httplib::Response& res) {
  auto account = path_id(req.matches[1]);
  if (!account) return reason(res, 400, "bad_account");
  std::lock_guard lock(mu);
  auto it = state.directory.find(*account);
  if (it == state.directory.end() || it->second.card.empty()) return empty_object(res, 404);
  answer(res, 200, card_answer(it->second.card, it->second.pop_sig));
}

void DevService::Impl::publish_pairing(const httplib::Request& req, httplib::Response& res) {
  auto p = check_publish(req, res, deps::pairing_publish_message);
  if (!p) return;
  std::lock_guard lock(mu);
  const std::int64_t t = now();
  expire(t);
  std::string code;
  do {
    code.clear();
    std::array<std::uint8_t, 5> bits{};
    vl::crypto::os_random().fill(bits);
    std::uint64_t v = 0;
    for (auto b : bits) v = (v << 8) | b;
    // The 40 random bits are cut into eight groups of five, highest first: the shift runs from 35
    // down to 0. A group of 0 gives A, 24 gives 2 and 31 gives 9.
    for (int i = 0; i < 8; ++i) code.push_back(kPairingAlphabet[(v >> (35 - 5 * i)) & 31]);
  } while (state.pairing.contains(code));
  const PairingEntry& entry =
      state.pairing[code] = {std::move(p->card), std::move(p->sig), t + config.pairing_ttl_s};
  if (!persist([&](Store& s) { return s.put_pairing(code, entry); })) {
    state.pairing.erase(code);
    return reason(res, 503, "storage_unavailable");
  }
  json::Value body = json::Value::object();
  // The map key has no hyphen: ABCD2345 is answered as ABCD-2345, and fetch_pairing matches only
  // the form without it.
  body.set("code", json::Value::string(code.substr(0, 4) + "-" + code.substr(4)));
  answer(res, 200, body);
}

void DevService::Impl::fetch_pairing(const httplib::Request& req, httplib::Response& res) {
  const std::string code = req.matches[1];
  static const std::regex form("^[A-Z0-9]{1,64}$");
  if (!std::regex_match(code, form)) return empty_object(res, 404);
  std::lock_guard lock(mu);
  expire(now());
  auto it = state.pairing.find(code);
  if (it == state.pairing.end()) return empty_object(res, 404);
  // The entry stays after the answer, so the same code can be fetched again until it expires.
  answer(res, 200, card_answer(it->second.card, it->second.pop_sig));
}

}  // namespace velsora::devservice
