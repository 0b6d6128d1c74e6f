// The per-conversation index of the log (see ConversationIndex).

#include <velsora/app/controller.hpp>

#include "controller_internal.hpp"

namespace velsora::app {

namespace {

bool still_holds(const AppController& c) {
  const ConversationIndex& ix = c.conversation_index;
  if (ix.covered == 0) return true;
  return ix.ordered && c.log.size() >= ix.covered && c.log[ix.covered - 1].seq == ix.last_seq;
}

}  // namespace

std::vector<const ChatMessage*> conversation_messages(AppController& c, std::string_view peer) {
  ConversationIndex& ix = c.conversation_index;
  if (!still_holds(c)) ix = ConversationIndex{};
  for (std::size_t j = ix.covered; j < c.log.size(); ++j) {
    if (j > 0 && c.log[j].seq <= c.log[j - 1].seq) ix.ordered = false;
    ix.positions[c.log[j].peer].push_back(j);
  }
  if (!c.log.empty()) {
    ix.covered = c.log.size();
    ix.last_seq = c.log.back().seq;
  }
  std::vector<const ChatMessage*> out;
  if (!ix.ordered) {
    // A log whose numbers do not grow (written so by hand) cannot be checked: read it whole.
    for (const ChatMessage& m : c.log) {
      if (m.peer == peer) out.push_back(&m);
    }
    return out;
  }
  auto it = ix.positions.find(std::string(peer));
  if (it == ix.positions.end()) return out;
  out.reserve(it->second.size());
  for (const std::size_t j : it->second) out.push_back(&c.log[j]);
  return out;
}

}  // namespace velsora::app
