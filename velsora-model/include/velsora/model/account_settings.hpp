#pragma once
// The account's own settings and counters: one record of the store (its Settings record) and
// members of the snapshot, described once (kAccountSettingsFields) for both.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <velsora/model/described.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/base.hpp>

namespace velsora::model {

inline constexpr std::string_view kKtLogPinLengthMessage = "kt_log_pin must be HYBRID_VK_LEN bytes";

using HybridPublicKeyBytes = std::array<std::uint8_t, HYBRID_VK_LEN>;

// Returns null for none, else the 1344-byte key read from a byte string of exactly that
// length (else kKtLogPinLengthMessage).
[[nodiscard]] ReadResult<std::optional<HybridPublicKeyBytes>> read_kt_log_pin(
    const vl::json::Value& v);
// Appends null or the 1344 numbers.
void write_kt_log_pin(const std::optional<HybridPublicKeyBytes>& pin, std::string& out);

struct AccountSettings {
  std::uint64_t seq = 0;  // the next message's
  bool last_receive_ok = true;
  bool send_read_receipts = true;
  std::optional<vl::Bytes> kt_vrf_pin;
  std::optional<HybridPublicKeyBytes> kt_log_pin;
  std::optional<std::string> my_username;
  // Envelopes taken from the relay and journaled whose acknowledgement the relay has not yet
  // answered, oldest first.
  std::vector<EnvelopeId> acks_owed;
  friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
};

namespace described {
// The directory log's key pinned, or null.
struct KtLogPin {
  using Value = std::optional<HybridPublicKeyBytes>;
  static void write(const Value& v, std::string& out) { write_kt_log_pin(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_kt_log_pin(v); }
  static std::size_t bound(const Value& v) { return v ? json_byte_array_bound(HYBRID_VK_LEN) : 4; }
};
}  // namespace described

// Each setting once: its snapshot member's name, its JSON form, its place in the Settings
// record's bytes (in their order) and whether the snapshot always holds it. The first seven
// stand in the snapshot at the places the data model gave them; a setting added here goes at
// the snapshot's end, written only when it is not its default, and at the record's end
// (described::later()), so the files that do not use it keep their bytes. A new setting is
// this line and its member above, and the controller's binding (record_binding.hpp there).
namespace described::settings {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    field<U64>("seq", &AccountSettings::seq, value(), Presence::Required),
    field<Flag>("last_receive_ok", &AccountSettings::last_receive_ok, bit(1), Presence::Required),
    field<Flag>("send_read_receipts", &AccountSettings::send_read_receipts, bit(2)),
    field<OptBytes>("kt_vrf_pin", &AccountSettings::kt_vrf_pin, optional(4)),
    field<KtLogPin>("kt_log_pin", &AccountSettings::kt_log_pin, optional(8)),
    field<OptText>("my_username", &AccountSettings::my_username, optional(16)),
    field<IdList<EnvelopeIdTag>>("acks_owed", &AccountSettings::acks_owed, value(),
                                 Presence::UnlessDefault));
// clang-format on
}  // namespace described::settings
inline constexpr auto kAccountSettingsFields = described::settings::kFields;

inline constexpr std::size_t kAccountSettingsCount =
    std::tuple_size_v<std::remove_const_t<decltype(kAccountSettingsFields)>>;
// The settings that stand at the data model's own places in the snapshot; the rest follow its
// last member.
inline constexpr std::size_t kPlacedSettings = 7;

}  // namespace velsora::model
