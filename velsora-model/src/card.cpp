/*
 * Converts contact cards, and the signed prekey bundle inside them, to and from JSON. Writing
 * appends text straight to a string, with the card writer calling the bundle writer for its nested
 * object. Reading parses the bytes into a tree, splits each record into fields by a shape table,
 * and then checks the fields one by one. The first field that fails ends the read with its error,
 * and no partly filled card is returned.
 */
#include <velsora/model/card.hpp>

#include "take.hpp"

namespace velsora::model {

using detail::take;

namespace json = vl::json;

namespace {

// The position in this table is the index used in read_prekey_bundle_json, so moving an entry
// means renumbering the reads there. The flag marks a required field.
constexpr std::array<json::Field, 8> kBundleFields = {{
    {"account_id", true},
    {"identity_ed25519", true},
    {"curve25519", true},
    {"ed25519", true},
    {"one_time_key", true},
    {"fallback", false},
    {"pq_kem", true},
    {"signature", true},
}};
// "fallback" is not last, so the array form always holds all eight values.
constexpr json::RecordShape kBundleShape{kBundleFields, 8};

constexpr std::array<json::Field, 2> kCardFields = {{
    {"bundle", true},
    {"device_pub", true},
}};
constexpr json::RecordShape kCardShape{kCardFields, 2};

// Null gives an empty optional, which matches what the writer emits for a bundle without a
// fallback key. A value that is not null must be a valid 32-byte key.
ReadResult<std::optional<Key32>> read_opt_key32(const json::Value& v) {
  if (v.is_null()) return std::optional<Key32>();
  auto k = read_json_fixed_bytes<32>(v);
  if (!k) return std::unexpected(std::move(k.error()));
  return std::optional<Key32>(*k);
}

}  // namespace

// Appends to out without clearing it, which lets write_contact_card_json nest the bundle in its
// own object.
void write_prekey_bundle_json(const SignedPreKeyBundle& b, std::string& out) {
  out.append("{\"account_id\":");
  write_json_id(b.account_id, out);
  out.append(",\"identity_ed25519\":");
  write_json_byte_array(b.identity_ed25519, out);
  out.append(",\"curve25519\":");
  write_json_byte_array(b.curve25519, out);
  out.append(",\"ed25519\":");
  write_json_byte_array(b.ed25519, out);
  out.append(",\"one_time_key\":");
  write_json_byte_array(b.one_time_key, out);
  out.append(",\"fallback\":");
  if (b.fallback) {
    write_json_byte_array(*b.fallback, out);
  } else {
    out.append("null");
  }
  out.append(",\"pq_kem\":");
  write_json_byte_array(b.pq_kem, out);
  out.append(",\"signature\":");
  write_json_byte_array(b.signature, out);
  out.push_back('}');
}

void write_contact_card_json(const ContactCard& c, std::string& out) {
  out.append("{\"bundle\":");
  write_prekey_bundle_json(c.bundle, out);
  out.append(",\"device_pub\":");
  write_json_byte_array(c.device_pub, out);
  out.push_back('}');
}

std::string contact_card_json(const ContactCard& card) {
  std::string out;
  // Reserving the estimate first avoids repeated reallocation while the byte arrays are appended.
  out.reserve(contact_card_json_bound(card));
  write_contact_card_json(card, out);
  return out;
}

// At most five 32-byte keys are written: curve25519, ed25519, one_time_key, fallback and
// device_pub. The sixth share and the 200 are left for the account id, the member names and the
// punctuation. The pq_kem length varies, so it is taken from the card.
std::size_t contact_card_json_bound(const ContactCard& c) {
  return 200 + json_byte_array_bound(HYBRID_VK_LEN) + json_byte_array_bound(HYBRID_SIG_LEN) +
         6 * json_byte_array_bound(32) + json_byte_array_bound(c.bundle.pq_kem.size());
}

ReadResult<SignedPreKeyBundle> read_prekey_bundle_json(const json::Value& v) {
  auto fields = json::read_record(v, kBundleShape);
  if (!fields) return std::unexpected(record_error("SignedPreKeyBundle", fields.error()));
  const auto& f = *fields;
  SignedPreKeyBundle b;
  JsonReadError e;
  // The chain stops at the first failure, so e describes the earliest bad field in table order.
  // f[5] is tested before use because a missing fallback has no value to point to; the other
  // fields are required by the shape.
  if (!take(read_json_id<AccountIdTag>(*f[0]), b.account_id, e) ||
      !take(read_json_fixed_bytes<HYBRID_VK_LEN>(*f[1], kIdentityKeyLengthMessage),
            b.identity_ed25519, e) ||
      !take(read_json_fixed_bytes<32>(*f[2]), b.curve25519, e) ||
      !take(read_json_fixed_bytes<32>(*f[3]), b.ed25519, e) ||
      !take(read_json_fixed_bytes<32>(*f[4]), b.one_time_key, e) ||
      (f[5] && !take(read_opt_key32(*f[5]), b.fallback, e)) ||
      !take(read_json_byte_string(*f[6]), b.pq_kem, e) ||
      !take(read_json_fixed_bytes<HYBRID_SIG_LEN>(*f[7], kSignatureLengthMessage), b.signature,
            e)) {
    return std::unexpected(std::move(e));
  }
  return b;
}

ReadResult<ContactCard> read_contact_card_json(const json::Value& v) {
  auto fields = json::read_record(v, kCardShape);
  if (!fields) return std::unexpected(record_error("ContactCard", fields.error()));
  const auto& f = *fields;
  ContactCard c;
  JsonReadError e;
  if (!take(read_prekey_bundle_json(*f[0]), c.bundle, e) ||
      !take(read_json_fixed_bytes<32>(*f[1]), c.device_pub, e)) {
    return std::unexpected(std::move(e));
  }
  return c;
}

ReadResult<ContactCard> parse_contact_card_json(vl::ByteView bytes) {
  json::ParseOptions options = stored_parse_options(false);
  // Replaces the depth limit that stored_parse_options supplied, so it has to follow that call.
  options.max_depth = 128;
  auto tree = json::parse(bytes, options);
  if (!tree) return std::unexpected(parse_error(tree.error()));
  return read_contact_card_json(*tree);
}

}  // namespace velsora::model
