// Runs against the real Secret Service of the headless session (gnome-keyring).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vl/secretstore/secret_store.hpp>

using vl::secretstore::LibsecretStore;
using vl::secretstore::StoreError;

namespace {
constexpr const char* kSchema = "com.velsora.messaging.DeviceKey";
std::string unique_service(const char* name) { return std::string("vl-test-") + name; }
}  // namespace

TEST(LibsecretStore, MissingWriteReadReplaceRemove) {
  LibsecretStore store(kSchema);
  auto svc = unique_service("roundtrip");
  auto missing = store.read(svc, "device-root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StoreError::Code::not_found);

  vl::Bytes first(32);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7);
  first[3] = 0;  // raw bytes, not text
  ASSERT_TRUE(store.write(svc, "device-root", first));
  auto got = store.read(svc, "device-root");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(vl::Bytes(got->view().begin(), got->view().end()), first);

  // Another account of the same service is another item.
  EXPECT_FALSE(store.read(svc, "other"));

  vl::Bytes second(31, 9);
  ASSERT_TRUE(store.write(svc, "device-root", second));
  got = store.read(svc, "device-root");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 31u);

  ASSERT_TRUE(store.remove(svc, "device-root"));
  EXPECT_EQ(store.read(svc, "device-root").error().code, StoreError::Code::not_found);
  EXPECT_TRUE(store.remove(svc, "device-root"));  // nothing matching is success
}

TEST(LibsecretStore, ItemLandsInTheDefaultCollectionNotTheSessionOne) {
  LibsecretStore store(kSchema);
  auto svc = unique_service("collection");
  ASSERT_TRUE(store.write(svc, "device-root", vl::Bytes(32, 1)));
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* def = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
  ASSERT_NE(def, nullptr);
  // The item's object path lies under its collection's path.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(svc.c_str()));
  GList* items =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  ASSERT_EQ(g_list_length(items), 1u);
  std::string item_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->data));
  std::string def_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(def));
  g_list_free_full(items, g_object_unref);
  EXPECT_FALSE(def_path.ends_with("/session"));
  bool found = item_path.starts_with(def_path + "/");
  g_object_unref(def);
  g_object_unref(service);
  EXPECT_TRUE(found);
  ASSERT_TRUE(store.remove(svc, "device-root"));
}

TEST(LibsecretStore, SeveralMatchingItemsAreNeverPickedFrom) {
  LibsecretStore store(kSchema);
  auto svc = unique_service("several");
  ASSERT_TRUE(store.write(svc, "device-root", vl::Bytes(32, 1)));
  // A second item of the same schema whose attributes are a superset also matches.
  SecretSchema wider{kSchema,
                     SECRET_SCHEMA_NONE,
                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                      {"copy", SECRET_SCHEMA_ATTRIBUTE_STRING},
                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                     0,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(
      &wider, SECRET_COLLECTION_DEFAULT, "copy",
      secret_value_new("0123456789abcdef0123456789abcdef", 32, "application/octet-stream"), nullptr,
      &error, "service", svc.c_str(), "account", "device-root", "copy", "1", nullptr));
  auto r = store.read(svc, "device-root");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StoreError::Code::several);
  ASSERT_TRUE(store.remove(svc, "device-root"));  // clears every match
  EXPECT_EQ(store.read(svc, "device-root").error().code, StoreError::Code::not_found);
}

TEST(LibsecretStore, UnavailableStoreIsABackendErrorForEveryOperation) {
  if (std::getenv("VL_SECRETS_CHILD") == nullptr) {
    // The bus connection is per process: run this case again in a child pointed at no bus.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string cmd =
        std::string("VL_SECRETS_CHILD=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '") +
        self + "' --gtest_filter=LibsecretStore.UnavailableStoreIsABackendErrorForEveryOperation";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  LibsecretStore store(kSchema);
  auto r = store.read("s", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StoreError::Code::backend);
  EXPECT_FALSE(r.error().text.empty());
  auto w = store.write("s", "a", vl::Bytes(32, 0));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, StoreError::Code::backend);
  auto d = store.remove("s", "a");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, StoreError::Code::backend);
}
