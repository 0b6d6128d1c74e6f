#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <velsora/desktop/core/journal.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/json/json.hpp>

namespace velsora::desktop::core {
namespace {

// Binds every record to its purpose: a snapshot sealed under the same key never reads as one,
// and neither kind of record reads as the other (a reader that knows only envelopes stops at
// the first state record rather than taking it for an envelope).
constexpr std::string_view kAssociated = "velsora receive journal 1";
constexpr std::string_view kStateAssociated = "velsora state journal 1";
constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kHead = 32 + 8;  // base snapshot hash, record index
constexpr std::size_t kMaxRecord = kJournalRecordLimit;

void store_le(std::uint8_t* p, std::uint64_t v, int bytes) noexcept {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

vl::ByteView bytes_of(std::string_view text) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
vl::ByteView associated() { return bytes_of(kAssociated); }
vl::ByteView state_associated() { return bytes_of(kStateAssociated); }

constexpr std::uint64_t kDeltaMagic = UINT64_MAX;
constexpr std::uint64_t kDeltaVersion = 2;

bool is_delta_record(vl::ByteView record) {
  return record.size() >= 16 && vl::get_u64le(record.data()) == kDeltaMagic &&
         vl::get_u64le(record.data() + 8) == kDeltaVersion;
}

// How far a reading of the records went, and why it stopped.
struct Cursor {
  enum class Stop : std::uint8_t {
    End,       // the end of the file, or of the records asked for
    Unopened,  // a length no record has, or a record that does not open
    Other,     // a record that opens but belongs to another snapshot or is out of order
  };
  std::size_t at = 0;          // offset of the next record
  std::uint64_t next = 0;      // index the next record has (after a gap: at least)
  bool envelopes = false;      // the last record read was an envelope record
  bool gap = false;            // records are missing between the last one read and the next
  bool states_broken = false;  // a state record is missing: no later one applies
  bool other_base = false;     // the stop is at a record of another snapshot
  Stop stop = Stop::End;
};

// The smallest record there is: a nonce, a tag and the base and index it names.
constexpr std::size_t kMinRecord = kNonce + vl::crypto::kXChaCha20Poly1305TagSize + kHead;

// Reads the record of `n` bytes at `c.at` as the next one after `c`, moving `c` past it; what
// it holds goes to `out` when it is given. False (with `c.stop` set, `c` otherwise unmoved)
// where it does not open or does not follow. A record opens under one kind's data only; the
// kind of the record before is tried first (state records are the large ones).
bool take_record(vl::ByteView all, std::size_t n, const DeviceKey& key, const SnapshotHash& base,
                 Cursor& c, JournalContents* out) {
  const vl::ByteView rec = all.subspan(c.at + 4, n);
  std::array<std::uint8_t, kNonce> nonce{};
  std::copy_n(rec.begin(), kNonce, nonce.begin());
  bool state = !c.envelopes;
  auto plain = vl::crypto::xchacha20poly1305_decrypt(key.view(), nonce, rec.subspan(kNonce),
                                                     state ? state_associated() : associated());
  if (!plain) {
    state = !state;
    plain = vl::crypto::xchacha20poly1305_decrypt(key.view(), nonce, rec.subspan(kNonce),
                                                  state ? state_associated() : associated());
  }
  if (!plain || plain->size() < kHead) {
    c.stop = Cursor::Stop::Unopened;
    return false;
  }
  const vl::ByteView p = plain->view();
  const std::uint64_t index = vl::get_u64le(p.data() + 32);
  const bool same_base = std::equal(base.begin(), base.end(), p.begin());
  if (!same_base || (c.gap ? index < c.next : index != c.next)) {
    c.stop = Cursor::Stop::Other;
    c.other_base = !same_base;
    return false;
  }
  // A state record after envelope records is one of the delta form: it holds the state those
  // envelopes made, so they are not taken again. One of the earlier form there is out of order,
  // as its writer never put one there.
  if (state && c.envelopes && !is_delta_record(p.subspan(kHead))) {
    c.stop = Cursor::Stop::Other;
    return false;
  }
  // Each state record is a change of the text the one before it made: behind a missing one
  // none applies (and the envelopes it would have covered are taken as they stand). Each
  // envelope record holds one whole envelope, and applies on its own.
  const bool missing_states = c.states_broken || (state && c.gap);
  if (out != nullptr) {
    if (state && missing_states) {
      ++out->left_out;
    } else if (state) {
      // Kept, not dropped: only once this record applies at start are they done with.
      for (auto& envelope : out->envelopes)
        out->covered.push_back(JournalContents::Covered{out->states.size(), std::move(envelope)});
      out->envelopes.clear();
      out->states.emplace_back(p.subspan(kHead));
    } else {
      out->envelopes.emplace_back(p.begin() + kHead, p.end());
    }
  }
  c.states_broken = missing_states;
  c.envelopes = !state;
  c.gap = false;
  c.next = index + 1;
  c.at += 4 + n;
  return true;
}

bool plausible_length(std::uint32_t n) { return n >= kMinRecord && n <= kMaxRecord; }

// Reads on from `c`, at most up to index `limit`.
void scan_from(vl::ByteView all, const DeviceKey& key, const SnapshotHash& base, Cursor& c,
               JournalContents* out, std::uint64_t limit = UINT64_MAX) {
  c.stop = Cursor::Stop::End;
  while (c.next < limit && all.size() - c.at >= 4) {
    const std::uint32_t n = vl::get_u32le(all.data() + c.at);
    if (n < kNonce || n > kMaxRecord || n > all.size() - c.at - 4) {
      c.stop = Cursor::Stop::Unopened;
      return;
    }
    if (!take_record(all, n, key, base, c, out)) return;
  }
}

// The records of `all` that follow each other on top of `base`, from the start and at most
// `limit` of them; returns the offset just past the last. What they hold goes to `out` when it
// is given.
std::size_t scan(vl::ByteView all, const DeviceKey& key, const SnapshotHash& base,
                 JournalContents* out, std::uint64_t limit = UINT64_MAX) {
  Cursor c;
  scan_from(all, key, base, c, out, limit);
  return c.at;
}

// The offset of the first record after `from` that opens on top of `base`, or nullopt. Only
// a length that fits, followed by the end, zeros or another length that could be one, is
// tried: past a damaged record no length tells where the next one starts.
std::optional<std::size_t> next_opening(vl::ByteView all, std::size_t from, const DeviceKey& key,
                                        const SnapshotHash& base) {
  for (std::size_t o = from; o < all.size() && all.size() - o >= 4 + kMinRecord; ++o) {
    const std::uint32_t n = vl::get_u32le(all.data() + o);
    if (!plausible_length(n) || n > all.size() - o - 4) continue;
    const std::size_t e = o + 4 + n;
    if (all.size() - e >= 4) {
      const std::uint32_t after = vl::get_u32le(all.data() + e);
      if (after != 0 && !plausible_length(after)) continue;
    }
    Cursor probe;
    probe.at = o;
    probe.gap = true;
    if (take_record(all, n, key, base, probe, nullptr)) return o;
  }
  return std::nullopt;
}

constexpr std::size_t kStateHead = 7 * 8;

// The file is kept written ahead with zeros past its last record: an append then lays its
// bytes over blocks that are already on disk, and fdatasync makes it durable without the
// metadata commit (size, allocation) that an append at the end needs on every record. A reader
// stops at the zeros as it stops at any torn end. The zeros grow with the file, so a long poll
// pays for a handful of extensions and a poll of one envelope writes little more than before.
constexpr std::size_t kMinAhead = 16 * 1024;
constexpr std::size_t kMaxAhead = 4 * 1024 * 1024;

// Where the next record of one journal goes, as this process last wrote it. It is believed only
// for the same file (device and inode), the same snapshot and the next index; otherwise the
// file is read to find the end of its records.
struct Tail {
  dev_t dev = 0;
  ino_t ino = 0;
  SnapshotHash base{};
  std::uint64_t next = 0;
  std::uint64_t end = 0;     // offset just past the last record
  std::uint64_t zeroed = 0;  // size of the file: zeros from `end` up to here
};

std::mutex& tails_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Tail>& tails() {
  static std::map<std::string, Tail> t;
  return t;
}

}  // namespace

SnapshotHash snapshot_hash(vl::ByteView sealed) { return vl::crypto::sha256(sealed); }

namespace {

// Seals `plain` (base, index and what the record holds) as one record under `ad`.
vl::Bytes seal_record(const DeviceKey& key, vl::ByteView plain, vl::ByteView ad) {
  std::array<std::uint8_t, kNonce> nonce{};
  vl::crypto::os_random().fill(nonce);
  vl::Bytes record(4 + kNonce + plain.size() + vl::crypto::kXChaCha20Poly1305TagSize);
  store_le(record.data(), record.size() - 4, 4);
  std::copy(nonce.begin(), nonce.end(), record.begin() + 4);
  vl::crypto::xchacha20poly1305_encrypt_into(key.view(), nonce, plain, ad,
                                             std::span<std::uint8_t>(record).subspan(4 + kNonce));
  return record;
}

vl::webshell::FileResult<void> append_record(vl::webshell::FileOps& files,
                                             const std::filesystem::path& journal,
                                             const DeviceKey& key, const SnapshotHash& base,
                                             std::uint64_t index, vl::Bytes record);

}  // namespace

vl::webshell::FileResult<void> journal_append(vl::webshell::FileOps& files,
                                              const std::filesystem::path& journal,
                                              const DeviceKey& key, const SnapshotHash& base,
                                              std::uint64_t index, vl::ByteView envelope) {
  vl::Bytes plain;
  plain.reserve(kHead + envelope.size());
  vl::append(plain, base);
  vl::put_u64le(plain, index);
  vl::append(plain, envelope);
  return append_record(files, journal, key, base, index, seal_record(key, plain, associated()));
}

vl::webshell::FileResult<void> journal_append_state(vl::webshell::FileOps& files,
                                                    const std::filesystem::path& journal,
                                                    const DeviceKey& key, const SnapshotHash& base,
                                                    std::uint64_t index, vl::ByteView state) {
  auto plain = vl::crypto::SecretBytes::for_overwrite(kHead + state.size());
  std::uint8_t* p = plain.data();
  std::copy(base.begin(), base.end(), p);
  store_le(p + 32, index, 8);
  std::copy(state.begin(), state.end(), p + kHead);
  return append_record(files, journal, key, base, index,
                       seal_record(key, plain.view(), state_associated()));
}

namespace {

// Opens the journal for record `index` on top of `base` and finds where that record goes (in
// `tail`, taken out of the table until the caller puts it back). Record 0 starts the file
// afresh, unless this process reserved room in it for that very record.
vl::webshell::FileResult<int> open_for(vl::webshell::FileOps& files,
                                       const std::filesystem::path& journal, const DeviceKey& key,
                                       const SnapshotHash& base, std::uint64_t index, Tail& tail) {
  const int flags = O_WRONLY | O_NOFOLLOW | (index == 0 ? O_CREAT : 0);
  auto fd = files.open(journal, flags, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto stat = files.fstat(*fd);
  if (!stat) {
    (void)files.close(*fd);
    return std::unexpected(stat.error());
  }
  const std::string name = journal.string();
  tail = Tail{};
  {
    const std::lock_guard hold(tails_lock());
    auto it = tails().find(name);
    if (it != tails().end()) {
      tail = it->second;
      // Whatever happens next, an entry is only put back once what it tells is on disk.
      tails().erase(it);
    }
  }
  const bool known = tail.dev == stat->device && tail.ino == stat->inode && tail.base == base &&
                     tail.next == index && tail.zeroed == stat->size;
  if (!known && index == 0) {
    tail = Tail{};
    if (auto t = files.ftruncate(*fd, 0); !t) {
      (void)files.close(*fd);
      return std::unexpected(t.error());
    }
  } else if (!known) {
    // Written by another process, before a restart or by an append that failed: record
    // `index` goes right behind the records before it (over a torn one, or one whose flush
    // failed, which the caller takes again).
    auto bytes = files.read_all(journal);
    if (!bytes) {
      (void)files.close(*fd);
      return std::unexpected(bytes.error());
    }
    tail = Tail{};
    tail.end = scan(vl::ByteView(*bytes), key, base, nullptr, index);
    tail.zeroed = stat->size;
  }
  tail.dev = stat->device;
  tail.ino = stat->inode;
  tail.base = base;
  return *fd;
}

void keep_tail(const std::filesystem::path& journal, const Tail& tail) {
  const std::lock_guard hold(tails_lock());
  tails().insert_or_assign(journal.string(), tail);
}

vl::webshell::FileResult<void> append_record(vl::webshell::FileOps& files,
                                             const std::filesystem::path& journal,
                                             const DeviceKey& key, const SnapshotHash& base,
                                             std::uint64_t index, vl::Bytes record) {
  const std::size_t record_size = record.size();
  Tail tail;
  auto fd = open_for(files, journal, key, base, index, tail);
  if (!fd) return std::unexpected(fd.error());

  vl::webshell::FileResult<void> w;
  const bool fits = record.size() <= tail.zeroed - std::min(tail.zeroed, tail.end);
  if (!fits) {
    const std::size_t ahead = std::clamp(static_cast<std::size_t>(tail.end), kMinAhead, kMaxAhead);
    record.resize(record.size() + ahead, 0);
  }
  w = files.pwrite_all(*fd, tail.end, record);
  // A record laid over zeros changes no metadata; one that extends the file does.
  if (w) w = fits ? files.fdatasync(*fd) : files.fsync(*fd);
  auto c = files.close(*fd);
  if (!w) return w;
  if (!c) return c;
  if (index == 0) {
    if (auto d = files.fsync_dir(journal.parent_path()); !d) return d;
  }
  if (fits) {
    tail.end += record.size();
  } else {
    tail.zeroed = tail.end + record.size();
    tail.end += record_size;
  }
  tail.next = index + 1;
  keep_tail(journal, tail);
  return {};
}

}  // namespace

vl::webshell::FileResult<void> journal_reserve(vl::webshell::FileOps& files,
                                               const std::filesystem::path& journal,
                                               const DeviceKey& key, const SnapshotHash& base,
                                               std::uint64_t index, std::size_t envelope_bytes) {
  Tail tail;
  auto fd = open_for(files, journal, key, base, index, tail);
  if (!fd) return std::unexpected(fd.error());
  const std::uint64_t need = kJournalRecordOverhead + static_cast<std::uint64_t>(envelope_bytes);
  vl::webshell::FileResult<void> w;
  if (tail.zeroed - std::min(tail.zeroed, tail.end) < need) {
    // Blocks allocated (reading as zeros) and flushed now are ones the record will only
    // overwrite: no space, size or allocation is left for its own write to need. Allocating
    // costs no writing of data where the file system can (else the C library writes them).
    const std::uint64_t from = std::max(tail.zeroed, tail.end);
    const std::uint64_t ahead =
        std::clamp(static_cast<std::size_t>(tail.end), kMinAhead, kMaxAhead);
    const std::uint64_t to = tail.end + need + ahead;
    w = files.fallocate(*fd, from, to - from);
    if (w) w = files.fsync(*fd);
    if (w && index == 0) w = files.fsync_dir(journal.parent_path());
    if (w) tail.zeroed = to;
  }
  auto c = files.close(*fd);
  if (!w) return w;
  if (!c) return c;
  tail.next = index;
  keep_tail(journal, tail);
  return {};
}

JournalContents journal_read_all(vl::webshell::FileOps& files, const std::filesystem::path& journal,
                                 const DeviceKey& key, const SnapshotHash& base) {
  JournalContents out;
  auto bytes = files.read_all(journal);
  if (!bytes) return out;
  const vl::ByteView all(*bytes);
  Cursor c;
  scan_from(all, key, base, c, &out);
  out.stale = c.at == 0 && c.stop == Cursor::Stop::Other && c.other_base;
  // What follows a record that does not open is a torn append (the last record cut short, or
  // the zeros written ahead) unless a record that opens lies behind it: then it is damage.
  while (c.stop == Cursor::Stop::Unopened) {
    const auto found = next_opening(all, c.at + 1, key, base);
    if (!found) break;
    out.damaged = true;
    // A record whose length alone was changed opens with the length the gap leaves it.
    const std::size_t span = *found - c.at;
    if (span >= 4 + kMinRecord && take_record(all, span - 4, key, base, c, &out)) {
      scan_from(all, key, base, c, &out);
      continue;
    }
    c.at = *found;
    c.gap = true;
    scan_from(all, key, base, c, &out);
  }
  return out;
}

std::vector<vl::Bytes> envelopes_to_take(JournalContents& held, std::size_t applied) {
  std::vector<vl::Bytes> out;
  out.reserve(held.covered.size() + held.envelopes.size());
  for (auto& c : held.covered) {
    if (c.by >= applied) out.push_back(std::move(c.envelope));
  }
  for (auto& envelope : held.envelopes) out.push_back(std::move(envelope));
  held.covered.clear();
  held.envelopes.clear();
  return out;
}

std::size_t envelopes_taken_again(const JournalContents& held, std::size_t applied) {
  return static_cast<std::size_t>(std::count_if(held.covered.begin(), held.covered.end(),
                                                [&](const auto& c) { return c.by >= applied; }));
}

std::vector<vl::Bytes> journal_read(vl::webshell::FileOps& files,
                                    const std::filesystem::path& journal, const DeviceKey& key,
                                    const SnapshotHash& base) {
  return std::move(journal_read_all(files, journal, key, base).envelopes);
}

vl::crypto::SecretBytes encode_state_record(const model::SnapshotLayout& before,
                                            const model::SnapshotChange& change) {
  auto out = vl::crypto::SecretBytes::for_overwrite(state_record_size(change));
  std::uint8_t* p = out.data();
  for (std::size_t v : {before.head, before.log, before.tail, change.log_kept, change.head.size(),
                        change.log_added.size(), change.tail.size()}) {
    store_le(p, v, 8);
    p += 8;
  }
  p = std::copy(change.head.begin(), change.head.end(), p);
  p = std::copy(change.log_added.begin(), change.log_added.end(), p);
  std::copy(change.tail.begin(), change.tail.end(), p);
  return out;
}

std::size_t state_record_size(const model::SnapshotChange& change) {
  return kStateHead + change.head.size() + change.log_added.size() + change.tail.size();
}

std::optional<vl::crypto::SecretBytes> apply_state_record(vl::ByteView text, vl::ByteView record) {
  if (record.size() < kStateHead) return std::nullopt;
  std::array<std::uint64_t, 7> f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = vl::get_u64le(record.data() + 8 * i);
  const auto [head, log, tail, kept, new_head, added, new_tail] = f;
  // Every length is checked against what is there before any sum of them is formed.
  if (head > text.size() || log > text.size() - head || tail != text.size() - head - log)
    return std::nullopt;
  if (kept > log) return std::nullopt;
  const std::size_t rest = record.size() - kStateHead;
  if (new_head > rest || added > rest - new_head || new_tail != rest - new_head - added)
    return std::nullopt;
  const vl::ByteView body = record.subspan(kStateHead);
  auto out = vl::crypto::SecretBytes::for_overwrite(new_head + kept + added + new_tail);
  std::uint8_t* p = out.data();
  p = std::copy_n(body.begin(), new_head, p);
  p = std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(head), kept, p);
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(new_head), added + new_tail, p);
  return out;
}

namespace {

constexpr std::uint64_t kKeptBit = std::uint64_t{1} << 63;

std::size_t delta_text_size(const model::SnapshotDelta::Text& t) {
  return 3 * 8 + 16 * t.pieces.size();
}

std::uint8_t* encode_text(std::uint8_t* p, const model::SnapshotDelta::Text& t) {
  for (std::uint64_t v :
       {static_cast<std::uint64_t>(t.base_size), static_cast<std::uint64_t>(t.size),
        static_cast<std::uint64_t>(t.pieces.size())}) {
    store_le(p, v, 8);
    p += 8;
  }
  for (const auto& piece : t.pieces) {
    store_le(p, piece.size | (piece.kept ? kKeptBit : 0), 8);
    store_le(p + 8, piece.kept ? piece.at : 0, 8);
    p += 16;
  }
  return p;
}

// One text as the pieces of another: each piece names a span of bytes that stays valid as long
// as the records and the first text do, so that applying many records copies the text once.
struct Spans {
  std::vector<vl::ByteView> parts;
  std::vector<std::size_t> ends;  // ends[i]: the text's offset just past parts[i]
  [[nodiscard]] std::size_t size() const noexcept { return ends.empty() ? 0 : ends.back(); }
  void push(vl::ByteView part) {
    if (part.empty()) return;
    parts.push_back(part);
    ends.push_back(size() + part.size());
  }
};

// Reads one text's pieces at `at` in `record` and makes them of `before`; `added` is where the
// next written bytes lie. False when the record does not fit `before`.
bool apply_text(vl::ByteView record, std::size_t& at, const Spans& before, vl::ByteView& added,
                Spans& after) {
  if (record.size() - at < 24) return false;
  const std::uint64_t base_size = vl::get_u64le(record.data() + at);
  const std::uint64_t size = vl::get_u64le(record.data() + at + 8);
  const std::uint64_t count = vl::get_u64le(record.data() + at + 16);
  at += 24;
  if (base_size != before.size() || count > (record.size() - at) / 16) return false;
  after = Spans();
  for (std::uint64_t i = 0; i < count; ++i, at += 16) {
    const std::uint64_t word = vl::get_u64le(record.data() + at);
    const std::uint64_t from = vl::get_u64le(record.data() + at + 8);
    const std::uint64_t n = word & ~kKeptBit;
    if ((word & kKeptBit) == 0) {
      if (n > added.size()) return false;
      after.push(added.first(n));
      added = added.subspan(n);
      continue;
    }
    if (from > before.size() || n > before.size() - from) return false;
    // The first part that reaches past `from`, then every part up to from + n.
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(before.ends.begin(), before.ends.end(), from) - before.ends.begin());
    std::uint64_t pos = from;
    const std::uint64_t end = from + n;
    while (pos < end) {
      const std::size_t start = before.ends[k] - before.parts[k].size();
      const std::size_t off = pos - start;
      const std::size_t take = std::min<std::uint64_t>(before.parts[k].size() - off, end - pos);
      after.push(before.parts[k].subspan(off, take));
      pos += take;
      ++k;
    }
  }
  return after.size() == size;
}

vl::crypto::SecretBytes joined(const Spans& spans) {
  auto out = vl::crypto::SecretBytes::for_overwrite(spans.size());
  std::uint8_t* p = out.data();
  for (const auto& part : spans.parts) p = std::copy(part.begin(), part.end(), p);
  return out;
}

// The sealed client pickle's bytes in a snapshot's plain text: the byte array right after its
// first key, as the snapshot writer lays it out (no white space); the offset past it in `end`.
std::optional<vl::Bytes> pickle_bytes(vl::ByteView text, std::size_t& end) {
  const std::string_view t = vl::as_string(text);
  if (!t.starts_with(model::kSnapshotPickleKey) || t.size() <= model::kSnapshotPickleAt ||
      t[model::kSnapshotPickleAt] != '[')
    return std::nullopt;
  // The array holds only numbers and commas: its closing bracket is the first one after it.
  const std::size_t close = t.find(']', model::kSnapshotPickleAt);
  if (close == std::string_view::npos) return std::nullopt;
  end = close + 1;
  if (end == model::kSnapshotPickleAt + 2) return vl::Bytes();
  // Read in place by the JSON reader, whose byte-array path takes the bulk of a long array in
  // blocks (reading a few characters before each, which the key in front provides); the sealed
  // bytes are no secret.
  vl::json::Cursor cursor(t.substr(0, end));
  if (!cursor.eat_text(model::kSnapshotPickleKey)) return std::nullopt;
  vl::json::Value array;
  if (!cursor.value(array, 1) || cursor.pos() != end) return std::nullopt;
  return array.take_bytes();
}

}  // namespace

std::size_t delta_record_size(const model::SnapshotDelta& delta) {
  return 16 + delta_text_size(delta.outer) + delta_text_size(delta.pickle) + delta.added.size();
}

vl::crypto::SecretBytes encode_delta_record(const model::SnapshotDelta& delta) {
  auto out = vl::crypto::SecretBytes::for_overwrite(delta_record_size(delta));
  std::uint8_t* p = out.data();
  store_le(p, kDeltaMagic, 8);
  store_le(p + 8, kDeltaVersion, 8);
  p = encode_text(p + 16, delta.outer);
  p = encode_text(p, delta.pickle);
  std::copy(delta.added.begin(), delta.added.end(), p);
  return out;
}

ReplayedState apply_state_records(vl::ByteView text,
                                  const std::vector<vl::crypto::SecretBytes>& records,
                                  const DeviceKey& key) {
  ReplayedState out;
  // The text stays where the caller holds it until a record of the earlier form makes another;
  // a copy is made only where the whole text is handed back.
  std::optional<vl::crypto::SecretBytes> owned;
  vl::ByteView current = text;
  const auto whole = [&]() -> ReplayedState& {
    out.text = owned ? std::move(*owned) : vl::crypto::SecretBytes(text);
    return out;
  };
  // Records of the earlier form change the whole text; those of the delta form its two parts.
  std::size_t i = 0;
  for (; i < records.size() && !is_delta_record(records[i].view()); ++i) {
    auto next = apply_state_record(current, records[i].view());
    if (!next) return std::move(whole());
    owned = std::move(*next);
    current = owned->view();
    ++out.applied;
  }
  if (i == records.size()) return std::move(whole());
  std::size_t pickle_end = 0;
  auto sealed_pickle = pickle_bytes(current, pickle_end);
  if (!sealed_pickle) return std::move(whole());
  auto pickle = model::open_blob(key.view(), *sealed_pickle);
  if (!pickle) return std::move(whole());
  vl::crypto::SecretBytes outer = vl::crypto::SecretBytes::for_overwrite(
      current.size() - (pickle_end - model::kSnapshotPickleAt));
  std::copy_n(current.data(), model::kSnapshotPickleAt, outer.data());
  std::copy(current.begin() + static_cast<std::ptrdiff_t>(pickle_end), current.end(),
            outer.data() + model::kSnapshotPickleAt);
  Spans o;
  Spans p;
  o.push(outer.view());
  p.push(pickle->view());
  std::size_t applied = out.applied;
  for (; i < records.size(); ++i) {
    const vl::ByteView r = records[i].view();
    if (!is_delta_record(r)) break;
    std::size_t at = 16;
    // The written bytes follow both texts' pieces: find where they begin first.
    std::size_t scan_at = at;
    if (r.size() - scan_at < 24) break;
    const std::uint64_t outer_count = vl::get_u64le(r.data() + scan_at + 16);
    if (outer_count > (r.size() - scan_at - 24) / 16) break;
    scan_at += 24 + 16 * outer_count;
    if (r.size() - scan_at < 24) break;
    const std::uint64_t pickle_count = vl::get_u64le(r.data() + scan_at + 16);
    if (pickle_count > (r.size() - scan_at - 24) / 16) break;
    scan_at += 24 + 16 * pickle_count;
    vl::ByteView added = r.subspan(scan_at);
    Spans o2;
    Spans p2;
    if (!apply_text(r, at, o, added, o2) || !apply_text(r, at, p, added, p2) || !added.empty())
      break;
    o = std::move(o2);
    p = std::move(p2);
    ++applied;
  }
  if (applied == out.applied) return std::move(whole());
  out.applied = applied;
  out.split = true;
  out.outer = joined(o);
  out.pickle = joined(p);
  return out;
}

}  // namespace velsora::desktop::core
