// The log's per-conversation index (see MessageLog::Index).

#include <velsora/controller/message_log.hpp>

namespace velsora::controller {

// Answers a conversation's messages from remembered log positions instead of a scan of the whole
// log. Each lookup first checks that the index still fits the log, starts it afresh if it does
// not, and then takes in only the messages past those already covered.
bool MessageLog::index_holds() const noexcept {
  const Index& ix = index_;
  if (ix.reshaped != reshaped_) return false;
  if (ix.covered == 0) return true;
  return ix.ordered && messages_.size() >= ix.covered &&
         messages_[ix.covered - 1].seq == ix.last_seq;
}

std::vector<const model::ChatMessage*> MessageLog::conversation(const model::ConversationKey& key) {
  Index& ix = index_;
  if (!index_holds()) {
    ix = Index{};
    ix.reshaped = reshaped_;
  }
  // With 5 messages covered and 7 held, only positions 5 and 6 are added; comparing with j - 1
  // also checks the order across that boundary.
  for (std::size_t j = ix.covered; j < messages_.size(); ++j) {
    if (j > 0 && messages_[j].seq <= messages_[j - 1].seq) ix.ordered = false;
    ix.positions[model::conversation_key(messages_[j])].push_back(j);
  }
  if (!messages_.empty()) {
    ix.covered = messages_.size();
    ix.last_seq = messages_.back().seq;
  }
  std::vector<const model::ChatMessage*> out;
  if (!ix.ordered) {
    // A log whose numbers do not grow (written so by hand) cannot be checked: read it whole.
    for (const model::ChatMessage& m : messages_) {
      if (key.names(m.peer)) out.push_back(&m);
    }
    return out;
  }
  auto it = ix.positions.find(key);
  if (it == ix.positions.end()) return out;
  out.reserve(it->second.size());
  for (const std::size_t j : it->second) out.push_back(&messages_[j]);
  return out;
}

}  // namespace velsora::controller
