#pragma once
// The cleaning of names that come from outside before they are logged, sent or shown:
// attachment file names, group names and a peer's words quoted in the account's own lines.

#include <string>
#include <string_view>

namespace velsora::model {

// Returns the file name cleaned for logging and sending: the last path part, trimmed, without
// leading full stops, control characters or the characters " * : < > ? |, at most 120
// characters; "attachment.bin" when nothing is left. Bytes that are not UTF-8 are read
// through the one lossy conversion first.
std::string sanitize_attachment_name(std::string_view name);
// Returns the group name with white space folded to single spaces, control characters
// dropped, at most 48 characters; "Group" when nothing is left.
std::string normalize_group_name(std::string_view name);
// Returns a peer's words as the account's own lines may quote them: on one line (every run of
// white space or control characters one space, both ends trimmed), without the characters that
// change the direction of the text around them, at most `max_chars` characters (the last of
// them "…" when it was shortened). Bytes that are not UTF-8 are read through the one lossy
// conversion first.
std::string quote_peer_words(std::string_view words, std::size_t max_chars);

}  // namespace velsora::model
