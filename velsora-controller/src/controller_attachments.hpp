#pragma once
// Attachments, for the controller's own sources (controller_attachments.cpp holds them): their
// sizes and the transfers' limits, the send command, and the pieces as they come in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <velsora/controller/controller.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

inline constexpr std::size_t kMaxAttachmentBytes = 4'194'304;
inline constexpr std::size_t kMaxSingleAttachmentBytes = 524'288;
inline constexpr std::size_t kAttachmentChunkBytes = 393'216;
inline constexpr std::uint32_t kMaxAttachmentChunks = 11;
inline constexpr std::size_t kMaxTransfersInProgress = 8;
inline constexpr std::size_t kMaxTransfersPerSender = 2;
// Senders without a stored card share at most half the table, and a contact's new transfer
// pushes out a stranger's oldest one: throwaway accounts cannot hold every slot.
inline constexpr std::size_t kMaxStrangerTransfers = 4;
inline constexpr std::size_t kMaxTransferIdBytes = 32;
inline constexpr std::int64_t kAttachmentTransferMaxAgeSecs = 600;
inline constexpr std::size_t kMaxAttachmentMimeBytes = 255;
inline constexpr std::string_view kDefaultAttachmentMime = "application/octet-stream";

// A logged incoming attachment and the digest its delivery receipt must carry.
struct ReceivedAttachment {
  ChatMessage message;
  std::string receipt_digest;
};

// Returns the media type trimmed, without control characters, at most 255 bytes (whole
// characters); empty when nothing is left.
std::string strip_attachment_mime(std::string_view mime);
// As strip_attachment_mime, but "application/octet-stream" when nothing is left.
std::string clean_attachment_mime(std::string_view mime);
CommandResponse send_attachment_command(AppController& c, const model::command::SendAttachment& x);
std::optional<ReceivedAttachment> handle_attachment(AppController& c, const AccountId& sender,
                                                    const vl::json::Value& body,
                                                    vl::ByteView plaintext);
// Drops the transfers that ran out of time at now, each told in its sender's conversation.
void expire_transfers(AppController& c, std::int64_t now);
std::optional<ReceivedAttachment> handle_attachment_chunk(AppController& c, const AccountId& sender,
                                                          const vl::json::Value& body,
                                                          vl::ByteView plaintext);

}  // namespace velsora::controller
