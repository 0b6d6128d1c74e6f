/*
 * Reads, stores and removes one device key in a key store, under the service and account that the
 * caller's source names. The store's own errors are narrowed to four kinds here, and message()
 * gives each its text. Loading and provisioning both read first and tell a missing entry from
 * other failures, since only a missing one lets a new key be written.
 */
#include <velsora/desktop/core/device_key.hpp>

namespace velsora::desktop::core {

using vl::secretstore::StoreError;

std::string message(const DeviceKeyError& e) {
  switch (e.kind) {
    case DeviceKeyError::Kind::NotFound:
      return "no device key provisioned";
    case DeviceKeyError::Kind::AlreadyProvisioned:
      return "a device key is already provisioned";
    case DeviceKeyError::Kind::Keychain:
      return "keychain backend error: " + e.inner;
    case DeviceKeyError::Kind::MalformedSecret:
      return "stored device key is not 32 bytes";
  }
  return {};
}

std::expected<DeviceKey, DeviceKeyError> load_device_key(DeviceKeyStore& store,
                                                         const DeviceKeySource& src) {
  auto secret = store.read(src.service, src.account);
  if (!secret) {
    if (secret.error().code == StoreError::Code::not_found)
      return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::NotFound, {}});
    // Several entries: which one holds the account cannot be told, so none is picked.
    return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::Keychain, secret.error().text});
  }
  // The secret's bytes become a key only if DeviceKey::from accepts them; otherwise the caller
  // gets MalformedSecret, which differs from having no key.
  auto key = DeviceKey::from(secret->view());
  if (!key) return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::MalformedSecret, {}});
  return std::move(*key);
}

std::expected<void, DeviceKeyError> provision_device_key(DeviceKeyStore& store,
                                                         const DeviceKeySource& src,
                                                         const DeviceKey& key) {
  auto existing = store.read(src.service, src.account);
  // One readable entry or several both mean the account is taken, so nothing is overwritten. The
  // test on existing comes first because error() may only be asked when the read failed.
  if (existing || existing.error().code == StoreError::Code::several)
    return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::AlreadyProvisioned, {}});
  // After any other failure it is unknown whether a key exists, and a write could replace it.
  if (existing.error().code != StoreError::Code::not_found)
    return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::Keychain, existing.error().text});
  if (auto w = store.write(src.service, src.account, key.view()); !w)
    return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::Keychain, w.error().text});
  return {};
}

std::expected<void, DeviceKeyError> delete_device_key(DeviceKeyStore& store,
                                                      const DeviceKeySource& src) {
  // A failed removal is reported as Keychain with the store's text, whatever its code.
  if (auto r = store.remove(src.service, src.account); !r)
    return std::unexpected(DeviceKeyError{DeviceKeyError::Kind::Keychain, r.error().text});
  return {};
}

}  // namespace velsora::desktop::core
