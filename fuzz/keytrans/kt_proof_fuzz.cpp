// Arbitrary text as a lookup proof: the parser must refuse or accept without fault, an
// accepted proof must survive a write and re-read unchanged, and the verifier must answer it
// (against the test fixture's key and epoch-3 root) without fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vl/crypto/encoding.hpp>
#include <vl/keytrans/lookup.hpp>

namespace {

constexpr vl::keytrans::Domain kDomain{"velsora-kt-vrf-v1",   "velsora-kt-commit-v1",
                                       "velsora-kt-leaf-v1",  "velsora-kt-stale-v1",
                                       "velsora-kt-nonce-v1", "velsora/kt/sth/v1"};

vl::Bytes hex(std::string_view s) { return vl::crypto::hex_decode(s).value(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vl::Bytes pk =
      hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  static const vl::Bytes root =
      hex("f235a7365f3c7ded1591a65b45f9feea2ad0d00f0d6a98bfc3548f66f099102f");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto proof = vl::keytrans::parse_lookup_proof(text);
  if (!proof) return 0;
  const auto again = vl::keytrans::parse_lookup_proof(vl::keytrans::write_lookup_proof(*proof));
  if (!again || !(*again == *proof)) std::abort();
  for (std::string_view label : {"username:alice", "username:bob"}) {
    const auto value =
        vl::keytrans::verify_lookup(kDomain, pk, root, 3, vl::as_bytes(label), *proof);
    if (value && *value != proof->value) std::abort();
  }
  return 0;
}
