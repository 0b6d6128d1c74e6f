// The tray: our own StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus,
// so that a left click reaches the program instead of opening the menu.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <vl/webshell/shell.hpp>

namespace vl::webshell {
namespace {

// GDBus checks incoming calls against this description before on_item_call runs. A property added
// here also needs a branch in on_item_property that returns exactly the declared type.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewIcon"/><signal name="NewToolTip"/><signal name="NewStatus"><arg type="s"/></signal>
 </interface>
</node>)XML";

// The argument types declared here are what on_menu_call relies on when it unpacks its parameters
// without checking them, so the two have to change together.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
 </interface>
</node>)XML";

// The state behind the tray icon. build_tray allocates it and hands the pointer to the GDBus
// callbacks as user data; since it is not freed afterwards, a late reply or signal can still use
// it.
struct Tray {
  AppRef app;
  // In config.items the first string of a pair is what on_menu receives and the second is the
  // visible label. A menu id is the index plus one, because id 0 is the root of the menu.
  TrayConfig config;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GVariant* pixmap = nullptr;  // a(iiay), kept referenced
  // Keeps the message about a missing tray host to one per process, however often the watcher
  // disappears.
  bool announced_missing_host = false;
  // Whether a host shows the item: the watcher took our registration and says a host runs.
  bool registered = false, host_registered = false;
};

// Null until build_tray has decoded the icon and reached the session bus; tray_is_shown treats
// null as not shown.
Tray* the_tray = nullptr;  // main thread only

// The icon as an a(iiay) list, or nullptr when the PNG does not decode.
GVariant* make_pixmap(const std::vector<std::uint8_t>& png) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The stream reads png in place without copying it, which is fine because decoding is finished
  // before this function returns.
  GInputStream* in =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  if (pix == nullptr) {
    // A builder that is never ended has to be cleared, or what it allocated leaks.
    g_variant_builder_clear(&list);
    return nullptr;
  }
  {
    // Both branches yield a reference of our own, so the single unref of rgba below fits either
    // case. Forcing an alpha channel is what makes the step of four bytes per pixel below correct.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pix) ? g_object_ref(pix)
                                                    : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
    int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba),
        stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    // ARGB32 in network byte order.
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows may be padded, so a row starts at y * stride and not at y * w * 4.
        const guchar* p = px + y * stride + x * 4;
        // Moves alpha from last place to first: a pixel stored as 11 22 33 FF (red, green, blue,
        // alpha) is sent as FF 11 22 33.
        for (guchar b : {p[3], p[0], p[1], p[2]}) g_variant_builder_add(&bytes, "y", b);
      }
    g_variant_builder_add(&list, "(iiay)", w, h, &bytes);
    g_object_unref(rgba);
    g_object_unref(pix);
  }
  // Sinking the floating reference makes the value ours to keep, so it can be served again for
  // each IconPixmap read.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Builds the properties of one menu entry; id must have passed valid_id, as it indexes
// config.items unchecked. Id 2 reads items[1].second. The result is floating: callers pass it on
// through an "@a{sv}" format, which consumes it, or sink it themselves.
GVariant* item_properties(const Tray& t, int id) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const auto& text = t.config.items[static_cast<std::size_t>(id - 1)].second;
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(text.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// With three items the ids 0 to 3 are valid, 0 being the root.
bool valid_id(const Tray& t, int id) {
  return id >= 0 && static_cast<std::size_t>(id) <= t.config.items.size();
}

// Hosts report other events as well, such as hovering, and may name any id. The root, unknown ids
// and anything but "clicked" are ignored here, so callers need not filter.
void menu_event(Tray* t, int id, const char* event) {
  if (id <= 0 || !valid_id(*t, id) || std::string_view(event) != "clicked") return;
  std::string item = t->config.items[static_cast<std::size_t>(id - 1)].first;
  if (t->config.on_menu) t->config.on_menu(t->app, item);
}

// Serves the menu to the tray host. Each branch has to answer inv exactly once, because answering
// gives up the invocation and a call left unanswered keeps the host waiting until its timeout.
void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  std::string_view m = method;
  if (m == "GetLayout") {
    gint parent = 0;
    g_variant_get_child(params, 0, "i", &parent);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is one level deep, so only the root has children. A request for an item's own
    // layout gets its properties and an empty list.
    if (parent == 0)
      for (std::size_t i = 1; i <= t->config.items.size(); ++i) {
        // Every child carries an empty child list of its own, since the layout type is recursive.
        // g_variant_new consumes the builder, so each round needs a fresh one.
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&children, "v",
                              g_variant_new("(i@a{sv}av)", static_cast<gint>(i),
                                            item_properties(*t, static_cast<int>(i)), &none));
      }
    // An id outside the list falls back to 0, which keeps the index in item_properties within
    // bounds.
    int id = valid_id(*t, parent) ? parent : 0;
    // The revision can stay at 1 because the items do not change once the tray is built. A menu
    // that changes at run time would have to raise it and emit LayoutUpdated.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u(i@a{sv}av))", 1u, id, item_properties(*t, id), &children));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get_child(params, 0, "ai", &ids);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint id = 0;
    // Ids that do not exist are left out of the reply instead of failing the whole request.
    while (g_variant_iter_next(ids, "i", &id))
      if (valid_id(*t, id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(*t, id));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // The value is sunk so that it has an owner during the lookup. g_variant_lookup_value returns
    // a reference of its own, so props can be released before v is used.
    GVariant* props = valid_id(*t, id) ? g_variant_ref_sink(item_properties(*t, id)) : nullptr;
    GVariant* v = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props != nullptr) g_variant_unref(props);
    if (v == nullptr) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    // Packing v into the reply takes another reference, because v is not floating; ours is dropped
    // afterwards.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
  } else if (m == "Event") {
    gint id = 0;
    const gchar* event = nullptr;
    g_variant_get_child(params, 0, "i", &id);
    g_variant_get_child(params, 1, "&s", &event);
    // The answer goes out before the program's callback runs, so a slow on_menu does not hold up
    // the host.
    g_dbus_method_invocation_return_value(inv, nullptr);
    menu_event(t, id, event);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get_child(params, 0, "a(isvu)", &events);
    gint id = 0;
    const gchar* event = nullptr;
    GVariant* d = nullptr;
    guint32 ts = 0;
    // The events are copied first, so that the one reply can be sent before any callback runs. The
    // names need real strings, as "&s" only borrows from the message.
    std::vector<std::pair<int, std::string>> todo;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &d, &ts)) {
      todo.emplace_back(id, event);
      // Unlike the borrowed name, "v" hands out a new reference in each round.
      g_variant_unref(d);
    }
    g_variant_iter_free(events);
    // The error list stays empty even for unknown ids, which menu_event then ignores.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (auto& [i, e] : todo) menu_event(t, i, e.c_str());
  } else if (m == "AboutToShow") {
    // FALSE means the host may show the layout it already has, in line with the fixed revision in
    // GetLayout.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                           g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError**, gpointer) {
  std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Answers every method the same way and before any callback, so the host does not wait for the
// program. ContextMenu and Scroll get only this reply, and the click coordinates are not passed
// on.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant*, GDBusMethodInvocation* inv, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  std::string_view m = method;
  g_dbus_method_invocation_return_value(inv, nullptr);
  // Activate is the left click: it reaches the program as a released left button.
  if (m == "Activate" && t->config.on_icon)
    t->config.on_icon(
        t->app, TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::up});
  else if (m == "SecondaryActivate" && t->config.on_icon)
    t->config.on_icon(
        t->app, TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::middle, TrayEvent::State::up});
}

// GDBus takes over the returned reference. Freshly made values are floating and can be returned as
// they are, unlike the stored icon.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError**, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(t->config.id.c_str());
  if (n == "Title") return g_variant_new_string(t->config.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string("");
  // GDBus takes the reference returned here: the kept icon gets one of its own.
  if (n == "IconPixmap") return g_variant_ref(t->pixmap);
  // TRUE tells the host that the item is only a menu, so a left click should open it instead of
  // calling Activate.
  if (n == "ItemIsMenu") return g_variant_new_boolean(t->config.menu_on_left_click);
  // This has to be the path under which build_tray exports the menu interface, or the host finds
  // no menu.
  if (n == "Menu") return g_variant_new_object_path("/MenuBar");
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         t->config.tooltip.c_str(), "");
  return nullptr;
}

// Serves as both the bus name and the interface name of the watcher.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Asks the watcher whether a host runs, without blocking. host_registered keeps its old value
// until the reply arrives, and a failed call or a reply of another type counts as no host.
void read_host_registered(Tray* t) {
  g_dbus_connection_call(
      t->bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer p) {
        auto* tr = static_cast<Tray*>(p);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        bool on = false;
        if (reply != nullptr) {
          GVariant* v = nullptr;
          g_variant_get(reply, "(v)", &v);
          // The type is tested first because g_variant_get_boolean may only be called on a
          // boolean.
          on = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
          g_variant_unref(v);
          g_variant_unref(reply);
        }
        tr->host_registered = on;
      },
      t);
}

// Announces our bus name to the watcher. Only success matters, so no reply type is asked for. The
// host question is sent without waiting for that answer, and the two flags are set independently
// of each other.
void register_with_watcher(Tray* t) {
  g_dbus_connection_call(
      t->bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", t->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer p) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        static_cast<Tray*>(p)->registered = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
      },
      t);
  read_host_registered(t);
}

}  // namespace

// Sets the tray up in an order that matters: decode the icon, connect, export both objects, then
// request the name and watch for the watcher. A host may query the objects as soon as it hears of
// the item, so they have to exist by then. A missing watcher is no error, since the icon can
// appear later. GDBus delivers the callbacks in the main context of the calling thread, so the
// flags in Tray need no lock.
std::expected<void, Error> build_tray(AppRef& app, TrayConfig config) {
  GVariant* pixmap = make_pixmap(config.icon_png);
  if (pixmap == nullptr) return std::unexpected(Error{Errc::tray, "decode embedded tray icon"});
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    // t does not exist yet, so the icon has to be released by hand here.
    g_variant_unref(pixmap);
    std::string text = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(Error{Errc::tray, text});
  }
  auto* t =
      new Tray{app, std::move(config), {}, bus, nullptr, false};  // lives until the process ends
  t->pixmap = pixmap;
  the_tray = t;
  // The process id keeps names of several programs apart: process 4242 asks for
  // org.kde.StatusNotifierItem-4242-1.
  t->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // The && skips the second call when the first fails, so error is filled at most once, as GError
  // requires.
  bool ok = g_dbus_connection_register_object(bus, "/StatusNotifierItem", item->interfaces[0],
                                              &item_vtable, t, nullptr, &error) != 0 &&
            g_dbus_connection_register_object(bus, "/MenuBar", menu->interfaces[0], &menu_vtable, t,
                                              nullptr, &error) != 0;
  // Registration holds its own reference to the interface description, so the parsed nodes can go
  // whether or not it worked.
  g_dbus_node_info_unref(item);
  g_dbus_node_info_unref(menu);
  if (!ok) {
    std::string text = error != nullptr ? error->message : "cannot export the tray";
    g_clear_error(&error);
    return std::unexpected(Error{Errc::tray, text});
  }
  g_bus_own_name_on_connection(bus, t->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
  // A host that comes or goes behind a running watcher changes whether a close may hide.
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
    g_dbus_connection_signal_subscribe(
        bus, kWatcher, kWatcher, signal, "/StatusNotifierWatcher", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            gpointer p) { read_host_registered(static_cast<Tray*>(p)); },
        t, nullptr);
  // Register now and again whenever a tray host (re)appears.
  g_bus_watch_name_on_connection(
      bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        // This also runs shortly after start when a watcher is already there, so it covers the
        // first registration as well as those after a restart.
        register_with_watcher(static_cast<Tray*>(p));
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        auto* tr = static_cast<Tray*>(p);
        // A new watcher knows nothing of our earlier registration, so both flags drop at once. GIO
        // also calls this at start when no watcher runs, which is when the message normally
        // appears.
        tr->registered = tr->host_registered = false;
        if (tr->announced_missing_host) return;
        tr->announced_missing_host = true;
        std::cerr << tr->app.config().diag_prefix
                  << "no tray host is running; launching Velsora again shows its window\n";
      },
      t, nullptr);
  return {};
}

// Both flags are needed: a watcher can accept the item while no host is there to draw it. Because
// the replies arrive later, this is still false right after build_tray returns.
bool tray_is_shown() {
  return the_tray != nullptr && the_tray->registered && the_tray->host_registered;
}

}  // namespace vl::webshell
