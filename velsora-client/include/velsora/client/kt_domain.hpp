#pragma once
// The labels that tie the key-transparency proofs and tree heads to this system.

#include <vl/keytrans/lookup.hpp>

namespace velsora::client {

// The product's key-transparency labels; shared by the client's verifier and the local service.
constexpr vl::keytrans::Domain kt_domain() noexcept {
  return vl::keytrans::Domain{
      .vrf_input = "velsora-kt-vrf-v1",
      .commitment = "velsora-kt-commit-v1",
      .fresh_leaf = "velsora-kt-leaf-v1",
      .stale_leaf = "velsora-kt-stale-v1",
      .nonce = "velsora-kt-nonce-v1",
      .tree_head = "velsora/kt/sth/v1",
  };
}

}  // namespace velsora::client
