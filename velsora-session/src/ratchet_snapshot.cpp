#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <velsora/session/ratchet_snapshot.hpp>
#include <vl/json/json.hpp>

namespace velsora::session {
namespace {

namespace json = vl::json;
using vl::crypto::Secret;
using vl::crypto::SecretBytes;

// ---- writing ----

class Out {
 public:
  // Sized once to the bound and cut to what was written, so the buffer never grows and leaves
  // no copy behind.
  explicit Out(std::size_t bound) { text_.resize(bound); }
  void raw(std::string_view s) {
    room(s.size());
    std::memcpy(text_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  void number(std::uint64_t v) {
    std::array<char, 20> digits{};
    const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), v);
    raw(std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data())));
  }
  void bytes(ByteView b) {
    room(json::byte_array_bound(b.size()));
    n_ += json::write_byte_array(b, reinterpret_cast<char*>(text_.data() + n_));
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  SecretBytes take() {
    text_.resize(n_);
    return std::move(text_);
  }

 private:
  void room(std::size_t n) const {
    vl::expect_or_fault(text_.size() - n_ >= n, "the ratchet snapshot fits its bound");
  }
  SecretBytes text_;
  std::size_t n_ = 0;
};

// ---- reading ----

using Fail = std::unexpected<std::string_view>;

constexpr std::string_view kExpectRatchet = "struct RatchetSnapshot";
constexpr std::string_view kExpectSend = "struct SendChainSnap";
constexpr std::string_view kExpectRecv = "struct RecvChainSnap";
constexpr std::string_view kExpect32 = "an array of length 32";
constexpr std::string_view kExpectTuple = "a tuple of size 4";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectU32 = "a u32";
constexpr std::string_view kExpectU64 = "a u64";
constexpr std::string_view kExpectByte = "a u8";
constexpr std::string_view kExpectBool = "a boolean";

std::expected<std::uint8_t, std::string_view> read_byte(const json::Value& v) {
  const auto n = v.as_u64();
  if (!n || *n > 255) return Fail(kExpectByte);
  return static_cast<std::uint8_t>(*n);
}

// Fills out with exactly out.size() bytes.
std::expected<void, std::string_view> read_fixed(const json::Value* v,
                                                 std::span<std::uint8_t> out) {
  if (const auto bytes = v ? v->as_bytes() : std::nullopt) {
    if (bytes->size() != out.size()) return Fail(kExpect32);
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
  }
  const json::Array* a = v ? v->as_array() : nullptr;
  if (!a || a->size() != out.size()) return Fail(kExpect32);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto b = read_byte((*a)[i]);
    if (!b) return Fail(b.error());
    out[i] = *b;
  }
  return {};
}

template <class Sink>
std::expected<void, std::string_view> read_bytes(const json::Value& v, Sink& out) {
  if (const auto bytes = v.as_bytes()) {
    out.resize(bytes->size());
    std::copy(bytes->begin(), bytes->end(), out.data());
    return {};
  }
  const json::Array* a = v.as_array();
  if (!a) return Fail(kExpectSequence);
  out.resize(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto b = read_byte((*a)[i]);
    if (!b) return Fail(b.error());
    out[i] = *b;
  }
  return {};
}

std::expected<std::uint32_t, std::string_view> read_u32(const json::Value* v) {
  const auto n = v ? v->as_u64() : std::nullopt;
  if (!n || *n > 0xFFFFFFFFu) return Fail(kExpectU32);
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint64_t, std::string_view> read_u64(const json::Value* v) {
  const auto n = v ? v->as_u64() : std::nullopt;
  if (!n) return Fail(kExpectU64);
  return *n;
}

// A field that is missing or null is absent.
bool absent(const json::Value* v) { return v == nullptr || v->is_null(); }

std::expected<json::RecordFields, std::string_view> fields_of(const json::Value& v,
                                                              std::span<const json::Field> fields,
                                                              std::string_view expected) {
  const json::RecordShape shape{fields, fields.size(), true, true};
  auto r = json::read_record(v, shape);
  if (!r) return Fail(expected);
  return std::move(*r);
}

constexpr std::array<json::Field, 4> kSendFields = {
    {{"chain_key"}, {"index"}, {"epoch_pub"}, {"epoch_ct"}}};
constexpr std::array<json::Field, 3> kRecvFields = {{{"chain_key"}, {"index"}, {"epoch_id"}}};
constexpr std::array<json::Field, 9> kRatchetFields = {{{"root"},
                                                        {"self_kp_seed", false},
                                                        {"peer_pub", false},
                                                        {"need_send_ratchet"},
                                                        {"send", false},
                                                        {"recv", false},
                                                        {"prev_send_count"},
                                                        {"skipped"},
                                                        {"skip_seq"}}};

std::expected<SendChainSnap, std::string_view> read_send(const json::Value& v) {
  auto f = fields_of(v, kSendFields, kExpectSend);
  if (!f) return Fail(f.error());
  SendChainSnap s;
  if (auto r = read_fixed((*f)[0], s.chain_key.mutable_view()); !r) return Fail(r.error());
  auto index = read_u32((*f)[1]);
  if (!index) return Fail(index.error());
  s.index = *index;
  if (auto r = read_bytes(*(*f)[2], s.epoch_pub); !r) return Fail(r.error());
  if (auto r = read_bytes(*(*f)[3], s.epoch_ct); !r) return Fail(r.error());
  return s;
}

std::expected<RecvChainSnap, std::string_view> read_recv(const json::Value& v) {
  auto f = fields_of(v, kRecvFields, kExpectRecv);
  if (!f) return Fail(f.error());
  RecvChainSnap s;
  if (auto r = read_fixed((*f)[0], s.chain_key.mutable_view()); !r) return Fail(r.error());
  auto index = read_u32((*f)[1]);
  if (!index) return Fail(index.error());
  s.index = *index;
  if (auto r = read_fixed((*f)[2], s.epoch_id); !r) return Fail(r.error());
  return s;
}

std::expected<SkippedEntry, std::string_view> read_entry(const json::Value& v) {
  const json::Array* a = v.as_array();
  if (!a || a->size() != 4) return Fail(kExpectTuple);
  SkippedEntry e;
  if (auto r = read_fixed(&(*a)[0], e.epoch_id); !r) return Fail(r.error());
  auto index = read_u32(&(*a)[1]);
  if (!index) return Fail(index.error());
  e.index = *index;
  if (auto r = read_fixed(&(*a)[2], e.message_key.mutable_view()); !r) return Fail(r.error());
  auto seq = read_u64(&(*a)[3]);
  if (!seq) return Fail(seq.error());
  e.seq = *seq;
  return e;
}

std::expected<RatchetSnapshot, std::string_view> read_snapshot(const json::Value& v) {
  auto f = fields_of(v, kRatchetFields, kExpectRatchet);
  if (!f) return Fail(f.error());
  const json::RecordFields& x = *f;
  RatchetSnapshot s;
  if (auto r = read_fixed(x[0], s.root.mutable_view()); !r) return Fail(r.error());
  if (!absent(x[1])) {
    SecretBytes seed;
    if (auto r = read_bytes(*x[1], seed); !r) return Fail(r.error());
    s.self_kp_seed = std::move(seed);
  }
  if (!absent(x[2])) {
    Bytes pub;
    if (auto r = read_bytes(*x[2], pub); !r) return Fail(r.error());
    s.peer_pub = std::move(pub);
  }
  const auto need = x[3]->as_bool();
  if (!need) return Fail(kExpectBool);
  s.need_send_ratchet = *need;
  if (!absent(x[4])) {
    auto send = read_send(*x[4]);
    if (!send) return Fail(send.error());
    s.send = std::move(*send);
  }
  if (!absent(x[5])) {
    auto recv = read_recv(*x[5]);
    if (!recv) return Fail(recv.error());
    s.recv = std::move(*recv);
  }
  auto prev = read_u32(x[6]);
  if (!prev) return Fail(prev.error());
  s.prev_send_count = *prev;
  const json::Array* skipped = x[7]->as_array();
  if (!skipped) return Fail(kExpectSequence);
  s.skipped.reserve(skipped->size());
  for (const auto& item : *skipped) {
    auto e = read_entry(item);
    if (!e) return Fail(e.error());
    s.skipped.push_back(std::move(*e));
  }
  auto seq = read_u64(x[8]);
  if (!seq) return Fail(seq.error());
  s.skip_seq = *seq;
  return s;
}

// Wipes the parsed tree whatever happens to the record read from it.
struct WipedTree {
  json::Value value;
  ~WipedTree() { json::wipe(value); }
};

}  // namespace

RatchetSnapshot ratchet_to_snapshot(const PqRatchet& r) {
  RatchetSnapshot s;
  s.root = r.root.clone();
  if (r.self_kp) s.self_kp_seed = SecretBytes(r.self_kp->seed_bytes());
  if (r.peer_pub) s.peer_pub = Bytes(r.peer_pub->bytes().begin(), r.peer_pub->bytes().end());
  s.need_send_ratchet = r.need_send_ratchet;
  if (r.send)
    s.send = SendChainSnap{r.send->chain_key.clone(), r.send->index, r.send->epoch_pub,
                           r.send->epoch_ct};
  if (r.recv) s.recv = RecvChainSnap{r.recv->chain_key.clone(), r.recv->index, r.recv->epoch_id};
  s.prev_send_count = r.prev_send_count;
  s.skipped.reserve(r.skipped.size());
  for (const auto& [id, k] : r.skipped)
    s.skipped.push_back({id.epoch_id, id.index, k.message_key.clone(), k.seq});
  s.skip_seq = r.skip_seq;
  return s;
}

SecretBytes write_ratchet_snapshot_json(const RatchetSnapshot& s) {
  // Four characters per byte at most, so the buffer never grows and leaves no copy behind.
  std::size_t bound = 512 + 4 * (32 * 3 + 32 + 64);
  if (s.peer_pub) bound += 4 * s.peer_pub->size();
  if (s.send) bound += 4 * (s.send->epoch_pub.size() + s.send->epoch_ct.size());
  bound += s.skipped.size() * (4 * 64 + 40);
  Out o(bound);
  o.raw("{\"root\":");
  o.bytes(s.root.view());
  o.raw(",\"self_kp_seed\":");
  if (s.self_kp_seed)
    o.bytes(s.self_kp_seed->view());
  else
    o.raw("null");
  o.raw(",\"peer_pub\":");
  if (s.peer_pub)
    o.bytes(*s.peer_pub);
  else
    o.raw("null");
  o.raw(",\"need_send_ratchet\":");
  o.boolean(s.need_send_ratchet);
  o.raw(",\"send\":");
  if (s.send) {
    o.raw("{\"chain_key\":");
    o.bytes(s.send->chain_key.view());
    o.raw(",\"index\":");
    o.number(s.send->index);
    o.raw(",\"epoch_pub\":");
    o.bytes(s.send->epoch_pub);
    o.raw(",\"epoch_ct\":");
    o.bytes(s.send->epoch_ct);
    o.raw("}");
  } else {
    o.raw("null");
  }
  o.raw(",\"recv\":");
  if (s.recv) {
    o.raw("{\"chain_key\":");
    o.bytes(s.recv->chain_key.view());
    o.raw(",\"index\":");
    o.number(s.recv->index);
    o.raw(",\"epoch_id\":");
    o.bytes(s.recv->epoch_id);
    o.raw("}");
  } else {
    o.raw("null");
  }
  o.raw(",\"prev_send_count\":");
  o.number(s.prev_send_count);
  o.raw(",\"skipped\":[");
  for (std::size_t i = 0; i < s.skipped.size(); ++i) {
    const auto& e = s.skipped[i];
    if (i) o.raw(",");
    o.raw("[");
    o.bytes(e.epoch_id);
    o.raw(",");
    o.number(e.index);
    o.raw(",");
    o.bytes(e.message_key.view());
    o.raw(",");
    o.number(e.seq);
    o.raw("]");
  }
  o.raw("],\"skip_seq\":");
  o.number(s.skip_seq);
  o.raw("}");
  return o.take();
}

std::expected<RatchetSnapshot, std::string_view> read_ratchet_snapshot_json(ByteView text) {
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::keep;  // the record reader refuses a field twice
  options.secret = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return Fail(kExpectRatchet);
  WipedTree tree{std::move(*parsed)};
  return read_snapshot(tree.value);
}

std::expected<PqRatchet, SessionError> ratchet_from_snapshot(RatchetSnapshot s) {
  const std::unexpected<SessionError> bad{SessionError::PickleInvalid};
  PqRatchet r;
  if (s.self_kp_seed) {
    auto kp = kem_keypair_from_seed(s.self_kp_seed->view());
    if (!kp) return bad;
    r.self_kp = std::move(*kp);
  }
  if (s.peer_pub) {
    auto pub = kem_parse_encapsulation_key(*s.peer_pub);
    if (!pub) return bad;
    r.peer_pub = std::move(*pub);
  }
  r.root = std::move(s.root);
  r.need_send_ratchet = s.need_send_ratchet;
  if (s.send)
    r.send = SendChain{std::move(s.send->chain_key), s.send->index, std::move(s.send->epoch_pub),
                       std::move(s.send->epoch_ct)};
  if (s.recv) r.recv = RecvChain{std::move(s.recv->chain_key), s.recv->index, s.recv->epoch_id};
  r.prev_send_count = s.prev_send_count;
  // In list order: a later entry for the same message replaces an earlier one, and no limit
  // applies until the next key is stored.
  for (auto& e : s.skipped)
    r.skipped.insert_or_assign(SkippedKeyId{e.epoch_id, e.index},
                               SkippedKey{std::move(e.message_key), e.seq});
  r.skip_seq = s.skip_seq;
  return r;
}

}  // namespace velsora::session
