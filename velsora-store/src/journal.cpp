#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <velsora/store/journal.hpp>
#include <velsora/store/legacy_journal.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/random.hpp>

#include "read_file.hpp"
#include "wire.hpp"

namespace velsora::store {
namespace {

// Binds every record to its purpose and form: a snapshot sealed under the same key never reads
// as one, and a record of the earlier journal forms never reads as one of these.
constexpr std::string_view kAssociated = "velsora store journal 2";
constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kTag = vl::crypto::kXChaCha20Poly1305TagSize;
constexpr std::size_t kHead = 32 + 8 + 1;  // base, index, type
constexpr std::size_t kMinRecord = kNonce + kTag + kHead;
// What a disk writes whole or not at all: a power cut tears a write at these blocks of the file.
constexpr std::size_t kDiskBlock = 4096;

// The room made ahead of the records grows with the file, so that a long run of appends pays
// for a handful of extensions and a short one makes little more than its records need.
constexpr std::size_t kMinAhead = 16 * 1024;
constexpr std::size_t kMaxAhead = 4 * 1024 * 1024;

vl::ByteView associated() { return vl::as_bytes(kAssociated); }

bool plausible_length(std::uint32_t n) { return n >= kMinRecord && n <= kJournalRecordLimit; }

void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The record's bytes on disk: length, nonce, ciphertext and tag of base, index, type and body.
void seal_into(const DeviceKey& key, const SnapshotBase& base, std::uint64_t index,
               const JournalEntry& entry, vl::Bytes& out) {
  auto plain = vl::crypto::SecretBytes::for_overwrite(kHead + entry.body.size());
  std::uint8_t* p = plain.data();
  std::copy(base.bytes.begin(), base.bytes.end(), p);
  for (int i = 0; i < 8; ++i) p[32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  p[40] = static_cast<std::uint8_t>(entry.type);
  std::copy(entry.body.view().begin(), entry.body.view().end(), p + kHead);
  std::array<std::uint8_t, kNonce> nonce{};
  vl::crypto::os_random().fill(nonce);
  const std::size_t n = kNonce + plain.size() + kTag;
  const std::size_t at = out.size();
  out.resize(at + 4 + n);
  store_u32(out.data() + at, static_cast<std::uint32_t>(n));
  std::copy(nonce.begin(), nonce.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
  vl::crypto::xchacha20poly1305_encrypt_into(
      key.view(), nonce, plain.view(), associated(),
      std::span<std::uint8_t>(out).subspan(at + 4 + kNonce, plain.size() + kTag));
}

// The plain bytes of the record of `n` bytes at `at` (past its length), or nullopt; `opened`
// counts the bytes run through the cipher.
std::optional<vl::crypto::SecretBytes> open_at(vl::ByteView all, std::size_t at, std::uint32_t n,
                                               const DeviceKey& key, std::uint64_t& opened) {
  const vl::ByteView rec = all.subspan(at + 4, n);
  opened += n;
  auto plain = vl::crypto::xchacha20poly1305_decrypt(
      key.view(), vl::crypto::FixedView<24>(rec.data(), kNonce), rec.subspan(kNonce), associated());
  if (!plain || plain->size() < kHead) return std::nullopt;
  return std::move(*plain);
}

SnapshotBase base_in(vl::ByteView plain) {
  SnapshotBase b;
  std::copy_n(plain.begin(), 32, b.bytes.begin());
  return b;
}

// Whether the record of `n` bytes at `o` may be one of ours at all: its head, decrypted alone,
// names an index that a file of this size can hold and a type this reader knows. Bytes that
// were never sealed under the key pass with a chance of about 2^-50, so that past damage only
// records that are ours are opened whole, and a tail of crafted lengths costs the search a
// head per offset rather than a record.
bool head_may_open(vl::ByteView all, std::size_t o, std::uint32_t n, const DeviceKey& key,
                   std::uint64_t& opened) {
  if (n < kNonce + kHead + kTag) return false;
  const vl::ByteView rec = all.subspan(o + 4, n);
  std::array<std::uint8_t, kHead> head{};
  vl::crypto::xchacha20_decrypt_at(key.view(), vl::crypto::FixedView<24>(rec.data(), kNonce), 0,
                                   rec.subspan(kNonce, kHead), head);
  opened += kHead;
  const std::uint64_t index = vl::get_u64le(head.data() + 32);
  const std::uint8_t type = head[40];
  const bool known = type >= static_cast<std::uint8_t>(JournalRecordType::ChangeSet) &&
                     type <= static_cast<std::uint8_t>(JournalRecordType::Superseded);
  return known && index <= all.size() / (4 + kMinRecord);
}

// The offset of the first record after `from` that opens, or nullopt. Only a length that fits,
// followed by the end, zeros or another length that could be one, is tried: past damage no
// length tells where the next record starts.
std::optional<std::size_t> next_opening(vl::ByteView all, std::size_t from, const DeviceKey& key,
                                        std::uint64_t& opened) {
  for (std::size_t o = from; o + 4 + kMinRecord <= all.size(); ++o) {
    const std::uint32_t n = vl::get_u32le(all.data() + o);
    if (!plausible_length(n) || n > all.size() - o - 4) continue;
    const std::size_t e = o + 4 + n;
    if (all.size() - e >= 4) {
      const std::uint32_t after = vl::get_u32le(all.data() + e);
      if (after != 0 && !plausible_length(after)) continue;
    }
    if (head_may_open(all, o, n, key, opened) && open_at(all, o, n, key, opened)) return o;
  }
  return std::nullopt;
}

bool all_zero(vl::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

SnapshotBase snapshot_base(vl::ByteView head, std::uint64_t sealed_size) {
  SnapshotBase b;
  std::copy_n(head.begin(), std::min<std::size_t>(head.size(), 24), b.bytes.begin());
  for (int i = 0; i < 8; ++i)
    b.bytes[static_cast<std::size_t>(24 + i)] = static_cast<std::uint8_t>(sealed_size >> (8 * i));
  return b;
}

JournalEntry change_set_entry(std::uint64_t follows, const ChangeSet& set) {
  const vl::crypto::SecretBytes encoded = encode_change_set(set);
  wire::Writer w(8 + encoded.size());
  w.u64(follows);
  w.raw(encoded.view());
  return {JournalRecordType::ChangeSet, w.take()};
}

JournalEntry envelope_entry(vl::ByteView envelope) {
  return {JournalRecordType::Envelope, vl::crypto::SecretBytes(envelope)};
}

JournalEntry body_entry(std::uint64_t seq, vl::ByteView body) {
  wire::Writer w(8 + body.size());
  w.u64(seq);
  w.raw(body);
  return {JournalRecordType::Body, w.take()};
}

JournalEntry superseded_entry(const SnapshotBase& next) {
  return {JournalRecordType::Superseded, vl::crypto::SecretBytes(vl::ByteView(next.bytes))};
}

// ---------------------------------------------------------------------------------------------

JournalFile::JournalFile(vl::webshell::FileOps& files, std::filesystem::path path,
                         const DeviceKey& key)
    : files_(files), path_(std::move(path)), key_(key) {}

JournalFile::~JournalFile() { close(); }

void JournalFile::close() noexcept {
  if (fd_ >= 0) (void)files_.close(fd_);
  fd_ = -1;
}

void JournalFile::resume(const SnapshotBase& base, std::uint64_t next, std::uint64_t end,
                         std::uint64_t zeros_to) {
  close();
  base_ = base;
  next_ = next;
  end_ = end;
  // Zeros the last run wrote ahead and a start read back are as good as ones written now: a
  // start that appends writes its records into them, not the whole room again.
  zeroed_ = std::max(end, zeros_to);
  dirty_tail_ = zeros_to <= end;
  // Whatever lay unflushed past `end` is cut by the next append, which then commits the size.
  unflushed_ = unflushed_size_ = unflushed_entry_ = false;
}

void JournalFile::restart(const SnapshotBase& base) { resume(base, 0, 0); }

vl::webshell::FileResult<int> JournalFile::fd() {
  if (fd_ >= 0) return fd_;
  auto fd = files_.open(path_, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
  return fd_;
}

namespace {

// Writes `bytes` at `at` and flushes: a data flush where the file does not grow.
bool no_room(const std::error_code& e) {
  return e == std::errc::no_space_on_device || e.value() == EDQUOT;
}

vl::webshell::FileResult<void> write_flushed(vl::webshell::FileOps& files, int fd, std::uint64_t at,
                                             vl::ByteView bytes, bool grows, bool flush) {
  if (auto w = files.pwrite_all(fd, at, bytes); !w) return w;
  if (!flush) return {};
  return grows ? files.fsync(fd) : files.fdatasync(fd);
}

}  // namespace

vl::webshell::FileResult<void> JournalFile::append(std::span<const JournalEntry> entries,
                                                   std::vector<RecordPlace>* placed, bool flush) {
  vl::expect_or_fault(base_.has_value(), "a journal is appended to on a snapshot");
  if (entries.empty()) return {};
  auto f = fd();
  if (!f) return std::unexpected(f.error());
  bool grows = false;
  if (dirty_tail_) {
    if (auto t = files_.ftruncate(*f, end_); !t) {
      close();
      return t;
    }
    zeroed_ = end_;
    grows = true;  // the size changed: the flush below commits it
  }
  std::size_t total = 0;
  for (const auto& e : entries) total += 4 + kNonce + kHead + e.body.size() + kTag;
  // Past the zeros already there, the file grows by the records and zeros ahead of them.
  const bool past_zeros = total > zeroed_ - std::min(zeroed_, end_);
  const std::size_t ahead =
      past_zeros ? std::clamp(static_cast<std::size_t>(end_), kMinAhead, kMaxAhead) : 0;
  vl::Bytes out;
  out.reserve(total + ahead);
  std::vector<RecordPlace> places;
  places.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = out.size();
    seal_into(key_, *base_, next_ + i, entries[i], out);
    places.push_back({end_ + at, static_cast<std::uint32_t>(out.size() - at - 4)});
  }
  const std::size_t records = out.size();
  std::size_t made_ahead = 0;  // bytes past the records that read as zeros once this is flushed
  if (past_zeros) {
    grows = true;
    // The room ahead is allocated, not written: its blocks read as zeros and cost the disk no
    // write of their own, where zeros written ahead doubled every byte a record took.
    auto a = files_.fallocate(*f, end_, records + ahead);
    if (a) {
      made_ahead = ahead;
    } else if (!no_room(a.error())) {
      // A file system that cannot allocate gets the zeros written.
      out.resize(records + ahead, 0);
      made_ahead = ahead;
    } else if (auto t = files_.ftruncate(*f, end_); !t) {
      // No room for the extra: the records alone go, so that what fits is never refused for
      // want of it, once whatever the failed allocation left is cut off.
      close();
      dirty_tail_ = true;
      return t;
    }
  }
  // A flush now also commits what earlier appends left unflushed.
  grows = grows || (flush && unflushed_size_);
  auto w = write_flushed(files_, *f, end_, out, grows, flush);
  if (!w && out.size() > records && no_room(w.error())) {
    if (auto t = files_.ftruncate(*f, end_); t) {
      out.resize(records);
      made_ahead = 0;
      grows = true;
      w = write_flushed(files_, *f, end_, out, true, flush);
    }
  }
  const std::uint64_t zeroed = past_zeros ? end_ + records + made_ahead : zeroed_;
  const bool first_record = end_ == 0;
  if (w && flush && (first_record || unflushed_entry_)) w = files_.fsync_dir(path_.parent_path());
  // The file is not held open between appends: nothing of this process keeps the account's
  // file system busy while it waits.
  close();
  if (!w) {
    // What the failed write left past end_ is torn or unflushed: it is cut off next time.
    dirty_tail_ = true;
    return w;
  }
  dirty_tail_ = false;
  if (flush) {
    unflushed_ = unflushed_size_ = unflushed_entry_ = false;
  } else {
    unflushed_ = true;
    unflushed_size_ = unflushed_size_ || grows;
    unflushed_entry_ = unflushed_entry_ || first_record;
  }
  end_ += records;
  zeroed_ = std::max(zeroed, end_);
  next_ += entries.size();
  if (placed != nullptr) *placed = std::move(places);
  return {};
}

vl::webshell::FileResult<void> JournalFile::flush() {
  if (!unflushed_) return {};
  auto f = fd();
  if (!f) return std::unexpected(f.error());
  auto r = unflushed_size_ ? files_.fsync(*f) : files_.fdatasync(*f);
  if (r && unflushed_entry_) r = files_.fsync_dir(path_.parent_path());
  close();
  if (r) unflushed_ = unflushed_size_ = unflushed_entry_ = false;
  return r;
}

vl::webshell::FileResult<void> JournalFile::reserve(std::size_t bytes) {
  vl::expect_or_fault(base_.has_value(), "a journal is reserved on a snapshot");
  auto f = fd();
  if (!f) return std::unexpected(f.error());
  if (dirty_tail_) {
    if (auto t = files_.ftruncate(*f, end_); !t) {
      close();
      return t;
    }
    zeroed_ = end_;
    dirty_tail_ = false;
  }
  if (zeroed_ - std::min(zeroed_, end_) >= bytes) {
    close();
    return {};
  }
  // Blocks allocated (reading as zeros) and flushed now are ones the records will only
  // overwrite: no space, size or allocation is left for their own write to need.
  const std::uint64_t from = std::max(zeroed_, end_);
  const std::uint64_t ahead = std::clamp(static_cast<std::size_t>(end_), kMinAhead, kMaxAhead);
  std::uint64_t to = end_ + bytes + ahead;
  auto w = files_.fallocate(*f, from, to - from);
  if (!w && no_room(w.error()) && end_ + bytes > from) {
    // Room for what was asked without the extra ahead of it is all that is promised.
    to = end_ + bytes;
    w = files_.fallocate(*f, from, to - from);
  }
  if (w) w = files_.fsync(*f);
  if (w && end_ == 0) w = files_.fsync_dir(path_.parent_path());
  close();
  if (!w) return w;
  zeroed_ = to;
  return {};
}

std::optional<vl::crypto::SecretBytes> JournalFile::read_body(const RecordPlace& place,
                                                              std::uint64_t seq) {
  if (!base_ || !plausible_length(place.length)) return std::nullopt;
  auto f = fd();
  if (!f) return std::nullopt;
  vl::Bytes rec(4 + static_cast<std::size_t>(place.length));
  auto got = files_.pread(*f, place.offset, rec);
  close();
  if (!got || *got != rec.size() || vl::get_u32le(rec.data()) != place.length) return std::nullopt;
  std::uint64_t opened = 0;
  auto plain = open_at(rec, 0, place.length, key_, opened);
  // A record is the body of the message it names: one found where another's was kept (moved,
  // or the file changed under a running account) is refused, never handed out as that one.
  if (!plain || base_in(plain->view()) != *base_ ||
      plain->view()[40] != static_cast<std::uint8_t>(JournalRecordType::Body) ||
      plain->size() < kHead + 8 || vl::get_u64le(plain->data() + kHead) != seq)
    return std::nullopt;
  return vl::crypto::SecretBytes(plain->view().subspan(kHead + 8));
}

// ---------------------------------------------------------------------------------------------

namespace {

// What a record holds once read: a body's bytes stay in the file (only its message's number is
// kept), anything else is kept whole. `plain` holds the record's opened head at `head`.
OpenedRecord opened_record(JournalRecordType type, std::uint64_t index, RecordPlace place,
                           vl::crypto::SecretBytes&& plain, std::size_t head, std::size_t end) {
  OpenedRecord rec;
  rec.type = type;
  rec.index = index;
  rec.place = place;
  rec.body_size = end - head - kHead;
  const vl::ByteView body = plain.view().subspan(head + kHead, rec.body_size);
  if (type == JournalRecordType::Body || plain.capacity() > 2 * body.size() + 4096) {
    // A file's body, or a record much smaller than the room it was opened in.
    rec.held = vl::crypto::SecretBytes(
        type == JournalRecordType::Body ? body.first(std::min<std::size_t>(body.size(), 8)) : body);
  } else {
    rec.held = std::move(plain);
    rec.body_from = head + kHead;
    rec.held.resize(end);
  }
  return rec;
}

// Reads a journal record by record, holding one at a time, for as long as it is what a clean
// run leaves: records of `base` in order, then nothing or zeros to the end. Anything else is
// left to the reader of the whole file, which knows damage; nullopt then.
std::optional<JournalScan> scan_clean(vl::webshell::FileOps& files,
                                      const std::filesystem::path& path, const DeviceKey& key,
                                      const SnapshotBase& base) {
  auto file = ReadFile::open(files, path);
  if (!file) return std::nullopt;
  const std::uint64_t size = file->size();
  const auto exact = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    return file->read(offset, out).has_value();
  };
  JournalScan out;
  // Each record is read into one room and opened where it lies; the room is handed to the
  // record when it is kept whole, so a start copies no record's bytes twice.
  vl::crypto::SecretBytes room;
  std::uint64_t at = 0;
  while (at + 4 <= size) {
    std::array<std::uint8_t, 4> length{};
    if (!exact(at, length)) return std::nullopt;
    const std::uint32_t n = vl::get_u32le(length.data());
    if (n == 0) break;  // the zeros written ahead, checked below
    if (!plausible_length(n) || n > size - at - 4) return std::nullopt;
    if (room.capacity() < n) room = vl::crypto::SecretBytes::for_overwrite(n);
    room.resize(n);
    if (!exact(at + 4, room.mutable_view())) return std::nullopt;
    const vl::crypto::FixedView<24> nonce(room.data(), kNonce);
    const auto text = room.mutable_view().subspan(kNonce, n - kNonce - kTag);
    // The head says what the record is. A file's body is only checked, not decrypted: all a
    // start keeps of it is its message's number, and those bodies are most of a journal.
    vl::crypto::Secret<kHead + 8> head;
    const std::size_t head_size = std::min(head.size(), text.size());
    vl::crypto::xchacha20_decrypt_at(key.view(), nonce, 0, text.first(head_size),
                                     std::span(head.data(), head_size));
    out.opened_bytes += head_size;
    const vl::ByteView h(head.data(), head_size);
    const std::uint8_t type = h[40];
    if (base_in(h) != base || vl::get_u64le(h.data() + 32) != out.next ||
        type < static_cast<std::uint8_t>(JournalRecordType::ChangeSet) ||
        type > static_cast<std::uint8_t>(JournalRecordType::Superseded))
      return std::nullopt;
    out.opened_bytes += n;
    if (type == static_cast<std::uint8_t>(JournalRecordType::Body)) {
      if (!vl::crypto::xchacha20poly1305_verify(key.view(), nonce, room.view().subspan(kNonce),
                                                associated()))
        return std::nullopt;
      OpenedRecord rec;
      rec.type = JournalRecordType::Body;
      rec.index = out.next;
      rec.place = {at, n};
      rec.body_size = text.size() - kHead;
      rec.held = vl::crypto::SecretBytes(h.subspan(kHead));
      out.records.emplace(out.next, std::move(rec));
    } else {
      auto stream = vl::crypto::XChaCha20Poly1305Stream::opening(
          key.view(), nonce, associated(), vl::crypto::FixedView<16>(room.data() + n - kTag, kTag));
      stream.update(text, text);
      if (!stream.open_verified()) return std::nullopt;
      out.records.emplace(out.next, opened_record(static_cast<JournalRecordType>(type), out.next,
                                                  {at, n}, std::move(room), kNonce, n - kTag));
    }
    ++out.next;
    at += 4 + n;
    out.end = at;
  }
  // Past the records, zeros only (a cut-short record or anything else is for the full reader).
  vl::Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 1 << 20)));
  for (std::uint64_t z = at; z < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - z, piece.size()));
    const std::span<std::uint8_t> part(piece.data(), n);
    if (!exact(z, part) || !all_zero(part)) return std::nullopt;
    z += n;
  }
  out.zeros_to = size;
  return out;
}

}  // namespace

JournalScan scan_journal(vl::webshell::FileOps& files, const std::filesystem::path& path,
                         const DeviceKey& key, const SnapshotBase& base) {
  // Most starts find the journal a clean run left, and read it without holding it whole (the
  // records of files are most of it).
  if (auto clean = scan_clean(files, path, key, base)) return std::move(*clean);
  JournalScan out;
  auto read = files.read_all(path);
  if (!read) {
    out.missing = read.error().value() == ENOENT;
    // A journal that is there but cannot be read is no journal this start can take: it is kept
    // aside like one that does not open.
    out.unreadable = !out.missing;
    return out;
  }
  const vl::ByteView all(*read);
  bool any_opened = false;
  bool ours_seen = false;
  bool in_run = true;  // still in the unbroken run of records from the file's start
  std::uint64_t expected = 0;
  std::size_t at = 0;
  // The record at `at` did not open (or its length could not be one): what follows it is a torn
  // append (cut short, or the zeros written ahead) unless a record that opens lies behind it,
  // and then it is damage and reading goes on. A record whose length alone was changed opens
  // with the length the gap leaves it, and is read as it stands.
  std::optional<std::uint32_t> retry_length;
  std::size_t damage_marks = 0;
  const auto mark_damage = [&] {
    out.damaged = true;
    ++damage_marks;
  };
  // Where the unbroken run ends in a block that reads as never written (zeros from the run's
  // end to the block's): the shape a power cut leaves of a write whose first block did not reach
  // the disk while later ones did. Records behind it then belong to that write (or to later ones
  // that were not flushed either), which nothing relied on, unless more damage is found.
  bool torn_write = false;
  const auto damage_or_end = [&](std::size_t from) -> bool {
    const auto found = next_opening(all, from + 1, key, out.opened_bytes);
    if (!found) return false;
    if (damage_marks == 0 && from == out.end && !out.other_base) {
      const std::size_t block_end = std::min(all.size(), (from / kDiskBlock + 1) * kDiskBlock);
      torn_write = all_zero(all.subspan(from, block_end - from));
    }
    mark_damage();
    const std::size_t span = *found - from;
    if (span >= 4 + kMinRecord && span - 4 <= kJournalRecordLimit &&
        open_at(all, from, static_cast<std::uint32_t>(span - 4), key, out.opened_bytes)) {
      retry_length = static_cast<std::uint32_t>(span - 4);
      at = from;
    } else {
      at = *found;
    }
    return true;
  };
  while (at + 4 <= all.size()) {
    const std::uint32_t n = retry_length ? *retry_length : vl::get_u32le(all.data() + at);
    retry_length.reset();
    if (!plausible_length(n) || n > all.size() - at - 4) {
      in_run = false;
      if (!damage_or_end(at)) break;
      continue;
    }
    auto plain = open_at(all, at, n, key, out.opened_bytes);
    if (!plain) {
      if (!any_opened && legacy::opens_as_legacy(all.subspan(at + 4, n), key)) {
        out.legacy = true;
        break;
      }
      in_run = false;
      if (!damage_or_end(at)) break;
      continue;
    }
    any_opened = true;
    const vl::ByteView p = plain->view();
    const SnapshotBase b = base_in(p);
    const std::uint64_t index = vl::get_u64le(p.data() + 32);
    const std::uint8_t type = p[40];
    const std::size_t next_at = at + 4 + n;
    if (b != base) {
      if (ours_seen || (out.other_base && *out.other_base != b)) {
        mark_damage();
      } else {
        out.other_base = b;
        if (type == static_cast<std::uint8_t>(JournalRecordType::Superseded) &&
            p.size() == kHead + 32) {
          SnapshotBase next;
          std::copy_n(p.begin() + kHead, 32, next.bytes.begin());
          out.superseded_by = next;
        }
      }
      in_run = false;
      at = next_at;
      continue;
    }
    if (out.other_base) mark_damage();
    ours_seen = true;
    const bool known = type >= static_cast<std::uint8_t>(JournalRecordType::ChangeSet) &&
                       type <= static_cast<std::uint8_t>(JournalRecordType::Superseded);
    if (!known || out.records.contains(index)) {
      // Repeated, or of a type this reader does not know: out of place, and read once.
      mark_damage();
      in_run = false;
    } else {
      // A record before one already read is out of place too, but whole: it is kept, and the
      // records are put together by their indices.
      if (index < expected) mark_damage();
      if (index != expected) in_run = false;  // a gap or a swap: journal_contents tells it
      out.records.emplace(index, opened_record(static_cast<JournalRecordType>(type), index, {at, n},
                                               std::move(*plain), 0, p.size()));
      expected = std::max(expected, index + 1);
    }
    at = next_at;
    if (in_run) {
      out.end = at;
      out.next = expected;
    }
  }
  if (torn_write && damage_marks == 1) {
    out.records.erase(out.records.lower_bound(out.next), out.records.end());
    out.damaged = false;
  }
  out.zeros_to = out.end;
  if (!out.damaged && out.end < all.size() && all_zero(all.subspan(out.end)))
    out.zeros_to = all.size();
  // Nothing opens: a file whose first record was never whole (cut short by the end, or its first
  // block never written) held nothing that was ever relied on; anything else is kept and told.
  if (!any_opened && !out.legacy && all.size() >= 4) {
    const std::uint32_t first = vl::get_u32le(all.data());
    const bool torn_first = first == 0 || (plausible_length(first) && first > all.size() - 4);
    if (!torn_first && !all_zero(all)) out.unreadable = true;
  }
  return out;
}

JournalContents journal_contents(const JournalScan& first, const JournalScan* second) {
  JournalContents out;
  std::map<std::uint64_t, std::pair<const OpenedRecord*, bool>> merged;
  for (const auto& [i, r] : first.records) merged.emplace(i, std::pair{&r, false});
  if (second != nullptr) {
    for (const auto& [i, r] : second->records) {
      if (merged.emplace(i, std::pair{&r, true}).second) out.second_added = true;
    }
  }
  out.gaps = first.damaged;
  std::uint64_t expected = 0;
  std::uint64_t last_applied = kNoChangeSet;
  bool broken = false;  // a change set did not apply: none after it does
  std::vector<JournalContents::EnvelopeAt> envelopes;
  for (const auto& [index, entry] : merged) {
    const auto& [rec, from_second] = entry;
    if (index != expected) out.gaps = true;
    expected = index + 1;
    const vl::ByteView body = rec->body();
    switch (rec->type) {
      case JournalRecordType::ChangeSet: {
        std::optional<ChangeSet> set;
        std::uint64_t follows = 0;
        if (body.size() >= 8) {
          follows = vl::get_u64le(body.data());
          set = decode_change_set(body.subspan(8));
        }
        if (broken || !set || follows != last_applied) {
          broken = true;
          ++out.left_out;
          break;
        }
        out.change_sets.push_back({index, std::move(*set)});
        last_applied = index;
        // What the envelopes before it did, it holds.
        envelopes.clear();
        break;
      }
      case JournalRecordType::Envelope:
        envelopes.push_back({index, vl::Bytes(body.begin(), body.end())});
        out.all_envelopes.push_back({index, vl::Bytes(body.begin(), body.end())});
        break;
      case JournalRecordType::Body:
        if (body.size() >= 8)
          out.bodies.push_back(
              {index, vl::get_u64le(body.data()), rec->body_size - 8, rec->place, from_second});
        break;
      case JournalRecordType::Superseded:
        break;
    }
  }
  out.envelopes = std::move(envelopes);
  out.next = expected;
  return out;
}

}  // namespace velsora::store
