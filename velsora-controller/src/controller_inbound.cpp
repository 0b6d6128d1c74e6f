// The inbound road: the poll that takes envelopes from the relay (under the route proof the
// client signs), each envelope handled in full (opened, checked, logged or applied as a control
// operation), the receiving sides of the one-to-one control operations, and the delivery
// receipts an incoming message earns. Group operations go on to controller_groups.cpp.

#include "controller_inbound.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/model/command_results.hpp>
#include <vl/crypto/hash.hpp>

#include "controller_attachments.hpp"
#include "controller_contacts.hpp"
#include "controller_core.hpp"
#include "controller_groups.hpp"
#include "controller_outbound.hpp"
#include "controller_strangers.hpp"

namespace velsora::controller {

using vl::json::Value;

namespace {

AppError transport_error(const client::TransportError& e) { return transport_app_error(e); }

// What a poll answers when the host let the account go while the relay was asked.
constexpr std::string_view kLetGo = "the account was let go while the relay answered";

// Runs one request of a poll with the account given over to the host's other commands, when the
// host can; false when the host let the account go meanwhile. The hook is copied first: a
// command that runs meanwhile sets hooks of its own.
bool released_step(AppController& c, const std::function<void()>& step) {
  const std::function<bool(const std::function<void()>&)> released = in(c).host.durability.released;
  if (!released) {
    step();
    return true;
  }
  return released(step);
}

bool is_control(vl::ByteView plaintext) {
  return plaintext.size() >= kControlMarker.size() &&
         std::equal(kControlMarker.begin(), kControlMarker.end(), plaintext.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receiving sides

void handle_receipt(AppController& c, const AccountId& sender, const Value& body) {
  const Value* digest = body.find("digest");
  if (digest == nullptr || digest->as_string() == nullptr || digest->as_string()->empty()) return;
  const model::ConversationKey conv(sender);
  for (std::size_t i = 0; i < in(c).chats.log.size(); ++i) {
    const ChatMessage& m = in(c).chats.log[i];
    if (m.direction == model::Direction::Outgoing && !m.delivered && conv.names(m.peer) &&
        m.digest == *digest->as_string()) {
      in(c).chats.log.edit(i).delivered = true;
      in(c).changes.conversation(conv);
      return;
    }
  }
}

void handle_read_marker(AppController& c, const AccountId& sender, const Value& body) {
  const Value* upto_v = body.find("upto");
  if (upto_v == nullptr || !upto_v->is_plain_integer()) return;
  auto upto = upto_v->as_i64();
  if (!upto || *upto < 1) return;
  const model::ConversationKey conv(sender);
  bool any = false;
  for (std::size_t i = 0; i < in(c).chats.log.size(); ++i) {
    const ChatMessage& m = in(c).chats.log[i];
    if (m.direction == model::Direction::Outgoing && m.delivered && !m.read && m.ts > 0 &&
        m.ts <= *upto && conv.names(m.peer)) {
      in(c).chats.log.edit(i).read = true;
      any = true;
    }
  }
  if (any) in(c).changes.conversation(conv);
}

// A timer the peer changed is listed as an updated conversation, so the page reads it again,
// and its thread says so.
std::optional<ChatMessage> handle_timer(AppController& c, const AccountId& sender,
                                        const Value& body) {
  const ConversationId conv(sender);
  std::optional<std::uint64_t> next;
  const Value* secs_v = body.find("secs");
  if (secs_v != nullptr && secs_v->is_plain_integer()) {
    auto text = secs_v->number_text();
    auto secs = secs_v->as_u64();
    if (text && !text->empty() && (*text)[0] != '-' && secs && *secs >= 1) next = *secs;
  }
  auto held = in(c).chats.disappearing.find(conv);
  const std::optional<std::uint64_t> before = held == in(c).chats.disappearing.end()
                                                  ? std::nullopt
                                                  : std::optional<std::uint64_t>(held->second);
  if (next) {
    in(c).chats.disappearing.insert_or_assign(conv, *next);
  } else {
    in(c).chats.disappearing.erase(conv);
  }
  if (before == next) return std::nullopt;
  in(c).changes.conversation(conv);
  return log_marked_notice(c, model::Direction::Incoming, conv,
                           timer_notice_text(false, next.value_or(0), false), model::kTimerNotice);
}

ChatMessage handle_delete(AppController& c, const AccountId& sender) {
  const model::ConversationKey conv(sender);
  in(c).chats.log.erase_if([&](const ChatMessage& m) { return conv.names(m.peer); });
  return log_marked_notice(c, model::Direction::Incoming, ConversationId(sender),
                           std::string(model::kDeletedNotice), model::kDeletedNoticeKind);
}

// ---------------------------------------------------------------------------------------------
// Poll

namespace {

// Only a group joined before group ids were made from their creator's can share an id with a
// person; that person's messages never arrive, so the group's conversation says once why.
std::optional<ChatMessage> notice_group_in_the_way(AppController& c, const GroupId& group) {
  if (!in(c).mls.groups.contains(group)) return std::nullopt;
  std::string text(kGroupNoticeGlyph);
  text +=
      "Someone whose account id is this group\xE2\x80\x99s id wrote to you. Nothing from "
      "them reaches you while you are in this group: leave it to hear from them.";
  const model::ConversationKey conv(group);
  const std::vector<const ChatMessage*> held = conversation_messages(c, conv);
  if (!held.empty() && held.back()->text == text &&
      model::notice_form(*held.back()) == model::Notice::Group)
    return std::nullopt;
  in(c).changes.conversation(conv);
  return log_marked_notice(c, model::Direction::Incoming, ConversationId(group), std::move(text),
                           model::kGroupNotice);
}

// What one control message left behind: the message it logged, and the digest of the
// delivery receipt it earns (attachments only).
struct ControlOutcome {
  std::optional<ChatMessage> logged;
  std::optional<std::string> receipt_digest;
  // A group's own operation, which its rules answer (see controller_groups.cpp).
  bool group_op = false;
};

ControlOutcome attachment_outcome(std::optional<ReceivedAttachment> received) {
  if (!received) return {};
  return {std::move(received->message), std::move(received->receipt_digest)};
}

// One control message from an authenticated, unblocked sender.
ControlOutcome handle_control(AppController& c, const AccountId& sender, vl::ByteView plaintext) {
  vl::json::ParseOptions options;
  options.max_depth = 128;
  auto parsed = vl::json::parse(plaintext.subspan(kControlMarker.size()), options);
  if (!parsed || !parsed->is_object()) return {};
  const Value* op_v = parsed->find("op");
  if (op_v == nullptr || op_v->as_string() == nullptr) return {};
  const std::string& op = *op_v->as_string();
  if (!op.empty() && op[0] == 'g')
    return {handle_group_op(c, sender, op, *parsed), std::nullopt, true};
  if (op == "att") return attachment_outcome(handle_attachment(c, sender, *parsed, plaintext));
  if (op == "attc")
    return attachment_outcome(handle_attachment_chunk(c, sender, *parsed, plaintext));
  if (op == "rcpt") {
    handle_receipt(c, sender, *parsed);
  } else if (op == "read") {
    handle_read_marker(c, sender, *parsed);
  } else if (op == "timer") {
    return {handle_timer(c, sender, *parsed), std::nullopt};
  } else if (op == "delete") {
    return {handle_delete(c, sender), std::nullopt};
  }
  return {};
}

void republish_card(AppController& c) {
  if (publish_self_card(c)) {
    in(c).delivery.republish.succeeded();
  } else {
    in(c).delivery.republish.failed(c.now());
  }
}

}  // namespace

namespace {

// What the sender says of when it wrote the message it sent, kept with that message: never
// later than its arrival here, so a sender's clock running ahead cannot date it in the future.
void note_written(AppController& c, ChatMessage& logged, std::int64_t written_at) {
  if (written_at <= 0) return;
  const std::int64_t at = logged.ts > 0 ? std::min(written_at, logged.ts) : written_at;
  for (std::size_t i = in(c).chats.log.size(); i-- > 0;) {
    if (in(c).chats.log[i].seq != logged.seq) continue;
    in(c).chats.log.edit(i).written = at;
    logged.written = at;
    return;
  }
}

// A peer's text whose words are those of a notice as earlier builds stored it (the deletion
// notice, say) is marked as the peer's words, so that no reading takes it for the notice.
void mark_if_read_as_notice(AppController& c, ChatMessage& logged) {
  if (model::notice_form(logged) == model::Notice::None) return;
  for (std::size_t i = in(c).chats.log.size(); i-- > 0;) {
    if (in(c).chats.log[i].seq != logged.seq) continue;
    in(c).chats.log.edit(i).notice = std::string(model::kPeerWords);
    logged.notice = std::string(model::kPeerWords);
    return;
  }
}

// Whether the person knows whom an account id names: a card, a session or a conversation of
// theirs is held. Anyone can put any id in a frame, so only such a name gets a line.
bool names_someone_known(const AppController& c, const AccountId& id) {
  if (in(c).people.blocked.contains(id) || is_held_group(c, id)) return false;
  if (in(c).people.contacts.contains(id) || client::has_session(in(c).identity.client, id))
    return true;
  return has_conversation(c, model::ConversationKey(id));
}

// An envelope that does not open for good is told in the conversation of the person its frame
// names, once until something else is logged there.
// A first message from someone not known yet that does not open (built on a card no longer
// held, say) is told too, when the keys it carries are those of the account it names: that
// account becomes a stranger as a first message that opened would make it, held to the same
// budgets, so that naming many accounts makes this one hold no more than writing as them would.
void tell_unopened(AppController& c, vl::ByteView envelope, const client::ClientError& e,
                   const client::SenderCards& cards, std::vector<ChatMessage>& messages) {
  const std::optional<AccountId> claimed =
      client::envelope_sender_claim(in(c).identity.client, envelope);
  if (!claimed) return;
  if (!names_someone_known(c, *claimed)) {
    if (in(c).people.blocked.contains(*claimed) || is_held_group(c, *claimed)) return;
    auto card = client::first_message_sender_card(in(c).identity.client, envelope, cards);
    if (!card) return;
    in(c).people.contacts.insert_or_assign(*claimed, std::move(*card));
    in(c).people.strangers.insert(*claimed);
  }
  std::string text =
      e.kind == client::ClientErrorKind::NoSession
          ? "A message from this person could not be opened: this account no longer holds the "
            "session it was written on. Write to them, and what they send next opens again."
          : std::string(kUnopenedText);
  // Anyone can name anyone in a frame that does not open, as often as they like: every such
  // line in a conversation is one, which counts them.
  if (auto line = log_folded_line(c, ConversationId(*claimed), kUnopenedKind, std::move(text)))
    messages.push_back(std::move(*line));
}

// An invitee still pending has written, or its app sent a receipt: it hears this account now
// (an invitation from someone it had not added was held or dropped there), so its invitations
// go again, once a poll. Group operations are left to the group's own rules.
void invite_again_when_heard(AppController& c, const AccountId& sender) {
  if (!is_pending_invitee(c, sender) || !in(c).mls.invited_again.insert(sender).second) return;
  invite_again(c, sender);
}

// One envelope taken from the relay, handled in full; what it logged goes to `messages`. An
// envelope that cannot be opened now for a reason that is no verdict on it (the sender's card
// could not be fetched) changes nothing, and its error comes back: it stays with the relay.
std::optional<AppError> handle_envelope(AppController& c, vl::ByteView envelope,
                                        const client::SenderCards& cards,
                                        std::vector<ChatMessage>& messages) {
  const std::size_t sessions_before = in(c).identity.client.sessions.size();
  const std::optional<std::size_t> pairing_before = pairing_card_opened(c);
  auto opened = client::decrypt_envelope(in(c).identity.client, envelope, cards);
  if (!opened) {
    if (opened.error().kind == client::ClientErrorKind::Transport)
      return client_app_error(opened.error());
    in(c).delivery.last_receive_ok = false;
    tell_unopened(c, envelope, opened.error(), cards, messages);
    return std::nullopt;
  }
  in(c).delivery.last_receive_ok = true;
  const AccountId sender = opened->sender;
  if (in(c).people.blocked.contains(sender)) {
    if (is_control(opened->plaintext)) refuse_blocked_welcome(c, sender, opened->plaintext);
    return std::nullopt;
  }
  if (is_held_group(c, sender)) {
    // A person whose id is one of our groups' is not let in: the session its first message
    // started goes again, and nothing reaches that group's conversation.
    if (in(c).identity.client.sessions.size() > sessions_before) drop_unsent_session(c, sender);
    if (auto notice = notice_group_in_the_way(c, GroupId(sender)))
      messages.push_back(std::move(*notice));
    return std::nullopt;
  }
  // The card that authenticated a first message is that account's verified card: kept as the
  // contact's card, the side that was reached first can compare safety numbers too.
  if (opened->sender_card &&
      in(c).people.contacts.try_emplace(sender, std::move(*opened->sender_card)).second) {
    in(c).people.strangers.insert(sender);
  }
  if (auto used = notice_pairing_used(c, sender, pairing_before))
    messages.push_back(std::move(*used));
  const vl::ByteView plaintext = opened->plaintext;
  bool group_op = false;
  if (is_control(plaintext)) {
    ControlOutcome outcome = handle_control(c, sender, plaintext);
    group_op = outcome.group_op;
    if (outcome.receipt_digest) send_receipt_digest(c, sender, std::move(*outcome.receipt_digest));
    if (outcome.logged) {
      note_written(c, *outcome.logged, opened->written_at);
      messages.push_back(std::move(*outcome.logged));
    }
  } else {
    ChatMessage logged = log_message(c, model::Direction::Incoming, ConversationId(sender),
                                     vl::json::lossy_utf8(plaintext), std::nullopt, std::nullopt);
    mark_if_read_as_notice(c, logged);
    note_written(c, logged, opened->written_at);
    messages.push_back(std::move(logged));
    send_receipt(c, sender, plaintext);
  }
  if (!group_op) invite_again_when_heard(c, sender);
  return std::nullopt;
}

// What each envelope brought strangers is held to their budget at once, so that not even a
// poll that takes thousands of first messages holds more while it runs; what it forgot is no
// longer news. The receipts a poll queues are left out, since its own flush hands them over
// before it ends: `queued_before` is where they begin in the outbox, and moves with what is
// forgotten ahead of it.
std::optional<AppError> receive_envelope(AppController& c, vl::ByteView envelope,
                                         const client::SenderCards& cards,
                                         std::vector<ChatMessage>& messages,
                                         std::size_t& queued_before) {
  const std::uint64_t seq_before = *in(c).chats.seq;
  if (auto later = handle_envelope(c, envelope, cards, messages)) return later;
  StrangersForgotten gone = keep_strangers_within_budget(c, queued_before);
  queued_before -= gone.outbox_removed_before;
  if (gone.removed_seqs.empty() && gone.lines.empty()) return std::nullopt;
  const std::unordered_set<std::uint64_t> removed(gone.removed_seqs.begin(),
                                                  gone.removed_seqs.end());
  // What this envelope brought and is not kept earns its sender no receipt: the receipts it
  // queued (after the messages it logged) go.
  std::unordered_set<AccountId> unkept;
  for (const ChatMessage& m : messages) {
    if (m.seq < seq_before || !removed.contains(m.seq)) continue;
    if (auto id = model::parse_account_id(m.peer)) unkept.insert(*id);
  }
  if (!unkept.empty()) {
    std::erase_if(in(c).delivery.outbox, [&](const OutboxItem& item) {
      return item.seq > seq_before && unkept.contains(item.peer);
    });
  }
  std::erase_if(messages, [&](const ChatMessage& m) { return removed.contains(m.seq); });
  for (ChatMessage& line : gone.lines) messages.push_back(std::move(line));
  return std::nullopt;
}

client::SenderCards sender_cards(AppController& c) {
  client::SenderCards cards;
  cards.stored = [&c](const AccountId& id) -> std::optional<ContactCard> {
    auto it = in(c).people.contacts.find(id);
    if (it == in(c).people.contacts.end()) return std::nullopt;
    return it->second;
  };
  cards.directory = in(c).delivery.transport.get();
  return cards;
}

bool owes_ack(const AppController& c, const model::EnvelopeId& id) {
  const std::vector<model::EnvelopeId>& owed = *in(c).delivery.acks_owed;
  return std::find(owed.begin(), owed.end(), id) != owed.end();
}

bool recently_acknowledged(const AppController& c, const model::EnvelopeId& id) {
  return std::find(in(c).delivery.acknowledged.begin(), in(c).delivery.acknowledged.end(), id) !=
         in(c).delivery.acknowledged.end();
}

// Keeps the ids the relay was last told were kept, a bounded number of them: a copy that comes
// later (a relay that lost an acknowledgement, a sender that handed an envelope over twice) is
// acknowledged again rather than taken twice.
void note_acknowledged(AppController& c, const model::EnvelopeId& id) {
  auto& recent = in(c).delivery.acknowledged;
  if (recent.size() >= kRecentAcknowledgements) recent.pop_front();
  recent.push_back(id);
}

}  // namespace

void take_journaled(AppController& c, const std::vector<vl::Bytes>& envelopes) {
  const client::SenderCards cards = sender_cards(c);
  std::vector<ChatMessage> messages;
  std::size_t queued_before = in(c).delivery.outbox.size();
  // The relay may not have had their acknowledgements: the next poll carries them.
  for (const vl::Bytes& envelope : envelopes) {
    const model::EnvelopeId id(vl::crypto::sha256(envelope));
    if (owes_ack(c, id)) continue;
    in(c).delivery.acks_owed.edit().push_back(id);
    // One that cannot be opened yet (offline at start) is not acknowledged: the relay still
    // holds it and hands it out again, and what came after it waits behind it as in a poll (a
    // sender's next message needs the session its first one makes).
    if (receive_envelope(c, envelope, cards, messages, queued_before)) {
      in(c).delivery.acks_owed.edit().pop_back();
      break;
    }
  }
  for (const ChatMessage& m : messages) in(c).changes.conversation(m.peer);
  if (!envelopes.empty()) in(c).changes.state();
}

namespace {

// What one poll carries from stage to stage: its write before the relay, the fetch of its batch,
// the keeping of the batch, its taking, and the reply.
struct PollRun {
  bool flushed = false;
  bool expired = false;
  AccountId self;
  client::RoutePop pop;
  client::SenderCards cards;
  std::vector<ChatMessage> messages;
  bool took = false;
  bool acknowledged = false;
  // Whether other commands may have run while the relay was asked, and whether the host let the
  // account go meanwhile.
  bool shared = false;
  bool let_go = false;
  // The receipts this poll queues go behind what the flush left (and what commands that ran
  // while the batch was fetched added): set once the batch is fetched.
  std::size_t queued_before = 0;
  // Every id this poll acknowledged: a relay that hands one of them out again ignores what it
  // is told, and would hold the poll (and the account with it) for ever.
  std::unordered_set<model::EnvelopeId> acknowledged_here;
  // Whether the batch went to the journal before it was opened, or the state it made was written
  // before the relay was told.
  bool journaled = false;
  bool state_written = false;
  // The batch this poll takes: fetched first, then kept (one flush), then opened.
  std::vector<vl::Bytes> batch;
  std::vector<model::EnvelopeId> batch_ids;
  bool more = false;
};

// What this poll took is handled and in the log but in no reply: the page must hear of those
// conversations from the next poll, and the shell must persist what changed.
CommandResponse poll_failed(AppController& c, const PollRun& run, const AppError& error) {
  for (const ChatMessage& m : run.messages) in(c).changes.conversation(m.peer);
  if (run.took || run.flushed || run.expired || run.acknowledged) in(c).changes.state();
  return model::error_to_response(error);
}

// What this poll takes is kept on top of the state written here (its envelopes in the journal,
// or the state it makes): nothing is taken from the relay unless this is written. A page polls
// every second, so a state that is on disk already is not written again.
std::optional<CommandResponse> write_before_poll(AppController& c, PollRun& run) {
  in(c).mls.invited_again.clear();
  run.flushed = flush_outbox(c);
  run.expired = expire_disappearing(c, c.now());
  expire_transfers(c, c.now());

  const bool on_disk = !run.flushed && !run.expired && !in(c).changes.state_changed() &&
                       in(c).host.durability.current && in(c).host.durability.current();
  if (auto saved = on_disk ? std::expected<void, AppError>{}
                           : persist_now(c, "nothing was taken from the relay");
      !saved) {
    if (run.flushed || run.expired) in(c).changes.state();
    return model::error_to_response(saved.error());
  }
  return std::nullopt;
}

// One request to the relay: it carries what the account owes acknowledgements for (what the
// last batch took once kept, and what an earlier poll or start owes), and names the last
// envelope of this batch, which the relay still holds unacknowledged, to be handed the one
// behind it. A relay that does not know the name hands out its oldest again, and the batch ends
// there.
client::TransportResult<std::optional<vl::Bytes>> ask_relay(AppController& c, PollRun& run,
                                                            const model::EnvelopeId* after) {
  const std::vector<model::EnvelopeId>& owed = *in(c).delivery.acks_owed;
  const std::size_t acks = std::min(owed.size(), client::kMaxAcksPerPoll);
  std::vector<client::EnvelopeDigest> kept;
  for (std::size_t i = 0; i < acks; ++i) kept.push_back(owed[i].raw());
  std::optional<client::EnvelopeDigest> behind;
  if (after) behind = after->raw();
  // Only the request itself runs with the account given over: what it sends is copied above,
  // and what it answered is applied below, with the account held again.
  client::RelayTransport* transport = in(c).delivery.transport.get();
  client::TransportResult<std::optional<vl::Bytes>> got =
      std::unexpected(client::TransportError::network(std::string(kLetGo)));
  if (!released_step(c, [&] {
        got = transport->poll_relay_acknowledging(run.self.raw(), run.pop, kept, behind);
      })) {
    // Nothing of the answer is applied: the acknowledgements stay owed and the envelope stays
    // with the relay, which hands it out again.
    run.let_go = true;
    return client::TransportResult<std::optional<vl::Bytes>>(
        std::unexpected(client::TransportError::network(std::string(kLetGo))));
  }
  run.shared = run.shared || in(c).host.durability.released != nullptr;
  if (got) {
    // An answer of any kind means the relay had the acknowledgements.
    std::vector<model::EnvelopeId>& owing = in(c).delivery.acks_owed.edit();
    std::vector<model::EnvelopeId> answered(owing.begin(),
                                            owing.begin() + static_cast<std::ptrdiff_t>(acks));
    run.acknowledged_here.insert(answered.begin(), answered.end());
    for (const model::EnvelopeId& a : answered) note_acknowledged(c, a);
    owing.erase(owing.begin(), owing.begin() + static_cast<std::ptrdiff_t>(acks));
    run.acknowledged = run.acknowledged || acks > 0;
  }
  return got;
}

// Asks the relay for envelopes until the batch is full, the relay has none, or it hands out
// one this poll already holds or acknowledged.
std::optional<CommandResponse> fetch_batch(AppController& c, PollRun& run) {
  const std::int64_t t = in(c).delivery.transport->server_time();
  run.pop = client::make_route_pop(in(c).identity.client, t);
  run.self = in(c).identity.client.account_id;
  run.cards = sender_cards(c);
  const auto started = std::chrono::steady_clock::now();
  std::unordered_set<model::EnvelopeId> in_batch;
  std::size_t batch_bytes = 0;
  for (;;) {
    // An envelope is taken only where it can be kept: the journal has room for what the batch
    // holds (a large batch goes there too where the state it makes cannot be written) and the
    // largest the relay hands out before it is asked for one.
    if (in(c).host.durability.reserve) {
      if (auto room = in(c).host.durability.reserve(batch_bytes + client::kMaxEnvelopeBytes);
          !room) {
        if (run.batch.empty())
          return poll_failed(c, run, AppError::save(room.error(), kNothingTaken));
        run.more = true;  // what was fetched is kept; the rest waits for room
        break;
      }
    }
    auto got = ask_relay(c, run, run.batch_ids.empty() ? nullptr : &run.batch_ids.back());
    if (run.let_go) return poll_failed(c, run, transport_error(got.error()));
    if (!got) {
      if (run.batch.empty()) return poll_failed(c, run, transport_error(got.error()));
      // What was fetched is kept and taken; the next poll asks again, and tells the failure
      // if it stands.
      run.more = true;
      break;
    }
    if (!got->has_value()) break;
    run.took = true;
    const model::EnvelopeId id(vl::crypto::sha256(**got));
    if (in_batch.contains(id)) {
      run.more = true;  // the relay knows no name to hand out behind: one batch per envelope
      break;
    }
    if (run.acknowledged_here.contains(id)) {
      if (run.batch.empty()) {
        return poll_failed(
            c, run, AppError::transport(std::string(kRelayRepeats), AppError::Reach::Answered));
      }
      // What came before it is kept and taken; the poll after this one ends on the repeat.
      run.more = true;
      break;
    }
    if (owes_ack(c, id) || recently_acknowledged(c, id)) {
      // A copy of an envelope already taken (the relay never had its acknowledgement, or a
      // sender handed the same envelope over twice): acknowledged again, not taken twice.
      if (!owes_ack(c, id)) in(c).delivery.acks_owed.edit().push_back(id);
      continue;
    }
    batch_bytes += (*got)->size();
    in_batch.insert(id);
    run.batch_ids.push_back(id);
    run.batch.push_back(std::move(**got));
    // A poll is bounded, so that a long queue never holds the account from every other
    // command: the page's next poll takes the rest.
    if (run.batch.size() >= kMaxEnvelopesPerPoll || batch_bytes >= kMaxBytesPerPoll ||
        std::chrono::steady_clock::now() - started >= kPollTimeBound) {
      run.more = true;
      break;
    }
  }
  return std::nullopt;
}

// Until something after them covers them, the journal or the relay holds the batch: before any
// envelope changes anything, what a command that ran while it was fetched could not write is
// written (the batch lies on top of the state written), and a small batch goes to the journal,
// all of it at once with one flush. A batch that cannot be written is left alone: the relay
// hands it out again.
std::optional<CommandResponse> keep_batch(AppController& c, PollRun& run) {
  if (!run.batch.empty() && run.shared && in(c).host.durability.current &&
      !in(c).host.durability.current()) {
    if (auto saved = persist_now(c, kNothingTaken); !saved)
      return poll_failed(c, run, saved.error());
  }
  run.queued_before = in(c).delivery.outbox.size();
  std::size_t bytes = 0;
  for (const vl::Bytes& envelope : run.batch) bytes += envelope.size();
  if (!run.batch.empty() && bytes <= kJournalFirstBatchBytes && in(c).host.durability.journal) {
    std::vector<vl::ByteView> views(run.batch.begin(), run.batch.end());
    if (auto journaled = in(c).host.durability.journal(views); !journaled)
      return poll_failed(c, run, AppError::save(journaled.error(), kNothingTaken));
    run.journaled = true;
  }
  return std::nullopt;
}

// A large batch is kept by the state it made, a change set written before the relay hears it
// was kept: a received file goes to disk once, as its body, where its pieces journaled first went
// to each folder's journal before it. A kill before the write leaves the batch with the relay,
// which hands it out again to the state on disk. Where the state cannot be written, the journal
// takes the envelopes after all, on top of the state last written, and a start takes them again
// from there. Where neither can be written, the relay is not told: it still holds them, and a
// later poll tells it (they are owed in the state) once its own write has gone through.
std::expected<void, AppError> keep_taken(AppController& c, PollRun& run) {
  if (run.batch.empty() || run.journaled) return {};
  auto saved = persist_now(c, kNothingTaken);
  if (saved) {
    run.state_written = true;
    return {};
  }
  if (in(c).host.durability.journal) {
    std::vector<vl::ByteView> views(run.batch.begin(), run.batch.end());
    if (auto journaled = in(c).host.durability.journal(views)) return {};
  }
  return saved;
}

// Opens and handles the batch in order, keeps what it made, then tells the relay it was kept.
std::optional<CommandResponse> take_batch(AppController& c, PollRun& run) {
  for (std::size_t i = 0; i < run.batch.size(); ++i) {
    in(c).delivery.acks_owed.edit().push_back(run.batch_ids[i]);
    if (auto later =
            receive_envelope(c, run.batch[i], run.cards, run.messages, run.queued_before)) {
      // Left with the relay, and the poll stops here: what comes after it waits behind it (the
      // relay, not told they were kept, hands them out again; a journal's copies are taken
      // once, at the next start). Those before it are owed in the state the host writes after
      // the command, and told with the next poll's first request.
      in(c).delivery.acks_owed.edit().pop_back();
      return poll_failed(c, run, *later);
    }
  }
  if (auto kept = keep_taken(c, run); !kept) return poll_failed(c, run, kept.error());
  // The batch is kept: the relay is told at once rather than at the next poll, so that it holds
  // nothing this account has, and its answer says whether more waits (that envelope stays with
  // the relay, unacknowledged, for the next poll). A failure leaves the acknowledgements owed.
  if (!run.batch.empty() && !in(c).delivery.acks_owed->empty()) {
    auto got = ask_relay(c, run, nullptr);
    if (run.let_go) return poll_failed(c, run, transport_error(got.error()));
    if (got && got->has_value()) run.more = true;
  }
  return std::nullopt;
}

// Sends the receipts the batch earned, republishes the card where due, and answers what the
// poll took.
CommandResponse finish_poll(AppController& c, PollRun& run) {
  // The receipts wait in the outbox until the state that made them (and covers the journal)
  // is on disk; a poll whose write fails still answers what it took, which the journal or the
  // relay holds.
  // A command that ran while the relay was told may have moved them: flush_outbox_from keeps
  // each peer's order, and what it passes over goes with the next poll's flush.
  if (run.took && in(c).delivery.outbox.size() > run.queued_before) {
    if (run.state_written || persist_now(c, {})) (void)flush_outbox_from(c, run.queued_before);
  }

  const bool republish_wanted =
      !client::has_retained_kem(in(c).identity.client) || in(c).delivery.republish.due();
  if (republish_wanted && in(c).delivery.republish.may_try(c.now())) {
    republish_card(c);
    in(c).changes.state();
  } else if (run.expired || run.took || run.flushed || run.acknowledged) {
    in(c).changes.state();
  }

  Value updated = Value::array();
  for (const model::ConversationKey& id : in(c).changes.take_conversations())
    updated.push_back(Value::string(id.text()));
  Value out = Value::object();
  Value list = Value::array();
  for (const ChatMessage& m : run.messages)
    list.push_back(model::chat_message_to_value(m, notice_of(c, m)));
  out.set("messages", std::move(list));
  out.set("updated", std::move(updated));
  // More waits at the relay than one poll takes: the page polls again at once.
  if (run.more) out.set("more", Value::boolean(true));
  return model::success_response(std::move(out));
}

}  // namespace

CommandResponse poll_command(AppController& c) {
  PollRun run;
  if (auto refused = write_before_poll(c, run)) return std::move(*refused);
  if (auto failed = fetch_batch(c, run)) return std::move(*failed);
  if (auto failed = keep_batch(c, run)) return std::move(*failed);
  if (auto failed = take_batch(c, run)) return std::move(*failed);
  return finish_poll(c, run);
}

bool expire_disappearing(AppController& controller, std::int64_t now) {
  // Every poll comes here: without a timer nothing expires, and the log is not walked.
  if (std::ranges::all_of(in(controller).chats.disappearing,
                          [](const auto& timer) { return timer.second == 0; }))
    return false;
  const std::size_t removed = in(controller).chats.log.erase_if([&](const ChatMessage& m) {
    if (!model::disappearing_expired(in(controller).chats.disappearing.all(), m, now)) return false;
    in(controller).changes.conversation(m.peer);
    return true;
  });
  return removed > 0;
}

void send_receipt(AppController& controller, const AccountId& sender, vl::ByteView plaintext) {
  send_receipt_digest(controller, sender, model::sha256_hex(plaintext));
}

void send_receipt_digest(AppController& controller, const AccountId& sender, std::string digest) {
  vl::json::Value body = vl::json::Value::object();
  body.set("digest", vl::json::Value::string(std::move(digest)));
  body.set("op", vl::json::Value::string("rcpt"));
  const vl::Bytes message = build_control_message(body);
  auto env = client::encrypt_for_peer(in(controller).identity.client, sender, message);
  if (!env) return;
  // Queued, not submitted: the poll that took the message writes its state (and with it the
  // ratchet step this receipt made) before the flush hands the receipt over.
  in(controller)
      .delivery.outbox.push_back(OutboxItem{sender, std::move(*env), *in(controller).chats.seq});
}

namespace {

constexpr std::int64_t kRepublishFirstWaitSecs = 30;
constexpr std::int64_t kRepublishLongestWaitSecs = 3600;

// The wait after the n-th failed republish in a row: 30 s, doubling, at most an hour.
std::int64_t republish_backoff_secs(std::uint32_t failures) {
  std::int64_t wait = kRepublishFirstWaitSecs;
  for (std::uint32_t i = 1; i < failures && wait < kRepublishLongestWaitSecs; ++i) wait *= 2;
  return std::min(wait, kRepublishLongestWaitSecs);
}

}  // namespace

// A clock set back must not stretch the wait beyond its longest.
bool RepublishBackoff::may_try(std::int64_t now) const noexcept {
  std::int64_t left = 0;
  if (now >= not_before_) return true;
  return __builtin_sub_overflow(not_before_, now, &left) || left > kRepublishLongestWaitSecs;
}

void RepublishBackoff::succeeded() noexcept {
  due_ = false;
  failures_ = 0;
  not_before_ = 0;
}

void RepublishBackoff::failed(std::int64_t now) noexcept {
  due_ = true;
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  const std::int64_t wait = republish_backoff_secs(failures_);
  not_before_ = now > std::numeric_limits<std::int64_t>::max() - wait
                    ? std::numeric_limits<std::int64_t>::max()
                    : now + wait;
}

}  // namespace velsora::controller
