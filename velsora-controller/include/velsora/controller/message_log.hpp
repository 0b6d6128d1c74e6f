#pragma once
// The account's message log, and the stored text of its messages kept from one snapshot build
// to the next: a send changes one or two messages of thousands, so writing them all again on
// every build costs the whole log each time. Every change goes through this class, and each one
// records the first position it may have touched; the text from there on is written again at
// the next build, and the text before it is kept. Mutable access exists only through the
// changing members, so a new kind of change cannot leave stale text behind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include <velsora/model/conversation_records.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::controller {

class MessageLog {
 public:
  MessageLog() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a log is assigned from a plain list (restore).
  MessageLog(std::vector<model::ChatMessage> messages) noexcept : messages_(std::move(messages)) {}
  // A copy holds the messages only; its text is written at its first build, its index at its
  // first conversation().
  MessageLog(const MessageLog& other) : messages_(other.messages_) {}
  MessageLog& operator=(const MessageLog& other);
  MessageLog(MessageLog&& other) noexcept;
  MessageLog& operator=(MessageLog&& other) noexcept;
  ~MessageLog();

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

  // Changing. A reference handed out is for the change at hand: it must not be kept past the
  // next stored_text().
  void push_back(model::ChatMessage message) { messages_.push_back(std::move(message)); }
  [[nodiscard]] model::ChatMessage& edit(std::size_t i) noexcept {
    changed_from(i);
    return messages_[i];
  }
  // Anything may change.
  [[nodiscard]] std::vector<model::ChatMessage>& edit_all() noexcept {
    changed_from(0);
    return messages_;
  }
  // Removes every message the predicate (called once on each, in order) holds true for;
  // returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const std::size_t n = messages_.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pred(std::as_const(messages_[i]))) {
        changed_from(i);
        continue;
      }
      if (kept != i) messages_[kept] = std::move(messages_[i]);
      ++kept;
    }
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(kept), messages_.end());
    return n - kept;
  }

  // The stored text of every message in order, comma-separated, exactly as
  // model::write_chat_message_json writes each; only what changed since the last call is
  // written again. Valid until the next change.
  [[nodiscard]] std::string_view stored_text();

  // The host's own mark of the text it last made durable, apart from the builds in between
  // (a backup builds too): mark() notes the log as it stands, and after a stored_text(),
  // text_kept_since_mark() is how many leading bytes of that text are as they were at the mark.
  void mark() noexcept { unchanged_since_mark_ = messages_.size(); }
  [[nodiscard]] std::size_t text_kept_since_mark() const noexcept;

 private:
  void changed_from(std::size_t i) noexcept {
    unchanged_ = std::min(unchanged_, i);
    unchanged_since_mark_ = std::min(unchanged_since_mark_, i);
  }
  void truncate_text(std::size_t messages) noexcept;
  [[nodiscard]] bool index_holds() const noexcept;
  void forget_text() noexcept;

  std::vector<model::ChatMessage> messages_;
  // The text of messages [0, ends_.size()): message i ends at ends_[i], and a comma follows
  // every one but the last.
  std::vector<char, vl::crypto::WipingAllocator<char>> text_;
  std::vector<std::size_t> ends_;
  // Messages [0, unchanged_) are as they were when their text was written.
  std::size_t unchanged_ = 0;
  // Messages [0, unchanged_since_mark_) are as they were at the last mark().
  std::size_t unchanged_since_mark_ = 0;

  // Where each conversation's messages stand. It trusts only what it can check: log sequence
  // numbers only grow, so the log still starts with what was indexed exactly when it is at
  // least as long and its entry at the last indexed position has the same number; anything
  // else (a message removed, a log replaced) makes it start again.
  struct Index {
    std::size_t covered = 0;     // messages [0, covered) are indexed
    std::uint64_t last_seq = 0;  // the number of message covered - 1 when it was indexed
    bool ordered = true;         // the numbers grew over all that is indexed
    std::unordered_map<model::ConversationKey, std::vector<std::size_t>> positions;
  };
  Index index_;
};

}  // namespace velsora::controller
