#pragma once
// The one seam between a controller and the host that keeps its account on disk.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vl/base.hpp>

namespace velsora::model {

// The host's side of write-ahead. The controller calls it before a step that the network sees,
// so that no envelope reaches the relay, and none is taken from it, unless the state that
// covers it is on disk first. Empty functions write nothing (a controller on its own, in tests).
struct Durability {
  // Writes the whole state to stable storage; the system's reason when it could not.
  std::function<std::expected<void, std::string>()> persist;
  // Stores envelopes just taken from the relay durably (one flush for all of them), beside the
  // state last written; the system's reason when it could not, and then none is kept.
  std::function<std::expected<void, std::string>(std::span<const vl::ByteView>)> journal;
  // Makes room, durably, for journaling envelopes of up to the given size in all, so that keeping
  // what the poll takes cannot fail for want of space; the system's reason when it could not
  // (and nothing may be taken).
  std::function<std::expected<void, std::string>(std::size_t)> reserve;
  // Whether what was last written is the state as it is now; unset means it is not known.
  std::function<bool()> current;
  // Runs one request to the service with the account given over to the host's other commands
  // meanwhile, so that an answer that does not come holds no one else: inside `step` nothing of
  // the account may be touched, and whatever the account held before it must be read again
  // after it. False when the account was closed, erased or replaced while the step ran: what the
  // step brought is then dropped and the command ends at once. Unset: the step simply runs.
  std::function<bool(const std::function<void()>& step)> released;
};

}  // namespace velsora::model
