// Group commands: creating a group, writing to it, leaving or closing it, and the two
// operations the group protocol shares with them (the engine and the control sends).

#include <algorithm>
#include <utility>

#include <velsora/client/cards.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_internal.hpp"

namespace velsora::app {

using vl::json::Value;

namespace {

// Groups hold the creator and at most this many others.
constexpr std::size_t kMaxInvitees = 15;

CommandResponse group_failure(std::string text) {
  return model::error_to_response(AppError::group(std::move(text)));
}

bool can_reach(const AppController& c, const AccountId& peer) {
  return client::has_session(c.client, peer) || c.contacts.contains(peer);
}

}  // namespace

Value group_control_body(std::string_view op, const GroupId& group) {
  Value body = Value::object();
  body.set("gid", Value::string(vl::crypto::hex_encode(group.view())));
  body.set("op", Value::string(std::string(op)));
  return body;
}

std::expected<MlsEngine*, AppError> ensure_mls_engine(AppController& controller) {
  if (!controller.mls_engine) {
    MlsEngineEnvironment env;
    env.random = controller.env.random;
    env.account = &controller.client.identity;
    auto created = new_mls_engine(controller.client.account_id.view(), std::move(env));
    if (!created) {
      return std::unexpected(
          AppError::group("group engine init failed: " + std::string(message(created.error()))));
    }
    controller.mls_engine = std::move(*created);
  }
  return &*controller.mls_engine;
}

bool is_known_account(const AppController& c, const AccountId& id) {
  if (id == c.client.account_id || c.contacts.contains(id) || client::has_session(c.client, id) ||
      c.client.peer_device.contains(id) || c.blocked.contains(id) || c.aliases.contains(id) ||
      c.verified.contains(id) || c.read_sent.contains(id)) {
    return true;
  }
  if (std::any_of(c.outbox.begin(), c.outbox.end(), [&](const OutboxItem& i) { return i.peer == id; }))
    return true;
  for (const auto& [group, meta] : c.groups) {
    if (meta.creator == id || std::find(meta.members.begin(), meta.members.end(), id) != meta.members.end() ||
        std::find(meta.pending.begin(), meta.pending.end(), id) != meta.pending.end())
      return true;
  }
  const std::string hex = vl::crypto::hex_encode(id.view());
  return std::any_of(c.log.begin(), c.log.end(), [&](const ChatMessage& m) { return m.peer == hex; });
}

bool is_held_group(const AppController& c, const AccountId& id) {
  const GroupId group(id);
  return c.groups.contains(group) || (c.mls_engine && mls_has_group(*c.mls_engine, group.view()));
}

bool send_group_control(AppController& controller, const AccountId& peer, const Value& body) {
  if (peer == controller.client.account_id) return true;
  if (!can_reach(controller, peer)) {
    // A member whose id is one of our groups' cannot become a contact (see is_held_group).
    if (is_held_group(controller, peer)) return false;
    auto card = client::fetch_contact_card(*controller.transport, peer);
    if (!card) return false;
    controller.contacts.insert_or_assign(peer, std::move(*card));
  }
  bool created = false;
  auto env = encrypt_outgoing(controller, peer, build_control_message(body), &created);
  if (!env) return false;
  auto taken = deliver_or_queue(controller, peer, std::move(*env));
  if (!taken) {
    if (created) drop_unsent_session(controller, peer);
    return false;
  }
  return true;
}

CommandResponse create_group_command(AppController& c, const std::string& name_text,
                                     const std::vector<std::string>& members) {
  const std::string name = model::normalize_group_name(name_text);
  if (members.empty()) return group_failure("invite at least one contact");
  if (members.size() > kMaxInvitees) {
    return group_failure("groups are capped at " + std::to_string(kMaxInvitees + 1) + " members for now");
  }
  const AccountId self = c.client.account_id;
  std::vector<AccountId> invitees;
  for (const std::string& entry : members) {
    auto id = model::parse_account_id(entry);
    if (!id) return model::error_to_response(id.error());
    if (*id == self) continue;
    if (!can_reach(c, *id)) {
      return group_failure(entry.substr(0, 10) + " is not a contact yet \xE2\x80\x94 add them first");
    }
    if (std::find(invitees.begin(), invitees.end(), *id) == invitees.end()) invitees.push_back(*id);
  }
  if (invitees.empty()) return group_failure("invite at least one contact");
  if (auto saved = persist_now(c, kNothingSent); !saved) return model::error_to_response(saved.error());

  GroupId group;
  try {
    c.random().fill(group.raw());
  } catch (const std::exception&) {
    return group_failure("no entropy");
  }
  // One id never names both a person and a group; a draw that does is no random draw.
  if (is_known_account(c, AccountId(group)) || is_held_group(c, AccountId(group))) {
    return group_failure("no entropy");
  }
  auto engine = ensure_mls_engine(c);
  if (!engine) return model::error_to_response(engine.error());
  if (auto made = mls_create_group(**engine, group.view()); !made) {
    return group_failure("create failed: " + std::string(message(made.error())));
  }

  c.groups.insert_or_assign(group, GroupMeta{name, self, {self}, invitees, false});
  Value invitation = group_control_body("gkpr", group);
  invitation.set("name", Value::string(name));
  for (const AccountId& invitee : invitees) (void)send_group_control(c, invitee, invitation);

  std::string notice(kGroupNoticeGlyph);
  notice += "Group ";
  notice += kOpenQuote;
  notice += name;
  notice += kCloseQuote;
  notice += " created \xE2\x80\x94 invitations sent.";
  (void)log_message(c, model::Direction::Incoming, ConversationId(group), std::move(notice),
                    std::nullopt, std::nullopt);
  Value out = Value::object();
  out.set("group", Value::string(vl::crypto::hex_encode(group.view())));
  return model::success_response(std::move(out));
}

CommandResponse group_send_command(AppController& c, const std::string& group_text,
                                   const std::string& text) {
  auto id = model::parse_account_id(group_text);
  if (!id) return model::error_to_response(id.error());
  const GroupId group(*id);
  auto entry = c.groups.find(group);
  if (entry == c.groups.end()) return group_failure("no such group");
  if (entry->second.ended) return group_failure("this group was closed");
  // Every member's copy is written ahead on its own; a state that cannot be written at all
  // must stop the send before the group's key schedule moves on.
  if (auto saved = persist_now(c, kNothingSent); !saved) return model::error_to_response(saved.error());
  auto engine = ensure_mls_engine(c);
  if (!engine) return model::error_to_response(engine.error());
  auto sealed = mls_encrypt(**engine, group.view(), vl::as_bytes(text));
  if (!sealed) return group_failure("encrypt failed: " + std::string(message(sealed.error())));

  Value body = group_control_body("gmsg", group);
  body.set("mls", Value::string(vl::crypto::base64_encode(*sealed)));
  const AccountId self = c.client.account_id;
  // The member list is copied: reaching a member may add its card, which must not disturb
  // the walk.
  const std::vector<AccountId> members = entry->second.members;
  bool missed = false;
  for (const AccountId& member : members) {
    if (member == self) continue;
    if (!send_group_control(c, member, body)) missed = true;
  }
  ChatMessage logged = log_message(c, model::Direction::Outgoing, ConversationId(group), text,
                                   std::nullopt, std::nullopt);
  if (missed) {
    for (std::size_t i = 0; i < c.log.size(); ++i) {
      if (c.log[i].seq != logged.seq) continue;
      c.log.edit(i).pending = true;
      break;
    }
  }
  return model::unit_result_to_response({});
}

std::expected<void, AppError> leave_or_end_group(AppController& controller, std::string_view group_text) {
  auto id = model::parse_account_id(group_text);
  if (!id) return std::unexpected(id.error());
  const GroupId group(*id);
  auto entry = controller.groups.find(group);
  if (entry == controller.groups.end()) return std::unexpected(AppError::group("no such group"));
  const GroupMeta meta = entry->second;
  const AccountId self = controller.client.account_id;
  if (auto saved = persist_now(controller, kNothingSent); !saved) return std::unexpected(saved.error());
  if (meta.creator == self) {
    const Value body = group_control_body("gend", group);
    for (const AccountId& member : meta.members) {
      if (member != self) (void)send_group_control(controller, member, body);
    }
  } else {
    (void)send_group_control(controller, meta.creator, group_control_body("glve", group));
  }
  if (controller.mls_engine) (void)mls_delete_group(*controller.mls_engine, group.view());
  controller.groups.erase(group);
  const std::string hex = vl::crypto::hex_encode(group.view());
  controller.log.erase_if([&](const ChatMessage& m) { return m.peer == hex; });
  return {};
}

}  // namespace velsora::app
