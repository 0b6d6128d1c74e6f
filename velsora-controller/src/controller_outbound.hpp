#pragma once
// The road out, for the controller's own sources (controller_outbound.cpp holds it): what goes
// to a peer is encrypted, queued and written before the relay is handed it, in the order every
// sender keeps; and the commands that send.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/controller/controller.hpp>
#include <vl/base.hpp>

namespace velsora::controller {

// The reason a relay refuses an envelope while an earlier one for the same route waits.
inline constexpr std::string_view kItemAlreadyPending = "item_already_pending";
// The reason a relay refuses a submit whose replay token it has had: each submit draws its own,
// so only this very submit can have used it (the HTTP client sends a request again on a fresh
// connection when the first one died after sending it), and the relay has the envelope.
inline constexpr std::string_view kReplayTokenReused = "replay_token_reused";

// Publishes a fresh directory card; Transport carrying the client error's text on failure.
[[nodiscard]] std::expected<void, AppError> publish_self_card(AppController& controller);

// Returns the envelope of plaintext for peer: on its session, else a first message from its
// stored card; Blocked, NoSessionOrCard, or Client carrying the client error's text.
// `created_session` is set when a first message started the session.
[[nodiscard]] std::expected<vl::Bytes, AppError> encrypt_outgoing(AppController& controller,
                                                                  const AccountId& peer,
                                                                  vl::ByteView plaintext,
                                                                  bool* created_session = nullptr);

// encrypt_outgoing without the blocked check, for callers that made their own.
std::expected<vl::Bytes, AppError> encrypt_session_or_card(AppController& c, const AccountId& peer,
                                                           vl::ByteView plaintext,
                                                           bool* created_session);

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
  // The host let the account go while the relay was asked: the answer was dropped, and what was
  // not yet taken stays queued.
  bool let_go = false;
};

// The order every road out keeps: the message's envelopes go into the outbox under `seq`, the
// state (with the message already logged, and whatever encrypting them advanced) is written,
// and only then are they submitted, in order, as far as the relay takes them. An envelope whose
// peer has an earlier item waiting stays queued behind it; a network failure or a relay that
// already holds one for the route leaves the rest queued. Only a refusal for good (a client error
// of the relay's other than item_already_pending, 408 and 429) takes an envelope back out: every
// other answer (none, a server error, a busy route) keeps it queued, to go again as the same
// bytes, because the relay may have it already. Save when the state could not be written:
// nothing was queued or sent. With `give_over`, each submit runs with the account given over to
// the host's other commands (a command of the person's own, never one in the midst of a poll):
// its item is found again afterwards, and a flush meanwhile passes over what is being handed.
[[nodiscard]] std::expected<HandedOver, AppError> hand_over(AppController& controller,
                                                            std::vector<Outgoing> envelopes,
                                                            std::uint64_t seq,
                                                            bool give_over = false);

// Marks the outgoing message `seq` pending exactly while an envelope of it waits in the outbox.
void settle_pending(AppController& controller, std::uint64_t seq);

// Takes a message that could not go out at all back out of the log, with every item still queued
// under its seq for `peer`. Its seq is not given back: no later message gets it.
void unlog_unsent(AppController& controller, std::uint64_t seq, const AccountId& peer);

// Puts the envelope in the outbox and the state on disk, and only then submits it (unless the
// peer's earlier items wait). Returns true when the relay took it at once, false when it stays
// queued behind the peer's earlier items or because the relay was unreachable or already holds
// one, or because its answer left open whether it has it; Save when the state could not be
// written (nothing queued or sent); Transport for a refusal for good (the envelope is then
// dropped). `seq` is the item's seq (the counter's value
// when absent).
[[nodiscard]] std::expected<bool, AppError> deliver_or_queue(AppController& controller,
                                                             const AccountId& peer,
                                                             vl::Bytes envelope,
                                                             std::optional<std::uint64_t> seq = {});

// Whether an envelope of the outgoing message m still waits in the outbox: one to its peer, or
// for a group message one to any member.
[[nodiscard]] bool message_still_queued(const AppController& controller, const ChatMessage& m);

// Forgets a session whose first message reached neither the relay nor the outbox.
void drop_unsent_session(AppController& c, const AccountId& peer);

// Hands queued items to the relay; returns whether at least one was taken.
bool flush_outbox(AppController& controller);

// flush_outbox over the items from position `first` on; a peer with an item ahead of it is
// passed over, so that its items keep their order.
bool flush_outbox_from(AppController& c, std::size_t first);

// True when a person who wrote here (or of whom a line of this account's speaks) has no card
// held (one the account let go): writing to them fetches it from the directory.
[[nodiscard]] bool shown_without_card(const AppController& controller, const AccountId& peer);

// True when peer (64 hex digits) names a session, a stored card, a shown conversation of a
// person (see shown_without_card) or a group that has not ended.
[[nodiscard]] bool peer_can_send(const AppController& controller, std::string_view peer);

// publish_pairing_card with the state written before the card goes out; `refused` is set when
// that write failed (and nothing went out).
std::expected<std::string, client::ClientError> publish_pairing_written_ahead(
    AppController& c, std::optional<AppError>& refused);

CommandResponse send_command(AppController& c, const std::string& peer, const std::string& text);
std::expected<void, AppError> mark_read_command(AppController& c, const std::string& peer);
std::expected<void, AppError> set_disappearing_command(AppController& c, const std::string& peer,
                                                       std::uint64_t secs);

}  // namespace velsora::controller
