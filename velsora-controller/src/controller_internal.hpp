#pragma once
// The controller's inside: what its own files share and nothing outside it calls (the command
// arms that live outside dispatch.cpp, and the steps the sending and receiving roads share).
// Only velsora-controller's sources and its own tests include it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/controller/controller.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

// The controller's parts as its own sources reach them: in(c).people.contacts, say. Each part
// keeps what holds between its own members (the log with its index, the group engine with its
// last export, the republish wait, the changed flag); what holds across parts is kept by the
// operations below.
struct ControllerCoreView {
  const AppController::Identity& identity;
  const AppController::People& people;
  const AppController::Chats& chats;
  const AppController::Groups& mls;
  const AppController::Delivery& delivery;
  const ChangeTracking& changes;
  const AppController::Host& host;
};
struct ControllerCore {
  AppController::Identity& identity;
  AppController::People& people;
  AppController::Chats& chats;
  AppController::Groups& mls;
  AppController::Delivery& delivery;
  ChangeTracking& changes;
  AppController::Host& host;

  static ControllerCore of(AppController& c) noexcept {
    return {c.identity_, c.people_, c.chats_, c.groups_, c.delivery_, c.changes_, c.host_};
  }
  static ControllerCoreView of(const AppController& c) noexcept {
    return {c.identity_, c.people_, c.chats_, c.groups_, c.delivery_, c.changes_, c.host_};
  }
};
inline ControllerCore in(AppController& c) noexcept { return ControllerCore::of(c); }
inline ControllerCoreView in(const AppController& c) noexcept { return ControllerCore::of(c); }

// What one poll takes at most, in envelopes, in bytes and in time of taking: one batch, kept with
// one flush and written with one change set, and answered, so that the page shows the first
// messages of a long backlog while the next poll takes the rest and no other command waits
// behind all of it. The reply says when more waits.
inline constexpr std::size_t kMaxEnvelopesPerPoll = 64;
inline constexpr std::size_t kMaxBytesPerPoll = 16u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kPollTimeBound{300};
// How many of the ids last acknowledged are remembered (runtime), to know a later copy by.
inline constexpr std::size_t kRecentAcknowledgements = 1024;
// Why a poll ends when the relay hands out again what this poll told it was kept.
inline constexpr std::string_view kRelayRepeats =
    "the relay handed out again an envelope it was told was kept";

// Appends a message with the next seq and the controller's time; returns a copy.
ChatMessage log_message(AppController& controller, model::Direction direction,
                        const ConversationId& peer, std::string text,
                        std::optional<model::Attachment> att, std::optional<std::string> from);

// Sets the digest of the message with that seq and its pending flag to !taken_at_once.
void set_message_digest(AppController& controller, std::uint64_t seq, std::string digest,
                        bool taken_at_once);

// Logs a line of the account's own in a person's conversation (ChatMessage::system) and lists
// the conversation for the page; nothing when the last thing there is that same line.
std::optional<ChatMessage> log_system_line(AppController& controller, const ConversationId& peer,
                                           std::string text);

// The reason a relay refuses an envelope while an earlier one for the same route waits.
// The controller's error for a client's or a transport's: its text, and whether the failure was
// that the directory or the relay could not be reached (which the page shows as offline).
[[nodiscard]] inline model::AppError client_app_error(const client::ClientError& e) {
  return model::AppError::client(client::fmt_client_error(e),
                                 e.kind == client::ClientErrorKind::Transport
                                     ? model::AppError::Reach::Unreachable
                                     : model::AppError::Reach::Answered);
}
[[nodiscard]] inline model::AppError transport_app_error(const client::TransportError& e) {
  return model::AppError::transport(client::fmt_transport_error(e),
                                    e.kind == client::TransportErrorKind::Network
                                        ? model::AppError::Reach::Unreachable
                                        : model::AppError::Reach::Answered);
}

inline constexpr std::string_view kItemAlreadyPending = "item_already_pending";

// What a failed write means for the command that needed it.
inline constexpr std::string_view kNothingSent = "nothing was sent";
inline constexpr std::string_view kNothingTaken = "nothing more was taken from the relay";

// Publishes a fresh directory card; Transport carrying the client error's text on failure.
[[nodiscard]] std::expected<void, AppError> publish_self_card(AppController& controller);

// Returns the envelope of plaintext for peer: on its session, else a first message from its
// stored card; Blocked, NoSessionOrCard, or Client carrying the client error's text.
// `created_session` is set when a first message started the session.
[[nodiscard]] std::expected<vl::Bytes, AppError> encrypt_outgoing(AppController& controller,
                                                                  const AccountId& peer,
                                                                  vl::ByteView plaintext,
                                                                  bool* created_session = nullptr);

// Asks the host to write the whole state now; Save (with the consequence) when it could not.
[[nodiscard]] std::expected<void, AppError> persist_now(AppController& controller,
                                                        std::string_view consequence);

// One envelope of an outgoing message, and the account it goes to.
struct Outgoing {
  AccountId peer;
  vl::Bytes envelope;
};

// What the relay made of one message's envelopes (see hand_over).
struct HandedOver {
  bool all_taken = true;   // every envelope went to the relay at once
  bool any_taken = false;  // at least one did
  // The first refusal for good; each refused envelope was dropped, and a refused peer's later
  // envelopes of the message stay queued for the caller to undo or keep.
  std::optional<AppError> refused;
  std::vector<AccountId> refused_peers;
};

// The order every road out keeps: the message's envelopes go into the outbox under `seq`, the
// state (with the message already logged, and whatever encrypting them advanced) is written,
// and only then are they submitted, in order, as far as the relay takes them. An envelope whose
// peer has an earlier item waiting stays queued behind it; a network failure or a relay that
// already holds one for the route leaves the rest queued. Save when the state could not be
// written: nothing was queued or sent.
[[nodiscard]] std::expected<HandedOver, AppError> hand_over(AppController& controller,
                                                            std::vector<Outgoing> envelopes,
                                                            std::uint64_t seq);

// Takes a message that could not go out at all back out of the log (and its seq with it, when
// nothing was logged after it), with every item still queued under its seq for `peer`.
void unlog_unsent(AppController& controller, std::uint64_t seq, const AccountId& peer);

// Makes peer reachable for a group control send: true when a session or card is held, or its
// directory card could be fetched (and is then stored).
bool reach_group_peer(AppController& controller, const AccountId& peer);

// Puts the envelope in the outbox and the state on disk, and only then submits it (unless the
// peer's earlier items wait). Returns true when the relay took it at once, false when it stays
// queued behind the peer's earlier items or because the relay was unreachable or already holds
// one; Save when the state could not be written (nothing queued or sent); Transport for any
// other refusal (the envelope is then dropped). `seq` is the item's seq (the counter's value
// when absent).
[[nodiscard]] std::expected<bool, AppError> deliver_or_queue(AppController& controller,
                                                             const AccountId& peer,
                                                             vl::Bytes envelope,
                                                             std::optional<std::uint64_t> seq = {});

// Returns the log messages of one conversation, oldest first.
[[nodiscard]] inline std::vector<const ChatMessage*> conversation_messages(
    AppController& controller, const model::ConversationKey& key) {
  return in(controller).chats.log.conversation(key);
}

// The same for a reader: the log's index is a cache its reading builds, so asking changes
// nothing the controller holds.
[[nodiscard]] inline std::vector<const ChatMessage*> conversation_messages(
    const AppController& controller, const model::ConversationKey& key) {
  return const_cast<MessageLog&>(in(controller).chats.log).conversation(key);
}
// Whether the log holds anything of a conversation.
[[nodiscard]] inline bool has_conversation(const AppController& controller,
                                           const model::ConversationKey& key) {
  return !conversation_messages(controller, key).empty();
}

// Returns what a logged message is, its conversation judged by the groups held now.
[[nodiscard]] model::Notice notice_of(const AppController& controller, const ChatMessage& message);

// True when a person who wrote here (or of whom a line of this account's speaks) has no card
// held (one the account let go): writing to them fetches it from the directory.
[[nodiscard]] bool shown_without_card(const AppController& controller, const AccountId& peer);

// True when peer (64 hex digits) names a session, a stored card, a shown conversation of a
// person (see shown_without_card) or a group that has not ended.
[[nodiscard]] bool peer_can_send(const AppController& controller, std::string_view peer);

// Hands queued items to the relay; returns whether at least one was taken.
bool flush_outbox(AppController& controller);

// Removes the messages whose disappearing timer ran out at now; returns whether any was.
bool expire_disappearing(AppController& controller, std::int64_t now);

// Queues a delivery receipt for plaintext to sender on its session (the next flush hands it
// over, after the state that made it is on disk); failures are dropped.
void send_receipt(AppController& controller, const AccountId& sender, vl::ByteView plaintext);

// Returns the controller's group engine, created on first use with the own account id as its
// identity; Group ("group engine init failed: ...") when it cannot be created, and then the
// next call tries again.
[[nodiscard]] std::expected<MlsEngine*, AppError> ensure_mls_engine(AppController& controller);

// Sends one group control body to peer over the one-to-one channel (fetching and storing the
// peer's directory card when neither session nor card is held). Returns true when the relay
// took it, it was queued, or peer is this account; false when it could not be sent at all.
bool send_group_control(AppController& controller, const AccountId& peer,
                        const vl::json::Value& body);

// Applies one incoming group control message from an authenticated, unblocked sender;
// returns the notice or message it logged. Anything that fails a check changes nothing.
std::optional<ChatMessage> handle_group_op(AppController& controller, const AccountId& sender,
                                           std::string_view op, const vl::json::Value& body);

// The 14-byte marker that starts every control message.
inline constexpr std::string_view kControlMarker =
    "\x1b"
    "VELSORA-CTRL"
    "\x1b";
// Returns marker ‖ the object written compactly with its keys in ascending byte order.
[[nodiscard]] vl::Bytes build_control_message(const vl::json::Value& object);

// encrypt_outgoing without the blocked check, for callers that made their own.
std::expected<vl::Bytes, AppError> encrypt_session_or_card(AppController& c, const AccountId& peer,
                                                           vl::ByteView plaintext,
                                                           bool* created_session);

CommandResponse add_contact_command(AppController& c, const std::string& account_id);
CommandResponse pairing_code_command(AppController& c);
CommandResponse add_by_pairing_command(AppController& c, const std::string& code);
CommandResponse claim_username_command(AppController& c, const std::string& username);
CommandResponse add_by_username_command(AppController& c, const std::string& username,
                                        bool accept_new_account);
CommandResponse safety_number_command(AppController& c, const std::string& peer);

CommandResponse send_command(AppController& c, const std::string& peer, const std::string& text);
CommandResponse poll_command(AppController& c);

std::expected<void, AppError> mark_read_command(AppController& c, const std::string& peer);
std::expected<void, AppError> set_disappearing_command(AppController& c, const std::string& peer,
                                                       std::uint64_t secs);

// The receiving sides of the one-to-one control operations; "delete" returns its notice, and
// "timer" its notice when the timer changed.
void handle_receipt(AppController& c, const AccountId& sender, const vl::json::Value& body);
void handle_read_marker(AppController& c, const AccountId& sender, const vl::json::Value& body);
std::optional<ChatMessage> handle_timer(AppController& c, const AccountId& sender,
                                        const vl::json::Value& body);

// Appends a notice of the controller's own, marked with its kind (model::kTimerNotice, ...),
// to a conversation: Outgoing where it tells of this account's doing, Incoming of the other
// side's. Unlike log_message it makes no one a chosen contact.
ChatMessage log_marked_notice(AppController& c, model::Direction direction,
                              const ConversationId& conv, std::string text, std::string_view kind);
// The line a timer change leaves in its conversation: who set it (this account or the other
// person) and to what; a group's timer is this device's alone.
std::string timer_notice_text(bool own, std::uint64_t secs, bool group);

// How many first messages the card of the pairing code this account showed has opened; nothing
// when no code was shown or its card is no longer retained.
std::optional<std::size_t> pairing_card_opened(const AppController& c);
// After an envelope from sender opened: when it was that account's first message on the card
// of the shown pairing code (the count grew past opened_before), logs and returns the notice
// saying it used the code.
std::optional<ChatMessage> notice_pairing_used(AppController& c, const AccountId& sender,
                                               std::optional<std::size_t> opened_before);
ChatMessage handle_delete(AppController& c, const AccountId& sender);

// flush_outbox over the items from position `first` on; a peer with an item ahead of it is
// passed over, so that its items keep their order.
bool flush_outbox_from(AppController& c, std::size_t first);

// publish_pairing_card with the state written before the card goes out; `refused` is set when
// that write failed (and nothing went out).
std::expected<std::string, client::ClientError> publish_pairing_written_ahead(
    AppController& c, std::optional<AppError>& refused);

// Forgets a session whose first message reached neither the relay nor the outbox.
void drop_unsent_session(AppController& c, const AccountId& peer);
// Sends a delivery receipt carrying the given digest; failures are dropped.
void send_receipt_digest(AppController& c, const AccountId& sender, std::string digest);

// Attachments.
inline constexpr std::size_t kMaxAttachmentBytes = 4'194'304;
inline constexpr std::size_t kMaxSingleAttachmentBytes = 524'288;
inline constexpr std::size_t kAttachmentChunkBytes = 393'216;
inline constexpr std::uint32_t kMaxAttachmentChunks = 11;
inline constexpr std::size_t kMaxTransfersInProgress = 8;
inline constexpr std::size_t kMaxTransfersPerSender = 2;
// Senders without a stored card share at most half the table, and a contact's new transfer
// pushes out a stranger's oldest one: throwaway accounts cannot hold every slot.
inline constexpr std::size_t kMaxStrangerTransfers = 4;
inline constexpr std::size_t kMaxTransferIdBytes = 32;
inline constexpr std::int64_t kAttachmentTransferMaxAgeSecs = 600;
inline constexpr std::size_t kMaxAttachmentMimeBytes = 255;
inline constexpr std::string_view kDefaultAttachmentMime = "application/octet-stream";

// A logged incoming attachment and the digest its delivery receipt must carry.
struct ReceivedAttachment {
  ChatMessage message;
  std::string receipt_digest;
};

// Returns the media type trimmed, without control characters, at most 255 bytes (whole
// characters); empty when nothing is left.
std::string strip_attachment_mime(std::string_view mime);
// As strip_attachment_mime, but "application/octet-stream" when nothing is left.
std::string clean_attachment_mime(std::string_view mime);
CommandResponse send_attachment_command(AppController& c, const model::command::SendAttachment& x);
std::optional<ReceivedAttachment> handle_attachment(AppController& c, const AccountId& sender,
                                                    const vl::json::Value& body,
                                                    vl::ByteView plaintext);
// Drops the transfers that ran out of time at now, each told in its sender's conversation.
void expire_transfers(AppController& c, std::int64_t now);
std::optional<ReceivedAttachment> handle_attachment_chunk(AppController& c, const AccountId& sender,
                                                          const vl::json::Value& body,
                                                          vl::ByteView plaintext);

// Groups.
// Group ids and account ids share one space and one conversation id, so no id may ever be both:
// a group is refused when its id names a person this account knows (itself, a contact, a peer
// with a session, a device key, a block, a name, a verification, a read marker, an outbox item,
// a conversation, or a member of a group), and a person when its id is a group this account
// holds.
bool is_known_account(const AppController& c, const AccountId& id);
bool is_held_group(const AppController& c, const AccountId& id);
// A contact this account chose (added, wrote to or verified), not one known only from its own
// first message: only such contacts may bring this account into groups or come first for
// shared limits.
inline bool is_chosen_contact(const AppController& c, const AccountId& id) {
  return in(c).people.contacts.contains(id) && !in(c).people.strangers.contains(id);
}
// What one stranger's own messages and files may hold (texts and three files of the largest
// size fit whole); beyond it, its own largest files go first.
inline constexpr std::size_t kStrangerShareBytes = 14 * 1024 * 1024;
// What all strangers' messages and files together may hold; beyond it, the newest writers'
// content goes.
inline constexpr std::size_t kStrangerBudgetBytes = 24 * 1024 * 1024;
// What the cards, sessions, device keys and queued envelopes of strangers outside the groups
// held may take: the part of the state that every write rewrites whole, so it is what a send
// pays for. Some eighteen first messages; beyond it, the newest writers are forgotten.
inline constexpr std::size_t kStrangerKeysBudgetBytes = 3 * 1024 * 1024;
// How many forgotten strangers keep the line that says who they were and how they began.
inline constexpr std::size_t kMaxForgottenStrangers = 32;
// What one stranger makes this account hold. Every measurement of a stranger's goes through
// stranger_size, so that it follows how the state is stored.
struct StrangerSize {
  std::size_t keys = 0;      // card, session, device key, queued envelopes
  std::size_t messages = 0;  // texts
  std::size_t files = 0;     // attachments
  [[nodiscard]] std::size_t content() const noexcept { return messages + files; }
};
// `queued_bytes` is what waits in the outbox for it, as counted by the caller.
[[nodiscard]] StrangerSize stranger_size(AppController& c, const AccountId& id,
                                         std::size_t queued_bytes);
// What keep_strangers_within_budget removed: the seqs of the messages that went, the lines it
// logged about them, and how many of the counted outbox items went with forgotten strangers.
struct StrangersForgotten {
  std::vector<std::uint64_t> removed_seqs;
  std::vector<ChatMessage> lines;
  std::size_t outbox_removed_before = 0;
};
// Holds strangers to their shares and budgets (see controller_strangers.cpp); each removal
// leaves a line in that stranger's conversation. Only the outbox's first `counted_outbox`
// items count: a poll leaves out the receipts it queued itself, which its own flush hands
// over before it ends.
StrangersForgotten keep_strangers_within_budget(
    AppController& c, std::size_t counted_outbox = static_cast<std::size_t>(-1));
using model::kGroupNoticeGlyph;
inline constexpr std::string_view kOpenQuote = "\xE2\x80\x9C";   // U+201C
inline constexpr std::string_view kCloseQuote = "\xE2\x80\x9D";  // U+201D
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

// Backup export.
CommandResponse backup_export_command(AppController& c, const std::string& passphrase);

}  // namespace velsora::controller
