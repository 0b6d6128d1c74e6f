// The controller's sealed snapshot: building it from a live controller and restoring a
// controller from it.

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/secret.hpp>

#include "controller_internal.hpp"

namespace velsora::controller {

namespace {

template <class K, class Set>
std::vector<K> list_of(const Set& set) {
  return std::vector<K>(set.begin(), set.end());
}

template <class K, class V, class Map>
std::vector<std::pair<K, V>> pairs_of(const Map& map) {
  std::vector<std::pair<K, V>> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(k, v);
  return out;
}

// The text is written into storage reserved once for all of it, so nothing was ever written
// past its end: wiping what it holds is enough, and spares touching the reserve it never used.
void wipe_text(std::string& s) noexcept {
  vl::crypto::wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

namespace {

model::AppSnapshot snapshot_of(AppController& c, vl::crypto::FixedView<32> key, bool with_log,
                               bool with_head = true) {
  model::AppSnapshot s;
  if (with_head) {
    s.client_pickle = client::save_client(in(c).identity.client, key);
    s.contacts = pairs_of<AccountId, ContactCard>(in(c).people.contacts);
  }
  if (with_log) s.log = in(c).chats.log;
  s.seq = in(c).chats.seq;
  s.last_receive_ok = in(c).delivery.last_receive_ok;
  s.muted = list_of<ConversationId>(in(c).chats.muted);
  s.blocked = list_of<AccountId>(in(c).people.blocked);
  s.disappearing = pairs_of<ConversationId, std::uint64_t>(in(c).chats.disappearing);
  s.kt_vrf_pin = in(c).identity.kt_vrf_pin;
  s.kt_log_pin = in(c).identity.kt_log_pin;
  s.verified = list_of<AccountId>(in(c).people.verified);
  s.strangers = list_of<AccountId>(in(c).people.strangers);
  s.acks_owed = in(c).delivery.acks_owed;
  s.aliases = pairs_of<AccountId, std::string>(in(c).people.aliases);
  s.my_username = in(c).identity.my_username;
  s.outbox = in(c).delivery.outbox;
  s.send_read_receipts = in(c).chats.send_read_receipts;
  s.pinned = list_of<ConversationId>(in(c).chats.pinned);
  if (in(c).mls.engine) {
    if (const vl::crypto::SecretBytes* state = in(c).mls.export_state()) {
      const vl::ByteView bytes = state->view();
      s.mls_state = vl::Bytes(bytes.begin(), bytes.end());
    }
  }
  s.groups = pairs_of<GroupId, GroupMeta>(in(c).mls.groups);
  s.group_salts = pairs_of<GroupId, model::GroupSalt>(in(c).mls.group_salts);
  s.read_upto = pairs_of<ConversationId, std::uint64_t>(in(c).chats.read_upto);
  return s;
}

}  // namespace

model::AppSnapshot snapshot_of(AppController& c, vl::crypto::FixedView<32> key) {
  return snapshot_of(c, key, true);
}

vl::Bytes build_snapshot(AppController& controller, vl::crypto::FixedView<32> key) {
  model::SnapshotLayout layout;
  return build_snapshot(controller, key, layout);
}

vl::Bytes build_snapshot(AppController& controller, vl::crypto::FixedView<32> key,
                         model::SnapshotLayout& layout) {
  // A build that notes nothing leaves nothing for the next mark to take.
  in(controller).host.pending_marks.wipe();
  // The log is most of an account's state, and a build mostly finds it as the last one left
  // it: its kept text stands in for it.
  const model::AppSnapshot snapshot = snapshot_of(controller, key, false);
  const std::string_view log_text = in(controller).chats.log.stored_text();
  std::string text;
  std::size_t log_at = 0;
  model::write_app_snapshot_json(snapshot, log_text, text, log_at);
  layout = model::SnapshotLayout{log_at, log_text.size(), text.size() - log_at - log_text.size()};
  vl::Bytes sealed = model::seal_blob(
      key, vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      controller.random());
  wipe_text(text);
  return sealed;
}

model::SnapshotChange snapshot_change(AppController& controller, vl::crypto::FixedView<32> key) {
  const model::AppSnapshot snapshot = snapshot_of(controller, key, false);
  model::SnapshotChange change;
  model::write_app_snapshot_json_around_log(snapshot, change.head, change.tail);
  const std::string_view log_text = in(controller).chats.log.stored_text();
  change.log_kept = in(controller).chats.log.text_kept_since_mark();
  change.log_added = log_text.substr(change.log_kept);
  return change;
}

SnapshotMarks& SnapshotMarks::operator=(SnapshotMarks&& other) noexcept {
  if (this != &other) {
    wipe();
    valid = other.valid;
    outer_size = other.outer_size;
    outer_head = other.outer_head;
    contacts_end = other.contacts_end;
    log = other.log;
    tail = other.tail;
    tail_text = std::move(other.tail_text);
    contacts = std::move(other.contacts);
    pickle_size = other.pickle_size;
    pickle_head = other.pickle_head;
    pickle_account = other.pickle_account;
    pickle_rest = other.pickle_rest;
    pickle_head_text = std::move(other.pickle_head_text);
    pickle_account_text = std::move(other.pickle_account_text);
    pickle_rest_text = std::move(other.pickle_rest_text);
    sessions = std::move(other.sessions);
    other.valid = false;
  }
  return *this;
}

SnapshotMarks::~SnapshotMarks() { wipe(); }

void SnapshotMarks::wipe() noexcept {
  wipe_text(tail_text);
  wipe_text(pickle_head_text);
  wipe_text(pickle_account_text);
  wipe_text(pickle_rest_text);
  contacts.clear();
  sessions.clear();
  valid = false;
}

namespace {

// Appends to a text that holds secrets: where it must grow, the bytes it held are wiped before
// their storage is given back, so no copy of them is left in freed memory.
void append_secret(std::string& out, std::string_view text) {
  if (out.capacity() - out.size() < text.size()) {
    std::string grown;
    grown.reserve(std::max(2 * out.capacity(), out.size() + text.size()));
    grown.append(out);
    wipe_text(out);
    out = std::move(grown);
  }
  out.append(text);
}

constexpr std::string_view kOuterHead = "{\"client_pickle\":,\"contacts\":[";
constexpr std::string_view kContactsEnd = "],\"log\":[";

// One of the two texts as it is told: pieces kept from the marked text and pieces written out
// (into the delta's `added`, or, for a whole build, into the text itself).
class TextTeller {
 public:
  TextTeller(model::SnapshotDelta::Text* told, std::string* added, std::string* whole)
      : told_(told), added_(added), whole_(whole) {}

  SnapshotMarks::At keep(SnapshotMarks::At was) {
    const SnapshotMarks::At now{size_, was.size};
    if (was.size == 0) return now;
    auto& pieces = told_->pieces;
    if (!pieces.empty() && pieces.back().kept && pieces.back().at + pieces.back().size == was.at) {
      pieces.back().size += was.size;
    } else {
      pieces.push_back({true, was.at, was.size});
    }
    size_ += was.size;
    return now;
  }

  SnapshotMarks::At put(std::string_view text) {
    const SnapshotMarks::At now{size_, text.size()};
    if (text.empty()) return now;
    if (whole_ != nullptr) {
      append_secret(*whole_, text);
    } else {
      append_secret(*added_, text);
      auto& pieces = told_->pieces;
      if (!pieces.empty() && !pieces.back().kept) {
        pieces.back().size += text.size();
      } else {
        pieces.push_back({false, 0, text.size()});
      }
    }
    size_ += text.size();
    return now;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  model::SnapshotDelta::Text* told_;
  std::string* added_;
  std::string* whole_;
  std::size_t size_ = 0;
};

// The marks of the text told against, found by id. A state that added or dropped nothing lists
// its parts in the order they were written, so the mark at the same place is tried first; only
// where it is another one are the marks indexed by id (once per telling).
template <class Mark, AccountId Mark::*Id>
class MarkIndex {
 public:
  explicit MarkIndex(const std::vector<Mark>* marks) : marks_(marks) {}

  // The mark of `id`, where it can be kept at place `at` (the first place has no comma).
  const Mark* find(std::size_t at, const AccountId& id, bool first) {
    if (marks_ == nullptr) return nullptr;
    const std::vector<Mark>& marks = *marks_;
    std::size_t found = at;
    if (at >= marks.size() || !(marks[at].*Id == id)) {
      if (by_id_.empty()) {
        by_id_.reserve(marks.size());
        for (std::size_t i = 0; i < marks.size(); ++i) by_id_.emplace(marks[i].*Id, i);
      }
      auto it = by_id_.find(id);
      if (it == by_id_.end()) return nullptr;
      found = it->second;
    }
    return (found == 0) == first ? &marks[found] : nullptr;
  }

 private:
  const std::vector<Mark>* marks_;
  std::unordered_map<AccountId, std::size_t> by_id_;
};

// Tells the state against `base` (nullptr: writes both texts whole into `outer` and `pickle`),
// and notes where each part now lies in `next`.
void tell_state(AppController& c, vl::crypto::FixedView<32> key, const SnapshotMarks* base,
                model::SnapshotDelta* delta, std::string* outer, std::string* pickle,
                SnapshotMarks& next) {
  next.wipe();
  std::string scratch;
  const auto put_scratch = [&](TextTeller& t) {
    const SnapshotMarks::At at = t.put(scratch);
    wipe_text(scratch);
    return at;
  };

  // The outer text: contacts written only where their card changed, the log's kept text named,
  // the members after the log written every time and kept where they read the same.
  TextTeller t(delta != nullptr ? &delta->outer : nullptr,
               delta != nullptr ? &delta->added : nullptr, outer);
  next.outer_head = base != nullptr ? t.keep(base->outer_head) : t.put(kOuterHead);
  next.contacts.reserve(in(c).people.contacts.size());
  MarkIndex<SnapshotMarks::Contact, &SnapshotMarks::Contact::id> base_contacts(
      base != nullptr ? &base->contacts : nullptr);
  for (const auto& [id, card] : in(c).people.contacts) {
    const bool first = next.contacts.empty();
    SnapshotMarks::Contact mark{id, {}, nullptr};
    const SnapshotMarks::Contact* was = base_contacts.find(next.contacts.size(), id, first);
    if (was != nullptr && (in(c).host.cards_set.empty() || !in(c).host.cards_set.contains(id) ||
                           *was->card == card)) {
      mark.at = t.keep(was->at);
      mark.card = was->card;
    } else {
      scratch.reserve(model::contact_card_json_bound(card) +
                      model::json_byte_array_bound(model::kIdLen) + 8);
      if (!first) scratch.push_back(',');
      scratch.push_back('[');
      model::write_json_id(id, scratch);
      scratch.push_back(',');
      model::write_contact_card_json(card, scratch);
      scratch.push_back(']');
      mark.at = put_scratch(t);
      mark.card = std::make_shared<const ContactCard>(card);
    }
    next.contacts.push_back(std::move(mark));
  }
  next.contacts_end = base != nullptr ? t.keep(base->contacts_end) : t.put(kContactsEnd);
  const std::string_view log_text = in(c).chats.log.stored_text();
  if (base != nullptr) {
    const std::size_t kept = in(c).chats.log.text_kept_since_mark();
    const SnapshotMarks::At at = t.keep({base->log.at, kept});
    t.put(log_text.substr(kept));
    next.log = {at.at, log_text.size()};
  } else {
    next.log = t.put(log_text);
  }
  {
    const model::AppSnapshot tail_state = snapshot_of(c, key, false, false);
    model::write_app_snapshot_json_tail(tail_state, next.tail_text);
  }
  next.tail = (base != nullptr && base->tail_text == next.tail_text) ? t.keep(base->tail)
                                                                     : t.put(next.tail_text);
  next.outer_size = t.size();
  // The client pickle's text: the head and rest are written every time (the account pickle in
  // the head is made afresh), each session only when it moved.
  {
    const client::ClientSaveParts parts = client::save_client_parts(in(c).identity.client, key);
    std::size_t bound = parts.head.size() + parts.rest.size();
    for (const auto& session : parts.sessions)
      bound += client::client_session_entry_bound(session.pickle->size());
    if (pickle != nullptr) pickle->reserve(bound);
    TextTeller tp(delta != nullptr ? &delta->pickle : nullptr,
                  delta != nullptr ? &delta->added : nullptr, pickle);
    const std::string_view head = std::string_view(parts.head).substr(0, parts.head_account_at);
    const std::string_view account = std::string_view(parts.head).substr(parts.head_account_at);
    next.pickle_head = (base != nullptr && base->pickle_head_text == head)
                           ? tp.keep(base->pickle_head)
                           : tp.put(head);
    next.pickle_head_text = head;
    next.pickle_account = (base != nullptr && base->pickle_account_text == account)
                              ? tp.keep(base->pickle_account)
                              : tp.put(account);
    next.pickle_account_text = account;
    next.sessions.reserve(parts.sessions.size());
    MarkIndex<SnapshotMarks::Session, &SnapshotMarks::Session::peer> base_sessions(
        base != nullptr ? &base->sessions : nullptr);
    for (std::size_t i = 0; i < parts.sessions.size(); ++i) {
      const auto& session = parts.sessions[i];
      const bool first_session = i == 0;
      SnapshotMarks::Session mark{*session.peer, {}, session.revision};
      const SnapshotMarks::Session* was = base_sessions.find(i, *session.peer, first_session);
      if (was != nullptr && was->revision == session.revision) {
        mark.at = tp.keep(was->at);
      } else {
        scratch.reserve(client::client_session_entry_bound(session.pickle->size()));
        client::write_client_session_entry(*session.peer, *session.pickle, first_session, scratch);
        mark.at = put_scratch(tp);
      }
      next.sessions.push_back(mark);
    }
    next.pickle_rest = (base != nullptr && base->pickle_rest_text == parts.rest)
                           ? tp.keep(base->pickle_rest)
                           : tp.put(parts.rest);
    next.pickle_rest_text = parts.rest;
    next.pickle_size = tp.size();
  }
  next.valid = true;
  if (delta != nullptr) {
    delta->outer.base_size = base->outer_size;
    delta->outer.size = next.outer_size;
    delta->pickle.base_size = base->pickle_size;
    delta->pickle.size = next.pickle_size;
  }
}

}  // namespace

vl::Bytes build_snapshot_marked(AppController& controller, vl::crypto::FixedView<32> key) {
  std::string outer;
  std::string pickle;
  tell_state(controller, key, nullptr, nullptr, &outer, &pickle, in(controller).host.pending_marks);
  const vl::Bytes sealed_pickle = model::seal_blob(
      key, vl::ByteView(reinterpret_cast<const std::uint8_t*>(pickle.data()), pickle.size()),
      controller.random());
  wipe_text(pickle);
  std::string text;
  text.reserve(outer.size() + model::json_byte_array_bound(sealed_pickle.size()));
  text.append(std::string_view(outer).substr(0, model::kSnapshotPickleAt));
  model::write_json_byte_array(sealed_pickle, text);
  text.append(std::string_view(outer).substr(model::kSnapshotPickleAt));
  wipe_text(outer);
  vl::Bytes sealed = model::seal_blob(
      key, vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      controller.random());
  wipe_text(text);
  return sealed;
}

std::optional<model::SnapshotDelta> snapshot_delta(AppController& controller,
                                                   vl::crypto::FixedView<32> key) {
  if (!in(controller).host.snapshot_marks.valid) return std::nullopt;
  model::SnapshotDelta delta;
  tell_state(controller, key, &in(controller).host.snapshot_marks, &delta, nullptr, nullptr,
             in(controller).host.pending_marks);
  return delta;
}

void mark_snapshot_written(AppController& controller) noexcept {
  in(controller).chats.log.mark();
  SnapshotMarks& next = in(controller).host.pending_marks;
  if (!next.valid) {
    in(controller).host.snapshot_marks.wipe();
    return;
  }
  // The marks let go keep their storage for the next telling. The cards set since the last
  // marks were told with these (a telling and its mark are one write), so none is left to check.
  std::swap(in(controller).host.snapshot_marks, next);
  next.wipe();
  in(controller).host.cards_set.clear();
}

namespace {
std::expected<AppController, AppError> restore_parsed(
    model::ReadResult<model::AppSnapshot> parsed, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env,
    const vl::ByteView* pickle_text = nullptr);
}  // namespace

std::expected<AppController, AppError> restore_controller(
    vl::ByteView sealed, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  auto text = model::open_blob(key, sealed);
  if (!text) return std::unexpected(AppError(model::AppErrorKind::SnapshotRestore));
  auto parsed = model::parse_app_snapshot_json(text->view());
  // Dropped, not cleared: freeing it wipes it, and clearing first would wipe it twice.
  *text = vl::crypto::SecretBytes();
  return restore_parsed(std::move(parsed), key, std::move(transport), std::move(env));
}

std::expected<AppController, AppError> restore_controller_from_text(
    vl::ByteView text, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  return restore_parsed(model::parse_app_snapshot_json(text), key, std::move(transport),
                        std::move(env));
}

std::expected<AppController, AppError> restore_controller_from_parts(
    vl::ByteView outer, vl::ByteView pickle, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  const std::string_view o = vl::as_string(outer);
  if (!o.starts_with(model::kSnapshotPickleKey))
    return std::unexpected(AppError(model::AppErrorKind::SnapshotRestore));
  // The pickle's place holds an empty byte string: the client comes from its own text.
  std::string text;
  text.reserve(o.size() + 2);
  text.append(o.substr(0, model::kSnapshotPickleAt));
  text.append("[]");
  text.append(o.substr(model::kSnapshotPickleAt));
  auto parsed = model::parse_app_snapshot_json(
      vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe_text(text);
  return restore_parsed(std::move(parsed), key, std::move(transport), std::move(env), &pickle);
}

namespace {

std::expected<AppController, AppError> restore_parsed(
    model::ReadResult<model::AppSnapshot> parsed, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env,
    const vl::ByteView* pickle_text) {
  const AppError failed(model::AppErrorKind::SnapshotRestore);
  if (!parsed) return std::unexpected(failed);
  model::AppSnapshot& s = *parsed;

  auto restored_client = pickle_text != nullptr
                             ? client::restore_client_from_text(*pickle_text, key)
                             : client::restore_client(s.client_pickle, key);
  if (!restored_client) return std::unexpected(failed);

  std::optional<MlsEngine> engine;
  if (s.mls_state) {
    MlsEngineEnvironment mls_env;
    mls_env.random = env.random;
    mls_env.account = &restored_client->identity;
    auto imported = import_engine_state(*s.mls_state, std::move(mls_env));
    if (!imported) return std::unexpected(failed);
    engine = std::move(*imported);
  }

  AppController c(std::move(*restored_client), std::move(transport), std::move(env));
  for (auto& [id, card] : s.contacts) in(c).people.contacts.insert_or_assign(id, std::move(card));
  in(c).chats.log = std::move(s.log);
  in(c).chats.seq = s.seq;
  in(c).delivery.last_receive_ok = s.last_receive_ok;
  in(c).chats.muted.insert(s.muted.begin(), s.muted.end());
  in(c).people.blocked.insert(s.blocked.begin(), s.blocked.end());
  for (const auto& [id, secs] : s.disappearing) in(c).chats.disappearing.insert_or_assign(id, secs);
  in(c).identity.kt_vrf_pin = std::move(s.kt_vrf_pin);
  in(c).identity.kt_log_pin = s.kt_log_pin;
  in(c).people.verified.insert(s.verified.begin(), s.verified.end());
  for (const auto& id : s.strangers) {
    if (in(c).people.contacts.contains(id)) in(c).people.strangers.insert(id);
  }
  for (auto& [id, alias] : s.aliases) in(c).people.aliases.insert_or_assign(id, std::move(alias));
  in(c).delivery.acks_owed = std::move(s.acks_owed);
  in(c).identity.my_username = std::move(s.my_username);
  in(c).delivery.outbox = std::move(s.outbox);
  in(c).chats.pinned.insert(s.pinned.begin(), s.pinned.end());
  in(c).chats.send_read_receipts = s.send_read_receipts;
  if (engine) in(c).mls.restore(std::move(*engine), *s.mls_state);
  for (auto& [id, meta] : s.groups) in(c).mls.groups.insert_or_assign(id, std::move(meta));
  for (const auto& [id, salt] : s.group_salts) in(c).mls.group_salts.insert_or_assign(id, salt);
  for (const auto& [id, upto] : s.read_upto) {
    auto [at, fresh] = in(c).chats.read_upto.try_emplace(id, upto);
    if (!fresh) at->second = std::max(at->second, upto);
  }
  (void)c.take_changed();
  return c;
}

}  // namespace

namespace {

// The first message of the new session is a receipt that names no message: every peer opens
// it, which moves the peer to the new session, and it marks nothing.
void restart_session(AppController& c, const AccountId& peer) {
  if (in(c).people.blocked.contains(peer)) return;
  std::optional<model::ContactCard> card;
  if (auto fetched = client::fetch_contact_card(*in(c).delivery.transport, peer)) {
    card = std::move(*fetched);
  } else if (auto stored = in(c).people.contacts.find(peer);
             stored != in(c).people.contacts.end()) {
    card = stored->second;
  }
  if (!card) return;
  auto old_session = in(c).identity.client.sessions.extract(peer);
  auto old_device = in(c).identity.client.peer_device.extract(peer);
  vl::json::Value body = vl::json::Value::object();
  body.set("op", vl::json::Value::string("rcpt"));
  body.set("digest", vl::json::Value::string(""));
  if (auto first = client::encrypt_first_message(in(c).identity.client, *card,
                                                 build_control_message(body))) {
    // Queued counts as sent: the outbox hands it over before anything written later.
    if (deliver_or_queue(c, peer, std::move(first->envelope))) return;
  }
  // Not sent at all: the peer never hears of the new session, so the old one, which may still
  // be current, is the better one to keep.
  in(c).identity.client.sessions.erase(peer);
  in(c).identity.client.peer_device.erase(peer);
  if (old_session) in(c).identity.client.sessions.insert(std::move(old_session));
  if (old_device) in(c).identity.client.peer_device.insert(std::move(old_device));
}

}  // namespace

// A backup holds each pairwise session as it stood at the export. Whatever the account sent or
// received after that moved both ratchets past it, so the restored sessions would neither open
// what the peer sends now nor send anything the peer still opens, and neither side would
// notice. What waits at the relay was written on the old sessions, so it is taken first, while
// they are still held.
void restart_sessions(AppController& c) {
  // The backup's group states may sit on sending generations this account used after the
  // export; sending on them again would reuse message keys (and the members refuse them). The
  // poll below may already send on them (a creator answers a key package or a leave with a
  // commit), so they move first.
  if (in(c).mls.engine) mls_skip_own_generations(*in(c).mls.engine);
  const CommandResponse taken = poll_command(c);
  const vl::json::Value* messages = taken.result ? taken.result->find("messages") : nullptr;
  if (messages != nullptr && messages->as_array() != nullptr) {
    // The page hears of what this poll took from its next one.
    for (const auto& m : *messages->as_array()) {
      const vl::json::Value* peer = m.find("peer");
      if (peer != nullptr && peer->as_string() != nullptr)
        in(c).changes.conversation(*peer->as_string());
    }
  }
  std::vector<AccountId> peers;
  for (const auto& [peer, session] : in(c).identity.client.sessions) peers.push_back(peer);
  for (const auto& peer : peers) restart_session(c, peer);
  in(c).changes.state();
}

}  // namespace velsora::controller
