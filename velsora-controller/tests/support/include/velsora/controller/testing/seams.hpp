#pragma once
// The controller's own tests' ways past its commands: every part to look at, read-only, and the
// few changes that no command makes in a few steps, each as narrow as the test that needs it.
// Only the controller's tests link them; no program, benchmark or other component does.

#include <expected>
#include <string>
#include <vector>
#include <velsora/client/error.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/model/conversation_records.hpp>
#include <vl/base.hpp>

namespace velsora::controller::testing {

// The parts of a controller as they stand, for what no reply shows: the sessions and cards held,
// the pins, the transfers in progress, what the host is owed. Nothing changes through them.
struct Parts {
  const AppController::Identity& identity;
  const AppController::People& people;
  const AppController::Chats& chats;
  const AppController::Groups& groups;
  const AppController::Delivery& delivery;
  const ChangeTracking& changes;
};
[[nodiscard]] Parts inspect(const AppController& c) noexcept;

// A conversation's messages as the log's index gives them to every read, oldest first; valid
// until the log changes.
[[nodiscard]] std::vector<const ChatMessage*> indexed(const AppController& c,
                                                      const model::ConversationKey& key);

// The log itself, for the changes no command makes (the oldest message dropped, the log
// replaced by another, numbers that do not grow), so that a test can see the index follow each.
[[nodiscard]] MessageLog& log_to_edit(AppController& c) noexcept;

// The account's group engine, made on first use: what a peer's own engine makes in the tests
// that play a member gone wrong (a group under a chosen id, a commit or a message behind the
// creator's back). Throws std::runtime_error when it cannot be made.
[[nodiscard]] MlsEngine& group_engine(AppController& c);

// Holds a transfer as if its first piece had come from sender under id, beside those in
// progress; drops every transfer in progress. For tables that no peers fill in a few steps
// (senders that are gone, more strangers than may hold a transfer now).
void hold_transfer(AppController& c, const AccountId& sender, std::string id,
                   InboundTransfer transfer);
void drop_transfers(AppController& c) noexcept;

// Returns the envelope of plaintext on the account's session with peer as a sender from before
// envelopes carried their writing time makes it (the session moves on as a send moves it);
// the client's error when there is no session.
[[nodiscard]] std::expected<vl::Bytes, client::ClientError> seal_without_time(
    AppController& c, const AccountId& peer, vl::ByteView plaintext);

// Forgets every username the client verified, as an account made before they were remembered
// holds none.
void forget_verified_names(AppController& c) noexcept;

}  // namespace velsora::controller::testing
