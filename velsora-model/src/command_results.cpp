/*
 * Builds the JSON values that command results are made of: messages, attachments, decision views
 * and lists of them. Small insert helpers each convert one C++ type and set it under a key, and
 * the larger converters call them field by field on a fresh object. Attachments and decision views
 * are nested by calling their own converter from a helper. The functions return new values and
 * keep no shared state. The object passed to a helper must already be a JSON object, as the
 * converters here ensure by creating it first.
 */
#include <velsora/model/command_results.hpp>

namespace velsora::model {

namespace json = vl::json;

void value_map_insert_bool(json::Value& o, std::string_view key, bool v) {
  o.set(std::string(key), json::Value::boolean(v));
}
void value_map_insert_string(json::Value& o, std::string_view key, const std::string& v) {
  o.set(std::string(key), json::Value::string(v));
}
void value_map_insert_str(json::Value& o, std::string_view key, std::string_view v) {
  o.set(std::string(key), json::Value::string(std::string(v)));
}
void value_map_insert_u64(json::Value& o, std::string_view key, std::uint64_t v) {
  o.set(std::string(key), json::Value::number(v));
}
void value_map_insert_i64(json::Value& o, std::string_view key, std::int64_t v) {
  o.set(std::string(key), json::Value::number(v));
}
// Widened to 64 bits so that the call picks the signed overload of number and a negative code
// keeps its sign.
void value_map_insert_i32(json::Value& o, std::string_view key, std::int32_t v) {
  o.set(std::string(key), json::Value::number(static_cast<std::int64_t>(v)));
}
// An empty optional is written as null, so the key is present either way and a reader need not
// test for it.
void value_map_insert_opt_string(json::Value& o, std::string_view key,
                                 const std::optional<std::string>& v) {
  o.set(std::string(key), v ? json::Value::string(*v) : json::Value::null());
}
void value_map_insert_opt_attachment(json::Value& o, std::string_view key,
                                     const std::optional<Attachment>& v) {
  o.set(std::string(key), v ? attachment_to_value(*v) : json::Value::null());
}
void value_map_insert_direction(json::Value& o, std::string_view key, Direction v) {
  value_map_insert_str(o, key, direction_text(v));
}
void value_map_insert_decision_view(json::Value& o, std::string_view key,
                                    const PlatformDecisionView& v) {
  o.set(std::string(key), decision_view_to_value(v));
}

// The content is passed on as the text it already is; nothing is encoded or checked here.
json::Value attachment_to_value(const Attachment& a) {
  json::Value o = json::Value::object();
  value_map_insert_string(o, "name", a.name);
  value_map_insert_string(o, "mime", a.mime);
  value_map_insert_string(o, "data_b64", a.data_b64);
  return o;
}

// The object has two kinds of optional data. "att" and "from" are present for every message and
// null when empty, while the members added after "read" appear only when they apply.
json::Value chat_message_to_value(const ChatMessage& m, Notice notice) {
  json::Value o = json::Value::object();
  value_map_insert_direction(o, "direction", m.direction);
  value_map_insert_string(o, "peer", m.peer);
  value_map_insert_string(o, "text", m.text);
  value_map_insert_u64(o, "seq", m.seq);
  value_map_insert_i64(o, "ts", m.ts);
  value_map_insert_bool(o, "delivered", m.delivered);
  value_map_insert_bool(o, "pending", m.pending);
  value_map_insert_opt_attachment(o, "att", m.att);
  value_map_insert_string(o, "digest", m.digest);
  value_map_insert_opt_string(o, "from", m.from);
  value_map_insert_bool(o, "read", m.read);
  // Written only when true, so a reader has to take a missing "failed" or "maybe_sent" as false.
  // The same goes for "written", where absence means that no time is recorded.
  if (m.failed) value_map_insert_bool(o, "failed", true);
  if (m.maybe_sent) value_map_insert_bool(o, "maybe_sent", true);
  if (m.written) value_map_insert_i64(o, "written", *m.written);
  // At most one of these tests matches, so there is at most one "notice" member. A value not
  // listed here adds none, so a new kind needs its own line or it goes unreported.
  if (notice == Notice::Group) value_map_insert_str(o, "notice", "group");
  if (notice == Notice::Deleted) value_map_insert_str(o, "notice", "deleted");
  if (notice == Notice::System) value_map_insert_str(o, "notice", "system");
  if (notice == Notice::Timer) value_map_insert_str(o, "notice", "timer");
  if (notice == Notice::Pairing) value_map_insert_str(o, "notice", "pairing");
  return o;
}

// The flags are copied as they stand. Nothing is derived from "accepted", so keeping them
// consistent is up to whoever fills the view.
json::Value decision_view_to_value(const PlatformDecisionView& v) {
  json::Value o = json::Value::object();
  value_map_insert_str(o, "source", v.source);
  value_map_insert_bool(o, "accepted", v.accepted);
  value_map_insert_i32(o, "reason_code", v.reason_code);
  value_map_insert_str(o, "reason_label", v.reason_label);
  value_map_insert_bool(o, "can_open_message_ui", v.can_open_message_ui);
  value_map_insert_bool(o, "can_start_sync", v.can_start_sync);
  value_map_insert_bool(o, "can_send", v.can_send);
  value_map_insert_bool(o, "can_receive", v.can_receive);
  value_map_insert_bool(o, "can_persist_ciphertext", v.can_persist_ciphertext);
  value_map_insert_bool(o, "requires_sync", v.requires_sync);
  value_map_insert_bool(o, "requires_recovery", v.requires_recovery);
  value_map_insert_bool(o, "requires_client_retry", v.requires_client_retry);
  value_map_insert_bool(o, "requires_user_action", v.requires_user_action);
  return o;
}

// The three parameters have the same type, so swapping two arguments compiles and files the
// decisions under the wrong keys.
json::Value decisions_to_json(const PlatformDecisionView& bootstrap,
                              const PlatformDecisionView& outbound,
                              const PlatformDecisionView& receive) {
  json::Value o = json::Value::object();
  value_map_insert_decision_view(o, "bootstrap", bootstrap);
  value_map_insert_decision_view(o, "outbound", outbound);
  value_map_insert_decision_view(o, "receive", receive);
  return o;
}

// An empty span gives an empty array, not null, and the order of the texts is kept.
json::Value strings_to_value_array(std::span<const std::string> texts) {
  json::Array items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

json::Value chat_message_slice_to_value(std::span<const ChatMessage> messages) {
  json::Array items;
  items.reserve(messages.size());
  // No notice is passed, so the declared default applies to each message in the list. A message
  // that needs a specific notice has to be converted on its own.
  for (const auto& m : messages) items.push_back(chat_message_to_value(m));
  return json::Value::array(std::move(items));
}

// The vector converts to a span without copying the messages.
json::Value chat_messages_to_value(const std::vector<ChatMessage>& messages) {
  return chat_message_slice_to_value(messages);
}

}  // namespace velsora::model
