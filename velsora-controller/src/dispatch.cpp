// handle_command: one arm per command, each ending in one of the reply shapes. The local
// commands live here; the remote ones call into the other controller files.

#include <algorithm>
#include <utility>
#include <velsora/controller/controller.hpp>
#include <velsora/model/command_results.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

#include "backup_export.hpp"
#include "controller_attachments.hpp"
#include "controller_contacts.hpp"
#include "controller_core.hpp"
#include "controller_groups.hpp"
#include "controller_inbound.hpp"
#include "controller_outbound.hpp"
#include "controller_strangers.hpp"
#include "decisions.hpp"

namespace velsora::controller {

using vl::json::Value;
namespace cmd = model::command;

namespace {

// Turns each parsed command into a reply. handle_command visits the command with Dispatch, whose
// arms either answer from the controller's state here or call a command function declared in
// another header. Peers arrive as text, so the arms that change a peer's state here parse the id
// first and answer a parse error without changing anything. Once the arm has returned, strangers
// are held to their budget, whichever command ran.
template <class IdT>
Value id_array(const TrackedSet<IdT>& ids) {
  Value out = Value::array();
  for (const auto& id : ids) out.push_back(Value::string(vl::crypto::hex_encode(id.view())));
  return out;
}

CommandResponse value_response(Value v) { return model::success_response(std::move(v)); }

CommandResponse messages_response(Value messages) {
  Value out = Value::object();
  out.set("messages", std::move(messages));
  return value_response(std::move(out));
}

// A message as history answers it; without bytes, an attachment says how large it is instead
// of carrying its data, which the page reads once, by itself. Its body is read from where the
// account keeps it; one that no longer reads back is answered without data, and the page says
// it cannot have it.
Value message_value(const AppController& c, const ChatMessage& m, bool bytes) {
  Value out = model::chat_message_to_value(m, notice_of(c, m));
  if (!m.att) return out;
  Value att = Value::object();
  att.set("name", Value::string(m.att->name));
  att.set("mime", Value::string(m.att->mime));
  // A body still held inline leaves the value built above as it is. Past this line the att object
  // is replaced, either with data read back by the message's seq or with a size alone.
  if (bytes && !m.att->held_size) return out;
  if (bytes) {
    if (auto b64 = in(c).host.bodies->read_b64(m.seq))
      att.set("data_b64", Value::string(std::move(*b64)));
  } else {
    model::value_map_insert_u64(att, "size", model::attachment_bytes(*m.att));
  }
  out.set("att", std::move(att));
  return out;
}

void remove_conversation_messages(AppController& c, const model::ConversationKey& conv) {
  // Lines match by their peer field alone, whoever wrote them. Message pointers taken from the log
  // earlier must not be used after this.
  in(c).chats.log.erase_if([&](const ChatMessage& m) { return conv.names(m.peer); });
}

// Sets or clears one id in a flag set. Whether the id was already there is not looked at, so
// muting twice answers success both times. IdT cannot be deduced from the arguments and stands
// after Set, so callers have to name both types.
template <class Set, class IdT>
CommandResponse flag_command(const std::string& peer, Set& set, bool insert) {
  auto id = model::parse_account_id(peer);
  if (!id) return model::unit_result_to_response(std::unexpected(id.error()));
  const IdT key(*id);
  if (insert) {
    set.insert(key);
  } else {
    set.erase(key);
  }
  return model::unit_result_to_response({});
}

// std::visit needs a call operator for each kind of command, so a new kind without an arm here
// does not compile. The arms take the command by reference to the copy handle_command owns, which
// lives until the reply is made.
struct Dispatch {
  AppController& c;

  CommandResponse operator()(cmd::OwnAccountId&) {
    Value out = Value::object();
    out.set("account_id",
            Value::string(vl::crypto::hex_encode(in(c).identity.client.account_id.view())));
    return value_response(std::move(out));
  }
  CommandResponse operator()(cmd::PublishSelf&) {
    return model::unit_result_to_response(publish_self_card(c));
  }
  CommandResponse operator()(cmd::AddContact& x) { return add_contact_command(c, x.account_id); }
  CommandResponse operator()(cmd::CanSend& x) {
    Value out = Value::object();
    out.set("can_send", Value::boolean(peer_can_send(c, x.peer)));
    return value_response(std::move(out));
  }
  CommandResponse operator()(cmd::Send& x) { return send_command(c, x.peer, x.text); }
  CommandResponse operator()(cmd::Poll&) { return poll_command(c); }
  CommandResponse operator()(cmd::History& x) {
    // Read once, so that all messages of one answer are judged for expiry at the same moment.
    const std::int64_t now = c.now();
    const bool bytes = x.bytes.value_or(true);
    Value list = Value::array();
    for (const ChatMessage* m : conversation_messages(c, model::ConversationKey::of_text(x.peer))) {
      // The bound is exclusive: after 7 gives 8 and up, so a page can pass the last number it
      // holds. When seq is given as well, a message must pass both tests; after 7 with seq 5
      // answers an empty list.
      if (x.after && m->seq <= *x.after) continue;
      if (x.seq && m->seq != *x.seq) continue;
      if (model::disappearing_expired(in(c).chats.disappearing.all(), *m, now)) continue;
      list.push_back(message_value(c, *m, bytes));
    }
    return messages_response(std::move(list));
  }
  CommandResponse operator()(cmd::Log& x) {
    const bool bytes = x.bytes.value_or(true);
    const std::int64_t now = c.now();
    Value list = Value::array();
    for (const ChatMessage& m : in(c).chats.log) {
      // The whole log is every stored message; the lean one only those still shown.
      if (!bytes && model::disappearing_expired(in(c).chats.disappearing.all(), m, now)) continue;
      list.push_back(message_value(c, m, bytes));
    }
    return messages_response(std::move(list));
  }
  CommandResponse operator()(cmd::Decisions& x) {
    return value_response(decisions_result(c, x.peer));
  }
  CommandResponse operator()(cmd::SafetyNumber& x) { return safety_number_command(c, x.peer); }
  CommandResponse operator()(cmd::DeleteConversation& x) {
    auto id = model::parse_account_id(x.peer);
    if (!id) return model::unit_result_to_response(std::unexpected(id.error()));
    // The same id form names accounts and groups, so held groups are asked first. A group is left
    // or ended by its own path and returns here, before the steps below, which forget a contact.
    if (in(c).mls.groups.contains(GroupId(*id)))
      return model::unit_result_to_response(leave_or_end_group(c, x.peer));
    remove_conversation_messages(c, model::ConversationKey(*id));
    in(c).people.contacts.erase(*id);
    // The mark may stand only beside a held card, so it goes together with the contact. Block,
    // mute, pin and verified flags are left as they are.
    in(c).people.strangers.erase(*id);
    in(c).chats.read_upto.erase(ConversationId(*id));
    return model::unit_result_to_response({});
  }
  CommandResponse operator()(cmd::ClearHistory& x) {
    auto id = model::parse_account_id(x.peer);
    if (!id) return model::unit_result_to_response(std::unexpected(id.error()));
    // Only messages go: the contact and its read mark stay, and a group's id is taken like any
    // other, without leaving the group.
    remove_conversation_messages(c, model::ConversationKey(*id));
    return model::unit_result_to_response({});
  }
  CommandResponse operator()(cmd::DeleteForEveryone& x) {
    return model::unit_result_to_response(send_delete_for_everyone(c, x.peer));
  }
  CommandResponse operator()(cmd::Mute& x) {
    return flag_command<decltype(in(c).chats.muted), ConversationId>(x.peer, in(c).chats.muted,
                                                                     true);
  }
  CommandResponse operator()(cmd::Unmute& x) {
    return flag_command<decltype(in(c).chats.muted), ConversationId>(x.peer, in(c).chats.muted,
                                                                     false);
  }
  CommandResponse operator()(cmd::Block& x) {
    // Invitations are withdrawn before the block is set, and only on the change from unblocked to
    // blocked, so blocking twice does not withdraw twice. An id that does not parse falls through
    // to flag_command, which answers the error.
    if (auto id = model::parse_account_id(x.peer); id && !in(c).people.blocked.contains(*id))
      withdraw_from_invitations(c, *id);
    return flag_command<decltype(in(c).people.blocked), AccountId>(x.peer, in(c).people.blocked,
                                                                   true);
  }
  CommandResponse operator()(cmd::Unblock& x) {
    auto id = model::parse_account_id(x.peer);
    // Has to be read before the flag is cleared; afterwards it would be false for everyone and no
    // invitation would go out again.
    const bool was_blocked = id && in(c).people.blocked.contains(*id);
    CommandResponse r = flag_command<decltype(in(c).people.blocked), AccountId>(
        x.peer, in(c).people.blocked, false);
    // An invitation held back by the block goes now.
    if (r.ok && was_blocked) invite_again(c, *id);
    return r;
  }
  CommandResponse operator()(cmd::ConversationFlags&) { return conversation_flags(); }
  CommandResponse operator()(cmd::SetDisappearing& x) {
    return model::unit_result_to_response(set_disappearing_command(c, x.peer, x.secs));
  }
  CommandResponse operator()(cmd::PairingCode&) { return pairing_code_command(c); }
  CommandResponse operator()(cmd::AddByPairing& x) { return add_by_pairing_command(c, x.code); }
  CommandResponse operator()(cmd::ClaimUsername& x) {
    return claim_username_command(c, x.username);
  }
  CommandResponse operator()(cmd::AddByUsername& x) {
    return add_by_username_command(c, x.username, x.accept_new_account.value_or(false));
  }
  CommandResponse operator()(cmd::SetVerified& x) {
    CommandResponse r = flag_command<decltype(in(c).people.verified), AccountId>(
        x.peer, in(c).people.verified, true);
    if (r.ok) {
      if (auto id = model::parse_account_id(x.peer)) {
        // Verifying counts as choosing the contact. The mark goes first, so that is_chosen_contact
        // already holds for a peer with a held card when its held invitations are answered.
        in(c).people.strangers.erase(*id);
        answer_held_invitations(c, *id);
      }
    }
    return r;
  }
  CommandResponse operator()(cmd::UnsetVerified& x) {
    return flag_command<decltype(in(c).people.verified), AccountId>(x.peer, in(c).people.verified,
                                                                    false);
  }
  CommandResponse operator()(cmd::SendAttachment& x) { return send_attachment_command(c, x); }
  CommandResponse operator()(cmd::BackupExport& x) {
    return backup_export_command(c, x.passphrase);
  }
  CommandResponse operator()(cmd::CreateGroup& x) {
    return create_group_command(c, x.name, x.members);
  }
  CommandResponse operator()(cmd::GroupSend& x) { return group_send_command(c, x.group, x.text); }
  CommandResponse operator()(cmd::LeaveGroup& x) {
    return model::unit_result_to_response(leave_or_end_group(c, x.group));
  }
  CommandResponse operator()(cmd::MarkRead& x) {
    return model::unit_result_to_response(mark_read_command(c, x.peer));
  }
  CommandResponse operator()(cmd::SetReadReceipts& x) {
    in(c).chats.send_read_receipts = x.on;
    return value_response(Value::object());
  }
  CommandResponse operator()(cmd::SetPinned& x) {
    return flag_command<decltype(in(c).chats.pinned), ConversationId>(x.peer, in(c).chats.pinned,
                                                                      x.on);
  }

  CommandResponse conversation_flags() {
    Value aliases = Value::object();
    for (const auto& [id, alias] : in(c).people.aliases)
      aliases.set(vl::crypto::hex_encode(id.view()), Value::string(alias));
    Value timers = Value::object();
    for (const auto& [id, secs] : in(c).chats.disappearing)
      timers.set(vl::crypto::hex_encode(id.view()), Value::number(secs));
    Value groups = Value::object();
    for (const auto& [id, meta] : in(c).mls.groups) {
      auto [key, value] = model::group_entry_to_value(id, meta);
      // The invitees who never wrote to this account, for the panel to say what holds them.
      Value unheard = Value::array();
      for (const AccountId& invitee : meta.pending) {
        if (!heard_from(c, invitee))
          unheard.push_back(Value::string(vl::crypto::hex_encode(invitee.view())));
      }
      value.set("unheard", std::move(unheard));
      groups.set(std::move(key), std::move(value));
    }
    Value read_upto = Value::object();
    for (const auto& [id, seq] : in(c).chats.read_upto)
      read_upto.set(vl::crypto::hex_encode(id.view()), Value::number(seq));
    Value out = Value::object();
    out.set("aliases", std::move(aliases));
    out.set("blocked", id_array(in(c).people.blocked));
    out.set("disappearing", std::move(timers));
    out.set("groups", std::move(groups));
    out.set("muted", id_array(in(c).chats.muted));
    const std::optional<std::string>& username = *in(c).identity.my_username;
    out.set("my_username", username ? Value::string(*username) : Value::null());
    out.set("pinned", id_array(in(c).chats.pinned));
    out.set("read_receipts", Value::boolean(*in(c).chats.send_read_receipts));
    out.set("read_upto", std::move(read_upto));
    out.set("verified", id_array(in(c).people.verified));
    return value_response(std::move(out));
  }
};

}  // namespace

model::Notice notice_of(const AppController& c, const ChatMessage& m) {
  // Most messages are no notice anywhere, and never need the groups.
  if (model::notice_form(m) == model::Notice::None) return model::Notice::None;
  auto id = model::parse_account_id(m.peer);
  // A peer that does not parse, or names no held group, is judged as outside any group.
  return model::notice_of(m, id && in(c).mls.groups.contains(GroupId(*id)));
}

CommandResponse handle_command(AppController& controller, model::Command command) {
  // The reply is complete before the budget is applied, so a history answer can still show
  // messages that the next step removes. What was removed is not reported in the reply.
  CommandResponse reply = std::visit(Dispatch{controller}, command);
  // Whatever a command brought strangers (a card fetched to reach a group's member, a snapshot
  // restored from before there was a budget) is held to their budget too.
  (void)keep_strangers_within_budget(controller);
  return reply;
}

std::string handle_command_json(AppController& controller, std::string_view body) {
  return model::answer_command_body(body, [&](model::Command&& command) {
    return handle_command(controller, std::move(command));
  });
}

}  // namespace velsora::controller
