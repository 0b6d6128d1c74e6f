// Groups, both ways: the group commands (creating a group, writing to it, leaving or closing
// it, with the engine and the control sends they share), then the receiving side, where one
// incoming group control message is applied to the controller. Every incoming operation is
// honoured only from the sender its role needs (a contact for invitations and Welcomes, a
// pending invitee for key packages, the creator for commits and closing, a member for messages
// and leaving); the poll hands over only senders the client has authenticated. Anything that
// fails a check is dropped without a trace.

#include "controller_groups.hpp"

#include <algorithm>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/model/command_results.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/mls/client.hpp>

#include "controller_core.hpp"
#include "controller_outbound.hpp"
#include "controller_strangers.hpp"

namespace velsora::controller {

using vl::json::Value;

namespace {

// Groups hold the creator and at most this many others.
constexpr std::size_t kMaxInvitees = 15;

CommandResponse group_failure(std::string text) {
  return model::error_to_response(AppError::group(std::move(text)));
}

bool can_reach(const AppController& c, const AccountId& peer) {
  return client::has_session(in(c).identity.client, peer) || in(c).people.contacts.contains(peer);
}

}  // namespace

GroupId group_id_of(const AccountId& creator, const model::GroupSalt& salt) {
  vl::Bytes input(kGroupIdLabel.begin(), kGroupIdLabel.end());
  input.insert(input.end(), creator.raw().begin(), creator.raw().end());
  input.insert(input.end(), salt.begin(), salt.end());
  return GroupId(vl::crypto::sha256(input));
}

std::optional<model::GroupSalt> proven_salt(const Value& body, const AccountId& creator,
                                            const GroupId& group) {
  const Value* v = body.find("salt");
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  auto raw = vl::crypto::hex_decode_public(*v->as_string());
  if (!raw || raw->size() != 32) return std::nullopt;
  model::GroupSalt salt{};
  std::copy(raw->begin(), raw->end(), salt.begin());
  if (group_id_of(creator, salt) != group) return std::nullopt;
  return salt;
}

Value group_control_body(std::string_view op, const GroupId& group) {
  Value body = Value::object();
  body.set("gid", Value::string(vl::crypto::hex_encode(group.view())));
  body.set("op", Value::string(std::string(op)));
  return body;
}

std::expected<MlsEngine*, AppError> ensure_mls_engine(AppController& controller) {
  if (!in(controller).mls.engine) {
    MlsEngineEnvironment env;
    env.random = in(controller).host.env.random;
    env.account = &in(controller).identity.client.identity;
    auto created = new_mls_engine(in(controller).identity.client.account_id.view(), std::move(env));
    if (!created) {
      return std::unexpected(
          AppError::group("group engine init failed: " + std::string(message(created.error()))));
    }
    in(controller).mls.engine = std::move(*created);
  }
  return &*in(controller).mls.engine;
}

bool is_known_account(const AppController& c, const AccountId& id) {
  if (id == in(c).identity.client.account_id || in(c).people.contacts.contains(id) ||
      client::has_session(in(c).identity.client, id) ||
      in(c).identity.client.peer_device.contains(id) || in(c).people.blocked.contains(id) ||
      in(c).people.aliases.contains(id) || in(c).people.verified.contains(id) ||
      in(c).chats.read_sent.contains(id)) {
    return true;
  }
  if (std::any_of(in(c).delivery.outbox.begin(), in(c).delivery.outbox.end(),
                  [&](const OutboxItem& i) { return i.peer == id; }))
    return true;
  for (const auto& [group, meta] : in(c).mls.groups) {
    if (meta.creator == id ||
        std::find(meta.members.begin(), meta.members.end(), id) != meta.members.end() ||
        std::find(meta.pending.begin(), meta.pending.end(), id) != meta.pending.end())
      return true;
  }
  const model::ConversationKey conv(id);
  return std::any_of(in(c).chats.log.begin(), in(c).chats.log.end(),
                     [&](const ChatMessage& m) { return conv.names(m.peer); });
}

bool is_held_group(const AppController& c, const AccountId& id) {
  const GroupId group(id);
  return in(c).mls.groups.contains(group) ||
         (in(c).mls.engine && mls_has_group(*in(c).mls.engine, group.view()));
}

namespace {

// As reach_group_peer, telling apart a member that cannot be reached (false) from a directory
// that did not answer (the error): only the first is so for good.
std::expected<bool, model::AppError> try_reach_group_peer(AppController& controller,
                                                          const AccountId& peer) {
  if (can_reach(controller, peer)) return true;
  // A member whose id is one of our groups' cannot become a contact (see is_held_group).
  if (is_held_group(controller, peer)) return false;
  auto card = client::fetch_contact_card(*in(controller).delivery.transport, peer);
  if (!card) {
    if (card.error().kind == client::ClientErrorKind::Transport)
      return std::unexpected(client_app_error(card.error()));
    return false;
  }
  in(controller).people.contacts.insert_or_assign(peer, std::move(*card));
  // Reaching a member is not choosing it: it stays a stranger until the person does.
  in(controller).people.strangers.insert(peer);
  return true;
}

}  // namespace

bool reach_group_peer(AppController& controller, const AccountId& peer) {
  auto reached = try_reach_group_peer(controller, peer);
  return reached && *reached;
}

bool send_group_control(AppController& controller, const AccountId& peer, const Value& body) {
  if (peer == in(controller).identity.client.account_id) return true;
  if (!reach_group_peer(controller, peer)) return false;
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
    return group_failure("groups are capped at " + std::to_string(kMaxInvitees + 1) +
                         " members for now");
  }
  const AccountId self = in(c).identity.client.account_id;
  std::vector<AccountId> invitees;
  for (const std::string& entry : members) {
    auto id = model::parse_account_id(entry);
    if (!id) return model::error_to_response(id.error());
    if (*id == self) continue;
    if (!can_reach(c, *id)) {
      return group_failure(entry.substr(0, 10) +
                           " is not a contact yet \xE2\x80\x94 add them first");
    }
    if (std::find(invitees.begin(), invitees.end(), *id) == invitees.end()) invitees.push_back(*id);
  }
  if (invitees.empty()) return group_failure("invite at least one contact");
  if (auto saved = persist_now(c, kNothingSent); !saved)
    return model::error_to_response(saved.error());

  // The id is made from this account's id and a fresh salt, so that every member can check it
  // is a group's and not a person's: an account id is a hash of another label.
  model::GroupSalt salt{};
  try {
    c.random().fill(salt);
  } catch (const std::exception&) {
    return group_failure("no entropy");
  }
  const GroupId group = group_id_of(self, salt);
  if (is_known_account(c, AccountId(group)) || is_held_group(c, AccountId(group))) {
    return group_failure("no entropy");
  }
  auto engine = ensure_mls_engine(c);
  if (!engine) return model::error_to_response(engine.error());
  if (auto made = mls_create_group(**engine, group.view()); !made) {
    return group_failure("create failed: " + std::string(message(made.error())));
  }

  in(c).mls.groups.insert_or_assign(group, GroupMeta{name, self, {self}, invitees, false});
  in(c).mls.group_salts.insert_or_assign(group, salt);
  // The notice goes into the log with the group, before the first invitation is written ahead.
  std::string notice(kGroupNoticeGlyph);
  notice += "Group ";
  notice += kOpenQuote;
  notice += name;
  notice += kCloseQuote;
  notice += " created \xE2\x80\x94 invitations sent.";
  (void)log_marked_notice(c, model::Direction::Incoming, ConversationId(group), std::move(notice),
                          model::kGroupNotice);
  Value invitation = group_control_body("gkpr", group);
  invitation.set("name", Value::string(name));
  invitation.set("salt", Value::string(vl::crypto::hex_encode(salt)));
  for (const AccountId& invitee : invitees) (void)send_group_control(c, invitee, invitation);
  Value out = Value::object();
  out.set("group", Value::string(vl::crypto::hex_encode(group.view())));
  return model::success_response(std::move(out));
}

CommandResponse group_send_command(AppController& c, const std::string& group_text,
                                   const std::string& text) {
  auto id = model::parse_account_id(group_text);
  if (!id) return model::error_to_response(id.error());
  const GroupId group(*id);
  auto entry = in(c).mls.groups.find(group);
  if (entry == in(c).mls.groups.end()) return group_failure("no such group");
  if (entry->second.ended) return group_failure("this group was closed");
  // A text in a group nobody else has joined reaches no one, not even those who join later:
  // it is refused rather than shown as sent.
  const AccountId me = in(c).identity.client.account_id;
  if (std::all_of(entry->second.members.begin(), entry->second.members.end(),
                  [&](const AccountId& m) { return m == me; })) {
    return group_failure(entry->second.pending.empty()
                             ? "nobody else is in this group"
                             : "nobody has joined this group yet \xE2\x80\x94 the text would "
                               "reach no one");
  }
  // Every member is reached first: one whose card the directory did not give for want of an
  // answer would be passed over while the others get the text, which then reads as sent to
  // all. Nothing goes instead, and the person is told, as for a direct text.
  for (const AccountId& member : entry->second.members) {
    if (member == me) continue;
    if (auto reached = try_reach_group_peer(c, member); !reached)
      return model::error_to_response(reached.error());
  }
  auto engine = ensure_mls_engine(c);
  if (!engine) return model::error_to_response(engine.error());
  auto sealed = mls_encrypt(**engine, group.view(), vl::as_bytes(text));
  if (!sealed) return group_failure("encrypt failed: " + std::string(message(sealed.error())));

  Value body = group_control_body("gmsg", group);
  body.set("mls", Value::string(vl::crypto::base64_encode(*sealed)));
  const vl::Bytes plaintext = build_control_message(body);
  const AccountId self = in(c).identity.client.account_id;
  // Logged (as pending) before anything is written or sent, like a text: a copy that any
  // member's relay took is never missing from this side's history after a crash.
  const ChatMessage logged = log_message(c, model::Direction::Outgoing, ConversationId(group), text,
                                         std::nullopt, std::nullopt);
  // The member list is copied: reaching a member may add its card, which must not disturb
  // the walk.
  const std::vector<AccountId> members = entry->second.members;
  std::vector<Outgoing> envelopes;
  std::vector<AccountId> started;  // members whose session this message starts
  bool missed = false;
  for (const AccountId& member : members) {
    if (member == self) continue;
    bool created = false;
    std::expected<vl::Bytes, AppError> env =
        std::unexpected(AppError(model::AppErrorKind::NoSessionOrCard));
    // Reached above: a member still out of reach has no card the directory gives.
    if (can_reach(c, member)) env = encrypt_outgoing(c, member, plaintext, &created);
    if (!env) {
      missed = true;
      continue;
    }
    if (created) started.push_back(member);
    envelopes.push_back(Outgoing{member, std::move(*env)});
  }
  const std::size_t tried = envelopes.size();
  auto handed = hand_over(c, std::move(envelopes), logged.seq, true);
  if (!handed) {
    // The failed write took the envelopes back out; only the message is left to undo.
    unlog_unsent(c, logged.seq, self);
    for (const AccountId& member : started) drop_unsent_session(c, member);
    return model::error_to_response(handed.error());
  }
  for (const AccountId& member : handed->refused_peers) {
    if (std::find(started.begin(), started.end(), member) != started.end())
      drop_unsent_session(c, member);
  }
  if (tried > 0 && handed->refused_peers.size() == tried) {
    // The relay refused it for good for every member: nobody has it, and the reply says so.
    unlog_unsent(c, logged.seq, self);
    return model::error_to_response(*handed->refused);
  }
  // Pending exactly while an envelope of it waits in the outbox, as a direct text: a flush takes
  // that mark off with its last envelope. One that could go to no member at all is not delivered.
  for (std::size_t i = 0; i < in(c).chats.log.size(); ++i) {
    if (in(c).chats.log[i].seq != logged.seq) continue;
    const bool queued = message_still_queued(c, in(c).chats.log[i]);
    ChatMessage& m = in(c).chats.log.edit(i);
    m.pending = queued;
    if (tried == 0 && missed) m.failed = true;
    break;
  }
  return model::unit_result_to_response({});
}

std::expected<void, AppError> leave_or_end_group(AppController& controller,
                                                 std::string_view group_text) {
  auto id = model::parse_account_id(group_text);
  if (!id) return std::unexpected(id.error());
  const GroupId group(*id);
  auto entry = in(controller).mls.groups.find(group);
  if (entry == in(controller).mls.groups.end())
    return std::unexpected(AppError::group("no such group"));
  const GroupMeta meta = entry->second;
  const AccountId self = in(controller).identity.client.account_id;
  if (auto saved = persist_now(controller, kNothingSent); !saved)
    return std::unexpected(saved.error());
  if (meta.creator == self) {
    const Value body = group_control_body("gend", group);
    for (const AccountId& member : meta.members) {
      if (member != self) (void)send_group_control(controller, member, body);
    }
  } else {
    (void)send_group_control(controller, meta.creator, group_control_body("glve", group));
  }
  if (in(controller).mls.engine) (void)mls_delete_group(*in(controller).mls.engine, group.view());
  in(controller).mls.groups.erase(group);
  in(controller).mls.group_salts.erase(group);
  in(controller).chats.read_upto.erase(ConversationId(*id));
  const model::ConversationKey conv(group);
  in(controller).chats.log.erase_if([&](const ChatMessage& m) { return conv.names(m.peer); });
  return {};
}

// ---------------------------------------------------------------------------------------------
// Incoming group operations

namespace {

// Invitations held for people this account has not chosen: at most this many per inviter and
// in all (see hold_invitation).
constexpr std::size_t kMaxHeldPerInviter = 4;
constexpr std::size_t kMaxHeldInvitations = 32;
// How much of a group's name a line of the account's own quotes.
constexpr std::size_t kMaxQuotedName = 48;
// How the line that tells of a held invitation begins.
constexpr std::string_view kHeldInvitationLead = "Invited you to the group ";
// Key packages answered to invitations and not yet used: at most this many per inviting
// account and in all, so that no contact can make the engine hold key packages without end
// (nor push out the ones other invitations wait on).
constexpr std::size_t kMaxKeyPackagesPerInviter = 8;
constexpr std::size_t kMaxKeyPackagesOutstanding = 32;
// An invitation whose Welcome has not come within a day is taken as unanswered (the creator
// left, the group filled up, the answer was lost): it no longer holds a place under the caps.
// The key package itself stays usable in the engine, so a late Welcome still joins.
constexpr std::int64_t kKeyPackageHoldSecs = 86'400;
constexpr std::size_t kMaxMembersBeforeAdd = 15;

std::optional<vl::Bytes> base64_member(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  auto decoded = vl::crypto::base64_decode(*v->as_string());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool contains(const std::vector<AccountId>& ids, const AccountId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The engine's member identities that are account ids, in the engine's order; nothing when
// the listing fails (the caller then keeps what it had).
std::optional<std::vector<AccountId>> engine_members(const MlsEngine& engine,
                                                     const GroupId& group) {
  auto listed = mls_group_members(engine, group.view());
  if (!listed) return std::nullopt;
  std::vector<AccountId> out;
  for (const vl::Bytes& identity : *listed) {
    if (auto id = AccountId::from(identity)) out.push_back(*id);
  }
  return out;
}

ChatMessage log_notice(AppController& c, const GroupId& group, std::string text) {
  return log_marked_notice(c, model::Direction::Incoming, ConversationId(group), std::move(text),
                           model::kGroupNotice);
}

void send_commit(AppController& c, const GroupId& group, const vl::Bytes& commit,
                 const std::vector<AccountId>& members, const AccountId& except) {
  Value body = group_control_body("gcmt", group);
  body.set("commit", Value::string(vl::crypto::base64_encode(commit)));
  const AccountId self = in(c).identity.client.account_id;
  for (const AccountId& member : members) {
    if (member != self && member != except) (void)send_group_control(c, member, body);
  }
}

std::size_t outstanding_from(const OutstandingKeyPackages& kps, const AccountId& inviter) {
  return static_cast<std::size_t>(std::count_if(
      kps.begin(), kps.end(), [&](const auto& entry) { return entry.first.first == inviter; }));
}

std::size_t held_from(const AppController& c, const AccountId& inviter) {
  return static_cast<std::size_t>(
      std::count_if(in(c).mls.held_invitations.begin(), in(c).mls.held_invitations.end(),
                    [&](const auto& entry) { return entry.first.first == inviter; }));
}

// An invitation from someone this account has not chosen gets no key package: only the person
// may let an account bring them into groups. It is held instead, and the inviter's
// conversation says so once, until the person adds the inviter (and the invitation is answered)
// or blocks it. A stranger holds at most kMaxHeldPerInviter of them, all strangers
// kMaxHeldInvitations; beyond that an invitation is dropped, and the inviter sends it again
// once it hears from the person.
std::optional<ChatMessage> hold_invitation(AppController& c, const AccountId& sender,
                                           const GroupId& group, const Value& obj) {
  const std::pair<AccountId, GroupId> key(sender, group);
  if (in(c).mls.held_invitations.contains(key)) return std::nullopt;
  if (in(c).mls.held_invitations.size() >= kMaxHeldInvitations ||
      held_from(c, sender) >= kMaxHeldPerInviter)
    return std::nullopt;
  in(c).mls.held_invitations.emplace(key, obj);
  const Value* name_v = obj.find("name");
  std::string text(kHeldInvitationLead);
  text += kOpenQuote;
  text += model::quote_peer_words(
      model::normalize_group_name(name_v != nullptr && name_v->as_string() != nullptr
                                      ? std::string_view(*name_v->as_string())
                                      : std::string_view("Group")),
      kMaxQuotedName);
  text += kCloseQuote;
  text += ". You join it when you add them as a contact.";
  return log_system_line(c, ConversationId(sender), std::move(text));
}

// "gkpr": a contact invites this account; answer with a key package.
std::optional<ChatMessage> on_invitation(AppController& c, const AccountId& sender,
                                         const GroupId& group, const Value& obj) {
  // Only a group whose id its creator made from its own account id and a salt is joined: any
  // other id might be a person's, whom the group would then stand in for here.
  if (!proven_salt(obj, sender, group)) return std::nullopt;
  // A group under a known person's id could never be joined: no key package for it.
  if (is_known_account(c, AccountId(group))) return std::nullopt;
  if (in(c).mls.groups.contains(group)) return std::nullopt;
  if (!is_chosen_contact(c, sender)) return hold_invitation(c, sender, group, obj);
  const std::int64_t now = c.now();
  std::erase_if(in(c).mls.outstanding_key_packages, [&](const auto& entry) {
    // A clock set back releases the entry too, rather than holding it until the clock
    // catches up again.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, entry.second.issued_at, &age)) return true;
    return age < 0 || age >= kKeyPackageHoldSecs;
  });
  const std::pair<AccountId, GroupId> key(sender, group);
  auto known = in(c).mls.outstanding_key_packages.find(key);
  vl::Bytes kp;
  if (known != in(c).mls.outstanding_key_packages.end()) {
    // A repeated invitation gets the key package already handed out.
    kp = known->second.key_package;
  } else {
    if (in(c).mls.outstanding_key_packages.size() >= kMaxKeyPackagesOutstanding ||
        outstanding_from(in(c).mls.outstanding_key_packages, sender) >= kMaxKeyPackagesPerInviter) {
      return std::nullopt;
    }
    auto engine = ensure_mls_engine(c);
    if (!engine) return std::nullopt;
    auto made = mls_key_package(**engine);
    if (!made) return std::nullopt;
    kp = std::move(*made);
    in(c).mls.outstanding_key_packages.emplace(key, OutstandingKeyPackage{kp, now});
  }
  Value body = group_control_body("gkp", group);
  body.set("kp", Value::string(vl::crypto::base64_encode(kp)));
  (void)send_group_control(c, sender, body);
  return std::nullopt;
}

// "gkp": a pending invitee answers; the creator admits it.
std::optional<ChatMessage> on_key_package(AppController& c, const AccountId& sender,
                                          const GroupId& group, const Value& obj) {
  auto entry = in(c).mls.groups.find(group);
  const AccountId self = in(c).identity.client.account_id;
  if (entry == in(c).mls.groups.end()) return std::nullopt;
  GroupMeta& meta = *in(c).mls.groups.edit(group);
  if (meta.creator != self || meta.ended || !contains(meta.pending, sender) ||
      meta.members.size() > kMaxMembersBeforeAdd) {
    return std::nullopt;
  }
  auto kp = base64_member(obj, "kp");
  if (!kp) return std::nullopt;
  // The key package must name its sender before it may touch the group.
  auto info = vl::mls::inspect_key_package(*kp);
  if (!info || info->credential_type != 1 || AccountId::from(info->identity) != sender) {
    return std::nullopt;
  }
  auto engine = ensure_mls_engine(c);
  if (!engine) return std::nullopt;
  auto added = mls_add_member(**engine, group.view(), *kp);
  if (!added) return std::nullopt;

  std::erase(meta.pending, sender);
  if (!contains(meta.members, sender)) meta.members.push_back(sender);
  const std::vector<AccountId> members = meta.members;
  in(c).changes.conversation(group);
  // Logged before the Welcome and the commit are written ahead and sent, like every message.
  std::string text(kGroupNoticeGlyph);
  text += model::short_fingerprint(sender);
  text += " joined.";
  ChatMessage notice = log_notice(c, group, std::move(text));
  Value welcome = group_control_body("gwel", group);
  welcome.set("name", Value::string(meta.name));
  welcome.set("welcome", Value::string(vl::crypto::base64_encode(added->welcome)));
  if (auto salt = in(c).mls.group_salts.find(group); salt != in(c).mls.group_salts.end()) {
    welcome.set("salt", Value::string(vl::crypto::hex_encode(salt->second)));
  }
  (void)send_group_control(c, sender, welcome);
  send_commit(c, group, added->commit, members, sender);
  return notice;
}

// "gwel": a contact admits this account to its group.
std::optional<ChatMessage> on_welcome(AppController& c, const AccountId& sender,
                                      const GroupId& group, const Value& obj) {
  if (in(c).mls.groups.contains(group)) return std::nullopt;
  // The creator picks the group id: only one it made from its own account id and a salt cannot
  // be a person's (see on_invitation).
  if (!proven_salt(obj, sender, group)) return std::nullopt;
  // A key package answered to this sender for this group is the person's yes, given while the
  // sender was a chosen contact: deleting the conversation with it since is no refusal of the
  // group, which goes on over the session as it would had the Welcome come a moment sooner.
  const bool answered = in(c).mls.outstanding_key_packages.contains({sender, group});
  if (!answered && !is_chosen_contact(c, sender)) {
    // Nothing says this account asked to join (a restart has cleared the answers, or it never
    // answered): the group is not joined, and its creator, who has listed this account as a
    // member, is told it is not coming, as a member that leaves tells it.
    (void)send_group_control(c, sender, group_control_body("glve", group));
    return std::nullopt;
  }
  // One that names a person we know would take over that person's conversation.
  if (is_known_account(c, AccountId(group))) return std::nullopt;
  auto welcome = base64_member(obj, "welcome");
  if (!welcome) return std::nullopt;
  auto engine = ensure_mls_engine(c);
  if (!engine) return std::nullopt;
  // The engine joins only the group announced, and none it holds already.
  if (!mls_join_from_welcome(**engine, *welcome, group.view())) return std::nullopt;
  auto members = engine_members(**engine, group);
  const AccountId self = in(c).identity.client.account_id;
  // The creator is the account in the group's first leaf, whose key it signed; only that
  // account admits members, so a Welcome from anyone else is a member forking the group.
  auto creator = mls_group_creator(**engine, group.view());
  if (!members || !contains(*members, sender) || !contains(*members, self) || !creator ||
      AccountId::from(*creator) != sender) {
    // A group whose members cannot be read, that do not include its sender, or whose creator
    // is someone else: undo the join rather than keep a group nobody can use.
    (void)mls_delete_group(**engine, group.view());
    return std::nullopt;
  }
  const Value* name_v = obj.find("name");
  const std::string name = model::normalize_group_name(
      name_v != nullptr && name_v->as_string() != nullptr ? std::string_view(*name_v->as_string())
                                                          : std::string_view("Group"));
  // The joiner is told who was in before it, in the words every member's notices use.
  std::string already;
  for (const AccountId& id : *members) {
    if (id == self) continue;
    if (!already.empty()) already += ", ";
    already += model::short_fingerprint(id);
  }
  in(c).mls.groups.insert_or_assign(group, GroupMeta{name, sender, std::move(*members), {}, false});
  in(c).mls.outstanding_key_packages.erase({sender, group});
  std::string text(kGroupNoticeGlyph);
  text += "You joined ";
  text += kOpenQuote;
  text += name;
  text += kCloseQuote;
  text += ". Already in it: " + already + ".";
  return log_notice(c, group, std::move(text));
}

// "gcmt": the creator changed the group.
std::optional<ChatMessage> on_commit(AppController& c, const AccountId& sender,
                                     const GroupId& group, const Value& obj) {
  auto entry = in(c).mls.groups.find(group);
  if (entry == in(c).mls.groups.end() || entry->second.creator != sender) return std::nullopt;
  auto commit = base64_member(obj, "commit");
  if (!commit) return std::nullopt;
  auto engine = ensure_mls_engine(c);
  if (!engine) return std::nullopt;
  if (!mls_process_commit(**engine, group.view(), *commit)) return std::nullopt;
  in(c).changes.conversation(group);
  // A listing that fails keeps the members known so far: it says nothing about who left.
  auto members = engine_members(**engine, group);
  if (!members) return std::nullopt;
  GroupMeta& meta = *in(c).mls.groups.edit(group);
  std::vector<AccountId> before = std::move(meta.members);
  meta.members = std::move(*members);
  const std::vector<AccountId>& after = meta.members;
  if (!contains(after, in(c).identity.client.account_id)) {
    meta.ended = true;
    std::string text(kGroupNoticeGlyph);
    text += "You were removed from this group.";
    return log_notice(c, group, std::move(text));
  }
  // Every member is told who came and who went, not the creator alone: the same words the
  // creator's own notices use, one notice for the commit.
  std::string joined;
  std::string left;
  const auto add_name = [](std::string& list, const AccountId& id) {
    if (!list.empty()) list += ", ";
    list += model::short_fingerprint(id);
  };
  for (const AccountId& id : after) {
    if (id != in(c).identity.client.account_id && !contains(before, id)) add_name(joined, id);
  }
  for (const AccountId& id : before) {
    if (id != in(c).identity.client.account_id && !contains(after, id)) add_name(left, id);
  }
  if (joined.empty() && left.empty()) return std::nullopt;
  std::string text(kGroupNoticeGlyph);
  if (!joined.empty()) text += joined + " joined.";
  if (!left.empty()) text += (joined.empty() ? "" : " ") + left + " left.";
  return log_notice(c, group, std::move(text));
}

// "gmsg": a member's group text.
std::optional<ChatMessage> on_group_message(AppController& c, const AccountId& sender,
                                            const GroupId& group, const Value& obj) {
  // The local member list can lag the group (a commit not yet listed): the engine's group,
  // which must open the message, decides who may speak in it.
  auto entry = in(c).mls.groups.find(group);
  if (entry == in(c).mls.groups.end() || entry->second.ended) return std::nullopt;
  auto sealed = base64_member(obj, "mls");
  if (!sealed) return std::nullopt;
  auto engine = ensure_mls_engine(c);
  if (!engine) return std::nullopt;
  bool before_join = false;
  auto opened = mls_decrypt(**engine, group.view(), *sealed, &before_join);
  if (!opened) {
    // A text that will never open here is told, as in a one-to-one conversation; not one of an
    // epoch before this account joined (never meant for it), nor one from someone who is not
    // a member here (anyone can name a group they know the id of).
    if (opened.error() != MlsEngineError::Decryption || before_join ||
        !contains(entry->second.members, sender))
      return std::nullopt;
    return log_folded_line(c, ConversationId(group), kUnopenedKind, std::string(kUnopenedText));
  }
  // A member cannot speak for another: the group's sender must be the channel's.
  if (AccountId::from(opened->sender_identity) != sender) return std::nullopt;
  return log_message(c, model::Direction::Incoming, ConversationId(group),
                     vl::json::lossy_utf8(opened->plaintext.view()), std::nullopt,
                     vl::crypto::hex_encode(sender.view()));
}

// "glve": a member leaves; the creator removes it and tells the rest.
std::optional<ChatMessage> on_leave(AppController& c, const AccountId& sender,
                                    const GroupId& group) {
  auto entry = in(c).mls.groups.find(group);
  const AccountId self = in(c).identity.client.account_id;
  if (entry == in(c).mls.groups.end() || entry->second.creator != self || sender == self ||
      !contains(entry->second.members, sender)) {
    return std::nullopt;
  }
  auto engine = ensure_mls_engine(c);
  if (!engine) return std::nullopt;
  auto commit = mls_remove_member(**engine, group.view(), sender.view());
  if (!commit) return std::nullopt;
  std::erase(in(c).mls.groups.edit(group)->members, sender);
  const std::vector<AccountId> members = entry->second.members;
  in(c).changes.conversation(group);
  std::string text(kGroupNoticeGlyph);
  text += model::short_fingerprint(sender);
  text += " left.";
  ChatMessage notice = log_notice(c, group, std::move(text));
  send_commit(c, group, *commit, members, sender);
  return notice;
}

// "gend": the creator closed the group.
std::optional<ChatMessage> on_end(AppController& c, const AccountId& sender, const GroupId& group) {
  auto entry = in(c).mls.groups.find(group);
  if (entry == in(c).mls.groups.end() || entry->second.creator != sender || entry->second.ended) {
    return std::nullopt;
  }
  in(c).mls.groups.edit(group)->ended = true;
  if (in(c).mls.engine) (void)mls_delete_group(*in(c).mls.engine, group.view());
  std::string text(kGroupNoticeGlyph);
  text += "The group was closed by its creator.";
  return log_notice(c, group, std::move(text));
}

}  // namespace

std::optional<ChatMessage> handle_group_op(AppController& controller, const AccountId& sender,
                                           std::string_view op, const Value& body) {
  const Value* gid = body.find("gid");
  if (gid == nullptr || gid->as_string() == nullptr) return std::nullopt;
  auto parsed = model::parse_account_id(*gid->as_string());
  if (!parsed) return std::nullopt;
  const GroupId group(*parsed);
  if (op == "gkpr") return on_invitation(controller, sender, group, body);
  if (op == "gkp") return on_key_package(controller, sender, group, body);
  if (op == "gwel") return on_welcome(controller, sender, group, body);
  if (op == "gcmt") return on_commit(controller, sender, group, body);
  if (op == "gmsg") return on_group_message(controller, sender, group, body);
  if (op == "glve") return on_leave(controller, sender, group);
  if (op == "gend") return on_end(controller, sender, group);
  return std::nullopt;
}

void refuse_blocked_welcome(AppController& c, const AccountId& sender, vl::ByteView plaintext) {
  vl::json::ParseOptions options;
  options.max_depth = 128;
  auto parsed = vl::json::parse(plaintext.subspan(kControlMarker.size()), options);
  if (!parsed || !parsed->is_object()) return;
  const Value* op = parsed->find("op");
  const Value* gid = parsed->find("gid");
  if (op == nullptr || op->as_string() == nullptr || *op->as_string() != "gwel" || gid == nullptr ||
      gid->as_string() == nullptr)
    return;
  auto id = model::parse_account_id(*gid->as_string());
  if (!id) return;
  const GroupId group(*id);
  // Only a group the sender made, and that this account does not hold: the word goes to the
  // sender alone, and says nothing it does not know.
  if (in(c).mls.groups.contains(group) || !proven_salt(*parsed, sender, group)) return;
  bool created = false;
  auto env = encrypt_session_or_card(
      c, sender, build_control_message(group_control_body("glve", group)), &created);
  if (!env) return;
  auto taken = deliver_or_queue(c, sender, std::move(*env));
  if (!taken && created) drop_unsent_session(c, sender);
}

void answer_held_invitations(AppController& controller, const AccountId& inviter) {
  std::vector<std::pair<GroupId, Value>> held;
  for (auto it = in(controller).mls.held_invitations.begin();
       it != in(controller).mls.held_invitations.end();) {
    if (it->first.first != inviter) {
      ++it;
      continue;
    }
    held.emplace_back(it->first.second, std::move(it->second));
    it = in(controller).mls.held_invitations.erase(it);
  }
  if (!is_chosen_contact(controller, inviter)) return;
  for (const auto& [group, body] : held) (void)on_invitation(controller, inviter, group, body);
  if (!held.empty()) return;
  // Held invitations live only as long as the process, while the line that tells of one stays:
  // after a restart the person adds the inviter as that line says, and nothing is left to
  // answer. A receipt that names no message marks nothing, but tells the inviter it is heard
  // now, and the inviter sends its invitations again.
  for (const ChatMessage* m : conversation_messages(controller, model::ConversationKey(inviter))) {
    if (m->direction == model::Direction::Incoming &&
        std::string_view(m->text).starts_with(kHeldInvitationLead)) {
      Value body = Value::object();
      body.set("op", Value::string("rcpt"));
      body.set("digest", Value::string(""));
      bool created = false;
      auto env =
          encrypt_session_or_card(controller, inviter, build_control_message(body), &created);
      if (!env) return;
      if (!deliver_or_queue(controller, inviter, std::move(*env)) && created)
        drop_unsent_session(controller, inviter);
      return;
    }
  }
}

void withdraw_from_invitations(AppController& controller, const AccountId& inviter) {
  std::erase_if(in(controller).mls.held_invitations,
                [&](const auto& entry) { return entry.first.first == inviter; });
  std::vector<GroupId> answered;
  for (const auto& [key, kp] : in(controller).mls.outstanding_key_packages) {
    if (key.first == inviter && !in(controller).mls.groups.contains(key.second))
      answered.push_back(key.second);
  }
  // A key package already answered lets the inviter admit this account, which would then never
  // take the Welcome: the inviter is told this account is not coming, as a member that leaves
  // tells it, before the block stops everything to and from it.
  for (const GroupId& group : answered) {
    (void)send_group_control(controller, inviter, group_control_body("glve", group));
    in(controller).mls.outstanding_key_packages.erase({inviter, group});
  }
}

void invite_again(AppController& controller, const AccountId& invitee) {
  const AccountId self = in(controller).identity.client.account_id;
  if (invitee == self || in(controller).people.blocked.contains(invitee)) return;
  std::vector<GroupId> groups;
  for (const auto& [group, meta] : in(controller).mls.groups) {
    if (meta.creator == self && !meta.ended && contains(meta.pending, invitee))
      groups.push_back(group);
  }
  std::sort(groups.begin(), groups.end());
  for (const GroupId& group : groups) {
    const GroupMeta& meta = in(controller).mls.groups.at(group);
    Value invitation = group_control_body("gkpr", group);
    invitation.set("name", Value::string(meta.name));
    if (auto salt = in(controller).mls.group_salts.find(group);
        salt != in(controller).mls.group_salts.end())
      invitation.set("salt", Value::string(vl::crypto::hex_encode(salt->second)));
    (void)send_group_control(controller, invitee, invitation);
  }
}

bool heard_from(const AppController& controller, const AccountId& id) {
  // A receipt is no sign: an account sends one to anyone whose message it took, added or not.
  for (const ChatMessage* m : conversation_messages(controller, model::ConversationKey(id))) {
    if (m->direction == model::Direction::Incoming && model::notice_form(*m) == model::Notice::None)
      return true;
  }
  return false;
}

bool is_pending_invitee(const AppController& controller, const AccountId& id) {
  const AccountId self = in(controller).identity.client.account_id;
  return std::any_of(in(controller).mls.groups.begin(), in(controller).mls.groups.end(),
                     [&](const auto& entry) {
                       return entry.second.creator == self && !entry.second.ended &&
                              contains(entry.second.pending, id);
                     });
}

}  // namespace velsora::controller
