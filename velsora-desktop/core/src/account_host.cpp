#include <cerrno>
#include <iostream>
#include <optional>
#include <type_traits>
#include <variant>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/shell_state.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/model/command.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

namespace velsora::desktop::core {
namespace {

using vl::webshell::error_text;
using vl::webshell::sibling_with_extension;

constexpr std::string_view kProtected =
    "the snapshot file found at start could not be read and is kept untouched";
// How long a start waits for the folder's lock: a program ending (after an update or on a
// restart) lets it go within moments; another one running never does.
constexpr std::chrono::seconds kLockPatience{3};

// The command a body names: the one it decodes to, else the one a JSON object's "cmd" names.
std::optional<std::size_t> named_command(
    const std::expected<model::Command, model::CommandDecodeError>& command) {
  if (command) return command->index();
  return command.error().named;
}

template <class Alt, std::size_t I = 0>
constexpr std::size_t command_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, model::Command>, Alt>) {
    return I;
  } else {
    return command_index<Alt, I + 1>();
  }
}

bool names_poll(const std::optional<std::size_t>& named) {
  return named == command_index<model::command::Poll>();
}

bool names_state_change(const std::optional<std::size_t>& named) {
  return named && model::command_changes_state(*named);
}

// The mirror's own journal of state records, so that the mirror keeps up with the snapshot
// between its whole writes.
std::optional<std::filesystem::path> mirror_journal_path(const ShellState& st) {
  if (!st.mirror_path) return std::nullopt;
  return sibling_with_extension(*st.mirror_path, "journal");
}

void write_mirror(ShellState& st, vl::ByteView bytes) {
  if (!st.mirror_path || st.protect_mirror) return;
  (void)st.files->mkdir_p(st.mirror_path->parent_path(), 0700);
  if (vl::webshell::write_file_atomic(*st.files, *st.mirror_path,
                                      sibling_with_extension(*st.mirror_path, "tmp"), bytes,
                                      0600)) {
    // Its records name the mirror it replaced; they would never be read again.
    (void)st.files->unlink(*mirror_journal_path(st));
  }
}

enum class Write : std::uint8_t {
  Either,  // a state record where one is worth it, else the whole snapshot
  Whole,   // the whole snapshot, and the journal goes
};

// The share of the last whole snapshot that the journal may grow to before the next write is
// a whole snapshot again (a checkpoint): a start reads at most the snapshot and half as much
// again, and a checkpoint's cost is spread over the many records written before it.
constexpr std::size_t kJournalShareDivisor = 2;

// Appends a state record (and the same to the mirror's journal); false when nothing was
// written, the caller then writing the whole snapshot.
bool append_state_record(ShellState& st, Controller& controller,
                         const vl::crypto::SecretBytes& record) {
  if (!st.written) return false;
  st.journal_on_disk = true;
  auto r = journal_append_state(*st.files, journal_path(st), st.device_key, *st.written,
                                st.journal_records, record.view());
  if (!r) {
    // What the failed append left is torn or unflushed: the whole snapshot settles it.
    st.written_layout.reset();
    return false;
  }
  // The mirror holds the same sealed snapshot (when its last write went through), so the same
  // record lies on top of it; a mirror that missed a write reads no record of this one. Its
  // journal holds state records only, so they are counted apart.
  if (st.mirror_path && !st.protect_mirror) {
    if (journal_append_state(*st.files, *mirror_journal_path(st), st.device_key, *st.written,
                             st.mirror_records, record.view())) {
      ++st.mirror_records;
    }
  }
  ++st.journal_records;
  ++st.state_records;
  st.state_bytes += record.size() + kJournalRecordOverhead;
  controller.mark_snapshot_written();
  st.current_on_disk = true;
  return true;
}

// Writes the controller's state as a state record in the journal, when it can be told against
// the state last written and the journal stays small beside the snapshot; false when nothing
// was written (the caller writes the whole snapshot). A record of the delta form costs what
// changed; the controller that cannot tell one falls back on the earlier form, small only where
// the log is most of the account.
bool write_state_record(ShellState& st, Controller& controller) {
  const std::size_t whole = st.checkpoint_bytes;
  if (whole == 0) return false;
  if (auto delta = controller.snapshot_delta(st.device_key)) {
    const std::size_t size = delta_record_size(*delta) + kJournalRecordOverhead;
    if (size * 2 > whole || st.state_bytes + size > whole / kJournalShareDivisor ||
        size > kJournalRecordLimit)
      return false;
    const vl::crypto::SecretBytes record = encode_delta_record(*delta);
    delta.reset();
    if (!append_state_record(st, controller, record)) return false;
    st.written_layout.reset();
    return true;
  }
  // The earlier form goes before any envelope record, so that reading them back in order never
  // takes an envelope on a state older than the one it was taken on.
  if (!st.written_layout || st.journal_records != st.state_records) return false;
  const model::SnapshotLayout before = *st.written_layout;
  if ((before.head + before.tail) * 2 > before.size()) return false;
  auto change = controller.snapshot_change(st.device_key);
  if (!change) return false;
  const std::size_t size = state_record_size(*change);
  const std::size_t text = change->layout().size();
  // The journal stays below twice the snapshot's own size, so that a start reads at most about
  // three times the account's text.
  if (size * 2 > text || st.state_bytes + size > 2 * text ||
      size > kJournalRecordLimit - kJournalRecordOverhead)
    return false;
  const vl::crypto::SecretBytes record = encode_state_record(before, *change);
  const model::SnapshotLayout after = change->layout();
  if (!append_state_record(st, controller, record)) return false;
  st.state_bytes += size - record.size() - kJournalRecordOverhead;
  st.written_layout = after;
  return true;
}

// The persistence steps; the failure is the system's text of the failed step. A snapshot
// written covers every record journaled before it, so the journal goes.
std::expected<void, std::string> write_account_files(ShellState& st, Controller& controller,
                                                     bool erased, Write how = Write::Either) {
  if (erased) return {};
  st.current_on_disk = false;
  if (st.protect_snapshot) return std::unexpected(std::string(kProtected));
  if (how == Write::Either && write_state_record(st, controller)) return {};
  std::optional<model::SnapshotLayout> layout;
  vl::Bytes sealed = controller.build_snapshot_laid_out(st.device_key, layout);
  auto r = vl::webshell::write_file_atomic(
      *st.files, st.snapshot_path, sibling_with_extension(st.snapshot_path, "tmp"), sealed, 0600);
  if (!r) {
    st.written_layout.reset();
    return std::unexpected(error_text(r.error()));
  }
  st.written.reset();
  st.current_on_disk = true;
  st.checkpoint_bytes = sealed.size();
  st.journal_records = 0;
  st.state_records = 0;
  st.mirror_records = 0;
  st.state_bytes = 0;
  st.written_layout = layout;
  controller.mark_snapshot_written();
  if (st.journal_on_disk) {
    // A journal left behind names a snapshot that is gone: it is never read again.
    if (auto u = st.files->unlink(journal_path(st)); u || u.error().value() == ENOENT) {
      if (u) (void)st.files->fsync_dir(st.snapshot_path.parent_path());
      st.journal_on_disk = false;
    }
  }
  write_mirror(st, sealed);
  // The records that follow lie on this snapshot; hashed now, its sealed bytes (an account's
  // worth, files and all) are not held until then.
  st.written = snapshot_hash(sealed);
  return {};
}

// The host's persistence as the controller sees it inside one command: the controller's
// write-ahead hooks point here while it lives.
class SlotDurability final {
 public:
  SlotDurability(ShellState& st, ControllerSlot& slot) : st_(st), slot_(slot) {
    model::Durability hooks;
    hooks.persist = [this] { return persist_now(); };
    hooks.journal = [this](vl::ByteView envelope) { return journal_taken(envelope); };
    hooks.reserve = [this](std::size_t bytes) { return reserve_journal(bytes); };
    hooks.current = [this] { return current(); };
    slot_.controller->set_durability(std::move(hooks));
  }
  ~SlotDurability() { slot_.controller->set_durability({}); }
  SlotDurability(const SlotDurability&) = delete;
  SlotDurability& operator=(const SlotDurability&) = delete;

  std::expected<void, std::string> persist_now() {
    auto r = write_account_files(st_, *slot_.controller, slot_.erased);
    if (r) wrote_ = true;
    return r;
  }

  bool current() const { return slot_.erased || st_.current_on_disk; }

  std::expected<void, std::string> journal_taken(vl::ByteView envelope) {
    if (slot_.erased) return {};
    if (auto base = journal_base(); !base) return base;
    st_.journal_on_disk = true;
    auto r = journal_append(*st_.files, journal_path(st_), st_.device_key, *st_.written,
                            st_.journal_records, envelope);
    if (!r) return std::unexpected(error_text(r.error()));
    ++st_.journal_records;
    st_.state_bytes += envelope.size() + kJournalRecordOverhead;
    return {};
  }

  std::expected<void, std::string> reserve_journal(std::size_t envelope_bytes) {
    if (slot_.erased) return {};
    if (auto base = journal_base(); !base) return base;
    st_.journal_on_disk = true;
    auto r = journal_reserve(*st_.files, journal_path(st_), st_.device_key, *st_.written,
                             st_.journal_records, envelope_bytes);
    if (!r) return std::unexpected(error_text(r.error()));
    return {};
  }

  // Whether the controller's own write inside this command succeeded at least once.
  bool wrote() const { return wrote_; }

 private:
  // The snapshot that journal records go on top of: the one last written.
  std::expected<void, std::string> journal_base() {
    if (!st_.written) return std::unexpected(std::string("no snapshot written yet"));
    return {};
  }

  ShellState& st_;
  ControllerSlot& slot_;
  bool wrote_ = false;
};

std::string save_failure_reply(std::string_view reason) {
  return model::write_command_response(model::error_to_response(model::AppError::save(reason, "")));
}

// The answer to a command the host answers itself (the controller knows none of them), or
// nullopt for any other body.
std::optional<std::string> host_command_reply(std::string_view body, const ShellState& state) {
  auto command = model::parse_host_command_json(body);
  if (!command) return std::nullopt;
  struct Answer {
    const ShellState& state;
    vl::json::Value operator()(const model::command::StartNotices&) const {
      vl::json::Value notices = vl::json::Value::array();
      for (const std::string& line : state.start_notices)
        notices.push_back(vl::json::Value::string(line));
      vl::json::Value result = vl::json::Value::object();
      result.set("notices", std::move(notices));
      return result;
    }
  };
  vl::json::Value reply = vl::json::Value::object();
  reply.set("ok", vl::json::Value::boolean(true));
  reply.set("result", std::visit(Answer{state}, *command));
  return vl::json::write(reply);
}

ControllerSlot& locked(
    std::expected<vl::webshell::PoisonMutex<ControllerSlot>::Guard, vl::webshell::Poisoned>& g) {
  if (!g) throw vl::Fault(std::string(kPoisoned));
  return **g;
}

}  // namespace

std::string trim_relay_url(std::string_view relay_url) {
  while (relay_url.ends_with('/')) relay_url.remove_suffix(1);
  return std::string(relay_url);
}

bool is_state_changing_command(std::string_view body) {
  return names_state_change(named_command(model::parse_command_json(body)));
}

std::expected<void, std::string> persist_snapshot(ShellState& state, ControllerSlot& slot) {
  auto r = write_account_files(state, *slot.controller, slot.erased, Write::Whole);
  if (!r) return std::unexpected("snapshot persist failed: " + r.error());
  return {};
}

std::filesystem::path journal_path(const ShellState& state) {
  return sibling_with_extension(state.snapshot_path, "journal");
}

std::expected<void, std::string> settle_account_at_start(ShellState& state,
                                                         std::vector<vl::Bytes> journaled) {
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  if (!journaled.empty()) slot.controller->take_journaled(journaled);
  if (auto r = write_account_files(state, *slot.controller, slot.erased, Write::Whole); !r)
    return std::unexpected(model::message(model::AppError::save(r.error(), "")));
  return {};
}

AccountHost::AccountHost(AccountHostConfig config, std::unique_ptr<Controller> controller,
                         std::vector<std::string> notices)
    : st_(std::make_unique<ShellState>(ControllerSlot{std::move(controller), false})) {
  ShellState& st = *st_;
  st.snapshot_path = std::move(config.snapshot_path);
  st.mirror_path = std::move(config.mirror_path);
  st.device_key = std::move(config.device_key);
  st.wait_base = trim_relay_url(config.relay_url);
  st.relay_url = std::move(config.relay_url);
  st.port = std::move(config.port);
  st.key_store = config.key_store;
  st.files = config.files;
  st.start_notices = std::move(notices);
}

AccountHost::~AccountHost() = default;

OpenedAccountHost AccountHost::open(AccountHostConfig config) {
  OpenedAccountHost opened;
  // Taken before anything is read: a second process on the same files would set aside, replace
  // and delete what the first one writes.
  auto lock = lock_account_folder(*config.files, config.snapshot_path, kLockPatience);
  if (!lock) {
    opened.refusal = std::move(lock.error());
    return opened;
  }
  auto account = open_account(*config.port, *config.files, config.snapshot_path, config.mirror_path,
                              config.device_key, trim_relay_url(config.relay_url));
  opened.notices = account.notices;
  if (account.refusal) {
    opened.refusal = std::move(*account.refusal);
    return opened;
  }
  if (!config.kt_vrf_pin.empty()) (void)account.controller->set_kt_vrf_pin(config.kt_vrf_pin);
  auto host = std::make_unique<AccountHost>(std::move(config), std::move(account.controller),
                                            std::move(account.notices));
  host->st_->lock = std::move(*lock);
  host->st_->protect_snapshot = account.protect_snapshot;
  host->st_->protect_mirror = account.protect_mirror;
  // What a poll had journaled comes in before anything else, and an account that cannot be
  // written is not run at all.
  if (auto settled = settle_account_at_start(*host->st_, std::move(account.journaled)); !settled) {
    opened.refusal = std::move(settled.error());
    return opened;
  }
  opened.host = std::move(host);
  return opened;
}

void AccountHost::close() {
  ShellState& state = *st_;
  auto g = state.controller.lock();
  if (!g) return;
  ControllerSlot& slot = **g;
  (void)persist_snapshot(state, slot);
  slot.closed = true;
}

std::string AccountHost::run_command(std::string_view body) {
  ShellState& state = *st_;
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  if (slot.closed) return std::string(kClosing);
  // The body is decoded once: the command says whether it changes state, and runs as decoded.
  auto command = model::parse_command_json(body);
  if (!command && !command.error().named) {
    if (auto answer = host_command_reply(body, state)) return std::move(*answer);
  }
  const std::optional<std::size_t> named = named_command(command);
  const bool poll = names_poll(named);
  const bool state_changing = names_state_change(named);
  // A poll knows for itself what it changed; every other such command may change anything.
  if (state_changing && !poll) state.current_on_disk = false;
  std::optional<SlotDurability> durability(std::in_place, state, slot);
  CommandReply reply{false, std::string(kMalformedCommand)};
  if (command) reply = slot.controller->run_command(std::move(*command));
  const bool wrote = durability->wrote();
  durability.reset();
  bool changed = slot.controller->take_state_changed();
  bool due = poll ? changed : (changed || state_changing);
  if (due) {
    if (auto r = write_account_files(state, *slot.controller, slot.erased); !r) {
      std::cerr << "velsora-desktop: snapshot persist failed (kept previous snapshot): "
                << r.error() << "\n";
      // What the controller wrote ahead of its network steps already holds what such a
      // command did (the outbox, the journal); any other change exists only in memory.
      if (!wrote && reply.ok) return save_failure_reply(r.error());
    }
  }
  return std::move(reply.text);
}

bool AccountHost::wait_for_delivery() {
  ShellState& state = *st_;
  AccountId id{};
  std::optional<RouteProof> proof;
  {
    auto g = state.controller.lock();
    ControllerSlot& slot = locked(g);
    if (slot.closed) return false;
    id = slot.controller->account_id();
    if (id.is_zero()) return false;
    proof = slot.controller->route_proof();
  }
  // The long poll needs nothing the lock guards: other commands run while it waits.
  return state.port->wait_relay(state.wait_base, id, *proof);
}

std::expected<void, std::string> AccountHost::restore_backup(std::string_view data_b64,
                                                             std::string_view passphrase) {
  ShellState& state = *st_;
  auto file = vl::crypto::base64_decode(data_b64);
  if (!file) return std::unexpected(std::string("invalid backup file"));
  auto opened = state.port->open_backup(*file, passphrase);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto restored =
      state.port->restore_controller(trim_relay_url(state.relay_url), opened->body, opened->key);
  opened->key.clear();
  if (!restored) return std::unexpected(std::string(kBackupUnopenable));

  // The restored account is on disk before its first network step, and an erase that races
  // the restore is settled first: whatever the restart takes from the relay, or tells a peer,
  // then belongs to an account that is saved (and written ahead of every step).
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  // After an erase nothing reaches the disk any more: a restore now would answer success
  // for an account that the restart is about to lose.
  if (slot.erased) return std::unexpected(std::string(kRestoreAfterErase));
  if (slot.closed) return std::unexpected(std::string("Velsora is closing"));
  // What was written of the old controller is no text the new one can be told against.
  state.written_layout.reset();
  if (auto r = write_account_files(state, **restored, false, Write::Whole); !r)
    return std::unexpected("snapshot persist failed: " + r.error());
  slot.controller = std::move(*restored);  // the old controller wipes its keys as it goes
  {
    SlotDurability durability(state, slot);
    slot.controller->restart_sessions();
  }
  (void)slot.controller->take_state_changed();
  if (auto r = write_account_files(state, *slot.controller, slot.erased, Write::Whole); !r)
    std::cerr << "velsora-desktop: snapshot persist failed (kept previous snapshot): " << r.error()
              << "\n";
  return {};
}

std::expected<void, std::string> AccountHost::erase(std::string_view scope) {
  ShellState& state = *st_;
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  if (state.key_store == nullptr) throw vl::Fault("no device key store");
  if (auto r = delete_device_key(*state.key_store, DeviceKeySource{}); !r)
    return std::unexpected(
        "could not remove the device key from the OS keychain (" + message(r.error()) +
        "); nothing was deleted \u2014 unlock your system keychain and try again");
  if (scope == "everyone") {
    auto contacts = slot.controller->contact_ids();
    auto groups = slot.controller->group_ids();
    for (const auto& id : contacts) (void)slot.controller->send_delete_for_everyone(id);
    for (const auto& id : groups) (void)slot.controller->leave_or_end_group(id);
  }
  std::vector<vl::webshell::Path> files = {
      state.snapshot_path, sibling_with_extension(state.snapshot_path, "tmp"), journal_path(state)};
  for (auto& aside : set_aside_copies(state.snapshot_path)) files.push_back(std::move(aside));
  if (state.mirror_path) {
    files.push_back(*state.mirror_path);
    files.push_back(sibling_with_extension(*state.mirror_path, "tmp"));
    files.push_back(*mirror_journal_path(state));
    for (auto& aside : set_aside_copies(*state.mirror_path)) files.push_back(std::move(aside));
  }
  for (const auto& f : files) (void)state.files->unlink(f);
  (void)state.files->fsync_dir(state.snapshot_path.parent_path());
  if (state.mirror_path) (void)state.files->fsync_dir(state.mirror_path->parent_path());
  slot.erased = true;
  state.lock.release();
  return {};
}

}  // namespace velsora::desktop::core
