#include <vl/secretstore/fake_secret_store.hpp>

namespace vl::secretstore {

std::expected<crypto::SecretBytes, StoreError> FakeSecretStore::read(std::string_view service,
                                                                     std::string_view account) {
  if (!failure_.empty()) return std::unexpected(StoreError{StoreError::Code::backend, failure_});
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end())
    return std::unexpected(StoreError{StoreError::Code::not_found, "no such item"});
  return crypto::SecretBytes(it->second);
}

std::expected<void, StoreError> FakeSecretStore::write(std::string_view service,
                                                       std::string_view account, ByteView secret) {
  if (!failure_.empty()) return std::unexpected(StoreError{StoreError::Code::backend, failure_});
  items_[{std::string(service), std::string(account)}] = Bytes(secret.begin(), secret.end());
  return {};
}

std::expected<void, StoreError> FakeSecretStore::remove(std::string_view service,
                                                        std::string_view account) {
  if (!failure_.empty()) return std::unexpected(StoreError{StoreError::Code::backend, failure_});
  items_.erase({std::string(service), std::string(account)});
  return {};
}

}  // namespace vl::secretstore
