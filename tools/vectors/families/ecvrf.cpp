// ECVRF example files ({suite, source, vectors[]}, RFC 9381 Appendix B). For each TAI example:
// the public key from SK, encode_to_curve's H and counter, Prove = pi, proof_to_hash = beta,
// Verify VALID with that beta, and Verify INVALID for pi with a bit flipped in Gamma, c or s
// and for another alpha. Examples of another suite (ELL2) count as skipped.

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <velsora/vectors/family.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/keytrans/vrf.hpp>

namespace {

using velsora::vectors::Counts;
using velsora::vectors::VectorFile;

constexpr std::string_view kTai = "ECVRF-EDWARDS25519-SHA512-TAI";
constexpr std::string_view kEll2 = "ECVRF-EDWARDS25519-SHA512-ELL2";

const std::string* text(const vl::json::Value* doc, std::string_view key) {
  if (doc == nullptr) return nullptr;
  const vl::json::Value* v = doc->find(key);
  return v ? v->as_string() : nullptr;
}

bool detect(const VectorFile& file) {
  const std::string* suite = text(file.doc, "suite");
  return suite && (*suite == kTai || *suite == kEll2) && file.doc->find("vectors") &&
         file.doc->find("vectors")->is_array();
}

vl::Bytes need_hex(const vl::json::Value& v, std::string_view key) {
  const std::string* s = text(&v, key);
  if (s == nullptr) throw std::runtime_error("example without \"" + std::string(key) + "\"");
  auto b = vl::crypto::hex_decode(*s);
  if (!b) throw std::runtime_error("\"" + std::string(key) + "\" is not hex");
  return std::move(*b);
}

std::string hex(vl::ByteView b) { return vl::crypto::hex_encode(b); }

// Returns why the example fails, or nullopt when every check holds.
std::optional<std::string> check(const vl::json::Value& ex) {
  const vl::Bytes sk = need_hex(ex, "SK"), pk = need_hex(ex, "PK"), alpha = need_hex(ex, "alpha");
  const vl::Bytes h = need_hex(ex, "H"), pi = need_hex(ex, "pi"), beta = need_hex(ex, "beta");
  const vl::json::Value* ctr = ex.find("try_and_increment_ctr");
  if (ctr == nullptr || !ctr->as_u64()) throw std::runtime_error("example without a counter");
  auto seed = vl::crypto::Secret<32>::from(sk);
  if (!seed) return "SK is not 32 bytes";
  const vl::keytrans::VrfSecretKey key(std::move(*seed));
  if (hex(key.public_key()) != hex(pk)) return "PK differs";
  const auto point = vl::keytrans::vrf_encode_to_curve(pk, alpha);
  if (!point) return "encode_to_curve found no point";
  if (hex(point->point) != hex(h)) return "H differs";
  if (point->ctr != *ctr->as_u64()) return "try_and_increment_ctr differs";
  const auto proof = key.prove(alpha);
  if (hex(proof) != hex(pi)) return "pi differs";
  const auto hashed = vl::keytrans::vrf_proof_to_hash(pi);
  if (!hashed || hex(*hashed) != hex(beta)) return "proof_to_hash differs from beta";
  const auto verified = vl::keytrans::vrf_verify(pk, alpha, pi);
  if (!verified) return "Verify is INVALID";
  if (hex(*verified) != hex(beta)) return "Verify gives another beta";
  for (std::size_t at : {std::size_t{0}, std::size_t{32}, std::size_t{48}}) {
    vl::Bytes bad = pi;
    bad[at + 5] ^= 0x10;
    if (vl::keytrans::vrf_verify(pk, alpha, bad)) return "Verify accepts pi with a flipped bit";
  }
  vl::Bytes other = alpha;
  other.push_back(0x00);
  if (vl::keytrans::vrf_verify(pk, other, pi)) return "Verify accepts another alpha";
  return std::nullopt;
}

Counts run(const VectorFile& file, std::ostream& diag) {
  Counts counts;
  const auto& vectors = *file.doc->find("vectors")->as_array();
  if (*text(file.doc, "suite") != kTai) {
    counts.skipped = vectors.size();
    return counts;
  }
  for (const auto& ex : vectors) {
    const auto why = check(ex);
    if (!why) {
      ++counts.passed;
      continue;
    }
    ++counts.failed;
    const vl::json::Value* number = ex.find("example");
    diag << "example " << (number && number->as_u64() ? std::to_string(*number->as_u64()) : "?")
         << ": " << *why << '\n';
  }
  return counts;
}

}  // namespace

VL_VECTOR_FAMILY("ecvrf", detect, run);
