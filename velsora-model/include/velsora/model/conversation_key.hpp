#pragma once
// The key the core knows a conversation by: its 32-byte id. The log holds a message's
// conversation as the text it was stored with, and a stored text need not be an id written
// the usual way (an old or hand-written file); such a text is kept as it was, so that it names
// only the messages stored with that same text and writes back byte for byte. Text is made
// only at the edges: the stored form and the page's JSON.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <velsora/model/ids.hpp>

namespace velsora::model {

class ConversationKey {
 public:
  template <class Tag>
  constexpr explicit ConversationKey(const Id32<Tag>& id) noexcept : id_(id) {}

  // The key of a conversation as stored: the id when the text is an id's 64 lower-case hex
  // digits, otherwise the text itself (upper-case digits included: they were never the same
  // conversation as the lower-case ones).
  [[nodiscard]] static ConversationKey of_text(std::string_view stored);

  // The id, or null for a key kept as text.
  [[nodiscard]] const ConversationId* id() const noexcept { return text_ ? nullptr : &id_; }
  // The text it is stored and shown as: the id's lower-case hex, or the text it was read from.
  [[nodiscard]] std::string text() const;
  // True when a message stored with this text belongs to the conversation (of_text(stored) ==
  // *this), without making any text.
  [[nodiscard]] bool names(std::string_view stored) const noexcept;
  [[nodiscard]] std::size_t hash() const noexcept;

  friend bool operator==(const ConversationKey&, const ConversationKey&) = default;
  friend auto operator<=>(const ConversationKey&, const ConversationKey&) = default;

 private:
  explicit ConversationKey(std::string text) noexcept : text_(std::move(text)) {}

  ConversationId id_;  // all zero for a key kept as text
  std::optional<std::string> text_;
};

}  // namespace velsora::model

template <>
struct std::hash<velsora::model::ConversationKey> {
  std::size_t operator()(const velsora::model::ConversationKey& key) const noexcept {
    return key.hash();
  }
};
