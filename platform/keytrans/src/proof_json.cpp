// The lookup proof's JSON form. The ten top-level names are the client's contract; the nested
// forms ({"leaf","siblings"} and {"depth","hash"}) are ours.

#include <algorithm>
#include <array>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>
#include <vl/keytrans/lookup.hpp>

namespace vl::keytrans {

namespace {

namespace json = vl::json;
using Malformed = std::unexpected<Error>;

// The real nesting is 4 (proof, path, siblings, sibling); a little room for unknown members.
constexpr std::size_t kMaxDepth = 8;
// A path has at most one sibling for each depth from 1 to 256.
constexpr std::size_t kMaxSiblings = 256;

// Accepts only text of exactly 2N hex digits, for example 64 for a 32-byte hash. Checking the
// length before decoding is what guarantees that the copy fits out.
template <std::size_t N>
bool read_fixed_hex(const json::Value* v, std::array<std::uint8_t, N>& out) {
  const std::string* s = v->as_string();
  if (s == nullptr || s->size() != 2 * N) return false;
  auto bytes = vl::crypto::hex_decode(*s);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// Checks each entry's form and range but not the order of depths, repeats or default hashes;
// is_canonical covers those when verify_lookup runs. On failure out may hold the entries read so
// far, so callers must discard it.
bool read_siblings(const json::Value* v, std::vector<Sibling>& out) {
  const json::Array* items = v->as_array();
  if (items == nullptr || items->size() > kMaxSiblings) return false;
  static constexpr json::Field kFields[] = {{"depth"}, {"hash"}};
  const json::RecordShape shape{kFields, 0, true, false};
  out.clear();
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto fields = json::read_record(item, shape);
    if (!fields) return false;
    const auto depth = (*fields)[0]->as_u64();
    // The range test has to precede the narrowing to 16 bits below, which would otherwise turn
    // 65537 into 1.
    if (!depth || *depth < 1 || *depth > 256) return false;
    Sibling s{static_cast<std::uint16_t>(*depth), {}};
    if (!read_fixed_hex((*fields)[1], s.hash)) return false;
    out.push_back(s);
  }
  return true;
}

bool read_path(const json::Value* v, Path& out) {
  static constexpr json::Field kFields[] = {{"leaf"}, {"siblings"}};
  auto fields = json::read_record(*v, {kFields, 0, true, false});
  // The && order matters: the field pointers may be used only once read_record has succeeded.
  return fields && read_fixed_hex((*fields)[0], out.leaf) &&
         read_siblings((*fields)[1], out.siblings);
}

// There is no leaf member here, because a freshness path starts from an empty position whose node
// the verifier already knows.
bool read_freshness(const json::Value* v, std::vector<Sibling>& out) {
  static constexpr json::Field kFields[] = {{"siblings"}};
  auto fields = json::read_record(*v, {kFields, 0, true, false});
  return fields && read_siblings((*fields)[0], out);
}

void put_hex(std::string& out, ByteView b) { json::append_string(out, vl::crypto::hex_encode(b)); }

// Writes just the member, without enclosing braces, so that put_path can place it after the leaf
// and write_lookup_proof can wrap it alone. Entries keep their given order, and an empty list
// still yields an empty array.
void put_siblings(std::string& out, const std::vector<Sibling>& siblings) {
  out += "\"siblings\":[";
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"depth\":";
    json::append_number(out, std::uint64_t{siblings[i].depth});
    out += ",\"hash\":";
    put_hex(out, siblings[i].hash);
    out += '}';
  }
  out += ']';
}

void put_path(std::string& out, const Path& p) {
  out += "{\"leaf\":";
  put_hex(out, p.leaf);
  out += ',';
  put_siblings(out, p.siblings);
  out += '}';
}

}  // namespace

// Checks size, then syntax, then the member set, then each member's form. It proves nothing about
// the hashes or VRF proofs, which is verify_lookup's work. Epoch 0 parses here and is refused
// there as EpochOutOfRange, while version 0 is already malformed.
std::expected<LookupProof, Error> parse_lookup_proof(std::string_view text) {
  // Tested before parsing, so oversized text costs no parsing work.
  if (text.size() > kMaxProofText) return Malformed(Error::ProofTooLarge);
  json::ParseOptions options;
  options.max_depth = kMaxDepth;
  auto doc = json::parse(text, options);
  if (!doc) return Malformed(Error::MalformedProof);

  // The order of this table fixes the indexes used below: fields[0] is the epoch, fields[1] the
  // value and fields[9] the nonce. Moving an entry means renumbering those reads.
  static constexpr json::Field kFields[] = {{"epoch"},           {"value"},
                                            {"version"},         {"existence_vrf_proof"},
                                            {"existence_proof"}, {"marker_vrf_proof"},
                                            {"marker_proof"},    {"freshness_vrf_proof"},
                                            {"freshness_proof"}, {"commitment_nonce"}};
  auto f = json::read_record(*doc, {kFields, 0, true, false});
  if (!f) return Malformed(Error::MalformedProof);
  const auto& fields = *f;

  LookupProof p;
  const auto epoch = fields[0]->as_u64();
  const auto version = fields[2]->as_u64();
  if (!epoch || !version || *version == 0) return Malformed(Error::MalformedProof);
  p.epoch = *epoch;
  p.version = *version;
  const std::string* value = fields[1]->as_string();
  // The bound is doubled because each value byte takes two hex digits.
  if (value == nullptr || value->empty() || value->size() > 2 * kMaxValueSize)
    return Malformed(Error::MalformedProof);
  auto value_bytes = vl::crypto::hex_decode(*value);
  if (!value_bytes) return Malformed(Error::MalformedProof);
  p.value = std::move(*value_bytes);
  if (!read_fixed_hex(fields[3], p.existence_vrf_proof) ||
      !read_path(fields[4], p.existence_proof) || !read_fixed_hex(fields[5], p.marker_vrf_proof) ||
      !read_path(fields[6], p.marker_proof) || !read_fixed_hex(fields[7], p.freshness_vrf_proof) ||
      !read_freshness(fields[8], p.freshness_proof) ||
      !read_fixed_hex(fields[9], p.commitment_nonce))
    return Malformed(Error::MalformedProof);
  return p;
}

// Members are written in alphabetical order without spaces, so equal proofs give equal text.
// Nothing is validated here; a proof with version 0 would be written but refused by
// parse_lookup_proof.
std::string write_lookup_proof(const LookupProof& p) {
  std::string out;
  // A size estimate to limit regrowth. One sibling takes at most 88 characters: 87 for a
  // three-digit depth and a 64-digit hash with their names and punctuation, plus a comma.
  out.reserve(1000 + 2 * p.value.size() +
              90 * (p.existence_proof.siblings.size() + p.marker_proof.siblings.size() +
                    p.freshness_proof.size()));
  out += "{\"commitment_nonce\":";
  put_hex(out, p.commitment_nonce);
  out += ",\"epoch\":";
  json::append_number(out, p.epoch);
  out += ",\"existence_proof\":";
  put_path(out, p.existence_proof);
  out += ",\"existence_vrf_proof\":";
  put_hex(out, p.existence_vrf_proof);
  // The brace opened here is closed after put_siblings, giving the one-member object that
  // read_freshness expects.
  out += ",\"freshness_proof\":{";
  put_siblings(out, p.freshness_proof);
  out += "},\"freshness_vrf_proof\":";
  put_hex(out, p.freshness_vrf_proof);
  out += ",\"marker_proof\":";
  put_path(out, p.marker_proof);
  out += ",\"marker_vrf_proof\":";
  put_hex(out, p.marker_vrf_proof);
  out += ",\"value\":";
  put_hex(out, p.value);
  out += ",\"version\":";
  json::append_number(out, p.version);
  out += '}';
  return out;
}

}  // namespace vl::keytrans
