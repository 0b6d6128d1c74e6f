#pragma once
// The proof that the caller owns the relay route it polls or waits on, as the relay reads it.

#include <array>
#include <cstdint>
#include <velsora/model/ids.hpp>

namespace velsora::model {

// The account's hybrid identity key, a (server-corrected) time in Unix seconds, and the
// account's hybrid signature over its route and that time.
struct RoutePop {
  std::array<std::uint8_t, HYBRID_VK_LEN> identity_pub{};
  std::int64_t timestamp = 0;
  std::array<std::uint8_t, HYBRID_SIG_LEN> signature{};
};

}  // namespace velsora::model
