#pragma once
// The road in, for the controller's own sources (controller_inbound.cpp holds it): the poll, what
// it takes at most, and the receiving sides of the one-to-one control operations with the
// receipts an incoming message earns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <velsora/controller/controller.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

// What one poll takes at most, in envelopes, in bytes and in time of taking: one batch, kept with
// one flush and written with one change set, and answered, so that the page shows the first
// messages of a long backlog while the next poll takes the rest and no other command waits
// behind all of it. The reply says when more waits.
inline constexpr std::size_t kMaxEnvelopesPerPoll = 64;
inline constexpr std::size_t kMaxBytesPerPoll = 16u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kPollTimeBound{300};
// A batch of up to this many bytes is journaled before it is opened, and the relay is told it was
// kept at once (the state after it is written later); a larger one (a file's pieces) is kept by
// the state it makes, written before the relay is told, so that its bytes go to disk once.
inline constexpr std::size_t kJournalFirstBatchBytes = 256u * 1024;
// How many of the ids last acknowledged are remembered (runtime), to know a later copy by.
inline constexpr std::size_t kRecentAcknowledgements = 1024;
// Why a poll ends when the relay hands out again what this poll told it was kept.
inline constexpr std::string_view kRelayRepeats =
    "the relay handed out again an envelope it was told was kept";

CommandResponse poll_command(AppController& c);

// Removes the messages whose disappearing timer ran out at now; returns whether any was.
bool expire_disappearing(AppController& controller, std::int64_t now);

// Queues a delivery receipt for plaintext to sender on its session (the next flush hands it
// over, after the state that made it is on disk); failures are dropped.
void send_receipt(AppController& controller, const AccountId& sender, vl::ByteView plaintext);

// Sends a delivery receipt carrying the given digest; failures are dropped.
void send_receipt_digest(AppController& c, const AccountId& sender, std::string digest);

// The receiving sides of the one-to-one control operations; "delete" returns its notice, and
// "timer" its notice when the timer changed.
void handle_receipt(AppController& c, const AccountId& sender, const vl::json::Value& body);
void handle_read_marker(AppController& c, const AccountId& sender, const vl::json::Value& body);
std::optional<ChatMessage> handle_timer(AppController& c, const AccountId& sender,
                                        const vl::json::Value& body);
ChatMessage handle_delete(AppController& c, const AccountId& sender);

}  // namespace velsora::controller
