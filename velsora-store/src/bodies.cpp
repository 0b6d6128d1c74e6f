/*
 * Keeps bodies in a map by sequence number, where a second put under the same number replaces the
 * first.
 */
#include <velsora/store/bodies.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::store {

std::expected<void, StoreError> MemoryBodies::put(std::uint64_t seq, vl::ByteView body) {
  bodies_.insert_or_assign(seq, vl::crypto::SecretBytes(body));
  return {};
}

bool MemoryBodies::put_b64(std::uint64_t seq, std::string_view b64) {
  auto bytes = vl::crypto::base64_decode_secret(b64);
  // Decoding comes before the map is touched, so bad base64 leaves an earlier body under seq in
  // place.
  if (!bytes) return false;
  bodies_.insert_or_assign(seq, std::move(*bytes));
  return true;
}

std::optional<std::string> MemoryBodies::read_b64(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end()) return std::nullopt;
  return vl::crypto::base64_encode(it->second.view());
}

void MemoryBodies::drop(std::uint64_t seq) { bodies_.erase(seq); }

}  // namespace velsora::store
