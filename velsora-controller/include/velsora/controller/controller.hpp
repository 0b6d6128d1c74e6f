#pragma once
// The app controller: the whole state of the one account behind the shell, the command
// dispatch over it, and its sealed snapshot. Nothing here starts a thread, touches a file or
// reads a setting: the shell hands in the transport, the clock and the snapshot key, and every
// network request happens inside a command.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <velsora/client/client.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/controller/message_log.hpp>
#include <velsora/controller/mls_engine.hpp>
#include <velsora/controller/tracked_map.hpp>
#include <velsora/model/card.hpp>
#include <velsora/model/clock.hpp>
#include <velsora/model/command.hpp>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/disappearing.hpp>
#include <velsora/model/durability.hpp>
#include <velsora/model/error.hpp>
#include <velsora/model/hex_text.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/name_cleaning.hpp>
#include <velsora/model/snapshot.hpp>
#include <velsora/store/bodies.hpp>
#include <velsora/store/records.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

using model::AccountId;
using model::AppError;
using model::ChatMessage;
using model::CommandResponse;
using model::ContactCard;
using model::ConversationId;
using model::GroupId;
using model::GroupMeta;
using model::OutboxItem;

// Where the controller reads the time (Unix seconds, local clock) and draws randomness. Tests
// set both; the defaults are the system clock and the operating system's generator.
struct ControllerEnv {
  std::function<std::int64_t()> clock;
  vl::crypto::Random* random = nullptr;
};

// The host's side of write-ahead, set by the host (see model::Durability).
using model::Durability;

using model::InboundTransfer;

// Partly received chunked attachments, keyed by sender and transfer id.
using ChunkReassembly = std::map<std::pair<AccountId, std::string>, InboundTransfer>;

// A key package handed out on invitation, and when (Unix seconds, the controller's clock).
struct OutstandingKeyPackage {
  vl::Bytes key_package;
  std::int64_t issued_at = 0;
};

// Key packages handed out on invitation and not yet used by a Welcome, keyed by the inviting
// account and the group: one per pair, so a repeated invitation gets the same key package.
using OutstandingKeyPackages = std::map<std::pair<AccountId, GroupId>, OutstandingKeyPackage>;

// What the account's files held when the state was last written, of the records the controller
// still tells by comparing (runtime): the account by its stamp, the transfers by their
// revisions, the outbox by its keys, the groups' state by its digest. Every other record's part
// notes each change as it is made (tracked_map.hpp, and the client's peer_map.hpp), and the
// next change set is a walk of those notes.
struct WrittenRecords {
  // Whether the files hold this controller's state at all (else the next write is whole).
  bool valid = false;
  std::array<std::uint8_t, 32> account_stamp{};
  // Transfers being received, by the revision last written.
  std::map<std::pair<AccountId, std::string>, std::uint64_t> transfers;
  // The outbox's items by their record keys.
  std::vector<std::uint64_t> outbox;
  std::uint64_t next_outbox_record = 1;
  std::optional<std::array<std::uint8_t, 32>> groups_state;
};

// A card republish that failed, and when a poll may try again: each try makes fresh keys and
// a snapshot write, so a refusing directory is not asked on every poll. The wait after the n-th
// failure in a row is 30 s, doubling, at most an hour; a clock set back does not stretch it.
class RepublishBackoff {
 public:
  // A republish is owed (one failed and none has succeeded since).
  [[nodiscard]] bool due() const noexcept { return due_; }
  // Whether a try at `now` (the controller's clock) is allowed.
  [[nodiscard]] bool may_try(std::int64_t now) const noexcept;
  void succeeded() noexcept;
  void failed(std::int64_t now) noexcept;

 private:
  bool due_ = false;
  std::uint32_t failures_ = 0;
  std::int64_t not_before_ = 0;
};

// What changed since the host last asked: whether the state must be written again, and which
// conversations the page hears of at the next poll. The two are told apart: a conversation
// read again need not mean a write, and a write need not name one.
class ChangeTracking {
 public:
  // The state changed and must be written.
  void state() noexcept { changed_ = true; }
  // The page reads this conversation again at the next poll.
  void conversation(model::ConversationKey key) { updated_.insert(std::move(key)); }
  template <class Tag>
  void conversation(const model::Id32<Tag>& id) {
    conversation(model::ConversationKey(id));
  }
  // The same for a conversation named as the log stores it.
  void conversation(std::string_view peer) { conversation(model::ConversationKey::of_text(peer)); }
  // Both at once.
  template <class Conversation>
  void conversation_and_state(const Conversation& c) {
    conversation(c);
    state();
  }
  [[nodiscard]] bool state_changed() const noexcept { return changed_; }
  // Returns the changed flag and clears it.
  [[nodiscard]] bool take_state() noexcept { return std::exchange(changed_, false); }
  // Returns the conversations to read again and forgets them.
  [[nodiscard]] std::vector<model::ConversationKey> take_conversations();
  [[nodiscard]] const std::unordered_set<model::ConversationKey>& conversations() const noexcept {
    return updated_;
  }

 private:
  bool changed_ = false;
  std::unordered_set<model::ConversationKey> updated_;
};

// The account's state behind the operations the shell, the benchmarks and the commands use.
// The parts are the controller's own: its sources reach them through ControllerCore
// (src/controller_core.hpp), its tests through the seams of its test support (tests/support:
// every part to look at, read-only, and a few narrow changes). Parts marked runtime are not
// persisted and start empty after every restore.
class AppController {
 public:
  // Who this account is, and what it pinned of the directory's keys.
  struct Identity {
    explicit Identity(client::Client c) : client(std::move(c)) {}
    client::Client client;
    // These three are of the settings record, as are the fields so marked below: each change
    // is noted, for the next write.
    TrackedValue<std::optional<vl::Bytes>> kt_vrf_pin;
    TrackedValue<std::optional<model::HybridPublicKeyBytes>> kt_log_pin;
    TrackedValue<std::optional<std::string>> my_username;
    // The pairing code this account showed last, with its card's one-time key: the first
    // message of an account that used it opens on that card, and is told as such (runtime
    // only: after a restart such a first message is an ordinary one).
    struct ShownPairing {
      std::string code;
      vl::olm::PublicKey one_time_key;
    };
    std::optional<ShownPairing> pairing_shown;
  };

  // The people this account knows and what it holds about each. Each change of a card, and of
  // what a person's record holds (blocked, verified, alias, stranger), is noted for the next
  // write.
  struct People {
    TrackedMap<AccountId, ContactCard> contacts;
    TrackedSet<AccountId> blocked;
    TrackedSet<AccountId> verified;
    TrackedMap<AccountId, std::string> aliases;
    // Contacts known only from their own first message: their card authenticates them, but
    // they were never chosen (added, written to or verified), so they get no say over groups
    // and no priority for shared limits.
    TrackedSet<AccountId> strangers;
    // The pickle lengths of strangers' sessions that changed since their last save, by the
    // revision they were measured at (runtime; for the budget strangers share).
    struct MeasuredSession {
      std::uint64_t revision = 0;
      std::size_t bytes = 0;
    };
    std::unordered_map<AccountId, MeasuredSession> stranger_sessions;
  };

  // The conversations: the log (which keeps its own per-conversation index) and the settings
  // and read marks per conversation, each change of those noted for the next write.
  struct Chats {
    MessageLog log;
    TrackedValue<std::uint64_t> seq;  // the next message's (settings)
    TrackedSet<ConversationId> muted;
    TrackedSet<ConversationId> pinned;
    TrackedMap<ConversationId, std::uint64_t> disappearing;
    TrackedValue<bool> send_read_receipts{true};  // settings
    // Per conversation, the seq of the newest incoming message the person was shown (whatever
    // the receipts setting): the page counts what came in after it as unread.
    TrackedMap<ConversationId, std::uint64_t> read_upto;
    std::unordered_map<AccountId, std::int64_t> read_sent;  // runtime
    // The seq of the newest incoming message the last announced read marker covered: messages
    // logged in the same second as that marker share its "upto" and still need announcing.
    std::unordered_map<AccountId, std::uint64_t> read_sent_seq;  // runtime
  };

  // The groups and their engine.
  class Groups {
   public:
    std::optional<MlsEngine> engine;
    // Each change of a group's record (its meta and salt) is noted, for the next write.
    TrackedMap<GroupId, GroupMeta> groups;
    // The salt of each group this account created, from which its id was made.
    TrackedMap<GroupId, model::GroupSalt> group_salts;
    // Key packages answered to invitations (runtime; bounded, see controller_groups.cpp).
    OutstandingKeyPackages outstanding_key_packages;
    // Invitations from people this account has not chosen, by inviter and group: answered when
    // the person adds the inviter, dropped when they block it (runtime; bounded, see
    // controller_groups.cpp).
    std::map<std::pair<AccountId, GroupId>, vl::json::Value> held_invitations;
    // The invitees this poll sent an invitation again, so that a poll full of one invitee's
    // messages sends it once (runtime).
    std::unordered_set<AccountId> invited_again;

    // The engine's state as exported now or, when this export fails, as last exported (so that
    // a snapshot keeps the groups); null when there is no engine or nothing was ever exported.
    [[nodiscard]] const vl::crypto::SecretBytes* export_state();
    // Takes an engine rebuilt from `state`, which is then the state last exported.
    void restore(MlsEngine rebuilt, vl::ByteView state);

   private:
    std::optional<vl::crypto::SecretBytes> last_state_;  // runtime
  };

  // What goes to and comes from the relay.
  struct Delivery {
    std::unique_ptr<client::RelayTransport> transport;
    std::vector<OutboxItem> outbox;
    // Envelopes taken from the relay and journaled, whose acknowledgement no answered poll
    // has yet carried (oldest first): the next poll carries them, and a copy of one that the
    // relay hands out again is known by it.
    TrackedValue<std::vector<model::EnvelopeId>> acks_owed;  // settings
    // The ids whose acknowledgement a poll carried last, a bounded number (runtime).
    std::deque<model::EnvelopeId> acknowledged;
    TrackedValue<bool> last_receive_ok{true};  // settings
    ChunkReassembly chunks;
    // The revision the next change of a transfer gets (runtime).
    std::uint64_t transfer_revisions = 0;
    RepublishBackoff republish;  // runtime
    // The last number an outbox item was marked with while it was handed over (runtime).
    std::uint64_t handing_marks = 0;
  };

  // The host's side: clock, randomness, write-ahead, where attachments' bodies are kept, and
  // what of the state was last written (runtime).
  struct Host {
    ControllerEnv env;
    Durability durability;
    // The bodies of logged attachments: the controller's own in memory until a host hands it
    // its files (set_attachment_bodies).
    std::unique_ptr<store::MemoryBodies> own_bodies = std::make_unique<store::MemoryBodies>();
    store::AttachmentBodies* bodies = own_bodies.get();
    WrittenRecords written;
    // What the last change set told of those, until it is written.
    WrittenRecords telling;
  };

  AppController(client::Client c, std::unique_ptr<client::RelayTransport> t, ControllerEnv e);
  AppController(AppController&&) noexcept = default;
  AppController& operator=(AppController&&) noexcept = default;

  // Unix seconds by the controller's clock.
  [[nodiscard]] std::int64_t now() const;
  [[nodiscard]] vl::crypto::Random& random() const;

  [[nodiscard]] const AccountId& account_id() const noexcept;
  // The accounts with a stored card, and the groups held, in no particular order.
  [[nodiscard]] std::vector<AccountId> contact_ids() const;
  [[nodiscard]] std::vector<GroupId> group_ids() const;
  [[nodiscard]] const MessageLog& messages() const noexcept { return chats_.log; }
  [[nodiscard]] const std::vector<OutboxItem>& outbox() const noexcept { return delivery_.outbox; }

  // Pins the key-transparency VRF key. An empty key changes nothing and is no refusal; false
  // when a pin is already held (it stays as it is, whatever key is offered).
  [[nodiscard]] bool pin_kt_vrf_key(vl::ByteView key);
  // A proof of this account's route at the relay's time.
  [[nodiscard]] client::RoutePop route_pop();
  void set_durability(Durability durability) { host_.durability = std::move(durability); }
  // Puts another transport in place and returns the one it replaces.
  std::unique_ptr<client::RelayTransport> swap_transport(
      std::unique_ptr<client::RelayTransport> t) {
    return std::exchange(delivery_.transport, std::move(t));
  }
  // Returns whether the state changed since the last call (a write is owed), and clears it.
  [[nodiscard]] bool take_changed() noexcept { return changes_.take_state(); }

 private:
  friend struct ControllerCore;

  Identity identity_;
  People people_;
  Chats chats_;
  Groups groups_;
  Delivery delivery_;
  ChangeTracking changes_;  // runtime
  Host host_;
};

// Returns a fresh account (new identity, device secret and Olm account) on the transport, every
// other field at its initial value. It does not fail and makes no request.
[[nodiscard]] AppController new_controller(std::unique_ptr<client::RelayTransport> transport,
                                           ControllerEnv env = {});

// Runs one command against the controller and returns its reply; it never fails on its own:
// every error of the command is in the reply.
[[nodiscard]] CommandResponse handle_command(AppController& controller, model::Command command);

// Decodes one request body and runs it; returns the reply envelope's compact JSON (the fixed
// "malformed or unknown command" envelope for a body that does not decode).
[[nodiscard]] std::string handle_command_json(AppController& controller, std::string_view body);

// Returns the whole persistent state sealed under key (fresh nonce every call), the bodies of
// its attachments taken from where they are kept; the client pickle inside is made under the
// same key. It changes nothing the snapshot holds and does not fail (an attachment whose body
// no longer reads back is written with an empty one).
[[nodiscard]] vl::Bytes build_snapshot(AppController& controller, vl::crypto::FixedView<32> key);

// A backup export in its parts, for a host that writes the file itself: the 37-byte header (a
// fresh salt), the key derived from the passphrase under it, and the snapshot text under that
// key with the attachments' bodies left out. The header followed by
// store::seal_snapshot_text_to(key, text, the bodies where they are kept) is byte for byte the
// file the "backup_export" command answers. Fails as that command does (BackupPassphraseTooShort,
// SnapshotRestore when the random source fails, BackupOpen from the derivation); it changes
// nothing.
struct BackupExportParts {
  vl::Bytes header;
  vl::crypto::Secret<32> key;
  store::SnapshotText text;
};
[[nodiscard]] std::expected<BackupExportParts, AppError> backup_export_parts(
    AppController& controller, std::string_view passphrase);

// The snapshot's plain text with every attachment's body left out and its place noted, for a
// host that seals it with the bodies where they lie (store::write_snapshot_file). With
// References, every body is first moved into the account's body store where it can be, and
// each one there is named by its reference rather than a hole: the text holds the state alone.
[[nodiscard]] store::SnapshotText snapshot_text(AppController& controller,
                                                vl::crypto::FixedView<32> key,
                                                model::HeldBodies held = model::HeldBodies::Holes);

// What changed since the state was last written, as the store's records (the client pickling
// each session and its own account under key); nullopt when it cannot be told, and then the next
// write is the whole snapshot. Nothing is marked written until change_set_written().
[[nodiscard]] std::optional<store::ChangeSet> change_set(AppController& controller,
                                                         vl::crypto::FixedView<32> key);
// The change set last told is on disk.
void change_set_written(AppController& controller) noexcept;
// The change set that keys the outbox's items as a start from a whole snapshot keys them (1, 2,
// ... in their order), on top of what was written; empty where they are keyed so already. Once
// it is on disk, outbox_keyed_as_a_snapshot makes those the keys from then on: the records of
// later commands then go on top of both the journal's snapshot and a new one of the state.
[[nodiscard]] store::ChangeSet outbox_keys_of_a_snapshot(const AppController& controller);
void outbox_keyed_as_a_snapshot(AppController& controller);
// The whole state as it stands is on disk: a snapshot of it was written (or restored with
// nothing after it), or it was restored from a snapshot and the journal on it.
enum class StateWritten : std::uint8_t { Snapshot, SnapshotAndJournal };
void state_written(AppController& controller, StateWritten how = StateWritten::Snapshot);
// Applies change sets a journal held (every change a whole record), the latest value of each
// record winning. All or nothing: false when one of them does not apply, and the controller is
// then unusable (its caller restores it again).
[[nodiscard]] bool apply_change_sets(AppController& controller,
                                     std::span<const store::ChangeSet* const> sets,
                                     vl::crypto::FixedView<32> key);
// Where the bodies of logged attachments are kept from now on (the host's files): the bodies
// held so far are handed over, unless `already_there` (a whole snapshot of the state holding them
// was written through `bodies`).
void set_attachment_bodies(AppController& controller, store::AttachmentBodies& bodies,
                           bool already_there = false);

// Returns the controller sealed in `sealed` under key, on the given transport;
// SnapshotRestore when the blob does not open, the text does not parse, or the client or the
// group engine does not rebuild. Nothing of a failed restore survives. Attachment bodies are
// held in the controller's own memory.
[[nodiscard]] std::expected<AppController, AppError> restore_controller(
    vl::ByteView sealed, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env = {});
// The same from a snapshot's plain text already opened, whose attachments' bodies were cut out
// (store::open_snapshot_file) and lie at `bodies`, in the order of the text: each message whose
// attachment body is empty in the text takes the next one, and is told to `placed` (its seq and
// the body's index). SnapshotRestore also when there are fewer bodies than such messages.
[[nodiscard]] std::expected<AppController, AppError> restore_controller_from_text(
    vl::ByteView text, std::span<const store::BodyRange> bodies, vl::crypto::FixedView<32> key,
    std::unique_ptr<client::RelayTransport> transport, ControllerEnv env,
    std::vector<std::pair<std::uint64_t, std::size_t>>& placed);
// The same of a text it takes, wiped and let go once it is read, before the account is rebuilt.
[[nodiscard]] std::expected<AppController, AppError> restore_controller_from_text(
    vl::crypto::SecretBytes text, std::span<const store::BodyRange> bodies,
    vl::crypto::FixedView<32> key, std::unique_ptr<client::RelayTransport> transport,
    ControllerEnv env, std::vector<std::pair<std::uint64_t, std::size_t>>& placed);

// For a controller rebuilt from a backup: takes what waits at the relay (one poll, on the
// sessions as the backup held them), then starts a new session with every peer it holds one
// with (blocked peers aside) and sends its first message at once, so that the peer leaves the
// session the backup held. A peer whose card cannot be had, or to whom the first message can be
// neither sent nor queued, keeps the old session. Group sending positions move past anything
// sent since the backup. Never fails.
void restart_sessions(AppController& controller);

// Takes envelopes that a poll had journaled before the program stopped, in the order they were
// taken, exactly as that poll would have (messages logged, receipts queued, control operations
// applied). The page hears of their conversations from its next poll. One that cannot be
// opened now (the sender's card out of reach) is left unacknowledged, so that the relay hands it
// out again.
void take_journaled(AppController& controller, const std::vector<vl::Bytes>& envelopes);

// Releases a controller that nobody else holds: the client (which wipes its keys) first.
void drop_controller_state(AppController&& controller) noexcept;

// The AppSnapshot record of a controller (what build_snapshot seals).
[[nodiscard]] model::AppSnapshot snapshot_of(AppController& controller,
                                             vl::crypto::FixedView<32> key);

// ---------------------------------------------------------------------------------------------
// Operations the shell reaches for beside the commands.

// The "delete_for_everyone" command: tells the peer, then drops the conversation and its card.
[[nodiscard]] std::expected<void, AppError> send_delete_for_everyone(AppController& controller,
                                                                     std::string_view peer);

// Leaves a group (a member tells the creator) or closes it (the creator tells every member),
// then drops its engine state, its record and its messages. BadAccountId for a malformed id,
// Group ("no such group") for a group this account does not hold.
[[nodiscard]] std::expected<void, AppError> leave_or_end_group(AppController& controller,
                                                               std::string_view group);

}  // namespace velsora::controller
