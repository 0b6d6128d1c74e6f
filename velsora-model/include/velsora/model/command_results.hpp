#pragma once
// Building blocks of command results: member builders for result objects, the decision view,
// and the list builders. Result objects are vl::json values written with their keys in
// ascending byte order (write_command_response), whatever order they were built in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/model/conversation_records.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

// One platform decision; "source" and "reason_label" name constant texts of the stage tables.
struct PlatformDecisionView {
  std::string_view source;
  bool accepted = false;
  std::int32_t reason_code = 0;
  std::string_view reason_label;
  bool can_open_message_ui = false;
  bool can_start_sync = false;
  bool can_send = false;
  bool can_receive = false;
  bool can_persist_ciphertext = false;
  bool requires_sync = false;
  bool requires_recovery = false;
  bool requires_client_retry = false;
  bool requires_user_action = false;
  friend bool operator==(const PlatformDecisionView&, const PlatformDecisionView&) = default;
};

// Member builders: each sets `key` in the result object `object` (replacing a member already
// under that key) to a copy of the value in its JSON kind; they throw vl::Fault only when
// `object` is not an object.
void value_map_insert_bool(vl::json::Value& object, std::string_view key, bool v);
void value_map_insert_string(vl::json::Value& object, std::string_view key, const std::string& v);
void value_map_insert_str(vl::json::Value& object, std::string_view key, std::string_view v);
void value_map_insert_u64(vl::json::Value& object, std::string_view key, std::uint64_t v);
void value_map_insert_i64(vl::json::Value& object, std::string_view key, std::int64_t v);
void value_map_insert_i32(vl::json::Value& object, std::string_view key, std::int32_t v);
void value_map_insert_opt_string(vl::json::Value& object, std::string_view key,
                                 const std::optional<std::string>& v);
void value_map_insert_opt_attachment(vl::json::Value& object, std::string_view key,
                                     const std::optional<Attachment>& v);
void value_map_insert_direction(vl::json::Value& object, std::string_view key, Direction v);
void value_map_insert_decision_view(vl::json::Value& object, std::string_view key,
                                    const PlatformDecisionView& v);

// Returns the result object of a message: its eleven members, "att" and "from" null when
// absent, and "notice" ("group" or "deleted") only for a notice.
vl::json::Value chat_message_to_value(const ChatMessage& message, Notice notice = Notice::None);
// Returns the result object of an attachment ("name", "mime", "data_b64").
vl::json::Value attachment_to_value(const Attachment& attachment);
// Returns the object of a decision view with its thirteen members.
vl::json::Value decision_view_to_value(const PlatformDecisionView& view);
// Returns the "decisions" result {"bootstrap", "outbound", "receive"}.
vl::json::Value decisions_to_json(const PlatformDecisionView& bootstrap,
                                  const PlatformDecisionView& outbound,
                                  const PlatformDecisionView& receive);

// Returns an array of the texts, copied, in order.
vl::json::Value strings_to_value_array(std::span<const std::string> texts);
// Returns an array of message objects, in order: for a gathered list, and for a run of the log
// read in place.
vl::json::Value chat_messages_to_value(const std::vector<ChatMessage>& messages);
vl::json::Value chat_message_slice_to_value(std::span<const ChatMessage> messages);

}  // namespace velsora::model
