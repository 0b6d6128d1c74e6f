#include <fcntl.h>

#include <algorithm>
#include <velsora/store/checkpoint_in_flight.hpp>
#include <vl/crypto/aead.hpp>

namespace velsora::store {

using vl::webshell::FileResult;

namespace {

// The nonce a checkpoint in flight draws before its writer starts: its base (the nonce and the
// sealed size) names the records the second journals take while the snapshot is written.
class DrawnNonce final : public vl::crypto::Random {
 public:
  explicit DrawnNonce(std::span<const std::uint8_t> nonce) : nonce_(nonce) {}
  void fill(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), nonce_.size());
    std::copy_n(nonce_.begin(), n, out.begin());
    nonce_ = nonce_.subspan(n);
    if (n < out.size()) vl::crypto::os_random().fill(out.subspan(n));
  }

 private:
  std::span<const std::uint8_t> nonce_;
};

// Creates an empty file, flushed (the folder is flushed by the caller).
FileResult<void> create_empty(vl::webshell::FileOps& files, const std::filesystem::path& p) {
  auto fd = files.open(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto r = files.fsync(*fd);
  auto c = files.close(*fd);
  if (r && !c) r = c;
  return r;
}

}  // namespace

CheckpointInFlight::CheckpointInFlight(vl::webshell::FileOps& files, const AccountPaths& paths,
                                       const DeviceKey& key)
    : files_(files),
      paths_(paths),
      key_(key.clone()),
      next_(files, next_journal_of(paths.snapshot), key_) {}

CheckpointInFlight::~CheckpointInFlight() = default;

std::unique_ptr<CheckpointInFlight> CheckpointInFlight::begin(vl::webshell::FileOps& files,
                                                              const AccountPaths& paths,
                                                              const DeviceKey& key,
                                                              bool with_mirror,
                                                              SnapshotText& text) {
  if (!text.holes.empty()) return nullptr;
  const std::filesystem::path next = next_journal_of(paths.snapshot);
  std::unique_ptr<CheckpointInFlight> f(new CheckpointInFlight(files, paths, key));
  vl::crypto::os_random().fill(f->nonce_);
  f->sealed_size_ = f->nonce_.size() + text.text.size() + vl::crypto::kXChaCha20Poly1305TagSize;
  f->base_ = snapshot_base(f->nonce_, f->sealed_size_);
  if (!create_empty(files, next)) {
    (void)files.unlink(next);
    return nullptr;
  }
  f->next_.restart(f->base_);
  if (with_mirror && paths.mirror) {
    const std::filesystem::path mirror_next = next_journal_of(*paths.mirror);
    if (files.mkdir_p(paths.mirror->parent_path(), 0700) && create_empty(files, mirror_next) &&
        files.fsync_dir(paths.mirror->parent_path())) {
      f->mirror_next_.emplace(files, mirror_next, f->key_);
      f->mirror_next_->restart(f->base_);
      f->with_mirror_ = true;
    } else {
      (void)files.unlink(mirror_next);
    }
  }
  if (!files.fsync_dir(paths.snapshot.parent_path())) {
    f->drop();
    return nullptr;
  }
  f->text_ = std::move(text);
  try {
    const CheckpointInFlight* raw = f.get();
    f->writer_ = std::async(std::launch::async, [raw] { return raw->write(); });
  } catch (const std::system_error&) {
    text = std::move(f->text_);
    f->drop();
    return nullptr;
  }
  return f;
}

CheckpointInFlight::Written CheckpointInFlight::write() const {
  // Only the tmps are written here, and only the text and the key read: everything else of the
  // files stays with the thread that holds the caller's lock.
  Written out;
  DrawnNonce nonce(nonce_);
  MemoryBodies none;
  const std::filesystem::path tmp = tmp_of(paths_.snapshot);
  out.main = write_snapshot_file(files_, tmp, key_, text_, none, nonce);
  if (out.main && with_mirror_)
    out.mirror = copy_file_flushed(files_, tmp, tmp_of(*paths_.mirror)).has_value();
  return out;
}

void CheckpointInFlight::append(std::span<const JournalEntry> entries, const ChangeSet* set,
                                std::span<const std::uint64_t> body_seqs, bool flush_mirror) {
  std::vector<JournalEntry> again;
  again.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (set != nullptr && i + 1 == entries.size()) {
      again.push_back(change_set_entry(last_change_set_.value_or(kNoChangeSet), *set));
    } else {
      again.push_back(
          JournalEntry{entries[i].type, vl::crypto::SecretBytes(entries[i].body.view())});
    }
  }
  const std::uint64_t index = next_.next_index() + entries.size() - 1;
  const std::uint64_t before = next_.bytes();
  if (!broken_) {
    std::vector<RecordPlace> placed;
    if (next_.append(again, &placed)) {
      for (std::size_t i = 0; i < body_seqs.size() && i < placed.size(); ++i)
        body_places_.emplace_back(body_seqs[i], placed[i]);
      if (set != nullptr) last_change_set_ = index;
      if (set == nullptr && body_seqs.empty()) envelope_bytes_ += next_.bytes() - before;
    } else {
      broken_ = true;
    }
  }
  if (mirror_next_ && !mirror_broken_ && !broken_ &&
      !mirror_next_->append(again, nullptr, flush_mirror))
    mirror_broken_ = true;
}

void CheckpointInFlight::flush_mirror() noexcept {
  if (mirror_next_ && !mirror_broken_ && !mirror_next_->flush()) mirror_broken_ = true;
}

bool CheckpointInFlight::ready() const {
  return !writer_.valid() || writer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

CheckpointInFlight::Written CheckpointInFlight::wait() {
  Written w;
  if (!writer_.valid()) return w;
  try {
    w = writer_.get();
  } catch (...) {
    w.main = std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return w;
}

void CheckpointInFlight::drop() noexcept {
  if (writer_.valid()) {
    try {
      (void)writer_.get();
    } catch (...) {
      // Whatever the writer left, its files go below.
    }
  }
  next_.close();
  (void)files_.unlink(next_journal_of(paths_.snapshot));
  (void)files_.unlink(tmp_of(paths_.snapshot));
  (void)files_.fsync_dir(paths_.snapshot.parent_path());
  if (mirror_next_) {
    mirror_next_->close();
    (void)files_.unlink(next_journal_of(*paths_.mirror));
    (void)files_.unlink(tmp_of(*paths_.mirror));
    (void)files_.fsync_dir(paths_.mirror->parent_path());
  }
}

std::pair<CheckpointInFlight::Switch, std::error_code> CheckpointInFlight::switch_snapshot(
    JournalFile& journal) {
  const auto dropped = [&](std::error_code ec) {
    drop();
    return std::pair(Switch::Dropped, ec);
  };
  // Everything the second journal holds is on disk before the snapshot it lies on is.
  if (auto r = next_.flush(); !r) return dropped(r.error());
  if (journal.bytes() > 0) {
    const JournalEntry superseded = superseded_entry(base_);
    if (auto r = journal.append(std::span(&superseded, 1)); !r) return dropped(r.error());
  }
  if (auto r = files_.rename(tmp_of(paths_.snapshot), paths_.snapshot); !r)
    return dropped(r.error());
  // From here the new snapshot is the account's; its journal is the second one, which a start
  // puts in place itself where the rename below never happened.
  (void)files_.fsync_dir(paths_.snapshot.parent_path());
  next_.close();
  journal.close();
  if (auto r = files_.rename(next_journal_of(paths_.snapshot), paths_.journal()); !r)
    return {Switch::JournalNotSwitched, r.error()};
  (void)files_.fsync_dir(paths_.snapshot.parent_path());
  return {Switch::Done, {}};
}

bool CheckpointInFlight::switch_mirror(JournalFile& mirror_journal, bool written) {
  if (!mirror_next_) return false;
  const std::filesystem::path& mirror = *paths_.mirror;
  const auto behind = [&] {
    // The mirror keeps its old snapshot, without the records from here on: it is made again from
    // the new pair at the next append, and until then its tmp, left where it is, tells a start
    // from the mirror that it is older than the account (as a copy cut short does).
    mirror_next_->close();
    (void)files_.unlink(next_journal_of(mirror));
    (void)files_.fsync_dir(mirror.parent_path());
    return false;
  };
  if (!written || mirror_broken_ || !mirror_next_->flush()) return behind();
  if (mirror_journal.base() && mirror_journal.bytes() > 0) {
    const JournalEntry superseded = superseded_entry(base_);
    if (!mirror_journal.append(std::span(&superseded, 1))) return behind();
  }
  if (!files_.rename(tmp_of(mirror), mirror)) return behind();
  (void)files_.fsync_dir(mirror.parent_path());
  mirror_next_->close();
  mirror_journal.close();
  // Where this rename fails, the mirror's journal on its new snapshot lies under the second
  // name, which a start puts in place; this run makes the mirror again at the next append.
  if (!files_.rename(next_journal_of(mirror), *paths_.mirror_journal())) return false;
  (void)files_.fsync_dir(mirror.parent_path());
  return true;
}

}  // namespace velsora::store
