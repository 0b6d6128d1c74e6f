// The Olm account: long-term identity keys and the pool of one-time keys that peers use to
// start sessions with us.

#include <algorithm>
#include <vl/crypto/ed25519.hpp>
#include <vl/crypto/x25519.hpp>

#include "internal.hpp"

namespace vl::olm {

Account::Account(std::unique_ptr<State> s) : s_(std::move(s)) {}
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

Account Account::create(crypto::Random& rng) {
  auto s = std::make_unique<State>();
  // Ed25519 first, then Curve25519: the same order of random bytes as other Olm accounts, so
  // tests can build twin accounts from one script.
  s->ed25519_seed = rng.secret<32>();
  s->ed25519_public = crypto::ed25519_public_key(s->ed25519_seed.view());
  s->curve25519_secret = rng.secret<32>();
  s->curve25519_public = crypto::x25519_public_key(s->curve25519_secret.view());
  return Account(std::move(s));
}

IdentityKeys Account::identity_keys() const noexcept {
  return {s_->curve25519_public, s_->ed25519_public};
}

std::expected<std::vector<PublicKey>, Error> Account::generate_one_time_keys(std::size_t n,
                                                                             crypto::Random& rng) {
  if (n < 1 || n > kMaxOneTimeKeys) return std::unexpected(Error::KeyCount);
  std::vector<OneTimeKey> fresh(n);
  std::vector<PublicKey> out;
  out.reserve(n);
  for (auto& k : fresh) {
    k.secret = rng.secret<32>();
    k.public_key = crypto::x25519_public_key(k.secret.view());
    out.push_back(k.public_key);
  }
  auto& keys = s_->one_time_keys;
  const std::size_t total = keys.size() + n;
  if (total > kMaxOneTimeKeys) {
    const auto drop = static_cast<std::ptrdiff_t>(total - kMaxOneTimeKeys);
    keys.erase(keys.begin(), keys.begin() + drop);
  }
  for (auto& k : fresh) keys.push_back(std::move(k));
  return out;
}

std::vector<PublicKey> Account::one_time_keys() const {
  std::vector<PublicKey> out;
  for (const auto& k : s_->one_time_keys) out.push_back(k.public_key);
  return out;
}

void Account::mark_keys_as_published() noexcept {
  for (auto& k : s_->one_time_keys) k.published = true;
}

bool Account::remove_one_time_key(const PublicKey& key) noexcept {
  auto& keys = s_->one_time_keys;
  const auto it =
      std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.public_key == key; });
  if (it == keys.end()) return false;
  keys.erase(it);
  return true;
}

std::string Account::pickle(PickleKey key, crypto::Random& rng) const {
  const SecretBytes record = account_to_record(*s_);
  return seal_pickle(kPickleAccount, record.view(), key, rng);
}

std::expected<Account, Error> Account::unpickle(std::string_view text, PickleKey key) {
  auto record = open_pickle(kPickleAccount, text, key);
  if (!record) return std::unexpected(record.error());
  auto state = account_from_record(record->view());
  if (!state) return std::unexpected(state.error());
  return Account(std::move(*state));
}

}  // namespace vl::olm
