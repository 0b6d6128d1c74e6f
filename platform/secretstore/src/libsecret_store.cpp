#include <libsecret/secret.h>

#include <vl/secretstore/secret_store.hpp>

namespace vl::secretstore {
namespace {

StoreError backend(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return StoreError{StoreError::Code::backend, text};
}

GHashTable* attributes(std::string_view service, std::string_view account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attrs, g_strdup("account"), g_strndup(account.data(), account.size()));
  return attrs;
}

}  // namespace

struct LibsecretStore::Impl {
  std::string schema_name;
  std::string label_prefix;
  SecretSchema schema{};
  SecretService* service = nullptr;

  std::expected<SecretService*, StoreError> connect() {
    if (service != nullptr) return service;
    GError* error = nullptr;
    service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (service == nullptr) return std::unexpected(backend(error, "secret service unavailable"));
    return service;
  }
};

LibsecretStore::LibsecretStore(std::string schema, std::string label_prefix)
    : impl_(std::make_unique<Impl>()) {
  impl_->schema_name = std::move(schema);
  impl_->label_prefix = std::move(label_prefix);
  impl_->schema.name = impl_->schema_name.c_str();
  impl_->schema.flags = SECRET_SCHEMA_NONE;
  impl_->schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  impl_->schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  impl_->schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

LibsecretStore::~LibsecretStore() {
  if (impl_->service != nullptr) g_object_unref(impl_->service);
}

std::expected<crypto::SecretBytes, StoreError> LibsecretStore::read(std::string_view service,
                                                                    std::string_view account) {
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  GHashTable* attrs = attributes(service, account);
  GError* error = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(*svc, &impl_->schema, attrs, flags, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error != nullptr) return std::unexpected(backend(error, "search failed"));
  std::size_t count = g_list_length(items);
  std::expected<crypto::SecretBytes, StoreError> out =
      std::unexpected(StoreError{StoreError::Code::not_found, "no such item"});
  if (count > 1) {
    out = std::unexpected(StoreError{StoreError::Code::several, "more than one item matches"});
  } else if (count == 1) {
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(item);
    // An item that is found but whose secret does not load is a locked collection: never
    // report it as missing, or a locked keyring would lead to a fresh key.
    if (value == nullptr) {
      out = std::unexpected(StoreError{StoreError::Code::backend, "collection is locked"});
    } else {
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      out = crypto::SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(data), len));
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

std::expected<void, StoreError> LibsecretStore::write(std::string_view service,
                                                      std::string_view account, ByteView secret) {
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  GError* error = nullptr;
  // Resolve the default collection first: the session collection dies at logout and would
  // take the account with it.
  SecretCollection* collection = secret_collection_for_alias_sync(
      *svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error != nullptr) return std::unexpected(backend(error, "default collection unavailable"));
  if (collection == nullptr) {
    collection = secret_collection_create_sync(*svc, "Login", SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
    if (collection == nullptr) return std::unexpected(backend(error, "no default collection"));
  }
  gchar* path = nullptr;
  g_object_get(collection, "g-object-path", &path, nullptr);
  bool session = path != nullptr && std::string_view(path).ends_with("/session");
  g_free(path);
  if (session) {
    g_object_unref(collection);
    return std::unexpected(
        StoreError{StoreError::Code::backend, "the default collection is the session collection"});
  }
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  GHashTable* attrs = attributes(service, account);
  std::string label = impl_->label_prefix + std::string(service) + " " + std::string(account);
  SecretItem* item = secret_item_create_sync(collection, &impl_->schema, attrs, label.c_str(),
                                             value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  g_object_unref(collection);
  if (item == nullptr) return std::unexpected(backend(error, "item could not be stored"));
  g_object_unref(item);
  return {};
}

std::expected<void, StoreError> LibsecretStore::remove(std::string_view service,
                                                       std::string_view account) {
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  GHashTable* attrs = attributes(service, account);
  GError* error = nullptr;
  secret_service_clear_sync(*svc, &impl_->schema, attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  // clear reports "nothing matched" as FALSE without an error: that is success here.
  if (error != nullptr) return std::unexpected(backend(error, "removal failed"));
  return {};
}

}  // namespace vl::secretstore
