// Sending, polling and the one-to-one control operations (receipts, read markers, timers,
// deletion for everyone).

#include <algorithm>
#include <limits>
#include <utility>

#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/model/values.hpp>

#include "controller_internal.hpp"

namespace velsora::app {

using vl::json::Value;

namespace {

vl::ByteView bytes_of(std::string_view text) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

AppError transport_error(const client::TransportError& e) {
  return AppError::transport(client::fmt_transport_error(e));
}

// Encrypts a control body for a direct submit: on the session, else from the stored card.
// nullopt (no error) when there is neither and `need_card` is false.
std::expected<std::optional<vl::Bytes>, AppError> encrypt_direct(AppController& c,
                                                                 const AccountId& peer,
                                                                 vl::ByteView plaintext,
                                                                 bool need_card, bool& created) {
  created = false;
  if (!client::has_session(c.client, peer) && !c.contacts.contains(peer)) {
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
  c.client.sessions.erase(peer);
  c.client.peer_device.erase(peer);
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
  ChatMessage logged =
      log_message(c, model::Direction::Outgoing, ConversationId(*id), text, std::nullopt, std::nullopt);
  set_message_digest(c, logged.seq, model::sha256_hex(plaintext), false);
  auto taken = deliver_or_queue(c, *id, std::move(*env), logged.seq);
  if (!taken) {
    std::erase_if(c.log, [&](const ChatMessage& m) { return m.seq == logged.seq; });
    c.seq = logged.seq;
    if (created) drop_unsent_session(c, *id);
    return model::error_to_response(taken.error());
  }
  set_message_digest(c, logged.seq, model::sha256_hex(plaintext), *taken);
  return model::unit_result_to_response({});
}

namespace {

// A control envelope submitted at once and never retried, written ahead like every other: it
// waits in the outbox (and on disk) only until the relay answers.
std::expected<void, AppError> submit_direct(AppController& c, const AccountId& peer, vl::Bytes envelope) {
  c.outbox.push_back(OutboxItem{peer, std::move(envelope), c.seq});
  if (auto saved = persist_now(c, kNothingSent); !saved) {
    c.outbox.pop_back();
    return std::unexpected(saved.error());
  }
  auto sent = c.transport->submit_envelope(peer.raw(), c.outbox.back().payload);
  c.outbox.pop_back();
  if (!sent) return std::unexpected(transport_error(sent.error()));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands that send control operations

std::expected<void, AppError> mark_read_command(AppController& c, const std::string& peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return std::unexpected(id.error());
  if (!c.send_read_receipts) return {};
  if (c.groups.contains(GroupId(*id))) return {};
  std::optional<std::int64_t> upto;
  std::uint64_t newest = 0;
  for (const ChatMessage& m : c.log) {
    if (m.peer == peer && m.direction == model::Direction::Incoming && m.ts > 0) {
      upto = std::max(upto.value_or(m.ts), m.ts);
      newest = std::max(newest, m.seq);
    }
  }
  if (!upto) return {};
  // Nothing new only when the last marker covered both this time and these messages: the
  // sender marks only what it knows as delivered, so a message that came in within the same
  // second must be announced again once its receipt has gone out.
  auto sent = c.read_sent.find(*id);
  auto sent_seq = c.read_sent_seq.find(*id);
  if (sent != c.read_sent.end() && sent->second >= *upto && sent_seq != c.read_sent_seq.end() &&
      sent_seq->second >= newest) {
    return {};
  }
  if (!client::has_session(c.client, *id)) return {};
  Value body = Value::object();
  body.set("op", Value::string("read"));
  body.set("upto", Value::number(*upto));
  auto env = client::encrypt_for_peer(c.client, *id, build_control_message(body));
  if (!env) return {};
  c.changed = true;
  auto submitted = submit_direct(c, *id, std::move(*env));
  if (submitted) {
    c.read_sent.insert_or_assign(*id, *upto);
    c.read_sent_seq.insert_or_assign(*id, newest);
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
  if (secs != 0) {
    c.disappearing.insert_or_assign(conv, secs);
  } else {
    c.disappearing.erase(conv);
  }
  if (c.blocked.contains(*id)) return {};
  Value body = Value::object();
  body.set("op", Value::string("timer"));
  body.set("secs", Value::number(secs));
  bool created = false;
  auto env = encrypt_direct(c, *id, build_control_message(body), false, created);
  if (!env) return std::unexpected(env.error());
  if (!env->has_value()) return {};
  auto sent = submit_direct(c, *id, std::move(**env));
  if (!sent) {
    if (created) drop_unsent_session(c, *id);
    return std::unexpected(sent.error());
  }
  return {};
}

std::expected<void, AppError> send_delete_for_everyone(AppController& c, std::string_view peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return std::unexpected(id.error());
  if (c.blocked.contains(*id)) return std::unexpected(AppError(model::AppErrorKind::Blocked));
  Value body = Value::object();
  body.set("op", Value::string("delete"));
  bool created = false;
  auto env = encrypt_direct(c, *id, build_control_message(body), true, created);
  if (!env) return std::unexpected(env.error());
  auto sent = submit_direct(c, *id, std::move(**env));
  if (!sent) {
    if (created) drop_unsent_session(c, *id);
    return std::unexpected(sent.error());
  }
  const std::string h = model::hex_encode(*id);
  std::erase_if(c.log, [&](const ChatMessage& m) { return m.peer == h; });
  c.contacts.erase(*id);
  c.strangers.erase(*id);
  return {};
}

}  // namespace velsora::app
