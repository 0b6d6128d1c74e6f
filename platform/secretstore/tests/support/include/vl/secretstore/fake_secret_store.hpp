#pragma once
// A scripted secret store for tests (library vl_secretstore_fake, linked by tests only): a map
// of the pairs written, plus an optional failure for every operation.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vl/secretstore/secret_store.hpp>

namespace vl::secretstore {

class FakeSecretStore final : public SecretStore {
 public:
  // Returns the secret last written for the pair; not_found when none, backend(text) while
  // failing (never several).
  std::expected<crypto::SecretBytes, StoreError> read(std::string_view service,
                                                      std::string_view account) override;
  // Stores a copy of secret for the pair; backend(text) while failing, the map then unchanged.
  std::expected<void, StoreError> write(std::string_view service, std::string_view account,
                                        ByteView secret) override;
  // Forgets the pair (nothing stored is success); backend(text) while failing.
  std::expected<void, StoreError> remove(std::string_view service,
                                         std::string_view account) override;
  // Makes every following call fail with backend(text); an empty text ends the failure.
  void fail_with(std::string text) { failure_ = std::move(text); }
  // Returns the number of pairs stored.
  [[nodiscard]] std::size_t size() const { return items_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, Bytes> items_;
  std::string failure_;
};

}  // namespace vl::secretstore
