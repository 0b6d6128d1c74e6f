// A tray watcher and host on the session bus, for tests: it owns the watcher's name, takes
// item registrations and, as a host does, reads every item that registers again and again
// (properties, icon, tooltip, menu layout and properties). One line on stdout per item:
//   item <bus name>: <n> rounds ok
//   item <bus name>: FAIL <what>
// With --no-host it is a watcher that says no host is registered (and reads nothing).
//   tray_host [--no-host] [--rounds N]

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description before it runs on_call or on_property, so a
// method, argument signature or property that is not declared here is refused without reaching
// either.
constexpr const char* kWatcherXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)XML";

// main sets host and rounds from the command line before it connects to the bus; after that they
// are only read, which is why the reader threads use rounds without a lock.
bool host = true;
int rounds = 20;
// Names in order of registration, duplicates kept: an item that registers twice is listed twice
// and read twice. Only on_call and on_property touch it, both on the main loop; reader threads
// work on the copy in their Job.
std::vector<std::string> items;

// Blocks for at most 10 seconds. A floating args is consumed, and the caller must unref the reply.
// On failure the result is null and fault becomes "<method>: <message>"; on success fault is left
// as it was.
GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
               const char* method, GVariant* args, std::string& fault) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (r == nullptr) {
    fault = std::string(method) + ": " + (error != nullptr ? error->message : "no reply");
    g_clear_error(&error);
  }
  return r;
}

// One host's reading of an item; empty when every answer was well formed.
std::string read_item(GDBusConnection* bus, const std::string& name) {
  std::string fault;
  const char* sni = "org.kde.StatusNotifierItem";
  for (int i = 0; i < rounds; ++i) {
    // The reply is a one-element tuple around a dictionary, hence child 0. The typed lookups below
    // return null for a missing key and for a value of another type alike, so one null test covers
    // both.
    GVariant* all = call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                         "GetAll", g_variant_new("(s)", sni), fault);
    if (all == nullptr) return fault;
    GVariant* props = g_variant_get_child_value(all, 0);
    GVariant* pixmap = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    bool icon_ok = false;
    if (pixmap != nullptr && g_variant_n_children(pixmap) > 0) {
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(pixmap, 0, "(ii@ay)", &w, &h, &bytes);
      // The signs are tested first so that a negative size is never cast to a huge unsigned one,
      // and the product is taken in gsize to avoid 32-bit overflow. ARGB32 needs four bytes a
      // pixel: a 22 by 22 icon must carry 1936 bytes. Only the first image is measured.
      icon_ok = w > 0 && h > 0 &&
                g_variant_get_size(bytes) == static_cast<gsize>(w) * static_cast<gsize>(h) * 4;
      g_variant_unref(bytes);
    }
    GVariant* menu = g_variant_lookup_value(props, "Menu", G_VARIANT_TYPE_OBJECT_PATH);
    bool menu_ok = menu != nullptr;
    // Everything is released before either verdict returns, so the early exits need no cleanup of
    // their own.
    if (pixmap != nullptr) g_variant_unref(pixmap);
    if (menu != nullptr) g_variant_unref(menu);
    g_variant_unref(props);
    g_variant_unref(all);
    if (!icon_ok) return "IconPixmap is not a well-formed ARGB32 image";
    if (!menu_ok) return "no Menu";
    // Asks for single properties on top of GetAll, since an item may serve the two calls by
    // different code. Any reply passes; an error reply ends the reading.
    for (const char* p : {"IconPixmap", "ToolTip", "Id", "Status"}) {
      GVariant* one = call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", sni, p), fault);
      if (one == nullptr) return fault;
      g_variant_unref(one);
    }
    const char* dm = "com.canonical.dbusmenu";
    // Parent 0 is the root, depth -1 the whole tree, and an empty name list means all properties.
    // The reply is a revision and the root node; a node is its id, its properties and its
    // children, hence child 1 and then child 2.
    GVariant* layout = call(bus, name, "/MenuBar", dm, "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), fault);
    if (layout == nullptr) return fault;
    GVariant* tree = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(tree, 2);
    gsize n = g_variant_n_children(children);
    g_variant_unref(children);
    g_variant_unref(tree);
    g_variant_unref(layout);
    if (n == 0) return "GetLayout: no menu items";
    // The item under test must answer for these ids at /MenuBar, and the label call below needs an
    // entry with id 1.
    const gint32 ids[] = {0, 1, 2};
    GVariant* group =
        call(bus, name, "/MenuBar", dm, "GetGroupProperties",
             g_variant_new("(@ai@as)",
                           g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 3, sizeof(gint32)),
                           g_variant_new_strv(nullptr, 0)),
             fault);
    if (group == nullptr) return fault;
    g_variant_unref(group);
    GVariant* label =
        call(bus, name, "/MenuBar", dm, "GetProperty", g_variant_new("(is)", 1, "label"), fault);
    if (label == nullptr) return fault;
    g_variant_unref(label);
    GVariant* show = call(bus, name, "/MenuBar", dm, "AboutToShow", g_variant_new("(i)", 0), fault);
    if (show == nullptr) return fault;
    g_variant_unref(show);
    GVariant* version = call(bus, name, "/MenuBar", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", dm, "Version"), fault);
    if (version == nullptr) return fault;
    g_variant_unref(version);
  }
  return {};
}

// Owned by the reader thread: it holds its own reference to the connection and its own copy of the
// name, and the thread releases both when it has printed its line.
struct Job {
  GDBusConnection* bus;
  std::string name;
};

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    // "&s" borrows the text from params, so it must not be freed, and it is copied into name
    // before params can go away.
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names itself by a bus name or, as some do, by an object path on its sender.
    std::string name = service[0] == '/' ? std::string(sender) : std::string(service);
    items.push_back(name);
    // Answers before the signal and the reading, so an item that blocks on its registration is
    // free to serve the calls that follow.
    g_dbus_method_invocation_return_value(inv, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
    if (!host) return;
    // Read it off the main loop, as a host would while the item goes on serving.
    auto* job = new Job{G_DBUS_CONNECTION(g_object_ref(bus)), name};
    // Dropping the handle detaches the thread; nothing joins it, and it ends by itself after its
    // one line.
    g_thread_unref(g_thread_new(
        "host",
        +[](gpointer p) -> gpointer {
          auto* j = static_cast<Job*>(p);
          std::string fault = read_item(j->bus, j->name);
          if (fault.empty())
            std::printf("item %s: %d rounds ok\n", j->name.c_str(), rounds);
          else
            std::printf("item %s: FAIL %s\n", j->name.c_str(), fault.c_str());
          // Stdout is fully buffered when it is a pipe, so without the flush a waiting test would
          // not see the line.
          std::fflush(stdout);
          g_object_unref(j->bus);
          delete j;
          return nullptr;
        },
        job));
    return;
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
  std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  if (n == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    // The full array type is given up front because an empty list could not be built from an
    // indefinite one.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-host") == 0) host = false;
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "tray_host: %s\n", error != nullptr ? error->message : "no session bus");
    return 2;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  // The object is in place before the name is requested, so a client that sees the name appear can
  // call it at once.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Without queueing, a name already held by another watcher is reported through the second
  // callback, which stops the loop, instead of waiting for its owner to leave. "watcher ready" is
  // printed only once the name is owned.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("watcher ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer l) {
        std::fprintf(stderr, "tray_host: the watcher's name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  // The loop is quit only when the name is not ours, so getting here is a failure; a normal run
  // lasts until the process is killed.
  return 1;
}
