// The controller's sealed snapshot: building it from a live controller and restoring a
// controller from it.

#include <algorithm>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/secret.hpp>

#include "controller_core.hpp"
#include "controller_inbound.hpp"
#include "controller_outbound.hpp"
#include "controller_strangers.hpp"
#include "record_binding.hpp"

namespace velsora::controller {

namespace {

template <class K, class V, class Map>
std::vector<std::pair<K, V>> pairs_of(const Map& map) {
  std::vector<std::pair<K, V>> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(k, v);
  return out;
}

}  // namespace

namespace {

model::AppSnapshot snapshot_of(AppController& c, vl::crypto::FixedView<32> key, bool with_log) {
  model::AppSnapshot s;
  s.client_pickle = client::save_client(in(c).identity.client, key);
  s.contacts = pairs_of<AccountId, ContactCard>(in(c).people.contacts.all());
  if (with_log) s.log = in(c).chats.log;
  bind_settings(in(c), s, [](auto& setting, const auto& state) { setting = *state; });
  each_keyed_column(in(c), [&](const auto& field, const auto& column) {
    using Form = typename std::remove_cvref_t<decltype(field)>::FormType;
    list_column<Form>(column, s.*field.column);
  });
  s.outbox = in(c).delivery.outbox;
  if (in(c).mls.engine) {
    if (const vl::crypto::SecretBytes* state = in(c).mls.export_state()) {
      const vl::ByteView bytes = state->view();
      s.mls_state = vl::Bytes(bytes.begin(), bytes.end());
    }
  }
  for (const auto& [held, transfer] : in(c).delivery.chunks)
    s.transfers.push_back(model::HeldTransfer{held.first, held.second, transfer});
  return s;
}

}  // namespace

model::AppSnapshot snapshot_of(AppController& c, vl::crypto::FixedView<32> key) {
  return snapshot_of(c, key, true);
}

store::SnapshotText snapshot_text(AppController& controller, vl::crypto::FixedView<32> key,
                                  model::HeldBodies held) {
  if (held == model::HeldBodies::References) in(controller).chats.log.keep_bodies_in_store();
  // The log is most of an account: it is written straight from the controller's own, the
  // bodies of its attachments left where they are kept.
  const model::AppSnapshot snapshot = snapshot_of(controller, key, false);
  const std::vector<model::ChatMessage>& log = in(controller).chats.log.messages();
  std::vector<model::SnapshotHole> holes;
  store::SnapshotText out;
  // Written in pieces straight into the one buffer it is kept in: the text of a large account
  // is tens of MB, and a whole second copy of it doubled what a checkpoint or a backup held. The
  // bound is reserved, not touched, so only what is written takes memory.
  out.text.reserve(model::app_snapshot_json_bound(snapshot, &log));
  model::write_app_snapshot_json_in_pieces(
      snapshot, [&out](std::string_view piece) { out.text.append(vl::as_bytes(piece)); }, &holes,
      &log, held);
  out.holes.reserve(holes.size());
  for (const auto& h : holes) out.holes.push_back({h.at, h.seq});
  return out;
}

vl::Bytes build_snapshot(AppController& controller, vl::crypto::FixedView<32> key) {
  const store::SnapshotText text = snapshot_text(controller, key);
  if (auto sealed =
          store::seal_snapshot_text(key, text, *in(controller).host.bodies, controller.random()))
    return std::move(*sealed);
  // A body that no longer reads back: the account is written with that attachment empty
  // rather than not at all.
  store::MemoryBodies none;
  for (const auto& h : text.holes) {
    if (auto b64 = in(controller).host.bodies->read_b64(h.seq)) {
      (void)none.put_b64(h.seq, *b64);
    } else {
      (void)none.put(h.seq, {});
    }
  }
  return *store::seal_snapshot_text(key, text, none, controller.random());
}

namespace {
std::expected<AppController, AppError> restore_parsed(
    model::ReadResult<model::AppSnapshot> parsed, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env);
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

namespace {

// The text read, and each attachment whose body was cut out of it given the next body, in the
// text's order. One named by reference left only its empty "data_b64" to cut, where the text was
// cut at all (a text replayed from a journal of the earlier form is read whole).
std::optional<model::ReadResult<model::AppSnapshot>> parse_and_place(
    vl::ByteView text, std::span<const store::BodyRange> bodies,
    std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
  auto parsed = model::parse_app_snapshot_json(text);
  if (!parsed) return std::nullopt;
  std::size_t empty = 0;
  for (const ChatMessage& m : parsed->log)
    if (m.att && m.att->data_b64.empty()) ++empty;
  const bool references_cut = bodies.size() == empty;
  placed.clear();
  std::size_t next = 0;
  for (ChatMessage& m : parsed->log) {
    if (!m.att || !m.att->data_b64.empty()) continue;
    if (m.att->held_digest) {
      if (!references_cut) continue;
      if (bodies[next++].length != 0) return std::nullopt;
      continue;
    }
    if (next == bodies.size()) return std::nullopt;
    m.att->held_size = bodies[next].size;
    placed.emplace_back(m.seq, next++);
  }
  if (next != bodies.size()) return std::nullopt;
  return parsed;
}

}  // namespace

std::expected<AppController, AppError> restore_controller_from_text(
    vl::ByteView text, std::span<const store::BodyRange> bodies, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env,
    std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
  auto parsed = parse_and_place(text, bodies, placed);
  if (!parsed) return std::unexpected(AppError(model::AppErrorKind::SnapshotRestore));
  return restore_parsed(std::move(*parsed), key, std::move(transport), std::move(env));
}

std::expected<AppController, AppError> restore_controller_from_text(
    vl::crypto::SecretBytes text, std::span<const store::BodyRange> bodies,
    vl::crypto::FixedView<32> key, std::unique_ptr<client::RelayTransport> transport,
    ControllerEnv env, std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
  auto parsed = parse_and_place(text.view(), bodies, placed);
  // Gone (wiped) before the account is rebuilt: the text of a large account is tens of MB, and
  // the rebuilt sessions and log would otherwise stand beside it.
  text = vl::crypto::SecretBytes();
  if (!parsed) return std::unexpected(AppError(model::AppErrorKind::SnapshotRestore));
  return restore_parsed(std::move(*parsed), key, std::move(transport), std::move(env));
}

namespace {

std::expected<AppController, AppError> restore_parsed(
    model::ReadResult<model::AppSnapshot> parsed, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  const AppError failed(model::AppErrorKind::SnapshotRestore);
  if (!parsed) return std::unexpected(failed);
  model::AppSnapshot& s = *parsed;

  auto restored_client = client::restore_client(s.client_pickle, key);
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
  in(c).chats.log.set_bodies(in(c).host.bodies);
  bind_settings(in(c), s, [](auto& setting, auto& state) { state = std::move(setting); });
  // A key listed twice: a mark is held once, the later value wins.
  each_keyed_column(in(c), [&](const auto& field, auto& column) {
    using Form = typename std::remove_cvref_t<decltype(field)>::FormType;
    Form::each(std::move(s.*field.column),
               [&](const auto& id, auto value) { put_column(column, id, std::move(value)); });
  });
  drop_strangers_without_cards(c);
  in(c).delivery.outbox = std::move(s.outbox);
  if (engine) in(c).mls.restore(std::move(*engine), *s.mls_state);
  for (auto& t : s.transfers) {
    in(c).delivery.chunks.insert_or_assign(std::make_pair(t.sender, std::move(t.id)),
                                           std::move(t.transfer));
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
  auto old_session = in(c).identity.client.sessions.take(peer);
  auto old_device = in(c).identity.client.peer_device.take(peer);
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
  if (old_session) in(c).identity.client.sessions.insert_or_assign(peer, std::move(*old_session));
  if (old_device) in(c).identity.client.peer_device.insert_or_assign(peer, *old_device);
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
