/*
 * Turns an error code into fixed English text by using the code's numeric value as an index into a
 * static table.
 */
#include <array>
#include <vl/mls/error.hpp>

namespace vl::mls {

std::string_view message(Error e) noexcept {
  // Entries are positional, so their order must follow the enumerator values. The size is fixed:
  // with fewer than 22 texts the last slots would silently be empty.
  static constexpr std::array<std::string_view, 22> kMessages = {
      "MLS structure is malformed",
      "MLS feature is not supported",
      "MLS wire format refused",
      "MLS message is for another group",
      "MLS message is from another epoch",
      "MLS sender is not a member",
      "MLS decryption failed",
      "MLS generation outside the window",
      "MLS signature invalid",
      "MLS key package invalid",
      "MLS key package identity does not match",
      "MLS proposal invalid",
      "MLS update path invalid",
      "MLS confirmation tag invalid",
      "MLS ratchet tree invalid",
      "MLS Welcome matches no key package",
      "MLS Welcome needs a pre-shared key",
      "MLS group already exists",
      "MLS group not found",
      "MLS group is inactive",
      "MLS stored record is invalid",
      "MLS message is from an epoch before this member joined",
  };
  auto i = static_cast<std::size_t>(e);
  // An out-of-range value, such as 22, gets the generic text instead of reading past the table.
  return i < kMessages.size() ? kMessages[i] : std::string_view("MLS error");
}

}  // namespace vl::mls
