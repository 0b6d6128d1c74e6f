#pragma once
// Strangers, for the controller's own sources (controller_strangers.cpp holds them): who is a
// contact this account chose, and what those who only wrote first may make it hold.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>
#include <velsora/controller/controller.hpp>

#include "controller_core.hpp"

namespace velsora::controller {

// A contact this account chose (added, wrote to or verified), not one known only from its own
// first message: only such contacts may bring this account into groups or come first for
// shared limits.
inline bool is_chosen_contact(const AppController& c, const AccountId& id) {
  return in(c).people.contacts.contains(id) && !in(c).people.strangers.contains(id);
}
// A stranger's mark holds only for someone whose card is held: a snapshot or a journal that
// brings back a mark without its card leaves it out.
inline void drop_strangers_without_cards(AppController& c) {
  auto& strangers = in(c).people.strangers;
  for (auto it = strangers.begin(); it != strangers.end();)
    it = in(c).people.contacts.contains(*it) ? std::next(it) : strangers.erase(it);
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

}  // namespace velsora::controller
