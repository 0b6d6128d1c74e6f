#pragma once
// The operating system's secret store: one secret per (service, account) pair of the current
// user. Here the Secret Service (libsecret), in its default collection, never the session one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vl/crypto/secret.hpp>

namespace vl::secretstore {

// Every failure of a store; secrets come back as SecretBytes, owned by the caller and wiped
// when it drops them.
struct StoreError {
  enum class Code : std::uint8_t { not_found, several, backend } code;
  std::string text;  // the store's own description; never holds a secret
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Returns the one secret stored for the pair; not_found when none, several when more than
  // one item matches, backend when the store fails or an item's secret cannot be loaded
  // (a locked collection is backend, never not_found).
  [[nodiscard]] virtual std::expected<crypto::SecretBytes, StoreError> read(
      std::string_view service, std::string_view account) = 0;
  // Stores the secret for the pair, replacing an item of the same pair; backend on failure.
  [[nodiscard]] virtual std::expected<void, StoreError> write(std::string_view service,
                                                              std::string_view account,
                                                              ByteView secret) = 0;
  // Removes every item of the pair; nothing matching is success; backend on failure.
  [[nodiscard]] virtual std::expected<void, StoreError> remove(std::string_view service,
                                                               std::string_view account) = 0;
};

// The Secret Service on the session bus, items of schema `schema` with string attributes
// "service" and "account", raw bytes of type application/octet-stream.
class LibsecretStore final : public SecretStore {
 public:
  // Touches nothing yet: the bus is first reached by the first operation, which is then
  // backend("secret service unavailable" or the bus's own text) when there is no service.
  explicit LibsecretStore(std::string schema, std::string label_prefix = {});
  ~LibsecretStore() override;
  // As SecretStore::read; a secret found but not loadable is backend("collection is locked").
  std::expected<crypto::SecretBytes, StoreError> read(std::string_view service,
                                                      std::string_view account) override;
  // As SecretStore::write, into the default collection only (created when missing; backend
  // when it cannot be, or when it is the session collection). The item's label is
  // label_prefix, service, a space and account.
  std::expected<void, StoreError> write(std::string_view service, std::string_view account,
                                        ByteView secret) override;
  // As SecretStore::remove, over every collection.
  std::expected<void, StoreError> remove(std::string_view service,
                                         std::string_view account) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::secretstore
