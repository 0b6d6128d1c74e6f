// The controller's state as a whole and the operations every sending command shares.

#include <algorithm>
#include <utility>

#include <velsora/app/controller.hpp>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <vl/json/json.hpp>

#include "controller_internal.hpp"

namespace velsora::app {

AppController::AppController(client::Client c, std::unique_ptr<client::RelayTransport> t,
                             ControllerEnv e)
    : client(std::move(c)), transport(std::move(t)), env(std::move(e)) {}

std::int64_t AppController::now() const {
  if (env.clock) return env.clock();
  return static_cast<std::int64_t>(model::unix_now_secs());
}

vl::crypto::Random& AppController::random() const {
  return env.random != nullptr ? *env.random : vl::crypto::os_random();
}

AppController new_controller(std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  vl::crypto::Random& rng = env.random != nullptr ? *env.random : vl::crypto::os_random();
  client::Client c = client::new_client(rng);
  return AppController(std::move(c), std::move(transport), std::move(env));
}

void set_kt_vrf_pin(AppController& controller, vl::ByteView key) {
  if (key.empty() || controller.kt_vrf_pin.has_value()) return;
  controller.kt_vrf_pin = vl::Bytes(key.begin(), key.end());
}

bool take_changed(AppController& controller) noexcept {
  return std::exchange(controller.changed, false);
}

ChatMessage log_message(AppController& controller, model::Direction direction,
                        const ConversationId& peer, std::string text,
                        std::optional<model::Attachment> att, std::optional<std::string> from) {
  ChatMessage m;
  m.direction = direction;
  m.peer = model::hex_encode(peer);
  m.text = std::move(text);
  m.seq = controller.seq;
  m.ts = controller.now();
  m.att = std::move(att);
  m.from = std::move(from);
  // Writing to someone who reached us first makes them a contact this account chose.
  if (direction == model::Direction::Outgoing) controller.strangers.erase(AccountId(peer));
  controller.log.push_back(m);
  ++controller.seq;
  return m;
}

void set_message_digest(AppController& controller, std::uint64_t seq, std::string digest,
                        bool taken_at_once) {
  for (ChatMessage& m : controller.log) {
    if (m.seq != seq) continue;
    m.digest = std::move(digest);
    m.pending = !taken_at_once;
    return;
  }
}

std::expected<vl::Bytes, AppError> encrypt_outgoing(AppController& controller, const AccountId& peer,
                                                    vl::ByteView plaintext, bool* created_session) {
  if (created_session != nullptr) *created_session = false;
  if (controller.blocked.contains(peer)) return std::unexpected(AppError(model::AppErrorKind::Blocked));
  return encrypt_session_or_card(controller, peer, plaintext, created_session);
}

std::expected<vl::Bytes, AppError> encrypt_session_or_card(AppController& controller,
                                                           const AccountId& peer,
                                                           vl::ByteView plaintext,
                                                           bool* created_session) {
  if (created_session != nullptr) *created_session = false;
  if (client::has_session(controller.client, peer)) {
    auto env = client::encrypt_for_peer(controller.client, peer, plaintext);
    if (!env) return std::unexpected(AppError::client(client::fmt_client_error(env.error())));
    return std::move(*env);
  }
  auto card = controller.contacts.find(peer);
  if (card == controller.contacts.end()) {
    return std::unexpected(AppError(model::AppErrorKind::NoSessionOrCard));
  }
  auto first = client::encrypt_first_message(controller.client, card->second, plaintext);
  if (!first) return std::unexpected(AppError::client(client::fmt_client_error(first.error())));
  if (created_session != nullptr) *created_session = true;
  return std::move(first->envelope);
}

namespace {

bool has_queued_item(const AppController& controller, const AccountId& peer) {
  return std::any_of(controller.outbox.begin(), controller.outbox.end(),
                     [&](const OutboxItem& item) { return item.peer == peer; });
}

AppError transport_error(const client::TransportError& e) {
  return AppError::transport(client::fmt_transport_error(e));
}

// Flushes in which the relay refused an item for good before it is given up.
constexpr std::uint32_t kMaxOutboxRefusals = 3;

// A refusal that trying again will not change: a client error of the relay's, other than the
// one for a route that already holds an item, a timed-out request or a rate limit.
bool refused_for_good(const client::TransportError& e) {
  return e.kind == client::TransportErrorKind::Rejected && e.text != kItemAlreadyPending &&
         e.status >= 400 && e.status <= 499 && e.status != 408 && e.status != 429;
}

// Drops the item at i and marks its message as not delivered.
void give_up_item(AppController& controller, std::size_t i) {
  auto& outbox = controller.outbox;
  const AccountId peer = outbox[i].peer;
  const std::uint64_t seq = outbox[i].seq;
  outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(i));
  const std::string hex = model::hex_encode(peer);
  for (ChatMessage& m : controller.log) {
    if (m.seq != seq) continue;
    if (m.direction == model::Direction::Outgoing && m.peer == hex) {
      m.pending = false;
      m.failed = true;
    }
    break;
  }
  controller.updated.insert(hex);
  controller.changed = true;
}

}  // namespace

std::expected<void, AppError> persist_now(AppController& controller, std::string_view consequence) {
  if (!controller.durability.persist) return {};
  auto written = controller.durability.persist();
  if (!written) return std::unexpected(AppError::save(written.error(), consequence));
  return {};
}

std::expected<bool, AppError> deliver_or_queue(AppController& controller, const AccountId& peer,
                                               vl::Bytes envelope, std::optional<std::uint64_t> seq) {
  const bool behind = has_queued_item(controller, peer);
  auto& outbox = controller.outbox;
  outbox.push_back(OutboxItem{peer, std::move(envelope), seq.value_or(controller.seq)});
  // Once the item is on disk, a crash before the relay's answer hands this same envelope over
  // again; without it the restarted program would encrypt anew from ratchet positions that the
  // peer may already have used.
  if (auto saved = persist_now(controller, kNothingSent); !saved) {
    outbox.pop_back();
    return std::unexpected(saved.error());
  }
  if (behind) return false;
  auto sent = controller.transport->submit_envelope(peer.raw(), outbox.back().payload);
  if (sent) {
    outbox.pop_back();
    return true;
  }
  const client::TransportError& e = sent.error();
  if (e.kind == client::TransportErrorKind::Network ||
      (e.kind == client::TransportErrorKind::Rejected && e.text == kItemAlreadyPending)) {
    return false;
  }
  outbox.pop_back();
  return std::unexpected(transport_error(e));
}

bool peer_can_send(const AppController& controller, std::string_view peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return false;
  if (client::has_session(controller.client, *id)) return true;
  if (controller.contacts.contains(*id)) return true;
  auto group = controller.groups.find(GroupId(*id));
  return group != controller.groups.end() && !group->second.ended;
}

bool flush_outbox(AppController& controller) { return flush_outbox_from(controller, 0); }

bool flush_outbox_from(AppController& controller, std::size_t first) {
  std::unordered_set<AccountId> skipped;
  bool taken = false;
  auto& outbox = controller.outbox;
  // The items ahead of `first` stay where they are, and so does everything of their peers.
  for (std::size_t k = 0; k < first && k < outbox.size(); ++k) skipped.insert(outbox[k].peer);
  std::size_t i = first;
  while (i < outbox.size()) {
    const AccountId peer = outbox[i].peer;
    if (skipped.contains(peer) || controller.blocked.contains(peer)) {
      ++i;
      continue;
    }
    auto sent = controller.transport->submit_envelope(peer.raw(), outbox[i].payload);
    if (sent) {
      const std::uint64_t seq = outbox[i].seq;
      outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(i));
      // A message that went out as several envelopes stays pending until the last one is
      // taken; and only an outgoing message can be pending (an item queued with the counter
      // of the next message must not touch an incoming one that took that seq).
      const bool more = std::any_of(outbox.begin(), outbox.end(), [&](const OutboxItem& item) {
        return item.seq == seq && item.peer == peer;
      });
      if (!more) {
        for (ChatMessage& m : controller.log) {
          if (m.seq != seq) continue;
          if (m.direction == model::Direction::Outgoing) m.pending = false;
          break;
        }
      }
      controller.updated.insert(model::hex_encode(peer));
      taken = true;
      continue;
    }
    const client::TransportError& e = sent.error();
    if (e.kind == client::TransportErrorKind::Network) break;
    // An envelope the relay keeps refusing for good would hold back every later item of its
    // peer for ever: after a few tries it is given up and the peer's next items go on.
    if (refused_for_good(e) && ++outbox[i].refusals >= kMaxOutboxRefusals) {
      give_up_item(controller, i);
      continue;
    }
    // A relay that refuses one route (already holding an item, or refusing it for now) must
    // not hold back every other peer's mail: pass over that peer for the rest of this flush and
    // keep its items for the next one.
    skipped.insert(peer);
    ++i;
  }
  return taken;
}

vl::Bytes build_control_message(const vl::json::Value& object) {
  vl::Bytes out(kControlMarker.begin(), kControlMarker.end());
  vl::json::write_to(out, object, vl::json::WriteOptions{vl::json::KeyOrder::sorted, false});
  return out;
}

namespace {

// The controller's transport, with the state written before a card goes out: making the card
// replaced the key pair that first messages to it will need, and a directory card whose keys
// are on no disk would leave every peer that fetches it unheard.
class WriteAheadTransport final : public client::RelayTransport {
 public:
  explicit WriteAheadTransport(AppController& c) : c_(c), t_(*c.transport) {}
  client::TransportResult<void> submit_envelope(client::RouteIdView route, vl::ByteView ct) override {
    return t_.submit_envelope(route, ct);
  }
  client::TransportResult<std::optional<vl::Bytes>> poll_relay(client::RouteIdView route,
                                                               const client::RoutePop& pop) override {
    return t_.poll_relay(route, pop);
  }
  client::TransportResult<void> publish_card(client::HybridPublicKeyView pub, vl::ByteView card,
                                             client::HybridSignatureView sig) override {
    if (auto saved = written(); !saved) return std::unexpected(saved.error());
    return t_.publish_card(pub, card, sig);
  }
  client::TransportResult<std::optional<vl::Bytes>> fetch_card(client::RouteIdView id) override {
    return t_.fetch_card(id);
  }
  std::int64_t server_time() override { return t_.server_time(); }
  client::TransportResult<bool> wait_relay(client::RouteIdView route, const client::RoutePop& pop) override {
    return t_.wait_relay(route, pop);
  }
  client::TransportResult<std::string> publish_pairing(client::HybridPublicKeyView pub, vl::ByteView card,
                                                       client::HybridSignatureView sig) override {
    if (auto saved = written(); !saved) return std::unexpected(saved.error());
    return t_.publish_pairing(pub, card, sig);
  }
  client::TransportResult<std::optional<vl::Bytes>> fetch_pairing(std::string_view code) override {
    return t_.fetch_pairing(code);
  }
  client::TransportResult<client::ClaimOutcome> post_username_claim(client::HybridPublicKeyView pub,
                                                                    std::string_view name,
                                                                    client::HybridSignatureView sig) override {
    return t_.post_username_claim(pub, name, sig);
  }
  client::TransportResult<std::optional<client::UsernameLookup>> lookup_username(std::string_view name) override {
    return t_.lookup_username(name);
  }
  client::TransportResult<std::optional<client::KtKeys>> fetch_kt_keys() override { return t_.fetch_kt_keys(); }
  client::TransportResult<std::optional<client::SignedTreeHead>> fetch_sth() override { return t_.fetch_sth(); }
  client::TransportResult<std::optional<client::WitnessedTreeHead>> fetch_witnessed_sth() override {
    return t_.fetch_witnessed_sth();
  }

  // The write failure that kept the card back, if one did.
  const std::optional<AppError>& refusal() const { return refusal_; }

 private:
  client::TransportResult<void> written() {
    auto saved = persist_now(c_, kNothingSent);
    if (saved) return {};
    refusal_ = saved.error();
    return std::unexpected(client::TransportError::rejected(model::message(saved.error())));
  }
  AppController& c_;
  client::RelayTransport& t_;
  std::optional<AppError> refusal_;
};

}  // namespace

std::expected<std::string, client::ClientError> publish_pairing_written_ahead(
    AppController& controller, std::optional<AppError>& refused) {
  WriteAheadTransport transport(controller);
  auto code = client::publish_pairing_card(controller.client, transport);
  refused = transport.refusal();
  return code;
}

std::expected<void, AppError> publish_self_card(AppController& controller) {
  WriteAheadTransport transport(controller);
  auto published = client::publish_directory_card(controller.client, transport);
  if (transport.refusal()) return std::unexpected(*transport.refusal());
  if (!published) return std::unexpected(AppError::transport(client::fmt_client_error(published.error())));
  return {};
}

void drop_controller_state(AppController&& controller) noexcept {
  // The client's keys are wiped by its own release; take it down before anything else.
  AppController gone = std::move(controller);
  { client::Client keys = std::move(gone.client); }
}

}  // namespace velsora::app
