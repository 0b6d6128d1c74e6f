#include <algorithm>
#include <optional>
#include <string>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/stored_json.hpp>
#include <velsora/store/legacy_journal.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/json/json.hpp>

namespace velsora::store::legacy {
namespace {

// Binds every record to its purpose: a snapshot sealed under the same key never reads as one,
// and neither kind of record reads as the other (a reader that knows only envelopes stops at
// the first state record rather than taking it for an envelope).
constexpr std::string_view kAssociated = "velsora receive journal 1";
constexpr std::string_view kStateAssociated = "velsora state journal 1";
constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kHead = 32 + 8;  // base snapshot hash, record index
constexpr std::size_t kMaxRecord = kJournalRecordLimit;
// Where the client pickle's value (a byte array) begins in a snapshot's plain text.
constexpr std::string_view kSnapshotPickleKey = "{\"client_pickle\":";
constexpr std::size_t kSnapshotPickleAt = kSnapshotPickleKey.size();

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
  if (!std::equal(base.begin(), base.end(), p.begin()) ||
      (c.gap ? index < c.next : index != c.next)) {
    c.stop = Cursor::Stop::Other;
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

}  // namespace

SnapshotHash snapshot_hash(vl::ByteView sealed) { return vl::crypto::sha256(sealed); }

JournalContents journal_read_all(vl::webshell::FileOps& files, const std::filesystem::path& journal,
                                 const DeviceKey& key, const SnapshotHash& base) {
  JournalContents out;
  auto bytes = files.read_all(journal);
  if (!bytes) return out;
  const vl::ByteView all(*bytes);
  Cursor c;
  scan_from(all, key, base, c, &out);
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
  if (!t.starts_with(kSnapshotPickleKey) || t.size() <= kSnapshotPickleAt ||
      t[kSnapshotPickleAt] != '[')
    return std::nullopt;
  // The array holds only numbers and commas: its closing bracket is the first one after it.
  const std::size_t close = t.find(']', kSnapshotPickleAt);
  if (close == std::string_view::npos) return std::nullopt;
  end = close + 1;
  if (end == kSnapshotPickleAt + 2) return vl::Bytes();
  // Read in place by the JSON reader, whose byte-array path takes the bulk of a long array in
  // blocks (reading a few characters before each, which the key in front provides); the sealed
  // bytes are no secret.
  vl::json::Cursor cursor(t.substr(0, end));
  if (!cursor.eat_text(kSnapshotPickleKey)) return std::nullopt;
  vl::json::Value array;
  if (!cursor.value(array, 1) || cursor.pos() != end) return std::nullopt;
  return array.take_bytes();
}

}  // namespace

namespace {

// The two texts of the later form, as they were split.
struct ReplayedState {
  vl::crypto::SecretBytes text;
  bool split = false;
  vl::crypto::SecretBytes outer;
  vl::crypto::SecretBytes pickle;
  std::size_t applied = 0;
};

ReplayedState apply_records(vl::ByteView text, const std::vector<vl::crypto::SecretBytes>& records,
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
  vl::crypto::SecretBytes outer =
      vl::crypto::SecretBytes::for_overwrite(current.size() - (pickle_end - kSnapshotPickleAt));
  std::copy_n(current.data(), kSnapshotPickleAt, outer.data());
  std::copy(current.begin() + static_cast<std::ptrdiff_t>(pickle_end), current.end(),
            outer.data() + kSnapshotPickleAt);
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

}  // namespace

ReplayedText apply_state_records(vl::ByteView text,
                                 const std::vector<vl::crypto::SecretBytes>& records,
                                 const DeviceKey& key, vl::crypto::Random& random) {
  ReplayedState replayed = apply_records(text, records, key);
  ReplayedText out;
  out.applied = replayed.applied;
  if (!replayed.split) {
    out.text = std::move(replayed.text);
    return out;
  }
  // The pickle's own text goes back into its place sealed, as a snapshot holds it.
  const vl::Bytes sealed = model::seal_blob(key.view(), replayed.pickle.view(), random);
  const vl::ByteView o = replayed.outer.view();
  std::string joined;
  joined.reserve(o.size() + model::json_byte_array_bound(sealed.size()));
  joined.append(vl::as_string(o.first(kSnapshotPickleAt)));
  model::write_json_byte_array(sealed, joined);
  joined.append(vl::as_string(o.subspan(kSnapshotPickleAt)));
  out.text = vl::crypto::SecretBytes(vl::as_bytes(joined));
  vl::crypto::wipe(joined.data(), joined.size());
  return out;
}

bool opens_as_legacy(vl::ByteView sealed_record, const DeviceKey& key) {
  if (sealed_record.size() < kNonce + vl::crypto::kXChaCha20Poly1305TagSize) return false;
  const vl::crypto::FixedView<24> nonce(sealed_record.data(), kNonce);
  for (const vl::ByteView ad : {associated(), state_associated()}) {
    if (vl::crypto::xchacha20poly1305_decrypt(key.view(), nonce, sealed_record.subspan(kNonce), ad))
      return true;
  }
  return false;
}

}  // namespace velsora::store::legacy
