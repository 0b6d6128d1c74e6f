// The account's files as its program keeps them: appends to both journals, whole snapshots
// written at once or in flight (checkpoint_in_flight.hpp), the mirror kept whole or made again
// (mirror_copy.hpp), and where each body lies. What a start reads is account_start.cpp.

#include <fcntl.h>

#include <algorithm>
#include <unordered_set>
#include <velsora/store/account_files.hpp>
#include <velsora/store/body_store.hpp>
#include <velsora/store/mirror_copy.hpp>
#include <velsora/store/set_aside.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>

#include "body_place.hpp"

namespace velsora::store {

using vl::webshell::FileResult;

namespace {

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

// Past the floor, the journal may grow to this share of the snapshot: a start then reads at
// most the snapshot and half as much again, and a checkpoint's cost is spread over the many
// records before it.
constexpr std::uint64_t kJournalShareDivisor = 2;
// With the envelopes a poll took, the journal may grow to this many floors, or twice the
// snapshot, whichever is more: a start still reads a bounded journal, whatever files came.
constexpr std::uint64_t kEnvelopeShareOfFloor = 16;

// A mirror that could not be made again is tried once more when the journal has grown by this
// share of the snapshot (the copies then cost at most that many times what the commands wrote),
// or after this long, whichever comes first.
constexpr std::uint64_t kMirrorRetryDivisor = 8;
constexpr std::chrono::seconds kMirrorRetryWait{60};

}  // namespace

AccountFiles::AccountFiles(vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key)
    : files_(files),
      paths_(std::move(paths)),
      key_(key.clone()),
      journal_(files_, paths_.journal(), key_),
      start_(files_, paths_, key_) {
  if (auto mj = paths_.mirror_journal()) mirror_journal_.emplace(files_, *mj, key_);
}

AccountFiles::~AccountFiles() {
  cancel_checkpoint();
  flush_mirror();
  journal_.close();
  if (mirror_journal_) mirror_journal_->close();
}

std::expected<std::unique_ptr<AccountFiles>, StartRefusal> AccountFiles::lock(
    vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key,
    std::chrono::milliseconds wait) {
  auto held = FolderLock::take(files, paths.lock(), wait);
  if (!held) return std::unexpected(std::move(held.error()));
  auto out = std::make_unique<AccountFiles>(files, std::move(paths), key);
  out->lock_.emplace(std::move(*held));
  return out;
}

FileResult<void> AccountFiles::rebuild_mirror(bool with_snapshot) {
  const std::filesystem::path& mirror = *paths_.mirror;
  mirror_current_ = false;
  // A second journal a checkpoint left beside the mirror would be put in place by a start over
  // what is written here.
  (void)files_.unlink(next_journal_of(mirror));
  if (auto r = files_.mkdir_p(mirror.parent_path(), 0700); !r) return r;
  if (with_snapshot) {
    if (auto r = put_mirror_copy(files_, paths_.snapshot, mirror); !r) return r;
    // A mirror made again restores the account alone only with every body named beside it: a
    // folder lost or replaced lost those names too.
    for (auto& [seq, place] : bodies_) {
      if (place->in == BodyPlace::In::Store) share_with_mirror(seq, *place);
    }
    mirror_made_again_ = true;
  }
  // The journal's records lie on the same snapshot with the same indices: as they are, they are
  // the mirror's journal, and it goes on from where the snapshot's does.
  mirror_journal_->close();
  if (auto r = copy_records_flushed(files_, paths_.journal(), *paths_.mirror_journal(),
                                    journal_.bytes());
      !r)
    return r;
  mirror_journal_->resume(*base_, journal_.next_index(), journal_.bytes());
  mirror_current_ = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing.

std::uint64_t AccountFiles::journal_bytes() const noexcept { return journal_.bytes(); }

bool AccountFiles::checkpoint_due() const noexcept {
  if (!base_) return true;
  const std::uint64_t all = journal_.bytes();
  // The envelopes a poll took are passed over at start once a change set after them holds what
  // they did (only a batch's last few are taken again): they count against a wider bound, so
  // that a file received, most of whose bytes are its envelopes, does not bring a checkpoint
  // of the whole state every few files.
  const std::uint64_t records = all - std::min(envelope_bytes_, all);
  return records > std::max(checkpoint_floor_, sealed_size_ / kJournalShareDivisor) ||
         all > std::max(checkpoint_floor_ * kEnvelopeShareOfFloor, sealed_size_ * 2);
}

FileResult<void> AccountFiles::append(std::vector<JournalEntry> entries, std::size_t bodies,
                                      const ChangeSet* set) {
  if (erased_) return {};
  if (!base_ || protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  if (journal_switch_failed_) return std::unexpected(io_error());
  std::vector<RecordPlace> placed;
  if (auto r = journal_.append(entries, &placed); !r) return r;
  if (in_flight_)
    in_flight_->append(
        entries, set,
        std::span<const std::uint64_t>(unwritten_).first(std::min(bodies, unwritten_.size())),
        !hold_mirror_);
  for (std::size_t i = 0; i < bodies && i < unwritten_.size(); ++i) {
    auto it = bodies_.find(unwritten_[i]);
    if (it == bodies_.end()) continue;
    it->second->in = BodyPlace::In::Journal;
    it->second->record = placed[i];
    it->second->memory = vl::crypto::SecretBytes();
  }
  unwritten_.clear();
  mirror_append(entries);
  return {};
}

void AccountFiles::mirror_append(std::span<const JournalEntry> entries) {
  if (!paths_.mirror || !mirror_journal_ || protect_mirror_) return;
  if (!mirror_current_) {
    // A checkpoint in flight makes the mirror whole as it ends.
    if (in_flight_) return;
    // A mirror that a write of this run failed on is made again at the next write, from the
    // snapshot and the journal that now holds these records too; after another failure, only
    // once the journal has grown by a share of the snapshot or a while has passed.
    if (journal_.bytes() < mirror_retry_at_ &&
        std::chrono::steady_clock::now() < mirror_retry_after_)
      return;
    if (!rebuild_mirror(true)) {
      mirror_retry_at_ = journal_.bytes() + sealed_size_ / kMirrorRetryDivisor;
      mirror_retry_after_ = std::chrono::steady_clock::now() + kMirrorRetryWait;
    }
    return;
  }
  // A mirror that misses a record keeps what it has, and a start reads it as the older state
  // it is until it is made again.
  if (!mirror_journal_->append(entries, nullptr, !hold_mirror_)) mirror_fell_behind();
}

void AccountFiles::mirror_fell_behind() noexcept {
  mirror_current_ = false;
  mirror_retry_at_ = 0;
  mirror_retry_after_ = {};
}

void AccountFiles::flush_mirror() noexcept {
  hold_mirror_ = false;
  if (mirror_journal_ && !mirror_journal_->flush()) mirror_fell_behind();
  if (in_flight_) in_flight_->flush_mirror();
}

namespace {

std::vector<JournalEntry> with_bodies(std::vector<JournalEntry> bodies, JournalEntry last) {
  bodies.push_back(std::move(last));
  return bodies;
}

}  // namespace

FileResult<void> AccountFiles::append_change_set(const ChangeSet& set) {
  std::vector<JournalEntry> entries;
  for (std::uint64_t seq : unwritten_) {
    auto it = bodies_.find(seq);
    if (it != bodies_.end()) entries.push_back(body_entry(seq, it->second->memory.view()));
  }
  const std::size_t bodies = entries.size();
  const std::uint64_t follows = last_change_set_.value_or(kNoChangeSet);
  const std::uint64_t index = journal_.next_index() + bodies;
  auto r = append(with_bodies(std::move(entries), change_set_entry(follows, set)), bodies, &set);
  if (r) last_change_set_ = index;
  return r;
}

FileResult<void> AccountFiles::append_envelopes(std::span<const vl::ByteView> envelopes) {
  std::vector<JournalEntry> entries;
  entries.reserve(envelopes.size());
  for (const auto& e : envelopes) entries.push_back(envelope_entry(e));
  const std::uint64_t before = journal_.bytes();
  auto r = append(std::move(entries), 0);
  if (r && journal_.bytes() > before) envelope_bytes_ += journal_.bytes() - before;
  return r;
}

FileResult<void> AccountFiles::reserve(std::size_t bytes) {
  if (erased_) return {};
  if (!base_ || protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  return journal_.reserve(bytes);
}

FileResult<void> AccountFiles::replace_snapshot(const std::filesystem::path& tmp,
                                                const WrittenSnapshot& written) {
  // The journal names what replaces it before the rename, so that a start after a crash between
  // the two knows it for covered rather than lost.
  if (base_ && journal_.bytes() > 0) {
    const JournalEntry superseded = superseded_entry(written.base);
    if (auto r = journal_.append(std::span(&superseded, 1)); !r) {
      (void)files_.unlink(tmp);
      return r;
    }
  }
  if (auto r = files_.rename(tmp, paths_.snapshot); !r) {
    (void)files_.unlink(tmp);
    return r;
  }
  if (auto r = files_.fsync_dir(paths_.snapshot.parent_path()); !r) return r;
  base_ = written.base;
  sealed_size_ = written.sealed_size;
  read_base_.reset();
  journal_.restart(*base_);
  if (journal_switch_failed_) {
    // The second journal an earlier switch left lies on a snapshot that is no longer there.
    (void)files_.unlink(next_journal_of(paths_.snapshot));
    journal_switch_failed_ = false;
  }
  envelope_bytes_ = 0;
  last_change_set_.reset();
  return {};
}

void AccountFiles::after_checkpoint(const WrittenSnapshot& written,
                                    const std::vector<std::uint64_t>* seqs) {
  // Every body the text named now lies in the new snapshot; one it did not name belongs to no
  // message any more.
  std::unordered_map<std::uint64_t, std::unique_ptr<BodyPlace>> placed;
  if (seqs != nullptr) {
    for (std::size_t i = 0; i < seqs->size() && i < written.bodies.size(); ++i) {
      auto p = std::make_unique<BodyPlace>();
      p->in = BodyPlace::In::Snapshot;
      p->range = written.bodies[i];
      p->base = written.base;
      placed.insert_or_assign((*seqs)[i], std::move(p));
    }
  }
  // A body in the store stays where it is: the text names it by reference.
  for (auto& [seq, place] : bodies_) {
    if (place->in == BodyPlace::In::Store && !placed.contains(seq))
      placed.insert_or_assign(seq, std::move(place));
  }
  bodies_ = std::move(placed);
  unwritten_.clear();
  name_bodies_lost_here();
  // What the snapshot just written names is all the store must keep.
  sweep_bodies(folder());
  // Then the mirror: a copy of the file just written, named in its journal first likewise.
  if (!paths_.mirror || protect_mirror_) return;
  (void)files_.mkdir_p(paths_.mirror->parent_path(), 0700);
  name_bodies_in_mirror();
  const std::filesystem::path tmp = tmp_of(*paths_.mirror);
  mirror_fell_behind();  // until the copy below is whole
  if (!copy_file_flushed(files_, paths_.snapshot, tmp)) return;
  if (mirror_journal_->base() && mirror_journal_->bytes() > 0) {
    const JournalEntry superseded = superseded_entry(written.base);
    if (!mirror_journal_->append(std::span(&superseded, 1))) {
      (void)files_.unlink(tmp);
      return;
    }
  }
  if (!files_.rename(tmp, *paths_.mirror)) {
    (void)files_.unlink(tmp);
    return;
  }
  (void)files_.fsync_dir(paths_.mirror->parent_path());
  mirror_journal_->restart(written.base);
  mirror_current_ = true;
  if (auto mirror = mirror_folder()) sweep_bodies(*mirror);
}

FileResult<void> AccountFiles::checkpoint(const SnapshotText& text, vl::crypto::Random& random) {
  return checkpoint_from(text, *this, random);
}

FileResult<void> AccountFiles::checkpoint_from(const SnapshotText& text, AttachmentBodies& source,
                                               vl::crypto::Random& random) {
  // A whole snapshot written now holds all that one in flight would have.
  cancel_checkpoint();
  if (erased_) return {};
  if (protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  const std::filesystem::path tmp = tmp_of(paths_.snapshot);
  auto written = write_snapshot_file(files_, tmp, key_, text, source, random);
  if (!written) return std::unexpected(written.error());
  if (auto r = replace_snapshot(tmp, *written); !r) return r;
  std::vector<std::uint64_t> seqs;
  seqs.reserve(text.holes.size());
  for (const auto& h : text.holes) seqs.push_back(h.seq);
  after_checkpoint(*written, &seqs);
  return {};
}

FileResult<void> AccountFiles::checkpoint_sealed(vl::ByteView sealed) {
  cancel_checkpoint();
  if (erased_) return {};
  if (protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  const std::filesystem::path tmp = tmp_of(paths_.snapshot);
  auto fd = files_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto w = files_.pwrite_all(*fd, 0, sealed);
  if (w) w = files_.fsync(*fd);
  auto c = files_.close(*fd);
  if (w && !c) w = c;
  if (!w) {
    (void)files_.unlink(tmp);
    return w;
  }
  WrittenSnapshot written;
  written.base = snapshot_base(sealed, sealed.size());
  written.sealed_size = sealed.size();
  if (auto r = replace_snapshot(tmp, written); !r) return r;
  after_checkpoint(written, nullptr);
  return {};
}

// ---------------------------------------------------------------------------------------------
// A checkpoint written outside the lock.

bool AccountFiles::begin_checkpoint(SnapshotText& text) {
  if (erased_ || protect_snapshot_ || !base_ || in_flight_ || journal_switch_failed_) return false;
  in_flight_ = CheckpointInFlight::begin(files_, paths_, key_,
                                         !protect_mirror_ && mirror_journal_.has_value(), text);
  return in_flight_ != nullptr;
}

void AccountFiles::cancel_checkpoint() noexcept {
  if (!in_flight_) return;
  std::unique_ptr<CheckpointInFlight> f = std::move(in_flight_);
  f->drop();
}

std::optional<FileResult<void>> AccountFiles::settle_checkpoint(bool wait) {
  if (!in_flight_) return std::nullopt;
  if (!wait && !in_flight_->ready()) return std::nullopt;
  std::unique_ptr<CheckpointInFlight> f = std::move(in_flight_);
  const CheckpointInFlight::Written w = f->wait();
  const auto dropped = [&](std::error_code ec) -> FileResult<void> {
    f->drop();
    return std::unexpected(ec);
  };
  if (!w.main) return dropped(w.main.error());
  if (erased_ || protect_snapshot_ || f->broken() || w.main->base != f->base() ||
      w.main->sealed_size != f->sealed_size())
    return dropped(io_error());
  const auto [switched, error] = f->switch_snapshot(journal_);
  if (switched == CheckpointInFlight::Switch::Dropped) return std::unexpected(error);
  base_ = f->base();
  sealed_size_ = f->sealed_size();
  if (switched == CheckpointInFlight::Switch::JournalNotSwitched) {
    journal_switch_failed_ = true;
    return std::unexpected(error);
  }
  read_base_.reset();
  journal_.resume(f->base(), f->next().next_index(), f->next().bytes());
  envelope_bytes_ = f->envelope_bytes();
  last_change_set_ = f->last_change_set();
  for (const auto& [seq, place] : f->body_places()) {
    auto it = bodies_.find(seq);
    if (it != bodies_.end() && it->second->in == BodyPlace::In::Journal) it->second->record = place;
  }
  if (f->has_mirror()) {
    if (f->switch_mirror(*mirror_journal_, w.mirror)) {
      mirror_journal_->resume(f->base(), f->mirror_next()->next_index(), f->mirror_next()->bytes());
      mirror_current_ = true;
    } else {
      mirror_fell_behind();
    }
  }
  bodies_after_checkpoint();
  return FileResult<void>{};
}

// A body the snapshot's folder lost but the mirror's holds (a start from the mirror) has its
// name back beside the snapshot that now names it.
void AccountFiles::name_bodies_lost_here() {
  const auto mirror = mirror_folder();
  if (!mirror) return;
  for (auto& [seq, place] : bodies_) {
    if (place->in != BodyPlace::In::Store) continue;
    const std::string name = body_file_name(key_, seq, place->digest);
    auto here = files_.lstat(folder() / name);
    if (here && !*here && share_body_file(files_, *mirror, folder(), name)) place->in_mirror = true;
  }
}

// The mirror restores the account alone: every body the snapshot names has a name beside it.
void AccountFiles::name_bodies_in_mirror() {
  for (auto& [seq, place] : bodies_) {
    if (place->in == BodyPlace::In::Store && !place->in_mirror) share_with_mirror(seq, *place);
  }
}

void AccountFiles::bodies_after_checkpoint() {
  // As after_checkpoint: a body the data folder lost has its name back, what no message names
  // goes, and the mirror gets a name of each body it lacks.
  name_bodies_lost_here();
  sweep_bodies(folder());
  if (!paths_.mirror || protect_mirror_) return;
  name_bodies_in_mirror();
  if (mirror_current_) {
    if (auto mirror = mirror_folder()) sweep_bodies(*mirror);
  }
}

// ---------------------------------------------------------------------------------------------
// Bodies.

std::optional<std::filesystem::path> AccountFiles::mirror_folder() const {
  if (!paths_.mirror) return std::nullopt;
  const std::filesystem::path mirror = paths_.mirror->parent_path();
  std::error_code ec;
  if (mirror.lexically_normal() == folder().lexically_normal() ||
      std::filesystem::equivalent(mirror, folder(), ec))
    return std::nullopt;
  return mirror;
}

bool AccountFiles::store_body(std::uint64_t seq, vl::ByteView body, BodyPlace& place) {
  if (erased_) return false;
  const BodyDigest digest = vl::crypto::sha256(body);
  if (!write_body_file(files_, folder(), key_, seq, digest, body, vl::crypto::os_random()))
    return false;
  place = BodyPlace{};
  place.in = BodyPlace::In::Store;
  place.digest = digest;
  share_with_mirror(seq, place);
  return true;
}

void AccountFiles::share_with_mirror(std::uint64_t seq, BodyPlace& place) {
  const auto mirror = mirror_folder();
  if (!mirror) {
    // No mirror, or one in the same folder, which the one file serves.
    place.in_mirror = paths_.mirror.has_value();
    return;
  }
  if (protect_mirror_ || erased_) return;
  (void)files_.mkdir_p(*mirror, 0700);
  // Where it fails, the mirror's next checkpoint tries again; meanwhile a start reads the body
  // from whichever folder holds it.
  place.in_mirror =
      share_body_file(files_, folder(), *mirror, body_file_name(key_, seq, place.digest))
          .has_value();
}

void AccountFiles::sweep_bodies(const std::filesystem::path& dir) {
  if (erased_ || body_readers_->load() > 0) return;
  // A journal kept aside may name bodies the account let go since: while one is there (a
  // person may yet want it), nothing of the store is removed.
  if (!set_aside_copies(paths_.snapshot).empty() ||
      (paths_.mirror && !set_aside_copies(*paths_.mirror).empty()))
    return;
  std::unordered_set<std::string> live;
  for (const auto& [seq, place] : bodies_) {
    if (place->in == BodyPlace::In::Store) live.insert(body_file_name(key_, seq, place->digest));
  }
  sweep_body_files(files_, dir, live);
}

std::expected<void, StoreError> AccountFiles::put(std::uint64_t seq, vl::ByteView body) {
  auto p = std::make_unique<BodyPlace>();
  std::erase(unwritten_, seq);
  if (store_body(seq, body, *p)) {
    bodies_.insert_or_assign(seq, std::move(p));
    return {};
  }
  // The store could not take it (a full disk, say): it goes with the next append, as a record
  // of the journal, and inline in the next whole snapshot.
  p->memory = vl::crypto::SecretBytes(body);
  bodies_.insert_or_assign(seq, std::move(p));
  unwritten_.push_back(seq);
  return {};
}

std::optional<BodyDigest> AccountFiles::stored_digest(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end() || it->second->in != BodyPlace::In::Store) return std::nullopt;
  return it->second->digest;
}

std::optional<BodyDigest> AccountFiles::keep_in_store(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end()) return std::nullopt;
  if (it->second->in == BodyPlace::In::Store) return it->second->digest;
  auto b64 = read_b64(seq);
  if (!b64) return std::nullopt;
  auto raw = vl::crypto::base64_decode_secret(*b64);
  vl::crypto::wipe(b64->data(), b64->size());
  if (!raw) return std::nullopt;
  BodyPlace stored;
  if (!store_body(seq, raw->view(), stored)) return std::nullopt;
  *it->second = std::move(stored);
  std::erase(unwritten_, seq);
  return it->second->digest;
}

void AccountFiles::stored_at_start(std::uint64_t seq, std::uint64_t size,
                                   const BodyDigest& digest) {
  (void)size;
  if (bodies_.contains(seq)) return;
  auto p = std::make_unique<BodyPlace>();
  p->in = BodyPlace::In::Store;
  p->digest = digest;
  if (mirror_made_again_) share_with_mirror(seq, *p);
  bodies_.insert_or_assign(seq, std::move(p));
}

std::optional<std::string> AccountFiles::read_b64(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end()) return std::nullopt;
  const BodyPlace& p = *it->second;
  switch (p.in) {
    case BodyPlace::In::Store: {
      auto body = read_body_file(files_, folder(), key_, seq, p.digest);
      // The mirror's name of it, where the snapshot's folder lost it.
      if (!body && paths_.mirror)
        body = read_body_file(files_, paths_.mirror->parent_path(), key_, seq, p.digest);
      if (!body) return std::nullopt;
      return vl::crypto::base64_encode(body->view());
    }
    case BodyPlace::In::Memory:
      return vl::crypto::base64_encode(p.memory.view());
    case BodyPlace::In::Snapshot:
      return read_snapshot_body(files_, paths_.snapshot, key_, p.base, p.range);
    case BodyPlace::In::MirrorSnapshot:
      if (!paths_.mirror) return std::nullopt;
      return read_snapshot_body(files_, *paths_.mirror, key_, p.base, p.range);
    case BodyPlace::In::Journal:
    case BodyPlace::In::MirrorJournal: {
      JournalFile* file = p.in == BodyPlace::In::Journal
                              ? &journal_
                              : (mirror_journal_ ? &*mirror_journal_ : nullptr);
      if (file == nullptr) return std::nullopt;
      auto body = file->read_body(p.record, seq);
      if (!body) return std::nullopt;
      return vl::crypto::base64_encode(body->view());
    }
  }
  return std::nullopt;
}

namespace {

// Bodies as hold_bodies took them: where each store file lies, or its base64 read then.
class HeldBodies final : public AttachmentBodies {
 public:
  HeldBodies(vl::webshell::FileOps& files, const DeviceKey& key,
             std::shared_ptr<std::atomic<int>> readers)
      : files_(files), key_(key.clone()), readers_(std::move(readers)) {
    ++*readers_;
  }
  ~HeldBodies() override { --*readers_; }
  HeldBodies(const HeldBodies&) = delete;
  HeldBodies& operator=(const HeldBodies&) = delete;

  struct Stored {
    std::vector<std::filesystem::path> folders;  // where its file may lie, in order
    BodyDigest digest{};
  };
  std::unordered_map<std::uint64_t, Stored> stored;
  MemoryBodies read;

  std::expected<void, StoreError> put(std::uint64_t seq, vl::ByteView body) override {
    stored.erase(seq);
    return read.put(seq, body);
  }
  std::optional<std::string> read_b64(std::uint64_t seq) override {
    auto it = stored.find(seq);
    if (it == stored.end()) return read.read_b64(seq);
    for (const auto& dir : it->second.folders) {
      if (auto body = read_body_file(files_, dir, key_, seq, it->second.digest))
        return vl::crypto::base64_encode(body->view());
    }
    return std::nullopt;
  }
  void drop(std::uint64_t seq) override {
    stored.erase(seq);
    read.drop(seq);
  }

 private:
  vl::webshell::FileOps& files_;
  DeviceKey key_;
  std::shared_ptr<std::atomic<int>> readers_;
};

}  // namespace

std::unique_ptr<AttachmentBodies> AccountFiles::hold_bodies(std::span<const std::uint64_t> seqs) {
  auto out = std::make_unique<HeldBodies>(files_, key_, body_readers_);
  for (const std::uint64_t seq : seqs) {
    auto it = bodies_.find(seq);
    if (it == bodies_.end()) continue;
    if (it->second->in == BodyPlace::In::Store) {
      HeldBodies::Stored s;
      s.folders.push_back(folder());
      if (paths_.mirror) s.folders.push_back(paths_.mirror->parent_path());
      s.digest = it->second->digest;
      out->stored.insert_or_assign(seq, std::move(s));
    } else if (auto b64 = read_b64(seq)) {
      (void)out->read.put_b64(seq, *b64);
      vl::crypto::wipe(b64->data(), b64->size());
    }
  }
  return out;
}

void AccountFiles::drop(std::uint64_t seq) {
  bodies_.erase(seq);
  std::erase(unwritten_, seq);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::filesystem::path> AccountFiles::set_aside_copies(
    const std::filesystem::path& file) {
  return store::set_aside_copies(file);
}

void AccountFiles::erase_all() {
  cancel_checkpoint();
  erased_ = true;
  journal_.close();
  if (mirror_journal_) mirror_journal_->close();
  bodies_.clear();
  unwritten_.clear();
  std::vector<std::filesystem::path> gone = {paths_.snapshot, tmp_of(paths_.snapshot),
                                             paths_.journal()};
  gone.push_back(next_journal_of(paths_.snapshot));
  for (auto& aside : set_aside_copies(paths_.snapshot)) gone.push_back(std::move(aside));
  if (paths_.mirror) {
    gone.push_back(next_journal_of(*paths_.mirror));
    gone.push_back(*paths_.mirror);
    gone.push_back(tmp_of(*paths_.mirror));
    gone.push_back(*paths_.mirror_journal());
    for (auto& aside : set_aside_copies(*paths_.mirror)) gone.push_back(std::move(aside));
  }
  // The body store's files, in both folders.
  for (const auto& dir : {std::optional(folder()), mirror_folder()}) {
    if (!dir) continue;
    for (auto& body : body_files_in(*dir)) gone.push_back(std::move(body));
  }
  for (const auto& f : gone) (void)files_.unlink(f);
  (void)files_.fsync_dir(paths_.snapshot.parent_path());
  if (paths_.mirror) (void)files_.fsync_dir(paths_.mirror->parent_path());
  // The program restarts after an erase: the lock goes now, so that the new process is not
  // refused by the one that is ending.
  if (lock_) lock_->release_and_remove();
}

}  // namespace velsora::store
