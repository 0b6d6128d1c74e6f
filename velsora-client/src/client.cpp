#include <algorithm>
#include <string>
#include <velsora/client/client.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/stored_json.hpp>
#include <velsora/session/olm_account.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/json/json.hpp>

namespace velsora::client {
namespace {

namespace json = vl::json;
using session::HYBRID_SK_LEN;
using session::kKemSeedLen;

constexpr std::array<json::Field, 11> kSnapshotFields = {{
    {"identity", true},
    {"device", true},
    {"inbound_pq_seed", false},
    {"account_pickle", true},
    {"sessions", true},
    {"peer_device", true},
    {"seen_directory_head", false},
    // The seeds of the cards before the last one; older snapshots have none.
    {"previous_pq_seeds", false},
    // What the retained cards named and opened; older snapshots have none.
    {"card_use", false},
    // The usernames lookups verified; written only when there are any.
    {"seen_names", false},
    // The sessions peers started while ours crossed them; written only when there are any.
    {"crossed_sessions", false},
}};
// The array form carries at least the seven members that every snapshot has.
constexpr json::RecordShape kSnapshotShape{kSnapshotFields, 7};

// Appends a byte array to text that was reserved large enough, so that no reallocation leaves
// a copy of a secret behind.
void append_bytes(std::string& out, vl::ByteView bytes) {
  model::write_json_byte_array(bytes, out);
}

void append_seed(std::string& out, const std::optional<session::KemKeyPair>& pair) {
  if (!pair) {
    out.append("null");
    return;
  }
  append_bytes(out, pair->seed_bytes());
}

// Reads exactly N bytes of a JSON byte array straight into secret storage.
template <std::size_t N>
bool read_secret(const json::Value& v, vl::crypto::Secret<N>& out) {
  return model::detail::read_byte_string_into(v, out.data(), N, {}).has_value();
}

bool read_seed(const json::Value* v, std::optional<session::KemKeyPair>& out) {
  if (v == nullptr || v->is_null()) return true;
  vl::crypto::Secret<kKemSeedLen> seed;
  if (!read_secret(*v, seed)) return false;
  out = session::kem_keypair_from_seed(seed.view());
  return out.has_value();
}

template <std::size_t N>
bool read_fixed(const json::Value& v, std::array<std::uint8_t, N>& out) {
  auto b = model::read_json_fixed_bytes<N>(v);
  if (!b) return false;
  out = *b;
  return true;
}

std::array<std::uint8_t, 32> saved_key_digest(vl::crypto::FixedView<32> key) {
  return vl::crypto::sha256(vl::ByteView(key.data(), key.size()));
}

std::expected<Client, ClientError> read_snapshot(json::Value& tree, vl::crypto::FixedView<32> key) {
  const ClientError invalid(ClientErrorKind::PickleInvalid);
  auto fields = json::read_record(tree, kSnapshotShape);
  if (!fields) return std::unexpected(invalid);
  const auto& f = *fields;

  vl::crypto::Secret<HYBRID_SK_LEN> identity_secret;
  vl::crypto::Secret<32> device;
  if (!read_secret(*f[0], identity_secret) || !read_secret(*f[1], device))
    return std::unexpected(invalid);
  std::optional<session::KemKeyPair> retained;
  if (!read_seed(f[2], retained)) return std::unexpected(invalid);
  const std::string* account_pickle = f[3]->as_string();
  if (account_pickle == nullptr) return std::unexpected(invalid);
  auto account = session::unpickle_olm_account(*account_pickle, key);
  if (!account) return std::unexpected(invalid);

  Client client(session::identity_from_secret_bytes(identity_secret.view()), std::move(*account),
                std::move(device));
  client.saved_sessions.key_digest = saved_key_digest(key);
  client.retained_kem = std::move(retained);

  const json::Array* sessions = f[4]->as_array();
  const json::Array* devices = f[5]->as_array();
  if (sessions == nullptr || devices == nullptr) return std::unexpected(invalid);
  for (const json::Value& pair : *sessions) {
    auto kv = model::read_json_pair(pair);
    if (!kv) return std::unexpected(invalid);
    AccountId::Raw peer{};
    // The pairs point into `tree`, which is this reader's own: each pickle is moved out of it.
    auto pickle = model::take_json_byte_string(const_cast<json::Value&>(*kv->second));
    if (!read_fixed(*kv->first, peer) || !pickle) return std::unexpected(invalid);
    auto s = session::unpickle_session(*pickle, key);
    if (!s) return std::unexpected(invalid);
    // The pickle just read stands for the session until it changes.
    client.saved_sessions.entries.insert_or_assign(
        AccountId(peer), Client::SavedSession{s->revision, std::move(*pickle)});
    client.sessions.insert_or_assign(AccountId(peer), std::move(*s));
  }
  for (const json::Value& pair : *devices) {
    auto kv = model::read_json_pair(pair);
    if (!kv) return std::unexpected(invalid);
    AccountId::Raw peer{};
    DevicePublicKey device_pub{};
    if (!read_fixed(*kv->first, peer) || !read_fixed(*kv->second, device_pub))
      return std::unexpected(invalid);
    client.peer_device.insert_or_assign(AccountId(peer), device_pub);
  }
  if (f[6] != nullptr && !f[6]->is_null()) {
    auto kv = model::read_json_pair(*f[6]);
    if (!kv) return std::unexpected(invalid);
    auto size = model::read_json_u64(*kv->first);
    DirectoryHead head;
    if (!size || !read_fixed(*kv->second, head.root_hash)) return std::unexpected(invalid);
    head.tree_size = *size;
    client.seen_directory_head = head;
  }
  if (f[7] != nullptr && !f[7]->is_null()) {
    const json::Array* seeds = f[7]->as_array();
    if (seeds == nullptr || seeds->size() > client.previous_kems.size())
      return std::unexpected(invalid);
    for (std::size_t i = 0; i < seeds->size(); ++i) {
      if (!read_seed(&(*seeds)[i], client.previous_kems[i])) return std::unexpected(invalid);
    }
  }
  if (f[8] != nullptr && !f[8]->is_null()) {
    const json::Array* uses = f[8]->as_array();
    if (uses == nullptr || uses->size() > client.card_use.size()) return std::unexpected(invalid);
    for (std::size_t i = 0; i < uses->size(); ++i) {
      auto kv = model::read_json_pair((*uses)[i]);
      if (!kv) return std::unexpected(invalid);
      CardUse& use = client.card_use[i];
      if (!kv->first->is_null()) {
        vl::olm::PublicKey otk{};
        if (!read_fixed(*kv->first, otk)) return std::unexpected(invalid);
        use.one_time_key = otk;
      }
      const json::Array* opened = kv->second->as_array();
      if (opened == nullptr) return std::unexpected(invalid);
      use.opened.reserve(opened->size());
      for (const json::Value& d : *opened) {
        std::array<std::uint8_t, 32> digest{};
        if (!read_fixed(d, digest)) return std::unexpected(invalid);
        use.opened.push_back(digest);
      }
    }
  }
  if (f[9] != nullptr && !f[9]->is_null()) {
    const json::Array* names = f[9]->as_array();
    if (names == nullptr) return std::unexpected(invalid);
    for (const json::Value& entry : *names) {
      const json::Array* e = entry.as_array();
      if (e == nullptr || e->size() != 5 || (*e)[0].as_string() == nullptr)
        return std::unexpected(invalid);
      AccountId::Raw named{};
      auto version = model::read_json_u64((*e)[2]);
      auto published = model::read_json_u64((*e)[3]);
      auto seen_at = model::read_json_u64((*e)[4]);
      if (!read_fixed((*e)[1], named) || !version || !published || !seen_at)
        return std::unexpected(invalid);
      client.seen_names.insert_or_assign(
          *(*e)[0].as_string(), NameBinding{AccountId(named), *version, *published, *seen_at});
    }
  }
  if (f[10] != nullptr && !f[10]->is_null()) {
    const json::Array* crossed = f[10]->as_array();
    if (crossed == nullptr) return std::unexpected(invalid);
    for (const json::Value& pair : *crossed) {
      auto kv = model::read_json_pair(pair);
      if (!kv) return std::unexpected(invalid);
      AccountId::Raw peer{};
      auto pickle = model::take_json_byte_string(const_cast<json::Value&>(*kv->second));
      if (!read_fixed(*kv->first, peer) || !pickle) return std::unexpected(invalid);
      auto s = session::unpickle_session(*pickle, key);
      if (!s) return std::unexpected(invalid);
      Client::CrossedSession kept(std::move(*s));
      kept.pickled = kept.session.revision;
      kept.key_digest = client.saved_sessions.key_digest;
      kept.pickle = std::move(*pickle);
      client.crossed.insert_or_assign(AccountId(peer), std::move(kept));
    }
  }
  return client;
}

}  // namespace

Client::Client(session::HybridIdentity id, vl::olm::Account acc, vl::crypto::Secret<32> dev)
    : identity(std::move(id)),
      account_id(session::derive_account_id(session::identity_public_key(identity))),
      account(std::move(acc)),
      device(std::move(dev)) {}

Client new_client(vl::crypto::Random& rng) {
  session::HybridIdentity identity = session::generate_identity(rng);
  vl::olm::Account account = session::new_olm_account(rng);
  return Client(std::move(identity), std::move(account), session::random_secret32(rng));
}

ClientSaveParts::~ClientSaveParts() {
  json::wipe(head);
  json::wipe(rest);
}

void write_client_session_entry(const AccountId& peer, vl::ByteView pickle, bool first,
                                std::string& out) {
  if (!first) out.push_back(',');
  out.push_back('[');
  model::write_json_id(peer, out);
  out.push_back(',');
  append_bytes(out, pickle);
  out.push_back(']');
}

std::size_t client_session_entry_bound(std::size_t pickle_size) {
  return 8 + model::json_byte_array_bound(32) + model::json_byte_array_bound(pickle_size);
}

namespace {

// The peer_device entries, written again only where a device was added, dropped or changed.
std::string_view peer_device_text(const Client& client) {
  Client::SavedDevices& saved = client.saved_devices;
  const bool same = saved.devices.size() == client.peer_device.size() &&
                    std::equal(client.peer_device.begin(), client.peer_device.end(),
                               saved.devices.begin(), [](const auto& live, const auto& was) {
                                 return live.first == was.first && live.second == was.second;
                               });
  if (same) return saved.text;
  saved.devices.assign(client.peer_device.begin(), client.peer_device.end());
  saved.text.clear();
  saved.text.reserve(client.peer_device.size() * (8 + 2 * model::json_byte_array_bound(32)));
  bool first = true;
  for (const auto& [peer, device_pub] : client.peer_device) {
    if (!first) saved.text.push_back(',');
    first = false;
    saved.text.push_back('[');
    model::write_json_id(peer, saved.text);
    saved.text.push_back(',');
    append_bytes(saved.text, device_pub);
    saved.text.push_back(']');
  }
  return saved.text;
}

}  // namespace

ClientSaveParts save_client_parts(const Client& client, vl::crypto::FixedView<32> key) {
  ClientSaveParts parts;
  const std::string account_pickle = session::pickle_olm_account(client.account, key);
  std::size_t bound = 512 + model::json_text_bound(account_pickle) +
                      model::json_byte_array_bound(HYBRID_SK_LEN) +
                      5 * model::json_byte_array_bound(kKemSeedLen) +
                      client.peer_device.size() * (8 + 2 * model::json_byte_array_bound(32));
  for (const CardUse& use : client.card_use) {
    bound += 16 + model::json_byte_array_bound(32) +
             use.opened.size() * (1 + model::json_byte_array_bound(32));
  }
  for (const auto& [name, binding] : client.seen_names) {
    bound += 80 + model::json_text_bound(name) + model::json_byte_array_bound(32);
  }
  for (const auto& [peer, crossed] : client.crossed) {
    if (crossed.pickle.empty() || crossed.pickled != crossed.session.revision ||
        crossed.key_digest != saved_key_digest(key)) {
      crossed.pickle = session::pickle_session(crossed.session, key);
      crossed.pickled = crossed.session.revision;
      crossed.key_digest = saved_key_digest(key);
    }
    bound += 24 + client_session_entry_bound(crossed.pickle.size());
  }
  // A session still at the revision of its last pickle under this key is written from that
  // pickle: a save costs the sessions that changed since, not all of them.
  const std::array<std::uint8_t, 32> key_digest = saved_key_digest(key);
  Client::SavedSessions& saved = client.saved_sessions;
  const bool reuse = saved.key_digest == key_digest;
  // The cache follows the key of the snapshot the client is kept under; a save under another
  // key (a backup) neither uses nor replaces it, unless it holds nothing yet.
  const bool keep = reuse || saved.entries.empty();
  if (keep) {
    saved.key_digest = key_digest;
  } else {
    parts.own.reserve(client.sessions.size());
  }
  parts.sessions.reserve(client.sessions.size());
  // Both are ordered by peer: one walk through the two finds each session's pickle and drops
  // those of sessions that are gone.
  const AccountIdLess less;
  auto cached = saved.entries.begin();
  for (const auto& [peer, s] : client.sessions) {
    const vl::Bytes* pickle = nullptr;
    if (keep) {
      while (cached != saved.entries.end() && less(cached->first, peer))
        cached = saved.entries.erase(cached);
      if (cached == saved.entries.end() || less(peer, cached->first)) {
        cached = saved.entries.emplace_hint(
            cached, peer, Client::SavedSession{s.revision, session::pickle_session(s, key)});
      } else if (cached->second.revision != s.revision) {
        cached->second = Client::SavedSession{s.revision, session::pickle_session(s, key)};
      }
      pickle = &cached->second.pickle;
      ++cached;
    } else {
      parts.own.push_back(session::pickle_session(s, key));
      pickle = &parts.own.back();
    }
    parts.sessions.push_back(ClientSaveParts::Session{&peer, s.revision, pickle});
  }
  if (keep) saved.entries.erase(cached, saved.entries.end());

  parts.head.reserve(bound);
  std::string& text = parts.head;
  {
    const vl::crypto::Secret<HYBRID_SK_LEN> identity_secret =
        session::identity_secret_bytes(client.identity);
    text.append("{\"identity\":");
    append_bytes(text, identity_secret.view());
  }
  text.append(",\"device\":");
  append_bytes(text, client.device.view());
  text.append(",\"inbound_pq_seed\":");
  append_seed(text, client.retained_kem);
  parts.head_account_at = text.size();
  text.append(",\"account_pickle\":");
  model::write_json_text(account_pickle, text);
  text.append(",\"sessions\":[");
  vl::expect_or_fault(text.size() <= bound, "the client snapshot serializes");
  parts.rest.reserve(bound);
  {
    std::string& rest = parts.rest;
    rest.append("],\"peer_device\":[");
    rest.append(peer_device_text(client));
    rest.append("],\"seen_directory_head\":");
    if (client.seen_directory_head) {
      rest.push_back('[');
      json::append_number(rest, client.seen_directory_head->tree_size);
      rest.push_back(',');
      append_bytes(rest, client.seen_directory_head->root_hash);
      rest.push_back(']');
    } else {
      rest.append("null");
    }
    rest.append(",\"previous_pq_seeds\":[");
    for (std::size_t i = 0; i < client.previous_kems.size(); ++i) {
      if (i != 0) rest.push_back(',');
      append_seed(rest, client.previous_kems[i]);
    }
    rest.append("],\"card_use\":[");
    for (std::size_t i = 0; i < client.card_use.size(); ++i) {
      const CardUse& use = client.card_use[i];
      if (i != 0) rest.push_back(',');
      rest.push_back('[');
      if (use.one_time_key) {
        append_bytes(rest, *use.one_time_key);
      } else {
        rest.append("null");
      }
      rest.append(",[");
      for (std::size_t j = 0; j < use.opened.size(); ++j) {
        if (j != 0) rest.push_back(',');
        append_bytes(rest, use.opened[j]);
      }
      rest.append("]]");
    }
    rest.push_back(']');
    // Absent when empty, so a client that never looked a name up writes what it always did.
    if (!client.seen_names.empty()) {
      rest.append(",\"seen_names\":[");
      bool first_name = true;
      for (const auto& [name, binding] : client.seen_names) {
        if (!first_name) rest.push_back(',');
        first_name = false;
        rest.push_back('[');
        model::write_json_text(name, rest);
        rest.push_back(',');
        model::write_json_id(binding.account_id, rest);
        for (const std::uint64_t n : {binding.version, binding.published, binding.seen_at}) {
          rest.push_back(',');
          json::append_number(rest, n);
        }
        rest.push_back(']');
      }
      rest.push_back(']');
    }
    // Absent when empty, as for the names: a crossing is settled within a few messages.
    if (!client.crossed.empty()) {
      rest.append(",\"crossed_sessions\":[");
      bool first_crossed = true;
      for (const auto& [peer, crossed] : client.crossed) {
        write_client_session_entry(peer, crossed.pickle, first_crossed, rest);
        first_crossed = false;
      }
      rest.push_back(']');
    }
    rest.push_back('}');
  }
  vl::expect_or_fault(parts.rest.size() <= bound, "the client snapshot serializes");
  return parts;
}

vl::Bytes save_client(const Client& client, vl::crypto::FixedView<32> key) {
  const ClientSaveParts parts = save_client_parts(client, key);
  std::size_t size = parts.head.size() + parts.rest.size();
  for (const auto& s : parts.sessions) size += client_session_entry_bound(s.pickle->size());
  std::string text;
  text.reserve(size);
  text.append(parts.head);
  for (std::size_t i = 0; i < parts.sessions.size(); ++i) {
    write_client_session_entry(*parts.sessions[i].peer, *parts.sessions[i].pickle, i == 0, text);
  }
  text.append(parts.rest);
  vl::expect_or_fault(text.size() <= size, "the client snapshot serializes");

  vl::Bytes blob =
      seal_blob(key, vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  json::wipe(text);
  return blob;
}

std::expected<Client, ClientError> restore_client(vl::ByteView pickle,
                                                  vl::crypto::FixedView<32> key) {
  auto plain = open_blob(key, pickle);
  if (!plain) return std::unexpected(plain.error());
  json::ParseOptions options = model::stored_parse_options(true);
  options.max_depth = 128;
  auto tree = json::parse(plain->view(), options);
  *plain = vl::crypto::SecretBytes();  // freeing it wipes it
  if (!tree) return std::unexpected(ClientError(ClientErrorKind::PickleInvalid));
  auto client = read_snapshot(*tree, key);
  json::wipe(*tree);
  return client;
}

std::expected<Client, ClientError> restore_client_from_text(vl::ByteView text,
                                                            vl::crypto::FixedView<32> key) {
  json::ParseOptions options = model::stored_parse_options(true);
  options.max_depth = 128;
  auto tree = json::parse(text, options);
  if (!tree) return std::unexpected(ClientError(ClientErrorKind::PickleInvalid));
  auto client = read_snapshot(*tree, key);
  json::wipe(*tree);
  return client;
}

vl::Bytes seal_blob(vl::crypto::FixedView<32> key, vl::ByteView plaintext) {
  return model::seal_blob(key, plaintext);
}

std::expected<vl::crypto::SecretBytes, ClientError> open_blob(vl::crypto::FixedView<32> key,
                                                              vl::ByteView blob) {
  auto plain = model::open_blob(key, blob);
  if (!plain) return std::unexpected(ClientError(ClientErrorKind::PickleInvalid));
  return std::move(*plain);
}

void drop_kem_keypair(std::optional<session::KemKeyPair>& pair) noexcept { pair.reset(); }

void retire_retained_card(Client& client) noexcept {
  CardUse& oldest = client.card_use.back();
  if (oldest.one_time_key) (void)client.account.remove_one_time_key(*oldest.one_time_key);
  for (std::size_t i = client.previous_kems.size() - 1; i > 0; --i) {
    client.previous_kems[i] = std::move(client.previous_kems[i - 1]);
  }
  for (std::size_t i = client.card_use.size() - 1; i > 0; --i) {
    client.card_use[i] = std::move(client.card_use[i - 1]);
  }
  client.previous_kems[0] = std::move(client.retained_kem);
  client.retained_kem.reset();
  client.card_use[0] = CardUse{};
}

}  // namespace velsora::client
