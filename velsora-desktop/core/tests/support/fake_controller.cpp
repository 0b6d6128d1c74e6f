/*
 * Implements an in-memory controller for tests and the port that creates it, restores it and opens
 * its backups. The port and the controllers it hands out share one FakeHooks object, through which
 * a test injects faults, callbacks and unreachable peers and reads back what was called. State
 * travels as JSON sealed under a device key: build_snapshot writes it and restore_controller reads
 * it. A backup puts a 24-byte header before the same sealed form, so open_backup only has to
 * return the key and the offset where the sealed part starts.
 */
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/fake_controller.hpp>
#include <velsora/model/command.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

namespace velsora::desktop::core {
namespace {

using vl::json::Value;

CommandReply ok(const Value& result) {
  return {true, R"({"ok":true,"result":)" + vl::json::write_sorted(result) + "}"};
}
CommandReply fail(std::string_view text) {
  std::string out = R"({"ok":false,"error":)";
  vl::json::append_string(out, text);
  return {false, out + "}"};
}

// Accepts exactly 32 bytes written as 64 hex digits. Uppercase is refused, so one account cannot
// enter the contact set under two spellings.
bool lower_hex64(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The result is the 24-byte nonce, then the ciphertext with its 16-byte tag. The nonce is drawn
// afresh on each call, so sealing the same state twice gives different bytes.
vl::Bytes seal(const DeviceKey& key, std::string_view plain) {
  vl::Bytes nonce = vl::crypto::os_random().bytes(24);
  vl::Bytes out = nonce;
  vl::append(out,
             vl::crypto::xchacha20poly1305_encrypt(
                 key.view(), vl::crypto::FixedView<24>(nonce.data(), 24), vl::as_bytes(plain), {}));
  return out;
}

// Depends only on its inputs, so make_backup and open_backup reach the same key from the same salt
// and passphrase.
DeviceKey backup_key(vl::ByteView salt, std::string_view passphrase) {
  vl::crypto::Sha256 h;
  h.update(vl::as_bytes("fake-backup-key")).update(salt).update(vl::as_bytes(passphrase));
  auto d = h.finish();
  return DeviceKey(vl::crypto::FixedView<32>(d));
}

class FakeController final : public Controller {
 public:
  FakeController(std::shared_ptr<FakeHooks> hooks, AccountId id)
      : hooks_(std::move(hooks)), id_(id) {}

  // The model decoded the body: every command it knows reaches here, with its fields.
  CommandReply run_command(model::Command command) override {
    const std::string name(model::command_name(command.index()));
    std::function<void(std::string_view)> enter;
    {
      // The callback is copied under the lock but called after its release, so it may block or
      // take the mutex itself without deadlock.
      std::lock_guard lk(hooks_->mutex);
      enter = hooks_->on_enter;
      // A fault leaves as an exception, not a failed reply, and comes before the callback and any
      // state change.
      if (hooks_->fault_on == name) throw vl::Fault("fake controller fault");
      // Set before the fields are checked, so a listed command marks the state changed even when
      // its reply is a failure.
      if (hooks_->changes.contains(name)) changed_ = true;
    }
    if (enter) enter(name);
    if (name == "account_id") {
      Value r = Value::object();
      r.set("account_id", Value::string(vl::crypto::hex_encode(id_.view())));
      return ok(r);
    }
    if (name == "poll") {
      Value r = Value::object();
      r.set("messages", Value::array());
      r.set("updated", Value::array());
      return ok(r);
    }
    if (const auto* send = std::get_if<model::command::Send>(&command)) {
      // Checked before the counter moves, so a refused send is not counted.
      if (!lower_hex64(send->peer)) return fail("account id must be 32-byte lowercase hex");
      ++sends_;
      return ok(Value::null());
    }
    if (const auto* add = std::get_if<model::command::AddContact>(&command)) {
      if (!lower_hex64(add->account_id)) return fail("account id must be 32-byte lowercase hex");
      contacts_.insert(add->account_id);
      return ok(Value::null());
    }
    if (name == "create_group") {
      std::string gid = vl::crypto::hex_encode(vl::crypto::os_random().bytes(32));
      groups_.insert(gid);
      Value r = Value::object();
      r.set("group", Value::string(gid));
      return ok(r);
    }
    if (name == "history") {
      Value r = Value::object();
      r.set("messages", Value::array());
      return ok(r);
    }
    if (const auto* backup = std::get_if<model::command::BackupExport>(&command)) {
      // The size is in bytes: 8 is refused and 9 is accepted.
      if (backup->passphrase.size() <= 8)
        return fail("backup passphrase must be at least 9 characters");
      Value r = Value::object();
      r.set("data_b64", Value::string(vl::crypto::base64_encode(
                            FakeControllerPort::make_backup(id_, backup->passphrase))));
      return ok(r);
    }
    // Commands without a branch above succeed with a null result.
    return ok(Value::null());
  }

  // Reading clears the flag, so several changes between two calls are reported once.
  bool take_state_changed() override { return std::exchange(changed_, false); }

  vl::Bytes build_snapshot(const DeviceKey& key) override {
    ++hooks_->snapshot_builds;
    return seal(key, state_json());
  }

  // An empty key succeeds and changes nothing. Once a pin is held, another non-empty key is
  // refused, even an identical one.
  std::expected<void, PortError> set_kt_vrf_pin(vl::ByteView key) override {
    if (key.empty()) return {};
    if (!pin_.empty()) return std::unexpected(PortErrorKind::PinHeld);
    pin_.assign(key.begin(), key.end());
    return {};
  }

  AccountId account_id() const override { return id_; }
  std::vector<std::string> contact_ids() const override {
    return {contacts_.begin(), contacts_.end()};
  }
  std::vector<std::string> group_ids() const override { return {groups_.begin(), groups_.end()}; }

  std::expected<void, PortError> send_delete_for_everyone(std::string_view id) override {
    std::lock_guard lk(hooks_->mutex);
    // Returns before anything is recorded or erased, so the contact stays and the call can be
    // repeated.
    if (hooks_->unreachable.contains(std::string(id)))
      return std::unexpected(model::AppError::transport("unreachable"));
    hooks_->deletes_sent.emplace_back(id);
    contacts_.erase(std::string(id));
    return {};
  }

  std::expected<void, PortError> leave_or_end_group(std::string_view id) override {
    std::lock_guard lk(hooks_->mutex);
    hooks_->groups_left.emplace_back(id);
    groups_.erase(std::string(id));
    return {};
  }

  model::RoutePop route_proof() override {
    model::RoutePop pop;
    pop.identity_pub.fill(1);
    pop.timestamp = 1700000000;
    pop.signature.fill(2);
    return pop;
  }

  void restart_sessions() override { ++hooks_->session_restarts; }

  // The fields here must match what load reads, except account_id, which restore_controller takes
  // out itself.
  std::string state_json() const {
    Value s = Value::object();
    s.set("account_id", Value::string(vl::crypto::hex_encode(id_.view())));
    Value c = Value::array();
    for (const auto& x : contacts_) c.push_back(Value::string(x));
    s.set("contacts", std::move(c));
    Value g = Value::array();
    for (const auto& x : groups_) g.push_back(Value::string(x));
    s.set("groups", std::move(g));
    s.set("sends", Value::number(sends_));
    s.set("pin", Value::string(vl::crypto::hex_encode(pin_)));
    return vl::json::write(s);
  }

  // Contacts, groups and sends are required and checked before the first insert, so a false return
  // leaves the controller untouched. Entries that are not strings are skipped, and a missing or
  // undecodable pin leaves none held.
  bool load(const Value& s) {
    auto c = s.find("contacts");
    auto g = s.find("groups");
    auto n = s.find("sends");
    auto p = s.find("pin");
    if (c == nullptr || g == nullptr || n == nullptr || !c->is_array() || !g->is_array() ||
        !n->as_u64())
      return false;
    for (const auto& x : *c->as_array())
      if (x.is_string()) contacts_.insert(*x.as_string());
    for (const auto& x : *g->as_array())
      if (x.is_string()) groups_.insert(*x.as_string());
    sends_ = *n->as_u64();
    if (p != nullptr && p->is_string())
      if (auto b = vl::crypto::hex_decode(*p->as_string())) pin_ = *b;
    return true;
  }

 private:
  std::shared_ptr<FakeHooks> hooks_;
  AccountId id_;
  std::set<std::string> contacts_, groups_;
  std::uint64_t sends_ = 0;
  // Empty means no pin is held.
  vl::Bytes pin_;
  // Not part of the saved state, so a restored controller starts with it false.
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<Controller> FakeControllerPort::new_controller(std::string) {
  AccountId id{};
  vl::crypto::os_random().fill(id.raw());
  return std::make_unique<FakeController>(hooks_, id);
}

// Each failure gives the same SnapshotRestore error, so a caller cannot tell a wrong key from
// malformed state.
std::expected<std::unique_ptr<Controller>, PortError> FakeControllerPort::restore_controller(
    std::string, vl::ByteView sealed, const DeviceKey& key) {
  const PortError err = model::AppError(model::AppErrorKind::SnapshotRestore);
  // 40 is the 24-byte nonce plus the 16-byte tag, the length of a sealed empty text. It also keeps
  // the nonce view and the subspan in range.
  if (sealed.size() < 40) return std::unexpected(err);
  auto plain = vl::crypto::xchacha20poly1305_decrypt(
      key.view(), vl::crypto::FixedView<24>(sealed.data(), 24), sealed.subspan(24), {});
  if (!plain) return std::unexpected(err);
  auto v = vl::json::parse(plain->view());
  if (!v || !v->is_object()) return std::unexpected(err);
  auto idv = v->find("account_id");
  if (idv == nullptr || !idv->is_string()) return std::unexpected(err);
  auto idb = vl::crypto::hex_decode(*idv->as_string());
  // The copy below fills a 32-byte id, so any other length must stop here.
  if (!idb || idb->size() != 32) return std::unexpected(err);
  AccountId id{};
  std::copy(idb->begin(), idb->end(), id.raw().begin());
  auto c = std::make_unique<FakeController>(hooks_, id);
  if (!c->load(*v)) return std::unexpected(err);
  return c;
}

// Needs only the header: 8 marker bytes and 16 salt bytes, hence the offset 24. A wrong passphrase
// still succeeds here and yields a different key, which shows only when the sealed part is
// decrypted.
std::expected<OpenedBackup, PortError> FakeControllerPort::open_backup(
    vl::ByteView head, std::string_view passphrase) {
  if (head.size() < 24 || vl::as_string(head.first(8)) != "FAKEBAK1")
    return std::unexpected(PortErrorKind::BackupUnopenable);
  return OpenedBackup{backup_key(head.subspan(8, 16), passphrase), 24};
}

bool FakeControllerPort::wait_relay(std::string_view, const AccountId&, const model::RoutePop&) {
  ++hooks_->wait_calls;
  std::function<void(std::string_view)> enter;
  {
    std::lock_guard lk(hooks_->mutex);
    enter = hooks_->on_enter;
  }
  if (enter) enter("wait_relay");
  // Read after the callback returns, so the callback can still change the answer.
  return hooks_->wait_answer;
}

// Writes marker, salt and sealed state in the order open_backup expects. The state comes from a
// temporary controller with its own hooks, so the backup carries the account id but no contacts,
// groups, sends or pin.
vl::Bytes FakeControllerPort::make_backup(const AccountId& id, std::string_view passphrase) {
  vl::Bytes salt = vl::crypto::os_random().bytes(16);
  vl::Bytes file = vl::to_bytes("FAKEBAK1");
  vl::append(file, salt);
  FakeController c(std::make_shared<FakeHooks>(), id);
  vl::append(file, seal(backup_key(salt, passphrase), c.state_json()));
  return file;
}

}  // namespace velsora::desktop::core
