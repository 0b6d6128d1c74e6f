#pragma once
// The device key in the OS secret store: 32 raw bytes under (service, account).

#include <cstdint>
#include <expected>
#include <string>
#include <vl/crypto/secret.hpp>
#include <vl/secretstore/secret_store.hpp>

namespace velsora::desktop::core {

// The 32-byte key of the sealed snapshot and mirror (and of a backup's body).
using DeviceKey = vl::crypto::Secret<32>;

using DeviceKeyStore = vl::secretstore::SecretStore;

struct DeviceKeySource {
  std::string service = "com.velsora.messaging";
  std::string account = "device-root";
};

struct DeviceKeyError {
  enum class Kind : std::uint8_t { NotFound, AlreadyProvisioned, Keychain, MalformedSecret } kind;
  std::string inner;  // the store's description, for Keychain
};

// "no device key provisioned", "a device key is already provisioned",
// "keychain backend error: " + inner, "stored device key is not 32 bytes".
[[nodiscard]] std::string message(const DeviceKeyError& e);

// Returns the stored key; NotFound, Keychain, or MalformedSecret when it is not 32 bytes.
[[nodiscard]] std::expected<DeviceKey, DeviceKeyError> load_device_key(DeviceKeyStore& store,
                                                                       const DeviceKeySource& src);
// Stores key unless a secret (of any length) is there already: AlreadyProvisioned; Keychain
// on a store failure.
[[nodiscard]] std::expected<void, DeviceKeyError> provision_device_key(DeviceKeyStore& store,
                                                                       const DeviceKeySource& src,
                                                                       const DeviceKey& key);
// Removes the entry; a missing entry is success; Keychain on a store failure.
[[nodiscard]] std::expected<void, DeviceKeyError> delete_device_key(DeviceKeyStore& store,
                                                                    const DeviceKeySource& src);

}  // namespace velsora::desktop::core
