#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/file_save.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/model/command.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

#include "shell_state.hpp"

namespace velsora::desktop::core {
namespace {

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

// The commands that give the account over while the relay answers one of their requests: the
// poll, and the sends of the person's own, whose message is written before its submit.
bool names_giving_over(const std::optional<std::size_t>& named) {
  return names_poll(named) || named == command_index<model::command::Send>() ||
         named == command_index<model::command::SendAttachment>() ||
         named == command_index<model::command::GroupSend>();
}

bool names_state_change(const std::optional<std::size_t>& named) {
  return named && model::command_changes_state(*named);
}

enum class Write : std::uint8_t {
  Either,  // a change set in the journal where one can be told, else the whole snapshot
  Whole,   // the whole snapshot, and the journal starts afresh
};

// A checkpoint that failed is tried again once the journal has grown by at least this much or
// this share of the snapshot, whichever is more.
constexpr std::uint64_t kCheckpointRetryBytes = 1024 * 1024;
constexpr std::uint64_t kCheckpointRetryDivisor = 8;

WriteError failed_step(std::error_code ec) { return WriteError{WriteError::Kind::System, ec}; }

// Writes the whole snapshot (streamed, with the bodies where they lie); the failed step's error
// else.
std::expected<void, WriteError> write_whole(ShellState& st, Controller& controller) {
  store::AccountFiles& files = *st.account;
  vl::webshell::FileResult<void> r;
  if (auto text = controller.snapshot_text(st.device_key)) {
    r = files.checkpoint(*text, vl::crypto::os_random());
  } else {
    r = files.checkpoint_sealed(controller.build_snapshot(st.device_key));
  }
  if (!r) return std::unexpected(failed_step(r.error()));
  controller.state_written(false);
  st.current_on_disk = true;
  st.retry_checkpoint_at = 0;
  return {};
}

// A checkpoint that failed (a full disk) only waits for its next try: what the journal holds is
// durable already.
void checkpoint_failed(ShellState& st, const WriteError& why) {
  store::AccountFiles& files = *st.account;
  std::cerr << st.diagnostics_prefix
            << "snapshot checkpoint failed (the journal keeps every change): " << message(why)
            << "\n";
  st.retry_checkpoint_at =
      files.journal_bytes() +
      std::max(kCheckpointRetryBytes, files.snapshot_bytes() / kCheckpointRetryDivisor);
}

// A checkpoint written in the background is switched over once its writer is done (or, with
// `wait`, once it is): a few renames under the lock.
void settle_checkpoint(ShellState& st, bool wait) {
  if (auto r = st.account->settle_checkpoint(wait)) {
    if (*r) {
      st.retry_checkpoint_at = 0;
    } else {
      checkpoint_failed(st, failed_step(r->error()));
    }
  }
}

// Once the journal has outgrown its share of the snapshot, the whole snapshot is written again.
// Only its text is taken under the lock: the writer of the files seals and writes it while the
// next commands run (each of their records going on both snapshots), unless the records told
// would not fit the new one, or the controller keeps no bodies apart; then it is written now.
void checkpoint_when_due(ShellState& st, Controller& controller, bool background = true) {
  store::AccountFiles& files = *st.account;
  if (files.checkpoint_in_flight()) {
    settle_checkpoint(st, !background);
    if (files.checkpoint_in_flight()) return;
  }
  if (!files.checkpoint_due() || files.journal_bytes() < st.retry_checkpoint_at) return;
  if (background) {
    // The outbox keyed first as a start from the new snapshot keys it, in a change set of its own
    // (on the files' snapshot), so that every later record means the same on either.
    if (auto keys = controller.outbox_keys_of_a_snapshot()) {
      const bool fits = store::change_set_size(*keys) + store::kJournalRecordOverhead <=
                        store::kJournalRecordLimit;
      if (keys->empty() || (fits && files.append_change_set(*keys))) {
        controller.outbox_keys_written();
        if (auto text = controller.snapshot_text(st.device_key);
            text && files.begin_checkpoint(*text))
          return;
      }
    }
  }
  if (auto r = write_whole(st, controller); !r) checkpoint_failed(st, r.error());
}

// The persistence steps; the failure is the failed step's error. A write ahead of a command's
// network steps leaves the checkpoint to the command's end: what it writes ahead is often what
// the relay is about to take (a file's pieces in the outbox), which a snapshot would carry, and
// every start read, until the next checkpoint.
std::expected<void, WriteError> write_account_files(ShellState& st, Controller& controller,
                                                    bool erased, Write how = Write::Either,
                                                    bool may_checkpoint = true) {
  if (erased) return {};
  st.current_on_disk = false;
  store::AccountFiles& files = *st.account;
  if (files.snapshot_protected())
    return std::unexpected(WriteError{WriteError::Kind::SnapshotProtected, {}});
  std::optional<WriteError> append_failed;
  if (how == Write::Either && files.has_snapshot()) {
    if (auto set = controller.change_set(st.device_key)) {
      const std::size_t size = store::change_set_size(*set) + store::kJournalRecordOverhead;
      if (size <= store::kJournalRecordLimit) {
        auto r = set->empty() ? vl::webshell::FileResult<void>{} : files.append_change_set(*set);
        if (r) {
          controller.change_set_written();
          st.current_on_disk = true;
          if (may_checkpoint) checkpoint_when_due(st, controller);
          return {};
        }
        append_failed = failed_step(r.error());
      }
    }
  }
  auto whole = write_whole(st, controller);
  // A record that could not be appended is what the command failed on, whatever the whole
  // snapshot then did.
  if (!whole && append_failed) return std::unexpected(*append_failed);
  return whole;
}

// The mirror's copy of what one command writes is flushed once, before the reply: each step of
// the command relies on the journal's own flush, and the mirror, a second copy, is whole again
// by the time the person hears of it.
class MirrorFlushedByTheReply final {
 public:
  explicit MirrorFlushedByTheReply(store::AccountFiles& files) : files_(files) {
    files_.hold_mirror_flushes();
  }
  ~MirrorFlushedByTheReply() { files_.flush_mirror(); }
  MirrorFlushedByTheReply(const MirrorFlushedByTheReply&) = delete;
  MirrorFlushedByTheReply& operator=(const MirrorFlushedByTheReply&) = delete;

 private:
  store::AccountFiles& files_;
};

// The controller mutex as one command holds it: let go while the command asks the relay, and
// taken again for what the answer changes.
class HeldController final {
 public:
  explicit HeldController(vl::webshell::PoisonMutex<ControllerSlot>& mutex) : mutex_(mutex) {
    take();
  }
  ControllerSlot& slot() const { return **guard_; }
  void let_go() { guard_.reset(); }
  // Throws vl::Fault(kPoisoned) when a command that ran meanwhile poisoned it.
  void take() {
    auto g = mutex_.lock();
    if (!g) throw vl::Fault(std::string(kPoisoned));
    guard_.emplace(std::move(*g));
  }

 private:
  vl::webshell::PoisonMutex<ControllerSlot>& mutex_;
  std::optional<vl::webshell::PoisonMutex<ControllerSlot>::Guard> guard_;
};

// The host's persistence as the controller sees it inside one command: the controller's
// write-ahead hooks point here while it lives, and hear why a write failed as its text. With the
// command's hold on the mutex, the controller may also give the account over to other commands
// for one request to the service.
class SlotDurability final {
 public:
  SlotDurability(ShellState& st, ControllerSlot& slot, HeldController* held = nullptr,
                 bool poll = false)
      : st_(st), slot_(slot), held_(held), controller_(slot.controller.get()), poll_(poll) {
    controller_->set_durability(hooks());
  }
  ~SlotDurability() { controller_->set_durability({}); }
  SlotDurability(const SlotDurability&) = delete;
  SlotDurability& operator=(const SlotDurability&) = delete;

  std::expected<void, WriteError> persist_now() {
    auto r = write_account_files(st_, *slot_.controller, slot_.erased, Write::Either, false);
    if (r) wrote_ = true;
    return r;
  }

  bool current() const { return slot_.erased || st_.current_on_disk; }

  std::expected<void, WriteError> journal_taken(std::span<const vl::ByteView> envelopes) {
    if (slot_.erased) return {};
    if (!st_.account->has_snapshot())
      return std::unexpected(WriteError{WriteError::Kind::NoSnapshotYet, {}});
    if (auto r = st_.account->append_envelopes(envelopes); !r)
      return std::unexpected(failed_step(r.error()));
    return {};
  }

  std::expected<void, WriteError> reserve_journal(std::size_t envelope_bytes) {
    if (slot_.erased) return {};
    if (!st_.account->has_snapshot())
      return std::unexpected(WriteError{WriteError::Kind::NoSnapshotYet, {}});
    if (auto r = st_.account->reserve(envelope_bytes + 64 * store::kJournalRecordOverhead); !r)
      return std::unexpected(failed_step(r.error()));
    return {};
  }

  // Whether the controller's own write inside this command succeeded at least once.
  bool wrote() const { return wrote_; }

 private:
  model::Durability hooks() {
    model::Durability hooks;
    hooks.persist = [this] { return told(persist_now()); };
    hooks.journal = [this](std::span<const vl::ByteView> envelopes) {
      return told(journal_taken(envelopes));
    };
    hooks.reserve = [this](std::size_t bytes) { return told(reserve_journal(bytes)); };
    hooks.current = [this] { return current(); };
    if (held_ != nullptr)
      hooks.released = [this](const std::function<void()>& step) { return released(step); };
    return hooks;
  }

  // Runs the step with the mutex let go. Whatever other commands did meanwhile is theirs: the
  // account goes on with this command only if it is still the one it started with, open and not
  // erased; the hooks are this command's again, since each command sets its own.
  bool released(const std::function<void()>& step) {
    const std::uint64_t generation = slot_.generation;
    ++slot_.outside;
    held_->let_go();
    std::exception_ptr failed;
    try {
      step();
    } catch (...) {
      failed = std::current_exception();
    }
    held_->take();
    --slot_.outside;
    if (failed) std::rethrow_exception(failed);
    if (slot_.closed || slot_.erased || slot_.generation != generation) return false;
    controller_->set_durability(hooks());
    // A send applies the relay's answer now, which a write meanwhile did not hold; a poll tells
    // for itself what it changed.
    if (!poll_) st_.current_on_disk = false;
    return true;
  }

  // The hooks are the model's, which carries the reason as text into the controller's error.
  static std::expected<void, std::string> told(const std::expected<void, WriteError>& r) {
    if (!r) return std::unexpected(message(r.error()));
    return {};
  }

  ShellState& st_;
  ControllerSlot& slot_;
  HeldController* held_;
  Controller* controller_;
  bool poll_;
  bool wrote_ = false;
};

std::string save_failure_reply(const WriteError& reason) {
  return model::write_command_response(
      model::error_to_response(model::AppError::save(message(reason), "")));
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

std::expected<void, HostError> persist_snapshot(ShellState& state, ControllerSlot& slot) {
  auto r = write_account_files(state, *slot.controller, slot.erased, Write::Whole);
  if (!r) return std::unexpected(HostError::unwritten(r.error()));
  return {};
}

namespace {

// After open_account: takes the envelopes its journal held, then writes what the start owes —
// the whole account where the files read cannot be gone on from (a fresh account, the mirror
// used, a journal set aside), else a change set where taking them changed anything — so that
// the program never runs an account it cannot save. Nothing is written where nothing changed.
std::expected<void, HostError> settle_account_at_start(ShellState& state,
                                                       std::vector<vl::Bytes> journaled,
                                                       bool whole) {
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  if (!journaled.empty()) slot.controller->take_journaled(journaled);
  const bool changed = slot.controller->take_state_changed();
  if (!whole && !changed) {
    state.current_on_disk = true;
    // A pin set at open is a change the change set tells; one told empty writes nothing.
    if (auto set = slot.controller->change_set(state.device_key); set && set->empty()) return {};
  }
  if (auto r = write_account_files(state, *slot.controller, slot.erased,
                                   whole ? Write::Whole : Write::Either);
      !r)
    return std::unexpected(HostError::unwritten(r.error(), HostErrorKind::NotSaved));
  return {};
}

}  // namespace

AccountHost::AccountHost(AccountHostConfig config, std::unique_ptr<Controller> controller,
                         std::vector<std::string> notices,
                         std::unique_ptr<store::AccountFiles> files)
    : st_(std::make_unique<ShellState>(ControllerSlot{.controller = std::move(controller)})) {
  ShellState& st = *st_;
  st.snapshot_path = std::move(config.snapshot_path);
  st.mirror_path = std::move(config.mirror_path);
  st.device_key = std::move(config.device_key);
  st.relay_url = trim_relay_url(config.relay_url);
  st.port = std::move(config.port);
  st.key_store = config.key_store;
  st.files = config.files;
  st.start_notices = std::move(notices);
  st.diagnostics_prefix = std::move(config.diagnostics_prefix);
  // A host around a controller made without open_account writes it whole first.
  st.account =
      files != nullptr
          ? std::move(files)
          : std::make_unique<store::AccountFiles>(
                *st.files, store::AccountPaths{st.snapshot_path, st.mirror_path}, st.device_key);
  if (!st.account->has_snapshot() && files == nullptr) st.account->started(store::StartRead{});
  st.account->set_checkpoint_floor(config.checkpoint_floor_bytes);
  auto g = st.controller.lock();
  (**g).controller->set_attachment_bodies(*st.account, false);
}

AccountHost::~AccountHost() = default;

OpenedAccountHost AccountHost::open(AccountHostConfig config) {
  OpenedAccountHost opened;
  auto account = open_account(*config.port, *config.files, config.snapshot_path, config.mirror_path,
                              config.device_key, trim_relay_url(config.relay_url));
  for (std::string& line : account.notices) line.insert(0, config.diagnostics_prefix);
  opened.notices = account.notices;
  if (account.refusal) {
    opened.refusal = HostError::files_refused(std::move(*account.refusal));
    return opened;
  }
  if (!config.kt_vrf_pin.empty()) (void)account.controller->set_kt_vrf_pin(config.kt_vrf_pin);
  auto host = std::make_unique<AccountHost>(std::move(config), std::move(account.controller),
                                            std::move(account.notices), std::move(account.files));
  // What a poll had journaled comes in before anything else, and an account that cannot be
  // written where it must be is not run at all.
  if (auto settled =
          settle_account_at_start(*host->st_, std::move(account.journaled), account.checkpoint_due);
      !settled) {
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
  // The journal holds every change already: only what it lacks is written, and the whole
  // snapshot only where the journal has outgrown its share.
  if (!slot.erased && !state.current_on_disk)
    (void)write_account_files(state, *slot.controller, slot.erased);
  // A checkpoint in flight is finished before the exit, and one due is written now.
  if (!slot.erased && state.account->has_snapshot())
    checkpoint_when_due(state, *slot.controller, false);
  state.account->cancel_checkpoint();
  slot.closed = true;
}

std::string AccountHost::run_command(std::string_view body) {
  ShellState& state = *st_;
  // The body is decoded once: the command says whether it changes state, and runs as decoded.
  auto command = model::parse_command_json(body);
  const std::optional<std::size_t> named = named_command(command);
  const bool poll = names_poll(named);
  const bool state_changing = names_state_change(named);
  std::unique_lock<std::mutex> poll_turn;
  if (poll && command) poll_turn = std::unique_lock<std::mutex>(state.poll_turn);
  HeldController held(state.controller);
  ControllerSlot& slot = held.slot();
  if (slot.closed) return std::string(kClosing);
  if (!command && !command.error().named) {
    if (auto answer = host_command_reply(body, state)) return std::move(*answer);
  }
  // A poll knows for itself what it changed; every other such command may change anything.
  if (state_changing && !poll) state.current_on_disk = false;
  std::string text = [&] {
    const MirrorFlushedByTheReply mirror(*state.account);
    const std::uint64_t generation = slot.generation;
    Controller& controller = *slot.controller;
    // A poll gives the account over while it asks the relay (what it takes is journaled before
    // it changes anything, and polls take turns, so nothing of it is half done meanwhile), and so
    // does a send while its envelopes are submitted (they are written first, and marked as its
    // own to send). Every other command holds the account to its end.
    std::optional<SlotDurability> durability(std::in_place, state, slot,
                                             names_giving_over(named) ? &held : nullptr, poll);
    CommandReply reply{false, std::string(kMalformedCommand)};
    if (command) reply = controller.run_command(std::move(*command));
    const bool wrote = durability->wrote();
    durability.reset();
    // The account was closed or replaced while the relay was asked: nothing more of this
    // command's is written.
    if (slot.closed) return std::string(kClosing);
    if (slot.generation != generation) return std::string(kReplaced);
    bool changed = controller.take_state_changed();
    bool due = poll ? changed : (changed || state_changing);
    if (due) {
      if (auto r = write_account_files(state, controller, slot.erased); !r) {
        std::cerr << state.diagnostics_prefix
                  << "snapshot persist failed (kept previous snapshot): " << message(r.error())
                  << "\n";
        // What the controller wrote ahead of its network steps already holds what such a
        // command did (the outbox, the journal); any other change exists only in memory.
        if (!wrote && reply.ok) return save_failure_reply(r.error());
      }
    } else if (wrote && !slot.erased && state.account->has_snapshot()) {
      // What was written ahead may have brought the journal to its checkpoint.
      checkpoint_when_due(state, controller);
    }
    // A checkpoint whose writer is done meanwhile is switched over now, whatever the command.
    if (!slot.erased && state.account->checkpoint_in_flight()) settle_checkpoint(state, false);
    return std::move(reply.text);
  }();
  // A controller a restore took out while a poll was asking the relay goes once it is back.
  if (slot.outside == 0) slot.retired.clear();
  return text;
}

bool AccountHost::wait_for_delivery() {
  ShellState& state = *st_;
  AccountId id{};
  std::optional<model::RoutePop> proof;
  {
    auto g = state.controller.lock();
    ControllerSlot& slot = locked(g);
    if (slot.closed) return false;
    id = slot.controller->account_id();
    if (id.is_zero()) return false;
    proof = slot.controller->route_proof();
  }
  // The long poll needs nothing the lock guards: other commands run while it waits.
  return state.port->wait_relay(state.relay_url, id, *proof);
}

namespace {

// A backup file as a restore reads it: its size, and its bytes from an offset (a short read is
// an error).
struct BackupSource {
  std::uint64_t size = 0;
  store::SealedReader read;
};

// The bodies of a backup's attachments, where they lie in its sealed body, until the restored
// account is written with them: each read back (and checked against the digest taken as the
// body was opened) only when the write reaches it. What the controller puts meanwhile (a body
// the text kept in place) is held in memory.
class BackupBodies final : public store::AttachmentBodies {
 public:
  BackupBodies(std::uint64_t sealed_size, store::SealedReader read, DeviceKey key)
      : sealed_size_(sealed_size), read_(std::move(read)), key_(std::move(key)) {}

  void place(std::uint64_t seq, const store::BodyRange& range) {
    ranges_.insert_or_assign(seq, range);
  }

  std::expected<void, store::StoreError> put(std::uint64_t seq, vl::ByteView body) override {
    ranges_.erase(seq);
    return held_.put(seq, body);
  }
  std::optional<std::string> read_b64(std::uint64_t seq) override {
    if (auto held = held_.read_b64(seq)) return held;
    auto it = ranges_.find(seq);
    if (it == ranges_.end()) return std::nullopt;
    return store::read_sealed_body(sealed_size_, read_, key_, it->second);
  }
  void drop(std::uint64_t seq) override {
    ranges_.erase(seq);
    held_.drop(seq);
  }

 private:
  std::uint64_t sealed_size_;
  store::SealedReader read_;
  DeviceKey key_;
  std::unordered_map<std::uint64_t, store::BodyRange> ranges_;
  store::MemoryBodies held_;
};

// The restored account written whole, its bodies taken from the backup; the failed step's error
// else, and then the files are as they were.
std::expected<void, WriteError> write_restored(ShellState& st, Controller& restored,
                                               BackupBodies& bodies) {
  store::AccountFiles& files = *st.account;
  if (files.snapshot_protected())
    return std::unexpected(WriteError{WriteError::Kind::SnapshotProtected, {}});
  st.current_on_disk = false;
  vl::webshell::FileResult<void> r;
  if (auto text = restored.snapshot_text(st.device_key)) {
    r = files.checkpoint_from(*text, bodies, vl::crypto::os_random());
  } else {
    r = files.checkpoint_sealed(restored.build_snapshot(st.device_key));
  }
  if (!r) return std::unexpected(failed_step(r.error()));
  restored.state_written(false);
  st.current_on_disk = true;
  st.retry_checkpoint_at = 0;
  return {};
}

std::expected<void, HostError> restore_from(ShellState& state, const BackupSource& file,
                                            std::string_view passphrase) {
  const auto unreadable = [](std::error_code ec) {
    return std::unexpected(HostError::unwritten(failed_step(ec), HostErrorKind::BackupUnreadable));
  };
  vl::Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kBackupHeadBytes)));
  if (auto r = file.read(0, head); !r) return unreadable(r.error());
  auto opened = state.port->open_backup(head, passphrase);
  if (!opened) return std::unexpected(HostError::backup(std::move(opened.error())));
  const auto unrestorable = [] {
    return std::unexpected(HostError::backup(model::AppError(model::AppErrorKind::SnapshotRestore),
                                             HostErrorKind::BackupUnrestorable));
  };
  if (opened->body_at > file.size) return unrestorable();
  // The body is read where it lies, behind the header: its text without the attachments'
  // bodies, which stay in the file until the restored account is written with them.
  const std::uint64_t body_at = opened->body_at;
  store::SealedReader body = [&file, body_at](std::uint64_t offset, std::span<std::uint8_t> out) {
    return file.read(body_at + offset, out);
  };
  const std::uint64_t body_size = file.size - body_at;
  auto text = store::open_sealed_snapshot(body_size, body, opened->key);
  if (!text) {
    if (text.error().failure == store::SnapshotOpenFailure::Unreadable)
      return unreadable(text.error().error);
    return unrestorable();
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> placed;
  auto restored = state.port->restore_controller_from_owned_text(
      state.relay_url, std::move(text->text), text->bodies, opened->key, placed);
  // Whatever the controller says of a body that does not open, a person is told the backup's.
  if (!restored)
    return std::unexpected(
        HostError::backup(std::move(restored.error()), HostErrorKind::BackupUnrestorable));
  // The backup's key stays (with the bodies' reader) only until the bodies are written.
  BackupBodies bodies(body_size, body, std::move(opened->key));
  for (const auto& [seq, index] : placed) bodies.place(seq, text->bodies[index]);
  { const store::OpenedSnapshot gone = std::move(*text); }  // the text is wiped as it goes
  (*restored)->set_attachment_bodies(bodies, false);

  // The restored account is on disk before its first network step, and an erase that races
  // the restore is settled first: whatever the restart takes from the relay, or tells a peer,
  // then belongs to an account that is saved (and written ahead of every step).
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  // After an erase nothing reaches the disk any more: a restore now would answer success
  // for an account that the restart is about to lose.
  if (slot.erased) return std::unexpected(HostErrorKind::Erased);
  if (slot.closed) return std::unexpected(HostErrorKind::Closing);
  // The bodies go from the backup into this device's files as the restored account is written;
  // from then on they are read there.
  if (auto r = write_restored(state, **restored, bodies); !r)
    return std::unexpected(HostError::unwritten(r.error()));
  (*restored)->set_attachment_bodies(*state.account, true);
  // The old controller wipes its keys as it goes, once no poll asking the relay still runs on it.
  if (slot.outside > 0) slot.retired.push_back(std::move(slot.controller));
  slot.controller = std::move(*restored);
  ++slot.generation;
  {
    SlotDurability durability(state, slot);
    slot.controller->restart_sessions();
  }
  (void)slot.controller->take_state_changed();
  if (auto r = write_account_files(state, *slot.controller, slot.erased, Write::Whole); !r)
    std::cerr << state.diagnostics_prefix
              << "snapshot persist failed (kept previous snapshot): " << message(r.error()) << "\n";
  return {};
}

}  // namespace

std::expected<void, HostError> AccountHost::restore_backup(std::string_view data_b64,
                                                           std::string_view passphrase) {
  auto file = vl::crypto::base64_decode(data_b64);
  if (!file) return std::unexpected(HostErrorKind::BackupNotBase64);
  const vl::ByteView bytes = *file;
  BackupSource source{
      bytes.size(),
      [bytes](std::uint64_t offset, std::span<std::uint8_t> out) -> vl::webshell::FileResult<void> {
        if (offset > bytes.size() || out.size() > bytes.size() - offset)
          return std::unexpected(std::error_code(EIO, std::generic_category()));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return {};
      }};
  return restore_from(*st_, source, passphrase);
}

std::expected<void, HostError> AccountHost::restore_backup_file(const std::filesystem::path& file,
                                                                std::string_view passphrase) {
  vl::webshell::FileOps& files = *st_->files;
  auto fd = files.open(file, O_RDONLY | O_CLOEXEC, 0);
  if (!fd)
    return std::unexpected(
        HostError::unwritten(failed_step(fd.error()), HostErrorKind::BackupUnreadable));
  struct Closer {
    vl::webshell::FileOps& files;
    int fd;
    ~Closer() { (void)files.close(fd); }
  } closer{files, *fd};
  auto st = files.fstat(*fd);
  if (!st)
    return std::unexpected(
        HostError::unwritten(failed_step(st.error()), HostErrorKind::BackupUnreadable));
  const int at = *fd;
  BackupSource source{st->size,
                      [&files, at](std::uint64_t offset,
                                   std::span<std::uint8_t> out) -> vl::webshell::FileResult<void> {
                        auto got = files.pread(at, offset, out);
                        if (!got) return std::unexpected(got.error());
                        if (*got != out.size())
                          return std::unexpected(std::error_code(EIO, std::generic_category()));
                        return {};
                      }};
  return restore_from(*st_, source, passphrase);
}

namespace {

// The file a backup handed over by the page is kept in until the restore reads it.
std::filesystem::path upload_path(const ShellState& st) {
  return st.snapshot_path.parent_path() / "velsora-backup-upload.tmp";
}

// The bodies of the account's files as a backup takes them: one that no longer reads back is
// written empty, as a whole snapshot writes it, rather than no backup at all.
class BodiesOrEmpty final : public store::AttachmentBodies {
 public:
  explicit BodiesOrEmpty(store::AttachmentBodies& inner) : inner_(inner) {}
  std::expected<void, store::StoreError> put(std::uint64_t seq, vl::ByteView body) override {
    return inner_.put(seq, body);
  }
  std::optional<std::string> read_b64(std::uint64_t seq) override {
    return inner_.read_b64(seq).value_or(std::string());
  }
  void drop(std::uint64_t seq) override { inner_.drop(seq); }

 private:
  store::AttachmentBodies& inner_;
};

// What is written at a time: the sealed pieces gathered into large writes.
constexpr std::size_t kBackupWriteBytes = 4 * 1024 * 1024;

}  // namespace

std::expected<void, HostError> AccountHost::upload_backup_piece(std::uint64_t at,
                                                                std::string_view piece_b64) {
  ShellState& state = *st_;
  vl::webshell::FileOps& files = *state.files;
  const std::filesystem::path path = upload_path(state);
  std::lock_guard lk(state.upload_mutex);
  const auto dropped = [&](HostError e) {
    (void)files.unlink(path);
    state.upload_bytes = 0;
    return std::unexpected(std::move(e));
  };
  auto piece = vl::crypto::base64_decode(piece_b64);
  if (!piece || (at != 0 && at != state.upload_bytes))
    return dropped(HostErrorKind::BackupNotBase64);
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (at == 0 ? O_TRUNC : 0);
  auto fd = files.open(path, flags, 0600);
  if (!fd)
    return dropped(HostError::unwritten(failed_step(fd.error()), HostErrorKind::BackupUnreadable));
  auto w = files.pwrite_all(*fd, at, *piece);
  auto c = files.close(*fd);
  if (w && !c) w = c;
  if (!w)
    return dropped(HostError::unwritten(failed_step(w.error()), HostErrorKind::BackupUnreadable));
  state.upload_bytes = at + piece->size();
  return {};
}

std::expected<void, HostError> AccountHost::restore_uploaded_backup(std::string_view passphrase) {
  ShellState& state = *st_;
  const std::filesystem::path path = upload_path(state);
  std::lock_guard lk(state.upload_mutex);
  auto r = restore_backup_file(path, passphrase);
  (void)state.files->unlink(path);
  state.upload_bytes = 0;
  return r;
}

std::expected<std::string, std::string> AccountHost::export_backup(
    const std::expected<std::filesystem::path, std::string>& folder, std::string_view name,
    std::string_view passphrase) {
  ShellState& state = *st_;
  vl::webshell::FileOps& files = *state.files;
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  if (slot.closed) return std::unexpected(std::string("Velsora is closing"));
  auto parts = slot.controller->backup_parts(passphrase);
  if (!parts) {
    // A controller that gives its backup only whole: its command's file, saved as it is.
    model::command::BackupExport command;
    command.passphrase = std::string(passphrase);
    const CommandReply reply = slot.controller->run_command(std::move(command));
    auto v = vl::json::parse(reply.text);
    const auto* result = v ? v->find("result") : nullptr;
    const auto* data = result ? result->find("data_b64") : nullptr;
    if (!reply.ok || data == nullptr || data->as_string() == nullptr) {
      const auto* error = v ? v->find("error") : nullptr;
      return std::unexpected(error && error->as_string() ? std::string(*error->as_string())
                                                         : std::string("backup export failed"));
    }
    return save_file(files, folder, name, *data->as_string());
  }
  if (!*parts) return std::unexpected(message(parts->error()));
  BackupParts& backup = **parts;
  // The state is taken under the lock, and where each body lies; the bodies are read and the
  // backup sealed and written without it, so that the account's commands go on meanwhile. A body
  // is written once and never again, and its file stays until the backup is written, even where
  // its message is deleted meanwhile.
  std::vector<std::uint64_t> seqs;
  seqs.reserve(backup.text.holes.size());
  for (const auto& h : backup.text.holes) seqs.push_back(h.seq);
  const std::unique_ptr<store::AttachmentBodies> held = state.account->hold_bodies(seqs);
  g = std::unexpected(vl::webshell::Poisoned{});
  BodiesOrEmpty bodies(*held);
  return save_file_written_by(files, folder, name, [&](int fd) -> vl::webshell::FileResult<void> {
    vl::Bytes pending = std::move(backup.header);
    pending.reserve(kBackupWriteBytes + 1024 * 1024);
    std::uint64_t at = 0;
    const auto drain = [&]() -> vl::webshell::FileResult<void> {
      auto r = files.pwrite_all(fd, at, pending);
      at += pending.size();
      pending.clear();
      return r;
    };
    auto sealed = store::seal_snapshot_text_to(
        backup.key.view(), backup.text, bodies, vl::crypto::os_random(),
        [&](vl::ByteView piece) -> vl::webshell::FileResult<void> {
          vl::append(pending, piece);
          if (pending.size() >= kBackupWriteBytes) return drain();
          return {};
        });
    backup.key.clear();
    if (!sealed) return std::unexpected(sealed.error());
    return drain();
  });
}

std::expected<void, HostError> AccountHost::erase(std::string_view scope) {
  ShellState& state = *st_;
  auto g = state.controller.lock();
  ControllerSlot& slot = locked(g);
  if (state.key_store == nullptr) throw vl::Fault("no device key store");
  if (auto r = delete_device_key(*state.key_store, DeviceKeySource{}); !r)
    return std::unexpected(HostError::key_not_removed(std::move(r.error())));
  if (scope == "everyone") {
    auto contacts = slot.controller->contact_ids();
    auto groups = slot.controller->group_ids();
    for (const auto& id : contacts) (void)slot.controller->send_delete_for_everyone(id);
    for (const auto& id : groups) (void)slot.controller->leave_or_end_group(id);
  }
  state.account->erase_all();
  (void)state.files->unlink(upload_path(state));
  slot.erased = true;
  return {};
}

}  // namespace velsora::desktop::core
