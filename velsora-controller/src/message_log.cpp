// The message log and its kept stored text (see message_log.hpp).

#include <string>
#include <velsora/controller/message_log.hpp>

namespace velsora::controller {

namespace {

template <class Vector>
void grow_for(Vector& v, std::size_t needed) {
  if (needed <= v.capacity()) return;
  v.reserve(needed + needed / 16 + 64);
}

}  // namespace

// An assigned log is another history: nothing of it is as it stood at this log's mark.
MessageLog& MessageLog::operator=(const MessageLog& other) {
  if (this != &other) {
    messages_ = other.messages_;
    index_ = Index{};
    forget_text();
    unchanged_since_mark_ = 0;
  }
  return *this;
}

MessageLog::MessageLog(MessageLog&& other) noexcept
    : messages_(std::move(other.messages_)),
      text_(std::move(other.text_)),
      ends_(std::move(other.ends_)),
      unchanged_(std::exchange(other.unchanged_, 0)),
      unchanged_since_mark_(std::exchange(other.unchanged_since_mark_, 0)),
      index_(std::exchange(other.index_, Index{})) {
  other.messages_.clear();
  other.forget_text();
}

MessageLog& MessageLog::operator=(MessageLog&& other) noexcept {
  if (this != &other) {
    forget_text();
    messages_ = std::move(other.messages_);
    text_ = std::move(other.text_);
    ends_ = std::move(other.ends_);
    unchanged_ = std::exchange(other.unchanged_, 0);
    unchanged_since_mark_ = 0;
    other.unchanged_since_mark_ = 0;
    index_ = std::exchange(other.index_, Index{});
    other.messages_.clear();
    other.forget_text();
  }
  return *this;
}

std::size_t MessageLog::text_kept_since_mark() const noexcept {
  const std::size_t kept = std::min(unchanged_since_mark_, ends_.size());
  return kept == 0 ? 0 : ends_[kept - 1];
}

MessageLog::~MessageLog() { forget_text(); }

void MessageLog::truncate_text(std::size_t messages) noexcept {
  if (messages >= ends_.size()) return;
  const std::size_t keep = messages == 0 ? 0 : ends_[messages - 1];
  vl::crypto::wipe(text_.data() + keep, text_.size() - keep);
  text_.resize(keep);
  ends_.resize(messages);
}

void MessageLog::forget_text() noexcept {
  truncate_text(0);
  text_.clear();
  ends_.clear();
  unchanged_ = 0;
}

std::string_view MessageLog::stored_text() {
  const std::size_t kept = std::min({unchanged_, ends_.size(), messages_.size()});
  truncate_text(kept);
  const std::size_t n = messages_.size();
  if (kept < n) {
    // Written into storage reserved once for what is missing, then copied into the kept text,
    // whose own storage wipes every block it lets go of as it grows.
    std::size_t bound = 0;
    for (std::size_t i = kept; i < n; ++i)
      bound += model::chat_message_json_bound(messages_[i]) + 1;
    std::string fresh;
    fresh.reserve(bound);
    std::vector<std::size_t> fresh_ends;
    fresh_ends.reserve(n - kept);
    for (std::size_t i = kept; i < n; ++i) {
      if (i > 0) fresh.push_back(',');
      model::write_chat_message_json(messages_[i], fresh);
      fresh_ends.push_back(text_.size() + fresh.size());
    }
    // The kept text lives as long as the account and grows by a message at a time: growing it by
    // a sixteenth instead of doubling bounds what it holds unused, at the price of copying it
    // once every sixteenth of growth.
    grow_for(text_, text_.size() + fresh.size());
    grow_for(ends_, n);
    text_.insert(text_.end(), fresh.begin(), fresh.end());
    ends_.insert(ends_.end(), fresh_ends.begin(), fresh_ends.end());
    vl::crypto::wipe(fresh.data(), fresh.size());
  }
  unchanged_ = n;
  return {text_.data(), text_.size()};
}

}  // namespace velsora::controller
