// The outbound road: the commands that send (a message, a read marker, a timer, deletion for
// everyone) and the steps every send shares, in the order a send takes them: encrypt, log as
// pending, put in the outbox, write the state ahead, submit; the outbox flush that hands queued
// items over later; and the write-ahead transport that publishes cards only once their keys are
// on disk. Attachments and groups send through these steps from their own files.

#include "controller_outbound.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/model/command_results.hpp>

#include "controller_core.hpp"
#include "controller_groups.hpp"

namespace velsora::controller {

void set_message_digest(AppController& controller, std::uint64_t seq, std::string digest,
                        bool taken_at_once) {
  for (std::size_t i = 0; i < in(controller).chats.log.size(); ++i) {
    if (in(controller).chats.log[i].seq != seq) continue;
    ChatMessage& m = in(controller).chats.log.edit(i);
    m.digest = std::move(digest);
    m.pending = !taken_at_once;
    return;
  }
}

std::expected<vl::Bytes, AppError> encrypt_outgoing(AppController& controller,
                                                    const AccountId& peer, vl::ByteView plaintext,
                                                    bool* created_session) {
  if (created_session != nullptr) *created_session = false;
  if (in(controller).people.blocked.contains(peer))
    return std::unexpected(AppError(model::AppErrorKind::Blocked));
  return encrypt_session_or_card(controller, peer, plaintext, created_session);
}

std::expected<vl::Bytes, AppError> encrypt_session_or_card(AppController& controller,
                                                           const AccountId& peer,
                                                           vl::ByteView plaintext,
                                                           bool* created_session) {
  if (created_session != nullptr) *created_session = false;
  // The envelope says when it was written: one that waits in the outbox, or at a relay that was
  // down, still shows its writing time on the other side.
  const std::int64_t written_at = controller.now();
  if (client::has_session(in(controller).identity.client, peer)) {
    auto env =
        client::encrypt_for_peer(in(controller).identity.client, peer, plaintext, written_at);
    if (!env) return std::unexpected(client_app_error(env.error()));
    return std::move(*env);
  }
  auto card = in(controller).people.contacts.find(peer);
  if (card == in(controller).people.contacts.end() && shown_without_card(controller, peer)) {
    // A person whose conversation is shown can always be written back to, even one whose card
    // the account let go: the directory has it.
    auto fetched = client::fetch_contact_card(*in(controller).delivery.transport, peer);
    if (!fetched) return std::unexpected(client_app_error(fetched.error()));
    card = in(controller).people.contacts.insert_or_assign(peer, std::move(*fetched)).first;
  }
  if (card == in(controller).people.contacts.end()) {
    return std::unexpected(AppError(model::AppErrorKind::NoSessionOrCard));
  }
  auto first = client::encrypt_first_message(in(controller).identity.client, card->second,
                                             plaintext, written_at);
  if (!first) return std::unexpected(client_app_error(first.error()));
  if (created_session != nullptr) *created_session = true;
  return std::move(first->envelope);
}

namespace {

AppError transport_error(const client::TransportError& e) { return transport_app_error(e); }

// Flushes in which the relay refused an item for good before it is given up.
constexpr std::uint32_t kMaxOutboxRefusals = 3;

// How long a relay may answer an envelope with server errors before it is given up: a relay that
// restarts or is overloaded answers so for minutes; one still failing on it after this fails for
// good, and the message is told (as "may have been sent") rather than shown pending for ever.
constexpr std::int64_t kServerErrorPatienceSecs = 3600;

bool server_error(const client::TransportError& e) {
  return e.kind == client::TransportErrorKind::Rejected && e.status >= 500;
}

// Notes a server error's answer on the item; true once the relay has answered it so for longer
// than kServerErrorPatienceSecs.
bool failing_too_long(OutboxItem& item, const client::TransportError& e, std::int64_t now) {
  if (!server_error(e)) return false;
  if (item.failing_since == 0) {
    item.failing_since = now;
    return false;
  }
  return now - item.failing_since >= kServerErrorPatienceSecs;
}

// A refusal that trying again will not change: a client error of the relay's, other than the
// one for a route that already holds an item, a timed-out request or a rate limit. A refusal
// that names no status is the relay's own word too.
bool refused_for_good(const client::TransportError& e) {
  if (e.kind != client::TransportErrorKind::Rejected || e.text == kItemAlreadyPending) return false;
  if (e.status == 0) return true;
  return e.status >= 400 && e.status <= 499 && e.status != 408 && e.status != 429;
}

// Whether the relay may hold the envelope after that answer: no answer at all (the request may
// have been read before the connection went), a server error (a gateway may fail after the relay
// acted, and no status tells which) or an answer that does not read as one. The same bytes go
// again, and the receiver knows a second copy by its id.
bool may_have_taken(const client::TransportError& e) {
  if (e.kind != client::TransportErrorKind::Rejected) return true;
  return e.status >= 500;
}

// The relay's answer as the outbox reads it: a refusal that says the relay already has this very
// submit is a success.
client::TransportResult<void> submitted(client::TransportResult<void> sent) {
  if (!sent && sent.error().kind == client::TransportErrorKind::Rejected &&
      sent.error().text == kReplayTokenReused)
    return {};
  return sent;
}

bool is_group_message_to(const AppController& controller, const ChatMessage& m,
                         const AccountId& member) {
  auto id = model::parse_account_id(m.peer);
  if (!id) return false;
  auto group = in(controller).mls.groups.find(GroupId(*id));
  if (group == in(controller).mls.groups.end()) return false;
  const auto& members = group->second.members;
  return std::find(members.begin(), members.end(), member) != members.end();
}

}  // namespace

// Whether an envelope of the outgoing message m still waits in the outbox: one to its peer, or
// for a group message one to any member.
bool message_still_queued(const AppController& controller, const ChatMessage& m) {
  auto id = model::parse_account_id(m.peer);
  if (!id) return false;
  auto group = in(controller).mls.groups.find(GroupId(*id));
  return std::any_of(in(controller).delivery.outbox.begin(), in(controller).delivery.outbox.end(),
                     [&](const OutboxItem& item) {
                       if (item.seq != m.seq) return false;
                       if (group == in(controller).mls.groups.end()) return item.peer == *id;
                       const auto& members = group->second.members;
                       return std::find(members.begin(), members.end(), item.peer) != members.end();
                     });
}

namespace {

// Drops the item at i; its message is no longer on its way: not delivered when the relay never
// had it, "may have been sent" when an earlier answer left that open.
void give_up_item(AppController& controller, std::size_t i) {
  auto& outbox = in(controller).delivery.outbox;
  const AccountId peer = outbox[i].peer;
  const std::uint64_t seq = outbox[i].seq;
  const bool maybe_taken = outbox[i].maybe_taken;
  outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(i));
  const model::ConversationKey conv(peer);
  for (std::size_t j = 0; j < in(controller).chats.log.size(); ++j) {
    const ChatMessage& m = in(controller).chats.log[j];
    if (m.seq != seq) continue;
    if (m.direction == model::Direction::Outgoing &&
        (conv.names(m.peer) || is_group_message_to(controller, m, peer))) {
      const bool queued = message_still_queued(controller, m);
      ChatMessage& given_up = in(controller).chats.log.edit(j);
      given_up.pending = queued;
      if (maybe_taken) {
        given_up.maybe_sent = true;
      } else {
        given_up.failed = true;
      }
      in(controller).changes.conversation_and_state(model::ConversationKey::of_text(m.peer));
    }
    break;
  }
  in(controller).changes.conversation_and_state(conv);
}

}  // namespace

std::expected<void, AppError> persist_now(AppController& controller, std::string_view consequence) {
  if (!in(controller).host.durability.persist) return {};
  auto written = in(controller).host.durability.persist();
  if (!written) return std::unexpected(AppError::save(written.error(), consequence));
  return {};
}

namespace {

// Runs one submit with the account given over to the host's other commands, when the host can;
// false when the host let the account go meanwhile. The hook is copied first: a command that runs
// meanwhile sets hooks of its own.
bool given_over(AppController& c, const std::function<void()>& step) {
  const std::function<bool(const std::function<void()>&)> released = in(c).host.durability.released;
  if (!released) {
    step();
    return true;
  }
  return released(step);
}

std::optional<std::size_t> marked(const AppController& c, std::uint64_t mark) {
  const auto& outbox = in(c).delivery.outbox;
  for (std::size_t i = 0; i < outbox.size(); ++i)
    if (outbox[i].handing == mark) return i;
  return std::nullopt;
}

}  // namespace

std::expected<HandedOver, AppError> hand_over(AppController& controller,
                                              std::vector<Outgoing> envelopes, std::uint64_t seq,
                                              bool give_over) {
  auto& outbox = in(controller).delivery.outbox;
  const std::size_t first = outbox.size();
  // Each item is marked with a number of its own, so that it is found again however the outbox
  // moved while the relay was asked, and no flush meanwhile hands it over a second time.
  const std::uint64_t marks = in(controller).delivery.handing_marks + 1;
  in(controller).delivery.handing_marks += envelopes.size();
  for (std::size_t k = 0; k < envelopes.size(); ++k) {
    OutboxItem item{envelopes[k].peer, std::move(envelopes[k].envelope), seq};
    item.maybe_taken = false;
    item.handing = marks + k;
    outbox.push_back(std::move(item));
  }
  const std::size_t count = envelopes.size();
  // Once the items are on disk, a crash before the relay's answer hands these same envelopes
  // over again; without them the restarted program would encrypt anew from ratchet positions
  // that the peer may already have used.
  if (auto saved = persist_now(controller, kNothingSent); !saved) {
    outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(first), outbox.end());
    return std::unexpected(saved.error());
  }
  HandedOver out;
  std::unordered_set<AccountId> held;
  for (std::size_t k = 0; k < first; ++k) held.insert(outbox[k].peer);
  bool unreachable = false;
  for (std::size_t k = 0; k < count; ++k) {
    // An item that something else took out meanwhile (its peer forgotten, its conversation gone)
    // is no longer this message's to send.
    std::optional<std::size_t> at = marked(controller, marks + k);
    if (!at) continue;
    const AccountId peer = in(controller).delivery.outbox[*at].peer;
    if (out.let_go || unreachable || held.contains(peer)) {
      out.all_taken = false;
      in(controller).delivery.outbox[*at].handing = 0;
      continue;
    }
    client::RelayTransport* transport = in(controller).delivery.transport.get();
    client::TransportResult<void> sent =
        std::unexpected(client::TransportError::network("the relay was not asked"));
    bool back = true;
    if (give_over) {
      // What the request carries is copied: meanwhile the outbox may move, or lose the item.
      const vl::Bytes payload = in(controller).delivery.outbox[*at].payload;
      back = given_over(controller,
                        [&] { sent = submitted(transport->submit_envelope(peer.raw(), payload)); });
    } else {
      sent = submitted(
          transport->submit_envelope(peer.raw(), in(controller).delivery.outbox[*at].payload));
    }
    // The host closed, erased or replaced the account meanwhile: the answer is dropped, and this
    // envelope and the rest stay queued, to go again as the same bytes.
    if (!back) out.let_go = true;
    at = marked(controller, marks + k);
    if (!at) continue;
    OutboxItem& item = in(controller).delivery.outbox[*at];
    item.handing = 0;
    if (!back) {
      out.all_taken = false;
      item.maybe_taken = true;
      continue;
    }
    if (sent) {
      outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(*at));
      out.any_taken = true;
      continue;
    }
    const client::TransportError& e = sent.error();
    if (refused_for_good(e)) {
      // The relay does not have it: it is given back to the caller.
      out.all_taken = false;
      held.insert(peer);
      if (!out.refused) out.refused = transport_error(e);
      out.refused_peers.push_back(peer);
      outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(*at));
      continue;
    }
    // Anything else leaves the envelope queued, to go again (the same bytes) with the next poll:
    // the relay may be out of reach, busy, already holding one for the route, or may even have
    // it already.
    out.all_taken = false;
    held.insert(peer);
    if (may_have_taken(e)) item.maybe_taken = true;
    (void)failing_too_long(item, e, controller.now());
    // The relay is out of reach: every later envelope would wait out the same failure.
    if (e.kind == client::TransportErrorKind::Network) unreachable = true;
  }
  return out;
}

void settle_pending(AppController& controller, std::uint64_t seq) {
  for (std::size_t i = 0; i < in(controller).chats.log.size(); ++i) {
    const ChatMessage& m = in(controller).chats.log[i];
    if (m.seq != seq) continue;
    if (m.direction != model::Direction::Outgoing) return;
    const bool queued = message_still_queued(controller, m);
    if (m.pending != queued) {
      in(controller).chats.log.edit(i).pending = queued;
      in(controller).changes.conversation_and_state(model::ConversationKey::of_text(m.peer));
    }
    return;
  }
}

void unlog_unsent(AppController& controller, std::uint64_t seq, const AccountId& peer) {
  std::erase_if(in(controller).delivery.outbox,
                [&](const OutboxItem& item) { return item.seq == seq && item.peer == peer; });
  // The seq stays spent: a number is never handed to a second message, so nothing that noted
  // this one (the log's index, a body kept under it, a write of the change) can take the next
  // message for it.
  in(controller).chats.log.erase_if([&](const ChatMessage& m) { return m.seq == seq; });
}

std::expected<bool, AppError> deliver_or_queue(AppController& controller, const AccountId& peer,
                                               vl::Bytes envelope,
                                               std::optional<std::uint64_t> seq) {
  std::vector<Outgoing> one;
  one.push_back(Outgoing{peer, std::move(envelope)});
  auto handed = hand_over(controller, std::move(one), seq.value_or(*in(controller).chats.seq));
  if (!handed) return std::unexpected(handed.error());
  if (handed->refused) return std::unexpected(*handed->refused);
  return handed->all_taken;
}

bool shown_without_card(const AppController& controller, const AccountId& peer) {
  if (in(controller).people.contacts.contains(peer) || is_held_group(controller, peer) ||
      peer == in(controller).identity.client.account_id)
    return false;
  // Someone who wrote here, or of whom a line of this account's says something.
  const std::vector<const ChatMessage*> held =
      conversation_messages(controller, model::ConversationKey(peer));
  return std::any_of(held.begin(), held.end(), [](const ChatMessage* m) {
    return m->direction == model::Direction::Incoming;
  });
}

bool peer_can_send(const AppController& controller, std::string_view peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return false;
  if (client::has_session(in(controller).identity.client, *id)) return true;
  if (in(controller).people.contacts.contains(*id)) return true;
  if (shown_without_card(controller, *id)) return true;
  auto group = in(controller).mls.groups.find(GroupId(*id));
  return group != in(controller).mls.groups.end() && !group->second.ended;
}

bool flush_outbox(AppController& controller) { return flush_outbox_from(controller, 0); }

bool flush_outbox_from(AppController& controller, std::size_t first) {
  std::unordered_set<AccountId> skipped;
  bool taken = false;
  auto& outbox = in(controller).delivery.outbox;
  // The items ahead of `first` stay where they are, and so does everything of their peers.
  for (std::size_t k = 0; k < first && k < outbox.size(); ++k) skipped.insert(outbox[k].peer);
  std::size_t i = first;
  while (i < outbox.size()) {
    const AccountId peer = outbox[i].peer;
    // A blocked peer's items go too: nothing is queued for a peer once it is blocked, so these
    // were on their way before (a text answered ok, the word that this account is not coming
    // to a group of the peer's, written just before the block) and are owed as promised.
    if (skipped.contains(peer)) {
      ++i;
      continue;
    }
    // Another command has it on its way and applies the relay's answer itself; the peer's later
    // items wait behind it, in their order.
    if (outbox[i].handing != 0) {
      skipped.insert(peer);
      ++i;
      continue;
    }
    auto sent = submitted(
        in(controller).delivery.transport->submit_envelope(peer.raw(), outbox[i].payload));
    if (sent) {
      const std::uint64_t seq = outbox[i].seq;
      outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(i));
      // A message that went out as several envelopes (pieces, or one per group member) stays
      // pending until the last one is taken; and only an outgoing message can be pending (an
      // item queued with the counter of the next message must not touch an incoming one that
      // took that seq).
      for (std::size_t j = 0; j < in(controller).chats.log.size(); ++j) {
        const ChatMessage& m = in(controller).chats.log[j];
        if (m.seq != seq) continue;
        if (m.direction == model::Direction::Outgoing && !message_still_queued(controller, m)) {
          in(controller).chats.log.edit(j).pending = false;
        }
        break;
      }
      in(controller).changes.conversation(peer);
      taken = true;
      continue;
    }
    const client::TransportError& e = sent.error();
    // An envelope the relay keeps refusing for good would hold back every later item of its
    // peer for ever: after a few tries it is given up and the peer's next items go on.
    if (refused_for_good(e) && ++outbox[i].refusals >= kMaxOutboxRefusals) {
      give_up_item(controller, i);
      continue;
    }
    if (may_have_taken(e)) outbox[i].maybe_taken = true;
    if (failing_too_long(outbox[i], e, controller.now())) {
      give_up_item(controller, i);
      continue;
    }
    if (e.kind == client::TransportErrorKind::Network) break;
    // A relay that refuses one route (already holding an item, busy, or refusing it for now)
    // must not hold back every other peer's mail: pass over that peer for the rest of this flush
    // and keep its items for the next one.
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
  explicit WriteAheadTransport(AppController& c) : c_(c), t_(*in(c).delivery.transport) {}
  client::TransportResult<void> submit_envelope(client::RouteIdView route,
                                                vl::ByteView ct) override {
    return t_.submit_envelope(route, ct);
  }
  client::TransportResult<std::optional<vl::Bytes>> poll_relay(
      client::RouteIdView route, const client::RoutePop& pop) override {
    return t_.poll_relay(route, pop);
  }
  client::TransportResult<std::optional<vl::Bytes>> poll_relay_acknowledging(
      client::RouteIdView route, const client::RoutePop& pop,
      std::span<const client::EnvelopeDigest> kept,
      const std::optional<client::EnvelopeDigest>& after) override {
    return t_.poll_relay_acknowledging(route, pop, kept, after);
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
  client::TransportResult<bool> wait_relay(client::RouteIdView route,
                                           const client::RoutePop& pop) override {
    return t_.wait_relay(route, pop);
  }
  client::TransportResult<std::string> publish_pairing(client::HybridPublicKeyView pub,
                                                       vl::ByteView card,
                                                       client::HybridSignatureView sig) override {
    if (auto saved = written(); !saved) return std::unexpected(saved.error());
    return t_.publish_pairing(pub, card, sig);
  }
  client::TransportResult<std::optional<vl::Bytes>> fetch_pairing(std::string_view code) override {
    return t_.fetch_pairing(code);
  }
  client::TransportResult<client::ClaimOutcome> post_username_claim(
      client::HybridPublicKeyView pub, std::string_view name,
      client::HybridSignatureView sig) override {
    return t_.post_username_claim(pub, name, sig);
  }
  client::TransportResult<std::optional<client::UsernameLookup>> lookup_username(
      std::string_view name) override {
    return t_.lookup_username(name);
  }
  client::TransportResult<std::optional<client::KtKeys>> fetch_kt_keys() override {
    return t_.fetch_kt_keys();
  }
  client::TransportResult<std::optional<client::SignedTreeHead>> fetch_sth() override {
    return t_.fetch_sth();
  }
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
  auto code = client::publish_pairing_card(in(controller).identity.client, transport);
  refused = transport.refusal();
  return code;
}

std::expected<void, AppError> publish_self_card(AppController& controller) {
  WriteAheadTransport transport(controller);
  auto published = client::publish_directory_card(in(controller).identity.client, transport);
  if (transport.refusal()) return std::unexpected(*transport.refusal());
  if (!published)
    return std::unexpected(AppError::transport(
        client::fmt_client_error(published.error()),
        published.error().kind == client::ClientErrorKind::Transport ? AppError::Reach::Unreachable
                                                                     : AppError::Reach::Answered));
  return {};
}

using vl::json::Value;

namespace {

vl::ByteView bytes_of(std::string_view text) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Encrypts a control body for a direct submit: on the session, else from the stored card.
// nullopt (no error) when there is neither and `need_card` is false.
std::expected<std::optional<vl::Bytes>, AppError> encrypt_direct(AppController& c,
                                                                 const AccountId& peer,
                                                                 vl::ByteView plaintext,
                                                                 bool need_card, bool& created) {
  created = false;
  if (!client::has_session(in(c).identity.client, peer) && !in(c).people.contacts.contains(peer)) {
    if (need_card) return std::unexpected(AppError(model::AppErrorKind::NoSessionOrCard));
    return std::optional<vl::Bytes>();
  }
  auto env = encrypt_session_or_card(c, peer, plaintext, &created);
  if (!env) return std::unexpected(env.error());
  return std::optional<vl::Bytes>(std::move(*env));
}

}  // namespace

// A session that a first message started is worth keeping only if that first message reached
// the relay or the outbox: otherwise the peer can never open the session, and the next attempt
// must start again from the card.
void drop_unsent_session(AppController& c, const AccountId& peer) {
  // A message written on it meanwhile (while the relay was asked) still waits to go on it.
  if (std::any_of(in(c).delivery.outbox.begin(), in(c).delivery.outbox.end(),
                  [&](const OutboxItem& item) { return item.peer == peer; }))
    return;
  in(c).identity.client.sessions.erase(peer);
  in(c).identity.client.crossed.erase(peer);
  in(c).identity.client.peer_device.erase(peer);
}

CommandResponse send_command(AppController& c, const std::string& peer, const std::string& text) {
  auto id = model::parse_account_id(peer);
  if (!id) return model::error_to_response(id.error());
  const vl::ByteView plaintext = bytes_of(text);
  bool created = false;
  auto env = encrypt_outgoing(c, *id, plaintext, &created);
  if (!env) return model::error_to_response(env.error());
  // Logged (as pending) before the write that precedes the submit, so that a message the relay
  // may have taken is never missing from this side's history after a crash.
  ChatMessage logged = log_message(c, model::Direction::Outgoing, ConversationId(*id), text,
                                   std::nullopt, std::nullopt);
  set_message_digest(c, logged.seq, model::sha256_hex(plaintext), false);
  std::vector<Outgoing> one;
  one.push_back(Outgoing{*id, std::move(*env)});
  auto handed = hand_over(c, std::move(one), logged.seq, true);
  std::optional<AppError> failed;
  if (!handed)
    failed = handed.error();
  else if (handed->refused)
    failed = *handed->refused;
  if (failed) {
    unlog_unsent(c, logged.seq, *id);
    if (created) drop_unsent_session(c, *id);
    return model::error_to_response(*failed);
  }
  // Other commands may have run while the relay answered: the outbox says what is still so.
  settle_pending(c, logged.seq);
  return model::unit_result_to_response({});
}

namespace {

// A control envelope submitted at once and never retried, written ahead like every other: it
// waits in the outbox (and on disk) only until the relay answers.
std::expected<void, AppError> submit_direct(AppController& c, const AccountId& peer,
                                            vl::Bytes envelope) {
  in(c).delivery.outbox.push_back(OutboxItem{peer, std::move(envelope), *in(c).chats.seq});
  if (auto saved = persist_now(c, kNothingSent); !saved) {
    in(c).delivery.outbox.pop_back();
    return std::unexpected(saved.error());
  }
  auto sent = submitted(
      in(c).delivery.transport->submit_envelope(peer.raw(), in(c).delivery.outbox.back().payload));
  in(c).delivery.outbox.pop_back();
  if (!sent) return std::unexpected(transport_error(sent.error()));
  return {};
}

// A control envelope that changes what the peer holds (its copy of the conversation, its timer)
// goes as a text does: behind everything written to the peer before it, and, once written ahead,
// on its way whatever the relay answers short of a refusal for good. Submitted on its own, it
// overtook a text still queued, and an answer lost after the relay acted told the person it had
// failed while the peer had it. The peer's earlier items are handed over first, so that it can
// go at once; it takes a number of its own, so that its flush or its giving up touches no
// message.
std::expected<void, AppError> send_control(AppController& c, const AccountId& peer,
                                           vl::Bytes envelope) {
  const auto& outbox = in(c).delivery.outbox;
  if (std::any_of(outbox.begin(), outbox.end(),
                  [&](const OutboxItem& item) { return item.peer == peer; }))
    (void)flush_outbox(c);
  const std::uint64_t seq = *in(c).chats.seq;
  ++in(c).chats.seq.edit();
  in(c).changes.state();
  auto handed = deliver_or_queue(c, peer, std::move(envelope), seq);
  if (!handed) return std::unexpected(handed.error());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands that send control operations

std::expected<void, AppError> mark_read_command(AppController& c, const std::string& peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return std::unexpected(id.error());
  std::optional<std::int64_t> upto;
  std::uint64_t newest = 0;
  // Seqs start at 0, so "nothing incoming" is no seq, not seq 0.
  std::optional<std::uint64_t> shown;
  for (const ChatMessage* m : conversation_messages(c, model::ConversationKey(*id))) {
    if (m->direction != model::Direction::Incoming) continue;
    shown = std::max(shown.value_or(m->seq), m->seq);
    if (m->ts > 0) {
      upto = std::max(upto.value_or(m->ts), m->ts);
      newest = std::max(newest, m->seq);
    }
  }
  // What the person has seen is this account's own to keep, receipts or not, so that the
  // unread counts outlive a reload and a restart.
  if (shown) {
    const ConversationId conv(*id);
    auto at = in(c).chats.read_upto.find(conv);
    if (at == in(c).chats.read_upto.end() || at->second < *shown) {
      in(c).chats.read_upto.insert_or_assign(conv, *shown);
      in(c).changes.state();
    }
  }
  if (!*in(c).chats.send_read_receipts) return {};
  if (in(c).mls.groups.contains(GroupId(*id))) return {};
  if (!upto) return {};
  // Nothing new only when the last marker covered both this time and these messages: the
  // sender marks only what it knows as delivered, so a message that came in within the same
  // second must be announced again once its receipt has gone out.
  auto sent = in(c).chats.read_sent.find(*id);
  auto sent_seq = in(c).chats.read_sent_seq.find(*id);
  if (sent != in(c).chats.read_sent.end() && sent->second >= *upto &&
      sent_seq != in(c).chats.read_sent_seq.end() && sent_seq->second >= newest) {
    return {};
  }
  if (!client::has_session(in(c).identity.client, *id)) return {};
  Value body = Value::object();
  body.set("op", Value::string("read"));
  body.set("upto", Value::number(*upto));
  auto env = client::encrypt_for_peer(in(c).identity.client, *id, build_control_message(body));
  if (!env) return {};
  in(c).changes.state();
  auto submitted = submit_direct(c, *id, std::move(*env));
  if (submitted) {
    in(c).chats.read_sent.insert_or_assign(*id, *upto);
    in(c).chats.read_sent_seq.insert_or_assign(*id, newest);
  } else if (submitted.error().kind() == model::AppErrorKind::Save) {
    return std::unexpected(submitted.error());
  }
  return {};
}

std::expected<void, AppError> set_disappearing_command(AppController& c, const std::string& peer,
                                                       std::uint64_t secs) {
  auto id = model::parse_account_id(peer);
  if (!id) return std::unexpected(id.error());
  const ConversationId conv(*id);
  auto held = in(c).chats.disappearing.find(conv);
  const std::uint64_t before = held == in(c).chats.disappearing.end() ? 0 : held->second;
  const auto set_to = [&](std::uint64_t value) {
    if (value != 0) {
      in(c).chats.disappearing.insert_or_assign(conv, value);
    } else {
      in(c).chats.disappearing.erase(conv);
    }
  };
  set_to(secs);
  // Both threads say who changed the timer and to what; setting it to what it was says nothing.
  std::optional<std::uint64_t> told;
  if (before != secs) {
    const bool group = in(c).mls.groups.contains(GroupId(*id));
    told = log_marked_notice(c, model::Direction::Outgoing, conv,
                             timer_notice_text(true, secs, group), model::kTimerNotice)
               .seq;
    in(c).changes.conversation(conv);
  }
  // A change the peer was not sent is no change here either: the person told it failed sees the
  // timer as it was.
  const auto undo = [&](AppError e) -> std::expected<void, AppError> {
    set_to(before);
    if (told) in(c).chats.log.erase_if([&](const ChatMessage& m) { return m.seq == *told; });
    in(c).changes.conversation(conv);
    return std::unexpected(std::move(e));
  };
  if (in(c).people.blocked.contains(*id)) return {};
  Value body = Value::object();
  body.set("op", Value::string("timer"));
  body.set("secs", Value::number(secs));
  bool created = false;
  auto env = encrypt_direct(c, *id, build_control_message(body), false, created);
  if (!env) return undo(env.error());
  if (!env->has_value()) return {};
  auto sent = send_control(c, *id, std::move(**env));
  if (!sent) {
    if (created) drop_unsent_session(c, *id);
    return undo(sent.error());
  }
  return {};
}

std::expected<void, AppError> send_delete_for_everyone(AppController& c, std::string_view peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return std::unexpected(id.error());
  if (in(c).people.blocked.contains(*id))
    return std::unexpected(AppError(model::AppErrorKind::Blocked));
  Value body = Value::object();
  body.set("op", Value::string("delete"));
  bool created = false;
  auto env = encrypt_direct(c, *id, build_control_message(body), true, created);
  if (!env) return std::unexpected(env.error());
  auto sent = send_control(c, *id, std::move(**env));
  if (!sent) {
    if (created) drop_unsent_session(c, *id);
    return std::unexpected(sent.error());
  }
  const model::ConversationKey conv(*id);
  in(c).chats.log.erase_if([&](const ChatMessage& m) { return conv.names(m.peer); });
  in(c).people.contacts.erase(*id);
  in(c).people.strangers.erase(*id);
  return {};
}

}  // namespace velsora::controller
