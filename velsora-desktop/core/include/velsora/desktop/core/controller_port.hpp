#pragma once
// The narrow seam between the shell and the account's controller. The shell's workers are
// written once against it; the real controller sits behind one adapter, and tests use a fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <velsora/desktop/core/device_key.hpp>
#include <velsora/desktop/core/error.hpp>
#include <velsora/model/command.hpp>
#include <velsora/model/durability.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/route_pop.hpp>
#include <velsora/model/snapshot.hpp>
#include <velsora/store/bodies.hpp>
#include <velsora/store/records.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::desktop::core {

// The account's id, which is also its relay route.
using model::AccountId;

// The command body did not decode as a controller command (its details are dropped).
struct Undecodable {};

// A command's answer: whether it succeeded, and its reply envelope as compact JSON ("ok",
// "result", "error"), which is what the page reads.
struct CommandReply {
  bool ok = false;
  std::string text;
};

// A backup of an account as the host writes it: the header, the key the body is sealed under,
// and the snapshot text under that key with the attachments' bodies left out (the file is the
// header, then the text sealed with the bodies where they are kept).
struct BackupParts {
  vl::Bytes header;
  DeviceKey key;
  store::SnapshotText text;
};

// One account's controller. Used only under the controller mutex; dropping it wipes its keys.
class Controller {
 public:
  virtual ~Controller() = default;
  // Runs one decoded command; returns its answer.
  [[nodiscard]] virtual CommandReply run_command(model::Command command) = 0;
  // Decodes one body (exactly one command, then only white space) and runs it; the reply
  // envelope, or Undecodable.
  [[nodiscard]] std::expected<std::string, Undecodable> handle_command(std::string_view body) {
    auto command = model::parse_command_json(body);
    if (!command) return std::unexpected(Undecodable{});
    return run_command(std::move(*command)).text;
  }
  // Returns the changed flag and clears it.
  [[nodiscard]] virtual bool take_state_changed() = 0;
  // Returns the whole state sealed under key (a fresh nonce every call).
  [[nodiscard]] virtual vl::Bytes build_snapshot(const DeviceKey& key) = 0;
  // The state's snapshot text with the bodies of attachments left out, for the host to seal
  // with the bodies where it keeps them; nullopt from a controller that keeps no bodies apart
  // (the host then writes what build_snapshot gives).
  [[nodiscard]] virtual std::optional<store::SnapshotText> snapshot_text(const DeviceKey& key) {
    (void)key;
    return std::nullopt;
  }
  // What changed since the state was last written, as the store's records; nullopt when it is
  // not told, and the host then writes the whole snapshot.
  [[nodiscard]] virtual std::optional<store::ChangeSet> change_set(const DeviceKey& key) {
    (void)key;
    return std::nullopt;
  }
  // The change set last told is on disk.
  virtual void change_set_written() {}
  // The change set after which the records of later commands fit a snapshot of the state as it
  // is now as well as the files' (the outbox keyed as a start from a snapshot keys it), so that a
  // checkpoint may be written while those commands run; nullopt from a controller that tells no
  // such set. Once it is on disk, outbox_keys_written makes them the keys.
  [[nodiscard]] virtual std::optional<store::ChangeSet> outbox_keys_of_a_snapshot() {
    return std::nullopt;
  }
  virtual void outbox_keys_written() {}
  // The account's backup under the passphrase in its parts, or the controller's refusal (a short
  // passphrase); nullopt from a controller that gives a backup only whole, through its
  // "backup_export" command.
  [[nodiscard]] virtual std::optional<std::expected<BackupParts, PortError>> backup_parts(
      std::string_view passphrase) {
    (void)passphrase;
    return std::nullopt;
  }
  // The whole state is on disk: written whole just now, or restored from the files (with the
  // journal's change sets applied when `with_journal`).
  virtual void state_written(bool with_journal) { (void)with_journal; }
  // Applies the change sets a journal held on top of the restored state; false when they do
  // not apply (the controller is then not to be used).
  [[nodiscard]] virtual bool apply_change_sets(std::span<const store::ChangeSet* const> sets,
                                               const DeviceKey& key) {
    (void)key;
    return sets.empty();
  }
  // Where the bodies of attachments are kept from now on: the bodies held so far are handed
  // over to them, unless `already_there` (a whole snapshot of this state holding them was just
  // written through them).
  virtual void set_attachment_bodies(store::AttachmentBodies& bodies, bool already_there) {
    (void)bodies;
    (void)already_there;
  }
  // Pins the key-transparency VRF key; PinHeld when a pin is already held (empty bytes succeed).
  [[nodiscard]] virtual std::expected<void, PortError> set_kt_vrf_pin(vl::ByteView key) = 0;
  // The own account id (all zero: no account).
  [[nodiscard]] virtual AccountId account_id() const = 0;
  // Ids (64 lower-case hex digits) of every stored contact and of every group.
  [[nodiscard]] virtual std::vector<std::string> contact_ids() const = 0;
  [[nodiscard]] virtual std::vector<std::string> group_ids() const = 0;
  // Sends the in-band delete to one contact and drops the conversation; the controller's error
  // else.
  [[nodiscard]] virtual std::expected<void, PortError> send_delete_for_everyone(
      std::string_view id) = 0;
  // Ends (own group) or leaves one group and drops it; the controller's error else.
  [[nodiscard]] virtual std::expected<void, PortError> leave_or_end_group(std::string_view id) = 0;
  // Takes the server time on the controller's transport and signs the proof of the own route
  // with it (built under the controller lock, for the wait outside it).
  [[nodiscard]] virtual model::RoutePop route_proof() = 0;
  // For an account rebuilt from a backup: starts a new session with every peer it holds one
  // with and sends the first message on it, so that each peer leaves the session that the
  // backup held. Never fails; a peer that cannot be reached in any way keeps its old session.
  virtual void restart_sessions() = 0;
  // Where the controller writes ahead of its network steps from now on (empty functions:
  // nowhere). The host sets it only for the span of one command, under the controller mutex. A
  // controller that writes nothing of its own may ignore it.
  virtual void set_durability(model::Durability durability) { (void)durability; }
  // Takes envelopes that a poll journaled before the program stopped, in the order taken.
  virtual void take_journaled(const std::vector<vl::Bytes>& envelopes) { (void)envelopes; }
};

// The most of a backup file's head that its header can take: what open_backup is given.
inline constexpr std::size_t kBackupHeadBytes = 37;

// A backup file opened as far as its header: the key derived from the passphrase, and where the
// sealed body begins (it runs to the end of the file).
struct OpenedBackup {
  DeviceKey key;
  std::uint64_t body_at = 0;
};

// Builds controllers and reaches the relay's wait endpoint.
class ControllerPort {
 public:
  virtual ~ControllerPort() = default;
  // A fresh account talking to relay_base (trailing "/" already removed); no network traffic.
  [[nodiscard]] virtual std::unique_ptr<Controller> new_controller(std::string relay_base) = 0;
  // The account sealed in bytes under key; the controller's error when it does not open, parse
  // or rebuild. Writes nothing, leaves nothing behind on failure.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Controller>, PortError> restore_controller(
      std::string relay_base, vl::ByteView sealed, const DeviceKey& key) = 0;
  // The account of a snapshot's plain text opened under key with its attachments' bodies cut
  // out (store::open_snapshot_file): each message whose body was cut takes the next of `bodies`,
  // and `placed` is told its seq and the body's index. By default the text is sealed again and
  // restored as above (a controller that keeps no bodies apart has none cut out: BodiesApart
  // when there are some).
  [[nodiscard]] virtual std::expected<std::unique_ptr<Controller>, PortError>
  restore_controller_from_text(std::string relay_base, vl::ByteView text,
                               std::span<const store::BodyRange> bodies, const DeviceKey& key,
                               std::vector<std::pair<std::uint64_t, std::size_t>>& placed);
  // The same of a text it takes and lets go once it is read, before the account is rebuilt, so
  // that a restore never holds the text beside the account it becomes. By default the text goes
  // once the account is rebuilt.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Controller>, PortError>
  restore_controller_from_owned_text(std::string relay_base, vl::crypto::SecretBytes text,
                                     std::span<const store::BodyRange> bodies, const DeviceKey& key,
                                     std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
    return restore_controller_from_text(std::move(relay_base), text.view(), bodies, key, placed);
  }
  // Parses the header in a backup file's head (its first kBackupHeadBytes, or all of a shorter
  // file) and derives its key from the passphrase; BackupUnopenable when the header or the key
  // derivation refuses.
  [[nodiscard]] virtual std::expected<OpenedBackup, PortError> open_backup(
      vl::ByteView head, std::string_view passphrase) = 0;
  // One long poll (40 s) of the relay's wait endpoint for the route; true only for HTTP 200.
  [[nodiscard]] virtual bool wait_relay(std::string_view relay_base, const AccountId& route,
                                        const model::RoutePop& proof) = 0;
};

}  // namespace velsora::desktop::core
