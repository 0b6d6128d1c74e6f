/*
 * Fits the controller library to the desktop host's interfaces: one wrapper object owns an
 * AppController and forwards calls to it, turning device keys into byte views, ids into hex text
 * and library errors into PortError. The port functions at the end build that wrapper, fresh or
 * restored, each time with a newly made HTTP transport. Saving takes two steps: one call yields
 * the text or change set, the caller stores it, and a second call tells the controller it was
 * written. The relay wait at the end works without a controller.
 */
#include <velsora/client/cards.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/desktop/core/backup_open.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/model/command.hpp>
#include <velsora/model/error.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::desktop::core {
namespace {

// Keeps the order of the ids, so entry i of the result belongs to ids[i], and an empty list gives
// an empty one. An id of the bytes 0x01 0x20 becomes "0120".
template <class IdT>
std::vector<std::string> hex_all(const std::vector<IdT>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const IdT& id : ids) out.push_back(vl::crypto::hex_encode(id.view()));
  return out;
}

class RealController final : public Controller {
 public:
  explicit RealController(controller::AppController c) : c_(std::move(c)) {}
  // The body of a destructor runs before the members are destroyed, so c_ is still whole when it
  // is moved out here.
  ~RealController() override { controller::drop_controller_state(std::move(c_)); }

  // A command that fails is still an ordinary reply, with ok false and the response text beside
  // it; there is no separate error path.
  CommandReply run_command(model::Command command) override {
    const model::CommandResponse response = controller::handle_command(c_, std::move(command));
    return {response.ok, model::write_command_response(response)};
  }

  bool take_state_changed() override { return c_.take_changed(); }

  vl::Bytes build_snapshot(const DeviceKey& key) override {
    return controller::build_snapshot(c_, key.view());
  }

  std::optional<store::SnapshotText> snapshot_text(const DeviceKey& key) override {
    return controller::snapshot_text(c_, key.view(), model::HeldBodies::References);
  }

  std::optional<store::ChangeSet> change_set(const DeviceKey& key) override {
    return controller::change_set(c_, key.view());
  }

  void change_set_written() override { controller::change_set_written(c_); }

  std::optional<store::ChangeSet> outbox_keys_of_a_snapshot() override {
    return controller::outbox_keys_of_a_snapshot(c_);
  }
  void outbox_keys_written() override { controller::outbox_keyed_as_a_snapshot(c_); }

  // The outer optional is always filled here: a failed export is a filled optional holding a
  // PortError, so a caller has to check both levels.
  std::optional<std::expected<BackupParts, PortError>> backup_parts(
      std::string_view passphrase) override {
    auto parts = controller::backup_export_parts(c_, passphrase);
    if (!parts) return std::unexpected(PortError(std::move(parts.error())));
    return BackupParts{std::move(parts->header), std::move(parts->key), std::move(parts->text)};
  }

  // Start-up passes true only if at least one journal change set went into this controller: with
  // three sets of which the first fails, none is kept and it passes false.
  void state_written(bool with_journal) override {
    controller::state_written(c_, with_journal ? controller::StateWritten::SnapshotAndJournal
                                               : controller::StateWritten::Snapshot);
  }

  // Nothing is rolled back here on false; start-up then drops this controller and restores another
  // before it applies the sets that held.
  bool apply_change_sets(std::span<const store::ChangeSet* const> sets,
                         const DeviceKey& key) override {
    return controller::apply_change_sets(c_, sets, key.view());
  }

  // The store stays the caller's. Start-up passes its AccountFiles, whose address stays the same
  // when the pointer owning it is moved out later.
  void set_attachment_bodies(store::AttachmentBodies& bodies, bool already_there) override {
    controller::set_attachment_bodies(c_, bodies, already_there);
  }

  // A second pin (another relay's key, say) must never pass for accepted.
  std::expected<void, PortError> set_kt_vrf_pin(vl::ByteView key) override {
    if (!c_.pin_kt_vrf_key(key)) return std::unexpected(PortErrorKind::PinHeld);
    return {};
  }

  AccountId account_id() const override { return c_.account_id(); }

  std::vector<std::string> contact_ids() const override { return hex_all(c_.contact_ids()); }

  std::vector<std::string> group_ids() const override { return hex_all(c_.group_ids()); }

  std::expected<void, PortError> send_delete_for_everyone(std::string_view id) override {
    auto r = controller::send_delete_for_everyone(c_, id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  std::expected<void, PortError> leave_or_end_group(std::string_view id) override {
    auto r = controller::leave_or_end_group(c_, id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  model::RoutePop route_proof() override { return c_.route_pop(); }

  void restart_sessions() override { controller::restart_sessions(c_); }

  void set_durability(model::Durability durability) override {
    c_.set_durability(std::move(durability));
  }

  void take_journaled(const std::vector<vl::Bytes>& envelopes) override {
    controller::take_journaled(c_, envelopes);
  }

 private:
  // No lock is taken in this class; the host guards the controller with the mutex around its
  // ControllerSlot.
  controller::AppController c_;
};

std::unique_ptr<client::RelayTransport> transport_for(std::string_view relay_base) {
  return std::make_unique<client::HttpRelayTransport>(relay_base);
}

}  // namespace

std::unique_ptr<Controller> RealControllerPort::new_controller(std::string relay_base) {
  return std::make_unique<RealController>(controller::new_controller(transport_for(relay_base)));
}

std::expected<std::unique_ptr<Controller>, PortError> RealControllerPort::restore_controller(
    std::string relay_base, vl::ByteView sealed, const DeviceKey& key) {
  auto restored = controller::restore_controller(sealed, key.view(), transport_for(relay_base));
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::make_unique<RealController>(std::move(*restored));
}

// Unlike the ControllerPort version, which refuses any separate bodies and seals the text again,
// this hands text and ranges straight on. Each pair in placed is a sequence number and an index
// into bodies: (7, 2) makes start-up place bodies[2] under 7.
std::expected<std::unique_ptr<Controller>, PortError>
RealControllerPort::restore_controller_from_text(
    std::string relay_base, vl::ByteView text, std::span<const store::BodyRange> bodies,
    const DeviceKey& key, std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
  auto restored = controller::restore_controller_from_text(text, bodies, key.view(),
                                                           transport_for(relay_base), {}, placed);
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::make_unique<RealController>(std::move(*restored));
}

std::expected<std::unique_ptr<Controller>, PortError>
RealControllerPort::restore_controller_from_owned_text(
    std::string relay_base, vl::crypto::SecretBytes text, std::span<const store::BodyRange> bodies,
    const DeviceKey& key, std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
  // Moving the text on gives up this function's buffer, so no second copy of the plain text stays
  // behind here.
  auto restored = controller::restore_controller_from_text(std::move(text), bodies, key.view(),
                                                           transport_for(relay_base), {}, placed);
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::make_unique<RealController>(std::move(*restored));
}

std::expected<OpenedBackup, PortError> RealControllerPort::open_backup(
    vl::ByteView head, std::string_view passphrase) {
  return open_velsora_backup(head, passphrase);
}

bool RealControllerPort::wait_relay(std::string_view relay_base, const AccountId& route,
                                    const model::RoutePop& proof) {
  // A transport of its own: the delivery wait never touches the controller's.
  client::HttpRelayTransport transport(relay_base);
  auto got = transport.wait_relay(client::RouteIdView(route.raw()), proof);
  // A failed request and a plain false answer look the same to the caller.
  return got.value_or(false);
}

}  // namespace velsora::desktop::core
