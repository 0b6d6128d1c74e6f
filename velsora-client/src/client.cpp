/*
 * Writes a client to bytes and reads it back, in two layouts. save_client seals a JSON snapshot
 * with everything, sessions included, and restore_client opens it; the kMembers table drives both
 * directions, so writer and reader of a member sit side by side. account_record and
 * apply_account_record handle a flat binary record without sessions, and account_stamp hashes
 * nearly the same content to show changes. Session pickles are cached inside the client by
 * revision and key digest, and saves update that cache even through a const client.
 * retire_retained_card shifts the card slots that both layouts store.
 */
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

// Appends a byte array to text that was reserved large enough, so that no reallocation leaves
// a copy of a secret behind.
void append_bytes(std::string& out, vl::ByteView bytes) {
  model::write_json_byte_array(bytes, out);
}

// An absent pair is written as null rather than left out, so that in a list of seeds each one
// keeps its position.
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

// A missing or null member counts as success and leaves `out` as it was. Only a value that is
// there but has the wrong length, or yields no key pair, fails.
bool read_seed(const json::Value* v, std::optional<session::KemKeyPair>& out) {
  if (v == nullptr || v->is_null()) return true;
  vl::crypto::Secret<kKemSeedLen> seed;
  if (!read_secret(*v, seed)) return false;
  out = session::kem_keypair_from_seed(seed.view());
  return out.has_value();
}

// `out` is written only on success; a list of any length other than N is refused.
template <std::size_t N>
bool read_fixed(const json::Value& v, std::array<std::uint8_t, N>& out) {
  auto b = model::read_json_fixed_bytes<N>(v);
  if (!b) return false;
  out = *b;
  return true;
}

// Lets a cache remember which key its pickles were made under without keeping the key itself.
std::array<std::uint8_t, 32> saved_key_digest(vl::crypto::FixedView<32> key) {
  return vl::crypto::sha256(vl::ByteView(key.data(), key.size()));
}

void write_session_entry(const AccountId& peer, vl::ByteView pickle, bool first, std::string& out) {
  if (!first) out.push_back(',');
  out.push_back('[');
  model::write_json_id(peer, out);
  out.push_back(',');
  append_bytes(out, pickle);
  out.push_back(']');
}

// An upper bound for what write_session_entry appends. The 8 covers its punctuation: a leading
// comma, two brackets and the inner comma, 4 bytes in all.
std::size_t session_entry_bound(std::size_t pickle_size) {
  return 8 + model::json_byte_array_bound(32) + model::json_byte_array_bound(pickle_size);
}

// What a member of the client's snapshot is written from: the client, its key, and what
// save_client made of it first (the Olm account's pickle, each session's pickle in order).
struct Saving {
  // Everything here is a reference or a view, so a Saving must not outlive the save_client call
  // that fills it.
  const Client& client;
  vl::crypto::FixedView<32> key;
  const std::string& account_pickle;
  // The i-th pointer belongs to the i-th session in the order client.sessions is walked. It points
  // into the client's cache or into a vector local to save_client.
  const std::vector<const vl::Bytes*>& pickles;
};

// What a member after the first four is read into: the client they made.
struct Reading {
  Client& client;
  vl::crypto::FixedView<32> key;
};

// The client's own members, each written and read here once, in the text's order. The first
// four make the client (read together by read_snapshot); `absent` set: the member is written
// only when that is false, so a client that never used it writes what it always did. An
// optional member that is missing or null is not read.
struct Member {
  json::Field field;
  bool (*absent)(const Client&);
  void (*write)(const Saving&, std::string&);
  // Null for the first four members. The loop in read_snapshot starts at kMadeBy, so it does not
  // reach them.
  bool (*read)(json::Value&, Reading&);
};

// Pairs sessions with pickles by position alone, so client.sessions must not change between the
// filling of `pickles` and this walk.
void write_sessions(const Saving& s, std::string& out) {
  out.push_back('[');
  std::size_t i = 0;
  for (const auto& [peer, session] : s.client.sessions) {
    write_session_entry(peer, *s.pickles[i], i == 0, out);
    ++i;
  }
  out.push_back(']');
}

// Each [peer, pickle] pair of a list of sessions, unpickled and handed to `keep`; false where one
// does not read.
template <typename Keep>
bool read_session_pairs(json::Value& v, const Reading& r, Keep keep) {
  const json::Array* pairs = v.as_array();
  if (pairs == nullptr) return false;
  for (const json::Value& pair : *pairs) {
    auto kv = model::read_json_pair(pair);
    if (!kv) return false;
    AccountId::Raw peer{};
    // The pairs point into the tree, which is the reader's own: each pickle is moved out of it.
    auto pickle = model::take_json_byte_string(const_cast<json::Value&>(*kv->second));
    if (!read_fixed(*kv->first, peer) || !pickle) return false;
    // One bad entry fails the whole list. Entries before it have already been handed to `keep`,
    // but read_snapshot then discards the client they went into.
    auto s = session::unpickle_session(*pickle, r.key);
    if (!s) return false;
    keep(AccountId(peer), std::move(*pickle), std::move(*s));
  }
  return true;
}

// Fills the cache along with the sessions, so that the next save under the same key need not
// pickle an unchanged session again. A peer listed twice ends with its last entry in both maps,
// which keeps them in step.
bool read_sessions(json::Value& v, Reading& r) {
  return read_session_pairs(v, r, [&](AccountId peer, auto pickle, auto s) {
    // The pickle just read stands for the session until it changes.
    r.client.saved_sessions.entries.insert_or_assign(
        peer, Client::SavedSession{s.revision, std::move(pickle)});
    // Comes second because it moves `peer` and `s`, which the cache entry above still reads.
    r.client.sessions.insert_or_assign(std::move(peer), std::move(s));
  });
}

void write_peer_devices(const Saving& s, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& [peer, device_pub] : s.client.peer_device) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    model::write_json_id(peer, out);
    out.push_back(',');
    append_bytes(out, device_pub);
    out.push_back(']');
  }
  out.push_back(']');
}

// A peer listed twice keeps its last device key; an id or key of the wrong length fails the
// snapshot.
bool read_peer_devices(json::Value& v, Reading& r) {
  const json::Array* devices = v.as_array();
  if (devices == nullptr) return false;
  for (const json::Value& pair : *devices) {
    auto kv = model::read_json_pair(pair);
    if (!kv) return false;
    AccountId::Raw peer{};
    DevicePublicKey device_pub{};
    if (!read_fixed(*kv->first, peer) || !read_fixed(*kv->second, device_pub)) return false;
    r.client.peer_device.insert_or_assign(AccountId(peer), device_pub);
  }
  return true;
}

// Written as null when no head has been seen; read_snapshot skips a null here because the member
// is optional.
void write_directory_head(const Saving& s, std::string& out) {
  const auto& head = s.client.seen_directory_head;
  if (!head) {
    out.append("null");
    return;
  }
  out.push_back('[');
  json::append_number(out, head->tree_size);
  out.push_back(',');
  append_bytes(out, head->root_hash);
  out.push_back(']');
}

// The client's head is set only once both size and hash have been read, so a size is not stored
// without its hash.
bool read_directory_head(json::Value& v, Reading& r) {
  auto kv = model::read_json_pair(v);
  if (!kv) return false;
  auto size = model::read_json_u64(*kv->first);
  DirectoryHead head;
  if (!size || !read_fixed(*kv->second, head.root_hash)) return false;
  head.tree_size = *size;
  r.client.seen_directory_head = head;
  return true;
}

// Empty slots are written too, as null: previous_kems[i - 1] belongs to card_use[i], so a seed
// that changed position would be matched with another card's one-time key.
void write_previous_seeds(const Saving& s, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < s.client.previous_kems.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_seed(out, s.client.previous_kems[i]);
  }
  out.push_back(']');
}

// A shorter list is accepted and leaves the remaining slots empty. A longer one is refused, since
// it would run past the array.
bool read_previous_seeds(json::Value& v, Reading& r) {
  const json::Array* seeds = v.as_array();
  if (seeds == nullptr || seeds->size() > r.client.previous_kems.size()) return false;
  for (std::size_t i = 0; i < seeds->size(); ++i) {
    if (!read_seed(&(*seeds)[i], r.client.previous_kems[i])) return false;
  }
  return true;
}

// Each slot becomes [key or null, [digests]]. The directory and pairing marks are not written;
// when no card is marked, publish_pairing_card first asks the directory which one it serves.
void write_card_use(const Saving& s, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < s.client.card_use.size(); ++i) {
    const CardUse& use = s.client.card_use[i];
    if (i != 0) out.push_back(',');
    out.push_back('[');
    if (use.one_time_key) {
      append_bytes(out, *use.one_time_key);
    } else {
      out.append("null");
    }
    out.append(",[");
    for (std::size_t j = 0; j < use.opened.size(); ++j) {
      if (j != 0) out.push_back(',');
      append_bytes(out, use.opened[j]);
    }
    out.append("]]");
  }
  out.push_back(']');
}

bool read_card_use(json::Value& v, Reading& r) {
  const json::Array* uses = v.as_array();
  if (uses == nullptr || uses->size() > r.client.card_use.size()) return false;
  for (std::size_t i = 0; i < uses->size(); ++i) {
    auto kv = model::read_json_pair((*uses)[i]);
    if (!kv) return false;
    CardUse& use = r.client.card_use[i];
    // Null is how write_card_use stores a slot without a one-time key, so the key stays unset and
    // the digests are still read.
    if (!kv->first->is_null()) {
      vl::olm::PublicKey otk{};
      if (!read_fixed(*kv->first, otk)) return false;
      use.one_time_key = otk;
    }
    const json::Array* opened = kv->second->as_array();
    if (opened == nullptr) return false;
    use.opened.reserve(opened->size());
    for (const json::Value& d : *opened) {
      std::array<std::uint8_t, 32> digest{};
      if (!read_fixed(d, digest)) return false;
      use.opened.push_back(digest);
    }
  }
  return true;
}

void write_seen_names(const Saving& s, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& [name, binding] : s.client.seen_names) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    model::write_json_text(name, out);
    out.push_back(',');
    model::write_json_id(binding.account_id, out);
    // The order of these three numbers is the format: read_seen_names takes them from positions 2,
    // 3 and 4.
    for (const std::uint64_t n : {binding.version, binding.published, binding.seen_at}) {
      out.push_back(',');
      json::append_number(out, n);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

bool read_seen_names(json::Value& v, Reading& r) {
  const json::Array* names = v.as_array();
  if (names == nullptr) return false;
  for (const json::Value& entry : *names) {
    const json::Array* e = entry.as_array();
    // These tests come first because the lines below index up to position 4 and dereference the
    // string without checking again.
    if (e == nullptr || e->size() != 5 || (*e)[0].as_string() == nullptr) return false;
    AccountId::Raw named{};
    auto version = model::read_json_u64((*e)[2]);
    auto published = model::read_json_u64((*e)[3]);
    auto seen_at = model::read_json_u64((*e)[4]);
    if (!read_fixed((*e)[1], named) || !version || !published || !seen_at) return false;
    r.client.seen_names.insert_or_assign(
        *(*e)[0].as_string(), NameBinding{AccountId(named), *version, *published, *seen_at});
  }
  return true;
}

void write_crossed(const Saving& s, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& [peer, crossed] : s.client.crossed) {
    write_session_entry(peer, crossed_session_pickle(crossed, s.key), first, out);
    first = false;
  }
  out.push_back(']');
}

// Records the revision and key digest the pickle was made under, so that crossed_session_pickle
// can return it as it is until the session changes or another key is asked for.
bool read_crossed(json::Value& v, Reading& r) {
  return read_session_pairs(v, r, [&](AccountId peer, auto pickle, auto s) {
    Client::CrossedSession kept(std::move(s));
    // Read from kept.session, because `s` has already been moved into it.
    kept.pickled = kept.session.revision;
    kept.key_digest = r.client.saved_sessions.key_digest;
    kept.pickle = std::move(pickle);
    r.client.crossed.insert_or_assign(std::move(peer), std::move(kept));
  });
}

// read_snapshot takes these four by fixed index, f[0] to f[3]. Moving or inserting a member among
// them means changing that code and this count together.
constexpr std::size_t kMadeBy = 4;  // identity, device, inbound_pq_seed, account_pickle

// Position matters: field i of a parsed record is read by kMembers[i]. The first member must have
// no `absent` test, because save_client puts a comma before every member it writes except the
// first of the table.
constexpr std::array<Member, 11> kMembers = {{
    {{"identity", true},
     nullptr,
     [](const Saving& s, std::string& out) {
       const vl::crypto::Secret<HYBRID_SK_LEN> identity_secret =
           session::identity_secret_bytes(s.client.identity);
       append_bytes(out, identity_secret.view());
     },
     nullptr},
    {{"device", true},
     nullptr,
     [](const Saving& s, std::string& out) { append_bytes(out, s.client.device.view()); },
     nullptr},
    {{"inbound_pq_seed", false},
     nullptr,
     [](const Saving& s, std::string& out) { append_seed(out, s.client.retained_kem); },
     nullptr},
    {{"account_pickle", true},
     nullptr,
     [](const Saving& s, std::string& out) { model::write_json_text(s.account_pickle, out); },
     nullptr},
    {{"sessions", true}, nullptr, write_sessions, read_sessions},
    {{"peer_device", true}, nullptr, write_peer_devices, read_peer_devices},
    {{"seen_directory_head", false}, nullptr, write_directory_head, read_directory_head},
    // The seeds of the cards before the last one; older snapshots have none.
    {{"previous_pq_seeds", false}, nullptr, write_previous_seeds, read_previous_seeds},
    // What the retained cards named and opened; older snapshots have none.
    {{"card_use", false}, nullptr, write_card_use, read_card_use},
    // The usernames lookups verified; written only when there are any.
    {{"seen_names", false},
     [](const Client& c) { return c.seen_names.empty(); },
     write_seen_names,
     read_seen_names},
    // The sessions peers started while ours crossed them; written only when there are any (a
    // crossing is settled within a few messages).
    {{"crossed_sessions", false},
     [](const Client& c) { return c.crossed.empty(); },
     write_crossed,
     read_crossed},
}};

// Derived from kMembers at compile time, so the list of field names cannot drift from the table of
// readers and writers.
constexpr std::array<json::Field, kMembers.size()> field_table() {
  std::array<json::Field, kMembers.size()> out{};
  for (std::size_t i = 0; i < kMembers.size(); ++i) out[i] = kMembers[i].field;
  return out;
}
constexpr std::array<json::Field, kMembers.size()> kSnapshotFields = field_table();
// The array form carries at least the seven members that every snapshot has.
constexpr json::RecordShape kSnapshotShape{kSnapshotFields, 7};

// Every failure gives the same PickleInvalid, and the half-filled client is dropped with it. In
// `f`, a member the text lacks is a null pointer.
std::expected<Client, ClientError> read_snapshot(json::Value& tree, vl::crypto::FixedView<32> key) {
  const ClientError invalid(ClientErrorKind::PickleInvalid);
  auto fields = json::read_record(tree, kSnapshotShape);
  if (!fields) return std::unexpected(invalid);
  const auto& f = *fields;

  // The first four members make the client.
  vl::crypto::Secret<HYBRID_SK_LEN> identity_secret;
  vl::crypto::Secret<32> device;
  // These are dereferenced without a null test because their fields are marked required. f[2] is
  // optional and goes to read_seed as a pointer.
  if (!read_secret(*f[0], identity_secret) || !read_secret(*f[1], device))
    return std::unexpected(invalid);
  std::optional<session::KemKeyPair> retained;
  if (!read_seed(f[2], retained)) return std::unexpected(invalid);
  const std::string* account_pickle = f[3]->as_string();
  if (account_pickle == nullptr) return std::unexpected(invalid);
  auto account = session::unpickle_olm_account(*account_pickle, key);
  if (!account) return std::unexpected(invalid);
  // The account id is not part of the snapshot; the constructor derives it from the identity.
  Client client(session::identity_from_secret_bytes(identity_secret.view()), std::move(*account),
                std::move(device));
  // Must be set before the members are read: read_sessions fills the cache this digest describes,
  // and read_crossed copies it into each crossed session.
  client.saved_sessions.key_digest = saved_key_digest(key);
  client.retained_kem = std::move(retained);

  Reading reading{client, key};
  for (std::size_t i = kMadeBy; i < kMembers.size(); ++i) {
    const Member& m = kMembers[i];
    // Null is skipped only for optional members. A null `sessions`, for instance, still reaches
    // read_sessions, which refuses whatever is not an array.
    if (f[i] == nullptr || (!m.field.required && f[i]->is_null())) continue;
    if (!m.read(const_cast<json::Value&>(*f[i]), reading)) return std::unexpected(invalid);
  }
  return client;
}

}  // namespace

// account_id is derived from the member `identity`, since the parameter `id` has been moved from
// by then. Members are initialized in declaration order, so `identity` has to stay declared before
// `account_id`.
Client::Client(session::HybridIdentity id, vl::olm::Account acc, vl::crypto::Secret<32> dev)
    : identity(std::move(id)),
      account_id(session::derive_account_id(session::identity_public_key(identity))),
      account(std::move(acc)),
      device(std::move(dev)) {}

// Makes the long-term secrets only. The key pair of a contact card comes later, from
// make_contact_card.
Client new_client(vl::crypto::Random& rng) {
  session::HybridIdentity identity = session::generate_identity(rng);
  vl::olm::Account account = session::new_olm_account(rng);
  return Client(std::move(identity), std::move(account), session::random_secret32(rng));
}

// Reuses the stored pickle while session revision and key both match. A pickle made at revision 4
// is returned until the session reaches 5, when the next call replaces it. The reference points
// into `crossed`, so such a replacement changes the bytes behind it.
const vl::Bytes& crossed_session_pickle(const Client::CrossedSession& crossed,
                                        vl::crypto::FixedView<32> key) {
  const std::array<std::uint8_t, 32> digest = saved_key_digest(key);
  if (crossed.pickle.empty() || crossed.pickled != crossed.session.revision ||
      crossed.key_digest != digest) {
    crossed.pickle = session::pickle_session(crossed.session, key);
    crossed.pickled = crossed.session.revision;
    crossed.key_digest = digest;
  }
  return crossed.pickle;
}

// The peer must have a session, as at() does not create one. The reference returned points into
// the cache and lasts until that entry is replaced or erased, for example by a call under another
// key.
const vl::Bytes& session_pickle(const Client& client, const AccountId& peer,
                                vl::crypto::FixedView<32> key) {
  const session::PeerSession& s = client.sessions.at(peer);
  // The cache follows the key the client is kept under; a pickle under another key (a backup)
  // is made afresh and replaces what the cache held only when it held nothing yet.
  Client::SavedSessions& saved = client.saved_sessions;
  const std::array<std::uint8_t, 32> digest = saved_key_digest(key);
  // Entries made under one key must not be returned for another, so a different digest empties the
  // cache before the lookup.
  if (saved.key_digest != digest) {
    saved.entries.clear();
    saved.key_digest = digest;
  }
  // try_emplace adds an empty entry for a peer not yet cached. `fresh` is tested as well as the
  // revision because the empty entry's revision could happen to equal the session's.
  auto [it, fresh] = saved.entries.try_emplace(peer);
  if (fresh || it->second.revision != s.revision)
    it->second = Client::SavedSession{s.revision, session::pickle_session(s, key)};
  return it->second.pickle;
}

vl::Bytes save_client(const Client& client, vl::crypto::FixedView<32> key) {
  // A session still at the revision of its last pickle under the key the client is kept under
  // is written from that pickle: a save costs the sessions that changed since, not all of them.
  const std::array<std::uint8_t, 32> key_digest = saved_key_digest(key);
  Client::SavedSessions& saved = client.saved_sessions;
  // The cache is used when it belongs to this key, or is empty and can be taken over. Otherwise,
  // as for a backup under a second key, it is left untouched and the pickles go into `own`.
  const bool keep = saved.key_digest == key_digest || saved.entries.empty();
  std::vector<vl::Bytes> own;
  std::vector<const vl::Bytes*> pickles;
  pickles.reserve(client.sessions.size());
  if (keep) {
    // Both are ordered by peer: one walk finds each session's pickle and drops those of
    // sessions that are gone.
    saved.key_digest = key_digest;
    const AccountIdLess less;
    auto cached = saved.entries.begin();
    // Example: the cache holds peers A and C, the sessions are B and C. At B, A is erased and B is
    // inserted before C; at C, the cached entry is found and pickled again only if its revision
    // differs.
    for (const auto& [peer, s] : client.sessions) {
      while (cached != saved.entries.end() && less(cached->first, peer))
        cached = saved.entries.erase(cached);
      if (cached == saved.entries.end() || less(peer, cached->first)) {
        cached = saved.entries.emplace_hint(
            cached, peer, Client::SavedSession{s.revision, session::pickle_session(s, key)});
      } else if (cached->second.revision != s.revision) {
        cached->second = Client::SavedSession{s.revision, session::pickle_session(s, key)};
      }
      // Keeps an address inside the map, which relies on later inserts and erases leaving other
      // entries where they are.
      pickles.push_back(&cached->second.pickle);
      ++cached;
    }
    // What is left sorts after the last session and so belongs to none. With no sessions at all,
    // this empties the cache.
    saved.entries.erase(cached, saved.entries.end());
  } else {
    // Needed for correctness, not just speed: `pickles` holds addresses of these elements, and a
    // reallocation would leave them dangling.
    own.reserve(client.sessions.size());
    for (const auto& [peer, s] : client.sessions) {
      own.push_back(session::pickle_session(s, key));
      pickles.push_back(&own.back());
    }
  }

  const std::string account_pickle = session::pickle_olm_account(client.account, key);
  // An upper bound for the whole text, so that it is never moved while it holds secrets. The 512
  // takes in what has no term of its own, such as the member names, the device secret and the
  // directory head.
  std::size_t bound = 512 + model::json_text_bound(account_pickle) +
                      model::json_byte_array_bound(HYBRID_SK_LEN) +
                      5 * model::json_byte_array_bound(kKemSeedLen) +
                      client.peer_device.size() * (8 + 2 * model::json_byte_array_bound(32));
  for (const CardUse& use : client.card_use) {
    bound += 16 + model::json_byte_array_bound(32) +
             use.opened.size() * (1 + model::json_byte_array_bound(32));
  }
  for (const auto& [name, binding] : client.seen_names) {
    // The 80 covers three numbers of up to 20 digits each and 7 bytes of punctuation, 67 in all.
    bound += 80 + model::json_text_bound(name) + model::json_byte_array_bound(32);
  }
  for (const auto& [peer, crossed] : client.crossed) {
    // Asking for the pickle here also stores it, so write_crossed gets the same bytes that were
    // measured.
    bound += 24 + session_entry_bound(crossed_session_pickle(crossed, key).size());
  }
  for (const vl::Bytes* p : pickles) bound += session_entry_bound(p->size());

  std::string text;
  text.reserve(bound);
  const Saving saving{client, key, account_pickle, pickles};
  text.push_back('{');
  for (const Member& m : kMembers) {
    // Tested before the comma is written, so a member left out leaves no stray comma behind.
    if (m.absent != nullptr && m.absent(client)) continue;
    if (&m != kMembers.data()) text.push_back(',');
    text.push_back('"');
    text.append(m.field.key);
    text.append("\":");
    m.write(saving, text);
  }
  text.push_back('}');
  // Text that outgrew its reservation would have been reallocated, leaving an unwiped copy of the
  // secrets in freed memory. A new member in kMembers therefore needs its share added to `bound`.
  vl::expect_or_fault(text.size() <= bound, "the client snapshot serializes");

  vl::Bytes blob =
      seal_blob(key, vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The text holds the identity and device secrets in the clear, so it is wiped as soon as the
  // sealed copy exists.
  json::wipe(text);
  return blob;
}

// ---------------------------------------------------------------------------------------------
// The account record.

namespace {

// The record carries no field names, so a change of layout can only be told by this number;
// apply_account_record refuses any other.
constexpr std::uint8_t kAccountRecordVersion = 1;

// Appends values with no tags or padding. A reader has to make the matching calls in the same
// order.
struct RecordWriter {
  vl::crypto::SecretBytes out;
  void u8(std::uint8_t v) { out.append(vl::ByteView(&v, 1)); }
  // Lowest byte first: 258 is written as 2, 1 and six zeros.
  void u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    out.append(b);
  }
  void raw(vl::ByteView b) { out.append(b); }
  void bytes(vl::ByteView b) {
    u64(b.size());
    out.append(b);
  }
};

// Reads in the order RecordWriter wrote. A failure sticks: each later read returns zeros or an
// empty view, so a caller may read several values and check once. The views point into the record
// and are valid only as long as it is.
struct RecordReader {
  vl::ByteView in;
  std::size_t at = 0;
  bool failed = false;
  vl::ByteView raw(std::size_t n) {
    // Compares with what is left instead of adding to `at`, so a huge n cannot overflow. `at`
    // never passes the end, so the subtraction cannot wrap. With 10 bytes and `at` at 8, n = 3
    // fails because 2 < 3.
    if (failed || in.size() - at < n) {
      failed = true;
      return {};
    }
    vl::ByteView b = in.subspan(at, n);
    at += n;
    return b;
  }
  std::uint8_t u8() {
    const vl::ByteView b = raw(1);
    return b.empty() ? 0 : b[0];
  }
  std::uint64_t u64() {
    const vl::ByteView b = raw(8);
    return b.size() == 8 ? vl::get_u64le(b.data()) : 0;
  }
  vl::ByteView bytes() {
    const std::uint64_t n = u64();
    // Checked as 64 bits, before the cast to size_t could cut the length short on a 32-bit
    // platform.
    if (n > in.size()) {
      failed = true;
      return {};
    }
    return raw(static_cast<std::size_t>(n));
  }
  // Gives all zeros when too few bytes are left; only `failed` tells that from real zeros.
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> out{};
    const vl::ByteView b = raw(N);
    if (b.size() == N) std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  // Requires every byte to be used, so a record with something appended is refused as well as a
  // short one.
  bool done() const { return !failed && at == in.size(); }
};

// One byte says whether a seed follows; an absent pair takes just that byte, 0.
void write_seed(RecordWriter& w, const std::optional<session::KemKeyPair>& pair) {
  w.u8(pair ? 1 : 0);
  if (pair) w.raw(session::kem_seed_bytes(*pair).view());
}

bool read_seed(RecordReader& r, std::optional<session::KemKeyPair>& out) {
  // A read past the end also gives 0, so the result is taken from `failed` instead of being simply
  // true.
  if (r.u8() == 0) return !r.failed;
  const vl::ByteView seed = r.raw(kKemSeedLen);
  if (r.failed) return false;
  out = session::kem_keypair_from_seed(seed.first<kKemSeedLen>());
  return out.has_value();
}

// Everything of the record but the identity, the device and the Olm account: what the stamp
// hashes beside the Olm account's own digest.
void write_card_keys_and_seen(RecordWriter& w, const Client& client) {
  // The order here is the order apply_account_record reads after the Olm pickle, so the two must
  // change together. account_stamp uses this too, so a new order also gives an unchanged client a
  // new stamp.
  write_seed(w, client.retained_kem);
  for (const auto& pair : client.previous_kems) write_seed(w, pair);
  // The number of slots is not written, here or for previous_kems: the reader loops over arrays
  // sized by kRetainedCards. Changing that constant changes the layout.
  for (const CardUse& use : client.card_use) {
    w.u8(use.one_time_key ? 1 : 0);
    if (use.one_time_key) w.raw(*use.one_time_key);
    w.u64(use.opened.size());
    for (const auto& d : use.opened) w.raw(d);
  }
  w.u8(client.seen_directory_head ? 1 : 0);
  if (client.seen_directory_head) {
    w.u64(client.seen_directory_head->tree_size);
    w.raw(client.seen_directory_head->root_hash);
  }
  w.u64(client.seen_names.size());
  for (const auto& [name, binding] : client.seen_names) {
    w.bytes(vl::as_bytes(name));
    w.raw(binding.account_id.view());
    w.u64(binding.version);
    w.u64(binding.published);
    w.u64(binding.seen_at);
  }
}

}  // namespace

// The record is not sealed here. The identity and device secrets stand in it in the clear, which
// is why it is returned as SecretBytes. Sessions, crossed sessions and peer devices are not part
// of it.
vl::crypto::SecretBytes account_record(const Client& client, vl::crypto::FixedView<32> key) {
  RecordWriter w;
  // A starting size, not a limit; account_stamp appends to its writer without reserving anything.
  w.out.reserve(HYBRID_SK_LEN + 16 * 1024);
  w.u8(kAccountRecordVersion);
  w.raw(session::identity_secret_bytes(client.identity).view());
  w.raw(client.device.view());
  std::string pickle = session::pickle_olm_account(client.account, key);
  w.bytes(vl::as_bytes(pickle));
  json::wipe(pickle);
  write_card_keys_and_seen(w, client);
  return std::move(w.out);
}

// Needs no key and makes no pickle, as the Olm account enters through its state digest. A change
// to sessions or peer devices alone does not alter the stamp.
std::array<std::uint8_t, 32> account_stamp(const Client& client) {
  // The identity and the device secret never change once made; the rest is hashed as written.
  RecordWriter w;
  w.raw(client.account.state_digest());
  write_card_keys_and_seen(w, client);
  return vl::crypto::sha256(w.out.view());
}

// Parses the whole record into locals and touches the client only after the last check, so a
// refused record leaves it as it was. Sessions, their cached pickles and peer devices stay as they
// are on success too.
std::expected<void, ClientError> apply_account_record(Client& client, vl::ByteView record,
                                                      vl::crypto::FixedView<32> key) {
  const ClientError invalid(ClientErrorKind::PickleInvalid);
  RecordReader r{record};
  // An empty record reads as version 0 and is refused here.
  if (r.u8() != kAccountRecordVersion) return std::unexpected(invalid);
  const vl::ByteView identity = r.raw(HYBRID_SK_LEN);
  const vl::ByteView device = r.raw(32);
  const vl::ByteView pickle = r.bytes();
  if (r.failed) return std::unexpected(invalid);
  auto account = session::unpickle_olm_account(vl::as_string(pickle), key);
  if (!account) return std::unexpected(invalid);
  std::optional<session::KemKeyPair> retained;
  std::array<std::optional<session::KemKeyPair>, kRetainedCards - 1> previous;
  std::array<CardUse, kRetainedCards> uses;
  std::optional<DirectoryHead> head;
  std::map<std::string, NameBinding> names;
  if (!read_seed(r, retained)) return std::unexpected(invalid);
  for (auto& pair : previous)
    if (!read_seed(r, pair)) return std::unexpected(invalid);
  for (CardUse& use : uses) {
    if (r.u8() == 1) use.one_time_key = r.fixed<32>();
    const std::uint64_t n = r.u64();
    // The reader does not stop the loop at the end of the record but goes on giving zeros, so an
    // unchecked count could append digests almost without end.
    if (n > kMaxFirstMessagesPerCard) return std::unexpected(invalid);
    for (std::uint64_t i = 0; i < n; ++i) use.opened.push_back(r.fixed<32>());
  }
  // The braces matter: a braced list is evaluated left to right, so the size is read before the
  // hash, as written.
  if (r.u8() == 1) head = DirectoryHead{r.u64(), r.fixed<32>()};
  const std::uint64_t n_names = r.u64();
  // Each name takes at least 64 bytes (an 8-byte length, a 32-byte id and three 8-byte numbers),
  // so a count above the record's size cannot be right. The check bounds the loop below.
  if (n_names > record.size()) return std::unexpected(invalid);
  for (std::uint64_t i = 0; i < n_names; ++i) {
    std::string name(vl::as_string(r.bytes()));
    NameBinding b;
    b.account_id = AccountId(r.fixed<32>());
    b.version = r.u64();
    b.published = r.u64();
    b.seen_at = r.u64();
    names.insert_or_assign(std::move(name), b);
  }
  // Catches any read that failed in the loops above, which do not check for themselves, and any
  // bytes left over.
  if (!r.done()) return std::unexpected(invalid);
  vl::crypto::Secret<HYBRID_SK_LEN> identity_secret{};
  std::copy(identity.begin(), identity.end(), identity_secret.data());
  // No error is returned from here on, so the new state is taken over as a whole. The account id
  // is derived again so that it matches the new identity.
  client.identity = session::identity_from_secret_bytes(identity_secret.view());
  client.account_id = session::derive_account_id(session::identity_public_key(client.identity));
  client.device = vl::crypto::Secret<32>(device.first<32>());
  client.account = std::move(*account);
  client.retained_kem = std::move(retained);
  client.previous_kems = std::move(previous);
  client.card_use = std::move(uses);
  client.seen_directory_head = head;
  client.seen_names = std::move(names);
  return {};
}

std::expected<Client, ClientError> restore_client(vl::ByteView pickle,
                                                  vl::crypto::FixedView<32> key) {
  auto plain = open_blob(key, pickle);
  if (!plain) return std::unexpected(plain.error());
  json::ParseOptions options = model::stored_parse_options(true);
  options.max_depth = 128;
  auto tree = json::parse(plain->view(), options);
  *plain = vl::crypto::SecretBytes();  // freeing it wipes it
  // Tested only after the plaintext has been released, so that it is wiped when parsing fails too.
  if (!tree) return std::unexpected(ClientError(ClientErrorKind::PickleInvalid));
  auto client = read_snapshot(*tree, key);
  // The tree holds secrets as well. The result is kept in a variable so that the wipe happens
  // whether or not the snapshot was accepted.
  json::wipe(*tree);
  return client;
}

vl::Bytes seal_blob(vl::crypto::FixedView<32> key, vl::ByteView plaintext) {
  return model::seal_blob(key, plaintext);
}

// Whatever the reason the blob did not open, the caller gets PickleInvalid.
std::expected<vl::crypto::SecretBytes, ClientError> open_blob(vl::crypto::FixedView<32> key,
                                                              vl::ByteView blob) {
  auto plain = model::open_blob(key, blob);
  if (!plain) return std::unexpected(ClientError(ClientErrorKind::PickleInvalid));
  return std::move(*plain);
}

void drop_kem_keypair(std::optional<session::KemKeyPair>& pair) noexcept { pair.reset(); }

// Slot 0 of card_use is the current card, with its key pair in retained_kem; higher slots are
// older. Example with four slots, slot 3 marked directory: slot 2 is dropped, 1 moves to 2, 0
// moves to 1, and slot 3 stays with previous_kems[2]. Slot 0 is left empty for the caller to fill.
void retire_retained_card(Client& client) noexcept {
  // The oldest pairing card makes room; only when there is none does the oldest card go.
  std::size_t gone = client.card_use.size() - 1;
  // Searches from the oldest slot and stops before slot 0, so `gone` is at least 1 provided there
  // is more than one slot. An unused slot is not marked directory and so can be the one that goes.
  for (std::size_t i = gone; i > 0; --i) {
    if (!client.card_use[i].directory) {
      gone = i;
      break;
    }
  }
  CardUse& oldest = client.card_use[gone];
  // Without its one-time key the account can no longer open first messages to that card. The
  // result is ignored because the slot is given up either way.
  if (oldest.one_time_key) (void)client.account.remove_one_time_key(*oldest.one_time_key);
  // previous_kems[i - 1] goes with card_use[i].
  for (std::size_t i = gone; i > 1; --i) {
    // Runs from the high index down, so that each entry is moved on before it is overwritten.
    client.previous_kems[i - 1] = std::move(client.previous_kems[i - 2]);
  }
  for (std::size_t i = gone; i > 0; --i) {
    client.card_use[i] = std::move(client.card_use[i - 1]);
  }
  client.previous_kems[0] = std::move(client.retained_kem);
  // A moved-from optional still counts as holding a value, so without the reset the client would
  // seem to have a current card.
  client.retained_kem.reset();
  client.card_use[0] = CardUse{};
}

}  // namespace velsora::client
