// Wycheproof ML-KEM files: keygen from seed, encapsulation, semi-expanded decapsulation and
// decapsulation from seed (mlkem_test_schema.json). Groups of other parameter sets are skipped.
// "invalid" means the operation must refuse its input; "acceptable" allows either outcome.

#include <ostream>
#include <velsora/vectors/family.hpp>
#include <vl/pq/mlkem768.hpp>

#include "pq_vector_fields.hpp"

namespace {

using namespace velsora::vectors::pq_fields;
using velsora::vectors::Counts;
using velsora::vectors::VectorFile;
namespace pq = vl::pq;

enum class Schema { keygen_seed, encaps, semi_expanded_decaps, decaps_seed, unknown };

Schema schema_of(const vl::json::Value* doc) {
  const std::string* s = text(doc, "schema");
  if (s == nullptr) return Schema::unknown;
  if (*s == "mlkem_keygen_seed_test_schema.json") return Schema::keygen_seed;
  if (*s == "mlkem_encaps_test_schema.json") return Schema::encaps;
  if (*s == "mlkem_semi_expanded_decaps_test_schema.json") return Schema::semi_expanded_decaps;
  if (*s == "mlkem_test_schema.json") return Schema::decaps_seed;
  return Schema::unknown;
}

bool detect(const VectorFile& file) {
  const std::string* alg = text(file.doc, "algorithm");
  return alg && *alg == "ML-KEM" && schema_of(file.doc) != Schema::unknown &&
         file.doc->find("testGroups") != nullptr;
}

std::optional<pq::MlKem768KeyPair> pair_from_seed(const vl::Bytes& seed) {
  if (seed.size() != pq::kMlKem768SeedBytes) return std::nullopt;
  return pq::mlkem768_keypair_from_seed(std::span<const std::uint8_t, 64>(seed.data(), 64));
}

// What our code makes of one test: nullopt when it refuses the input, else whether its outputs
// match the expected ones.
std::optional<bool> evaluate(Schema schema, const vl::json::Value& t, std::string& why) {
  switch (schema) {
    case Schema::keygen_seed: {
      auto pair = pair_from_seed(need_hex("seed", &t));
      if (!pair) return std::nullopt;
      if (bytes_of(pair->public_key().bytes()) != need_hex("ek", &t)) {
        why = "ek differs";
        return false;
      }
      if (bytes_of(pq::detail::expanded_decapsulation_key(*pair).view()) != need_hex("dk", &t)) {
        why = "dk differs";
        return false;
      }
      return true;
    }
    case Schema::encaps: {
      auto pk = pq::mlkem768_parse_public_key(need_hex("ek", &t));
      const vl::Bytes m = need_hex("m", &t);
      if (!pk || m.size() != 32) return std::nullopt;
      const auto e =
          pq::detail::encapsulate_internal(*pk, std::span<const std::uint8_t, 32>(m.data(), 32));
      if (bytes_of(e.ciphertext) != need_hex("c", &t)) {
        why = "c differs";
        return false;
      }
      if (bytes_of(e.shared_secret.view()) != need_hex("K", &t)) {
        why = "K differs";
        return false;
      }
      return true;
    }
    case Schema::semi_expanded_decaps: {
      auto k = pq::detail::decapsulate_expanded(need_hex("dk", &t), need_hex("c", &t));
      if (!k) return std::nullopt;
      auto want = hex_field("K", &t);
      if (want && bytes_of(k->view()) != *want) {
        why = "K differs";
        return false;
      }
      return true;
    }
    case Schema::decaps_seed: {
      auto pair = pair_from_seed(need_hex("seed", &t));
      if (!pair) return std::nullopt;
      if (auto ek = hex_field("ek", &t); ek && bytes_of(pair->public_key().bytes()) != *ek) {
        why = "ek differs";
        return false;
      }
      auto k = pq::mlkem768_decapsulate(*pair, need_hex("c", &t));
      if (!k) return std::nullopt;
      auto want = hex_field("K", &t);
      if (want && !want->empty() && bytes_of(k->view()) != *want) {
        why = "K differs";
        return false;
      }
      return true;
    }
    case Schema::unknown:
      break;
  }
  throw std::runtime_error("unknown schema");
}

Counts run(const VectorFile& file, std::ostream& diag) {
  Counts counts;
  const Schema schema = schema_of(file.doc);
  for (const auto& group : array_field(*file.doc, "testGroups")) {
    const std::string* set = text(&group, "parameterSet");
    const auto& tests = array_field(group, "tests");
    if (set == nullptr || *set != "ML-KEM-768") {
      counts.skipped += tests.size();
      continue;
    }
    for (const auto& t : tests) {
      std::string why;
      const std::optional<bool> got = evaluate(schema, t, why);
      tally(counts, t, got, why, diag, "input ");
    }
  }
  return counts;
}

}  // namespace

VL_VECTOR_FAMILY("mlkem_wycheproof", detect, run);
