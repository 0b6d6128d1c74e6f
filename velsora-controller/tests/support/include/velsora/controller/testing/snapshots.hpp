#pragma once
// Accounts made from their snapshot record, for the tests and the benchmarks that need a state
// no command makes in a few steps: a long log, lines as an old or hand-written file holds them,
// settings, queued items and groups set at once. The record is the one a start reads, so what
// comes back is an account as the program would open it.

#include <cstdint>
#include <functional>
#include <string>
#include <velsora/controller/controller.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::controller::testing {

using SnapshotEdit = std::function<void(model::AppSnapshot&)>;

// Returns the snapshot sealed under key with its record changed by `edit`, sealed again under
// key (a fresh nonce); throws std::runtime_error when it does not open or read.
[[nodiscard]] vl::Bytes edited_snapshot(vl::ByteView sealed, vl::crypto::FixedView<32> key,
                                        const SnapshotEdit& edit);

// Returns the controller restored from its own snapshot changed by `edit`, on the transport it
// had and under env: a start into that state, so the runtime parts begin empty and the bodies
// of attachments are held in memory. The controller handed in is released; throws
// std::runtime_error when the edited record does not restore.
[[nodiscard]] AppController restored_with(AppController&& c, const SnapshotEdit& edit,
                                          ControllerEnv env = {});

// Appends a message to the record's log under the record's next seq (which moves on), written
// at ts; returns it for further edits, valid until the log grows again.
model::ChatMessage& append_message(model::AppSnapshot& s, model::Direction direction,
                                   const model::ConversationId& conversation, std::string text,
                                   std::int64_t ts);

}  // namespace velsora::controller::testing
