#pragma once
// Groups, for the controller's own sources (controller_groups.cpp holds them): the engine, the
// control operations between members, the ids a group may take, and the group commands.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/controller/controller.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

// Returns the controller's group engine, created on first use with the own account id as its
// identity; Group ("group engine init failed: ...") when it cannot be created, and then the
// next call tries again.
[[nodiscard]] std::expected<MlsEngine*, AppError> ensure_mls_engine(AppController& controller);

// Makes peer reachable for a group control send: true when a session or card is held, or its
// directory card could be fetched (and is then stored).
bool reach_group_peer(AppController& controller, const AccountId& peer);

// Sends one group control body to peer over the one-to-one channel (fetching and storing the
// peer's directory card when neither session nor card is held). Returns true when the relay
// took it, it was queued, or peer is this account; false when it could not be sent at all.
bool send_group_control(AppController& controller, const AccountId& peer,
                        const vl::json::Value& body);

// Applies one incoming group control message from an authenticated, unblocked sender;
// returns the notice or message it logged. Anything that fails a check changes nothing.
std::optional<ChatMessage> handle_group_op(AppController& controller, const AccountId& sender,
                                           std::string_view op, const vl::json::Value& body);

// A Welcome from a creator this account blocks: the block is its answer, so the creator, who
// listed this account as a member on an answer given before the block (whose record a restart
// may have cleared since), is told it is not coming, as a member that leaves tells it. Nothing
// else of the blocked sender's is read; anything but such a Welcome changes nothing.
void refuse_blocked_welcome(AppController& controller, const AccountId& sender,
                            vl::ByteView plaintext);

// Answers the invitations held from `inviter` (see hold_invitation) once this account chose it
// as a contact; they are dropped when it did not.
void answer_held_invitations(AppController& controller, const AccountId& inviter);
// Before `inviter` is blocked: drops its held invitations, and tells it that this account
// leaves each of its groups whose invitation it answered and has not joined.
void withdraw_from_invitations(AppController& controller, const AccountId& inviter);
// Sends the invitation of each open group this account created, and in which `invitee` is
// pending, to `invitee` again (nothing to a blocked one).
void invite_again(AppController& controller, const AccountId& invitee);
// Whether `id` ever wrote to this account: a message of theirs is in their conversation. Until
// then an invitation may be held on their side, unanswered until they add this account.
bool heard_from(const AppController& controller, const AccountId& id);
// Whether `id` is pending in an open group this account created.
bool is_pending_invitee(const AppController& controller, const AccountId& id);

// Group ids and account ids share one space and one conversation id, so no id may ever be both:
// a group is refused when its id names a person this account knows (itself, a contact, a peer
// with a session, a device key, a block, a name, a verification, a read marker, an outbox item,
// a conversation, or a member of a group), and a person when its id is a group this account
// holds.
bool is_known_account(const AppController& c, const AccountId& id);
bool is_held_group(const AppController& c, const AccountId& id);
using model::kGroupNoticeGlyph;
// A group's id: SHA-256 of kGroupIdLabel, its creator's account id and a 32-byte salt. An
// account id hashes another label, so no creator can make a group under a person's id.
inline constexpr std::string_view kGroupIdLabel = "velsora-group-id-v1";
GroupId group_id_of(const AccountId& creator, const model::GroupSalt& salt);
// The "salt" of an invitation or Welcome (64 hex digits) when it makes the group's id with its
// creator's; nothing otherwise.
std::optional<model::GroupSalt> proven_salt(const vl::json::Value& body, const AccountId& creator,
                                            const GroupId& group);
// Returns {"gid": the group id in lower-case hex, "op": op}.
vl::json::Value group_control_body(std::string_view op, const GroupId& group);
CommandResponse create_group_command(AppController& c, const std::string& name,
                                     const std::vector<std::string>& members);
CommandResponse group_send_command(AppController& c, const std::string& group,
                                   const std::string& text);

}  // namespace velsora::controller
