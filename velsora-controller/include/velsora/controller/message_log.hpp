#pragma once
// The account's message log. Every change goes through this class, which notes the seq of each
// message it added, changed or removed since the account was last written: the next write holds
// those messages and no others. Mutable access exists only through the changing members, so a
// new kind of change cannot go unwritten. The bodies of attachments are not held here: a message
// logged with one hands it to the account's bodies (velsora/store/bodies.hpp) and keeps its size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <velsora/model/conversation_records.hpp>
#include <velsora/store/bodies.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::controller {

class MessageLog {
 public:
  MessageLog() = default;
  // A log made from a plain list (a restore) has never been written: all of it is to be.
  // NOLINTNEXTLINE(google-explicit-constructor): a log is assigned from a plain list (restore).
  MessageLog(std::vector<model::ChatMessage> messages) noexcept
      : messages_(std::move(messages)), rewritten_(true) {}
  // A copy holds the messages only; its index is made at its first conversation().
  MessageLog(const MessageLog& other) : messages_(other.messages_), rewritten_(true) {}
  MessageLog& operator=(const MessageLog& other);
  MessageLog(MessageLog&& other) noexcept = default;
  // A log assigned in place of this one is another history, all of it to be written, whose
  // bodies go where this log's went (when it names no place of its own).
  MessageLog& operator=(MessageLog&& other) noexcept;

  // Reading.
  [[nodiscard]] const std::vector<model::ChatMessage>& messages() const noexcept {
    return messages_;
  }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator const std::vector<model::ChatMessage>&() const noexcept { return messages_; }
  [[nodiscard]] std::size_t size() const noexcept { return messages_.size(); }
  [[nodiscard]] bool empty() const noexcept { return messages_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return messages_.cbegin(); }
  [[nodiscard]] auto end() const noexcept { return messages_.cend(); }
  [[nodiscard]] const model::ChatMessage& operator[](std::size_t i) const noexcept {
    return messages_[i];
  }
  [[nodiscard]] const model::ChatMessage& front() const noexcept { return messages_.front(); }
  [[nodiscard]] const model::ChatMessage& back() const noexcept { return messages_.back(); }
  friend bool operator==(const MessageLog& a, const MessageLog& b) {
    return a.messages_ == b.messages_;
  }
  // The messages of one conversation, oldest first; valid until the next change. It costs that
  // conversation, not the whole log.
  [[nodiscard]] std::vector<const model::ChatMessage*> conversation(
      const model::ConversationKey& key);
  // The same for a conversation named as the log stores it.
  [[nodiscard]] std::vector<const model::ChatMessage*> conversation(std::string_view peer) {
    return conversation(model::ConversationKey::of_text(peer));
  }
  // The message of that seq, or null.
  [[nodiscard]] const model::ChatMessage* find_seq(std::uint64_t seq) const noexcept;

  // Changing. A reference handed out is for the change at hand; a message's seq is never
  // changed through it.
  void push_back(model::ChatMessage message);
  [[nodiscard]] model::ChatMessage& edit(std::size_t i) {
    changed(messages_[i].seq);
    return messages_[i];
  }
  // Anything may change: the next write holds the whole account.
  [[nodiscard]] std::vector<model::ChatMessage>& edit_all() noexcept {
    rewritten_ = true;
    ++reshaped_;
    return messages_;
  }
  // Removes every message the predicate (called once on each, in order) holds true for, with
  // its attachment's body; returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const std::size_t n = messages_.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pred(std::as_const(messages_[i]))) {
        removed(messages_[i]);
        continue;
      }
      if (kept != i) messages_[kept] = std::move(messages_[i]);
      ++kept;
    }
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(kept), messages_.end());
    if (kept != n) ++reshaped_;
    return n - kept;
  }

  // Where attachments' bodies go (nothing: they stay in the messages). A log assigned whole
  // hands its bodies over when this is set.
  void set_bodies(store::AttachmentBodies* bodies);
  // Every held body that lies anywhere but the body store (a snapshot or journal of the earlier
  // form) is moved there, so that a snapshot can name it by reference. No change to write: the
  // messages say the same, only where their bodies lie.
  void keep_bodies_in_store();
  [[nodiscard]] store::AttachmentBodies* bodies() const noexcept { return bodies_; }

  // What changed since the last changes_written(): the seqs of messages added or changed (each
  // once, whatever order), of those removed, and whether anything may have changed.
  [[nodiscard]] const std::vector<std::uint64_t>& changed_seqs() const noexcept { return changed_; }
  [[nodiscard]] const std::vector<std::uint64_t>& removed_seqs() const noexcept { return removed_; }
  [[nodiscard]] bool rewritten() const noexcept { return rewritten_; }
  // The changes are written: none is left.
  void changes_written() noexcept;

 private:
  void changed(std::uint64_t seq);
  void removed(const model::ChatMessage& m);
  // Hands the body of a message's attachment to the bodies, keeping its size.
  void hold_body(model::ChatMessage& m);
  [[nodiscard]] bool index_holds() const noexcept;

  std::vector<model::ChatMessage> messages_;
  store::AttachmentBodies* bodies_ = nullptr;
  std::vector<std::uint64_t> changed_;
  std::vector<std::uint64_t> removed_;
  std::unordered_set<std::uint64_t> changed_set_;
  bool rewritten_ = false;
  // Counts the changes that move or remove messages (anything but an append or an edit in
  // place): an index made before one of them holds positions that no longer mean what they did.
  std::uint64_t reshaped_ = 0;

  // Where each conversation's messages stand. It trusts only what it can check: it was made
  // since the last change that moved or removed messages, and the log is still at least as long
  // as what it covers, with the same number at the last position it covers (a number is no
  // proof alone: a log edited by hand may hand one out again); anything else (a message
  // removed, a log replaced) makes it start again.
  struct Index {
    std::uint64_t reshaped = 0;  // the log's count of moving changes when it was made
    std::size_t covered = 0;     // messages [0, covered) are indexed
    std::uint64_t last_seq = 0;  // the number of message covered - 1 when it was indexed
    bool ordered = true;         // the numbers grew over all that is indexed
    std::unordered_map<model::ConversationKey, std::vector<std::size_t>> positions;
  };
  Index index_;
};

}  // namespace velsora::controller
