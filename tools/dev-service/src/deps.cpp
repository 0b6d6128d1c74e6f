/*
 * Adapts the product's session, model, sealed-box and key-transparency libraries to the small
 * interfaces the dev service works with. Identities come from a fresh key or a stored secret, and
 * free functions build proof messages and check signatures, envelopes and cards. The log starts
 * empty or is rebuilt from stored histories; both restore paths turn their input into label
 * histories and hand them to one helper, which gives up unless the directory accepts them for the
 * expected epoch and root. Failures come back as nullptr, an empty optional, false or a verdict.
 */
#include "deps.hpp"

#include <algorithm>
#include <map>
#include <velsora/client/kt_domain.hpp>
#include <velsora/model/card.hpp>
#include <velsora/sealedbox/envelope.hpp>
#include <velsora/session/bundle.hpp>
#include <velsora/session/identity.hpp>
#include <velsora/session/proofs.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/keytrans/directory.hpp>
#include <vl/keytrans/keytrans.hpp>

namespace velsora::devservice::deps {
namespace {

namespace session = velsora::session;
namespace json = vl::json;

// Holds a key pair and its encoded public key, which is computed once at construction so that
// public_key() only copies bytes.
class HybridIdentity final : public Identity {
 public:
  explicit HybridIdentity(session::HybridIdentity id)
      : id_(std::move(id)),
        public_(session::hybrid_public_key_bytes(session::identity_public_key(id_))) {}
  vl::crypto::SecretBytes secret() const override {
    auto s = session::identity_secret_bytes(id_);
    return vl::crypto::SecretBytes(s.view());
  }
  vl::Bytes public_key() const override { return vl::Bytes(public_.begin(), public_.end()); }
  vl::Bytes sign(vl::ByteView message) const override {
    auto sig = session::hybrid_sign(id_, message);
    return vl::Bytes(sig.begin(), sig.end());
  }

 private:
  // Must stay declared before public_: members initialize in declaration order, and public_ is
  // computed from id_.
  session::HybridIdentity id_;
  std::array<std::uint8_t, model::HYBRID_VK_LEN> public_;
};

// Prefix of each label this code publishes. Stored labels carry it too, so changing it would leave
// the names in an existing state unfindable.
constexpr std::string_view kUsernameLabel = "username:";

std::string label_of(std::string_view name) {
  return std::string(kUsernameLabel) + std::string(name);
}

// The view borrows s. A temporary argument, as in prove(), lives only to the end of the full
// expression, so the result must not be kept in a variable there.
vl::ByteView bytes_of(const std::string& s) { return vl::as_bytes(s); }

// Splits a raw record back into a binding: label "username:alice" gives name "alice". A label
// without the prefix leaves name empty, and a value that AccountId::from rejects leaves account at
// its default; label and value are kept raw in either case.
LogVersion version_of(const vl::Bytes& label, const vl::keytrans::VersionRecord& v) {
  LogVersion out{label, v.value, v.version, v.epoch, {}, {}};
  const std::string_view text = vl::as_string(label);
  if (text.starts_with(kUsernameLabel)) out.name = std::string(text.substr(kUsernameLabel.size()));
  if (auto account = AccountId::from(v.value)) out.account = *account;
  return out;
}

// Keeps two views of the same data: dir_ makes the proofs and the root, newest_ answers lookups by
// name. After construction only publish() changes either, and it must change both. No lock is
// taken here, so a publish must not overlap another call.
class DirectoryLog final : public Log {
 public:
  explicit DirectoryLog(vl::keytrans::Directory dir) : dir_(std::move(dir)) {
    // Rebuilds newest_ from a restored directory; for a new one the loop finds nothing. The last
    // record of a history is taken as its newest, so this relies on oldest-first order.
    for (const auto& h : dir_.history()) {
      if (h.versions.empty()) continue;
      newest_[std::string(vl::as_string(h.label))] = {h.versions.back().version,
                                                      h.versions.back().value};
    }
  }

  std::uint64_t epoch() const override { return dir_.epoch(); }
  Hash root() const override { return dir_.root(); }

  // From the newest version of each label, kept beside the directory: reading its whole history
  // for one name would make every claim and lookup cost what the log holds.
  std::optional<AccountId> bound(std::string_view name) const override {
    auto it = newest_.find(label_of(name));
    if (it == newest_.end()) return std::nullopt;
    return AccountId::from(it->second.value);
  }

  std::optional<std::vector<LogVersion>> publish(
      std::span<const std::pair<std::string, AccountId>> bindings) override {
    std::vector<vl::keytrans::Directory::Update> updates;
    for (const auto& [name, account] : bindings) {
      updates.push_back(
          {vl::to_bytes(label_of(name)), vl::Bytes(account.raw().begin(), account.raw().end())});
    }
    // The directory goes first, because a refused batch must leave newest_ as it was. updates is
    // passed as an lvalue and stays usable for the loop below.
    if (!dir_.publish(updates).has_value()) return std::nullopt;
    std::vector<LogVersion> added;
    for (auto& u : updates) {
      Newest& n = newest_[std::string(vl::as_string(u.label))];
      // The version is counted here, not read back from the directory: a new label starts from the
      // default 0 and becomes 1, and a rebind of it becomes 2. The value is copied here because
      // the next line moves it away.
      n = {n.version + 1, u.value};
      added.push_back(version_of(u.label, {n.version, std::move(u.value), dir_.epoch()}));
    }
    return added;
  }

  std::optional<std::string> prove(std::string_view name,
                                   std::optional<std::uint64_t> version) const override {
    auto proof = dir_.prove_lookup(bytes_of(label_of(name)), version);
    if (!proof) return std::nullopt;
    return vl::keytrans::write_lookup_proof(*proof);
  }

  // Size, root and time come from the caller and are not compared with dir_, so a head that
  // departs from the current log can be built too. The domain is the one the directories here are
  // created with.
  vl::Bytes head_message(std::uint64_t tree_size, const Hash& root,
                         std::int64_t timestamp_s) const override {
    return vl::keytrans::tree_head_message(velsora::client::kt_domain(), tree_size, root,
                                           timestamp_s);
  }

  vl::Bytes vrf_public_key() const override {
    const auto key = dir_.vrf_public_key();
    return vl::Bytes(key.begin(), key.end());
  }

  std::vector<LogVersion> versions() const override {
    std::vector<LogVersion> out;
    for (const auto& h : dir_.history()) {
      for (const auto& v : h.versions) out.push_back(version_of(h.label, v));
    }
    return out;
  }

 private:
  struct Newest {
    std::uint64_t version = 0;
    vl::Bytes value;
  };
  vl::keytrans::Directory dir_;
  std::map<std::string, Newest, std::less<>> newest_;
};

// Clones the seed, since the key needs a copy of its own while the caller keeps the original.
vl::keytrans::VrfSecretKey vrf_key(const vl::crypto::Secret<32>& seed) {
  return vl::keytrans::VrfSecretKey(seed.clone());
}

// One empty result covers a missing member, one that is not a string and one that is not valid
// hex, so callers can reject all three with a single test.
std::optional<vl::Bytes> hex_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto b = vl::crypto::hex_decode(*v->as_string());
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::unique_ptr<Log> restore_histories(const vl::crypto::Secret<32>& vrf_seed,
                                       const vl::crypto::Secret<32>& commitment_key,
                                       std::uint64_t epoch, const Hash& root,
                                       std::span<const vl::keytrans::LabelHistory> histories) {
  auto dir = vl::keytrans::Directory::restore(velsora::client::kt_domain(), vrf_key(vrf_seed),
                                              commitment_key.clone(), epoch, histories, root);
  if (!dir) return nullptr;
  return std::make_unique<DirectoryLog>(std::move(*dir));
}

}  // namespace

std::unique_ptr<Identity> new_identity() {
  return std::make_unique<HybridIdentity>(session::generate_identity());
}

std::unique_ptr<Identity> identity_from_secret(vl::ByteView secret) {
  // Must come before the fixed-extent span below: building one from a different length is
  // undefined behavior.
  if (secret.size() != session::HYBRID_SK_LEN) return nullptr;
  return std::make_unique<HybridIdentity>(session::identity_from_secret_bytes(
      std::span<const std::uint8_t, session::HYBRID_SK_LEN>(secret.data(), secret.size())));
}

bool verify(vl::ByteView public_key, vl::ByteView message, vl::ByteView sig) {
  auto key = session::decode_hybrid_public_key(public_key);
  return key.has_value() && session::hybrid_verify(*key, message, sig);
}

AccountId account_id_of(vl::ByteView public_key) {
  // The id of a key that does not parse is still the hash of its bytes; such a key never
  // passes a proof check anyway.
  auto key = session::decode_hybrid_public_key(public_key);
  if (key) return session::derive_account_id(*key);
  return AccountId{};
}

std::optional<std::string> normalize_username(std::string_view name) {
  return session::normalize_username(name);
}

// The cast wraps a negative timestamp modulo 2^64, so -1 becomes 18446744073709551615 in the
// message.
vl::Bytes route_pop_message(const AccountId& route, std::int64_t timestamp) {
  return session::route_pop_message(route, 0x01, static_cast<std::uint64_t>(timestamp));
}
vl::Bytes directory_publish_message(vl::ByteView card) {
  return session::directory_publish_message(card);
}
vl::Bytes pairing_publish_message(vl::ByteView card) {
  return session::pairing_publish_message(card);
}
vl::Bytes username_claim_message(std::string_view name) {
  return session::username_claim_message(name);
}

// Decoding alone is not enough: an envelope that parses but carries another version or suite is
// refused as well.
bool envelope_decodes(vl::ByteView envelope) {
  auto env = sealedbox::decode_sealed_envelope(envelope);
  return env.has_value() && env->header.version == 1 &&
         env->header.suite == sealedbox::Suite::s0101;
}

// The first failing check decides the verdict, so a card for another account reports
// AccountMismatch even if its bundle would not verify either. With check_bundle false the bundle's
// signature is not looked at, and Ok says nothing about it.
CardVerdict check_card(vl::ByteView card, vl::ByteView public_key, bool check_bundle) {
  auto parsed = model::parse_contact_card_json(card);
  if (!parsed) return CardVerdict::BadCard;
  const auto& bundle = parsed->bundle;
  if (bundle.account_id != account_id_of(public_key) ||
      !std::equal(bundle.identity_ed25519.begin(), bundle.identity_ed25519.end(),
                  public_key.begin(), public_key.end())) {
    return CardVerdict::AccountMismatch;
  }
  if (check_bundle && !session::verify_prekey_bundle(bundle).has_value())
    return CardVerdict::BadBundle;
  return CardVerdict::Ok;
}

std::unique_ptr<Log> new_log(const vl::crypto::Secret<32>& vrf_seed,
                             const vl::crypto::Secret<32>& commitment_key) {
  return std::make_unique<DirectoryLog>(vl::keytrans::Directory(
      velsora::client::kt_domain(), vrf_key(vrf_seed), commitment_key.clone()));
}

std::unique_ptr<Log> restore_log(const vl::crypto::Secret<32>& vrf_seed,
                                 const vl::crypto::Secret<32>& commitment_key,
                                 const json::Value& stored) {
  const json::Value* epoch = stored.find("epoch");
  auto root = hex_member(stored, "root");
  const json::Value* labels = stored.find("labels");
  // The 32-byte test on root also protects the copy into the fixed-size Hash at the end.
  if (epoch == nullptr || !epoch->as_u64() || !root || root->size() != 32 || labels == nullptr ||
      !labels->is_array()) {
    return nullptr;
  }
  std::vector<vl::keytrans::LabelHistory> histories;
  // One malformed label or version rejects the whole log. Versions keep their stored order here,
  // unlike in the other overload, which sorts them.
  for (const auto& l : *labels->as_array()) {
    auto label = hex_member(l, "label");
    const json::Value* versions = l.find("versions");
    if (!label || versions == nullptr || !versions->is_array()) return nullptr;
    vl::keytrans::LabelHistory h{std::move(*label), {}};
    for (const auto& v : *versions->as_array()) {
      const json::Value* version = v.find("version");
      const json::Value* at = v.find("epoch");
      auto value = hex_member(v, "value");
      if (version == nullptr || !version->as_u64() || at == nullptr || !at->as_u64() || !value)
        return nullptr;
      h.versions.push_back({*version->as_u64(), std::move(*value), *at->as_u64()});
    }
    histories.push_back(std::move(h));
  }
  Hash expected{};
  std::copy(root->begin(), root->end(), expected.begin());
  return restore_histories(vrf_seed, commitment_key, *epoch->as_u64(), expected, histories);
}

std::unique_ptr<Log> restore_log(const vl::crypto::Secret<32>& vrf_seed,
                                 const vl::crypto::Secret<32>& commitment_key, std::uint64_t epoch,
                                 const Hash& root, std::span<const LogVersion> versions) {
  // Groups the flat rows by label: rows (b,1), (a,2), (a,1) become a with versions 1, 2 and b with
  // version 1. The map yields labels in ascending byte order and the sort below puts versions
  // oldest first, so row order does not matter. The name and account of a row are not read.
  std::map<vl::Bytes, std::vector<vl::keytrans::VersionRecord>> by_label;
  for (const auto& v : versions) by_label[v.label].push_back({v.version, v.value, v.epoch});
  std::vector<vl::keytrans::LabelHistory> histories;
  for (auto& [label, records] : by_label) {
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.version < b.version; });
    histories.push_back({label, std::move(records)});
  }
  return restore_histories(vrf_seed, commitment_key, epoch, root, histories);
}

}  // namespace velsora::devservice::deps
