#pragma once
// Group state kept in memory: the storage for tests, tools and anything that exports the whole
// state itself (the product's engine keeps its own, with a lock).

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <vl/mls/client.hpp>

namespace vl::mls {

class MemoryStorage : public Storage {
 public:
  std::optional<crypto::SecretBytes> get(ByteView key) const override {
    auto it = records_.find(Bytes(key.begin(), key.end()));
    if (it == records_.end()) return std::nullopt;
    return it->second.clone();
  }
  void put(ByteView key, ByteView value) override {
    records_.insert_or_assign(Bytes(key.begin(), key.end()), crypto::SecretBytes(value));
  }
  void erase(ByteView key) override { records_.erase(Bytes(key.begin(), key.end())); }
  std::vector<Bytes> keys_with_prefix(ByteView prefix) const override {
    std::vector<Bytes> out;
    for (const auto& [k, v] : records_) {
      if (k.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), k.begin()))
        out.push_back(k);
    }
    return out;
  }
  // Every record, keys in byte order.
  const std::map<Bytes, crypto::SecretBytes>& records() const noexcept { return records_; }

 private:
  std::map<Bytes, crypto::SecretBytes> records_;
};

}  // namespace vl::mls
