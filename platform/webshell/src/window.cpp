// Windows: the web context (data folders, app scheme, secure origin, notification permission,
// automation), the configured GTK windows with their web views, bridge scripts, settings and
// signal handlers, and the Window handle the program drives them with.

#include <cstdlib>
#include <vl/webshell/file_ops.hpp>

#include "shell_internal.hpp"

namespace vl::webshell {
namespace internal {
namespace {

// The program's handler sees the close request first and can keep the window by setting prevented
// on the event. With no handler, or one that leaves prevented unset, the whole program is asked to
// exit with status 0, whichever window was closed. Returning TRUE stops GTK's default answer,
// which would destroy the window while Window::Impl still points at it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  WindowEvent ev{WindowEvent::Kind::close_requested};
  if (w->handler) w->handler(w->facade, ev);
  if (!ev.prevented) w->core->ref().request_exit(0);
  return TRUE;
}

// Remembers the latest press in root coordinates, because start_dragging is called later, outside
// any GDK event, and has to hand GTK the button, position and time that began the drag. FALSE
// passes the press on, so the page still gets its click.
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->press_button = e->button;
  w->press_x = e->x_root;
  w->press_y = e->y_root;
  w->press_time = e->time;
  return FALSE;
}

// GTK sends configure-event for moves as well as for size changes, so listeners can receive the
// same size more than once. FALSE lets GTK carry on with its own handling of the event.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  json::Value size = json::Value::object();
  size.set("width", json::Value::number(e->width));
  size.set("height", json::Value::number(e->height));
  w->core->ref().emit("vl-shell://resized", size);
  return FALSE;
}

// The left or right half of the work area of the screen the window opens on (the primary one,
// else the first); where the display reports none, the window keeps its own size.
void place_in_half(GtkWindow* window, bool right) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // A work area of 1920x1050 at (0, 30) gives two halves of 960x1050, the left at (0, 30) and the
  // right at (960, 30). The area's own x and y are added because a monitor need not start at the
  // origin and panels may take up its edges.
  const int width = area.width / 2;
  gtk_window_set_default_size(window, width, area.height);
  gtk_window_move(window, area.x + (right ? width : 0), area.y);
}

}  // namespace

// Null means that no limit was configured, and the context is then built with the engine's
// defaults. Otherwise the caller owns the result and must free it.
WebKitMemoryPressureSettings* memory_pressure_settings(const WebMemoryConfig& memory) {
  if (memory.limit_mib == 0) return nullptr;
  // No kill threshold: the engine's default (none) keeps the web process alive at any size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, memory.limit_mib);
  // Both thresholds are fractions of the limit, so 0.5 of 400 MiB acts at 200 MiB. WebKit takes
  // values between 0 and 1, with the conservative one below the strict one.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, memory.conservative);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, memory.strict);
  webkit_memory_pressure_settings_set_poll_interval(pressure, memory.poll_seconds);
  return pressure;
}

// The pointer is borrowed from core->windows and is null when no label matches. If two windows
// share a label, the one created first is found.
Window::Impl* find_window(AppCore* core, std::string_view label) {
  for (auto& w : core->windows)
    if (w->config.label == label) return w.get();
  return nullptr;
}

// Builds one web context shared by all windows, then each configured window in order. The scheme,
// notification permission and automation are set on the context before a view uses it. Signal
// handlers and the scheme callback keep the bare core pointer, so core must outlive the context
// and the windows.
void create_windows(AppCore* core, bool automated) {
  std::string base = (core->paths.data / core->ctx.app.identifier / "webview").string();
  std::string cache = (core->paths.cache / core->ctx.app.identifier / "webview").string();
  (void)posix_file_ops().mkdir_p(base, 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings(core->ctx.app.web_memory);
  // The data manager and the pressure settings can only be given at construction. The context
  // keeps what it needs of both, so the local ones are released right after.
  core->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", pressure, nullptr));
  if (pressure != nullptr) webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One local document and nothing browsed: no page or resource caches to speak of.
  webkit_web_context_set_cache_model(core->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // This must be the scheme of kOrigin: each window loads its page from there, and on_scheme is
  // called only for the scheme registered here.
  const std::string& scheme = core->ctx.app.app_scheme;
  webkit_web_context_register_uri_scheme(core->web, scheme.c_str(), on_scheme, core, nullptr);
  auto* security = webkit_web_context_get_security_manager(core->web);
  // Treating the scheme as secure gives the page the web APIs reserved for secure contexts, and
  // CORS lets its requests to the scheme be checked like those to a web origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  GList* allowed = nullptr;
  // Grants notifications to our origin up front, so the page finds them allowed without asking;
  // on_permission answers the requests that are still made. The list and the origin stay ours to
  // free.
  auto* origin = webkit_security_origin_new_for_uri((std::string(kOrigin) + "/").c_str());
  allowed = g_list_append(allowed, origin);
  webkit_web_context_initialize_notification_permissions(core->web, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
  if (automated) {
    webkit_web_context_set_automation_allowed(core->web, TRUE);
    g_signal_connect(core->web, "automation-started", G_CALLBACK(on_automation), core);
  }
  for (const auto& cfg : core->ctx.app.windows) {
    // The raw pointer goes to signal handlers and to load_filtered before the unique_ptr is moved
    // into core->windows. That is fine because the move changes the owner and not the address, but
    // the Impl has to stay alive as long as its widgets can call back.
    auto w = std::make_unique<Window::Impl>();
    w->core = core;
    w->config = cfg;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, cfg.title.c_str());
    gtk_window_set_default_size(w->window, cfg.width, cfg.height);
    GdkGeometry geometry{};
    geometry.min_width = cfg.min_width;
    geometry.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w->window, cfg.resizable);
    gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar);
    if (!cfg.decorations) {
      // Client-side decorations with an empty title bar keep the shadow and the resize edges.
      // The bar itself is never shown: the page draws its own title bar.
      GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      // Without this flag the gtk_widget_show_all on the window below would show the bar too. The
      // title bar has to be set before the window is realized.
      gtk_widget_set_no_show_all(bar, TRUE);
      gtk_window_set_titlebar(w->window, bar);
    }
    w->content = webkit_user_content_manager_new();
    const char* allow[] = {"vlapp://localhost/*", nullptr};
    // Two scripts start with each top-frame document of our origin. The relay is given the token
    // and runs in kBridgeWorld, where the message handler lives; the second is given only the
    // window's label and runs in the page's own world.
    auto* relay = webkit_user_script_new_for_world(
        bridge_relay_source(core->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, relay);
    webkit_user_script_unref(relay);
    auto* script = webkit_user_script_new(
        bridge_source(cfg.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    // Registered in the private world only: the page's own world, in any frame, has no
    // "vlshell" handler to post to.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "vlshell",
                                                                           kBridgeWorld);
    // The signal detail limits this to messages posted to "vlshell". The handler receives the core
    // and not this window.
    g_signal_connect(w->content, "script-message-with-reply-received::vlshell",
                     G_CALLBACK(on_message), core);
    // Only the window labelled "main" is put under automation, and only if the context allowed it
    // above. The property can be set only while the view is constructed.
    bool controlled = automated && cfg.label == "main";
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web,
                                           "user-content-manager", w->content,
                                           "is-controlled-by-automation", controlled, nullptr));
    auto* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, core->ctx.app.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Nothing the page does not use: no audio or video, no WebGL, no cached previous pages.
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Being set is enough: even an empty value turns the console output on.
    if (std::getenv("VL_SHELL_CONSOLE") != nullptr)
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), core);
    // Returning null refuses to open another view. on_decide_policy already ignores requests for
    // new windows, so this answers whatever still gets this far.
    g_signal_connect(w->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), nullptr);
    // The last argument is an unchecked pointer, so it must match the cast in the handler: these
    // four cast it to Window::Impl, not to AppCore.
    g_signal_connect(w->view, "show-notification", G_CALLBACK(on_show_notification), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // A half takes precedence over maximized, and place_in_half replaces the configured size set
    // above. This comes before the window is shown because the default size counts only for the
    // first showing.
    if (cfg.half != WindowConfig::Half::none)
      place_in_half(w->window, cfg.half == WindowConfig::Half::right);
    else if (cfg.maximized)
      gtk_window_maximize(w->window);
    std::string url = std::string(kOrigin) + "/" + cfg.url;
    // This only starts compiling the filter. The page is loaded from the callback once the main
    // loop runs, so w must still exist then.
    load_filtered(core, w.get(), url);
    // The view is shown even when the window stays hidden, because Window::show later shows the
    // window alone and not its children. A hidden window is realized, which creates its native
    // window without putting it on screen.
    gtk_widget_show_all(GTK_WIDGET(w->view));
    if (cfg.visible)
      gtk_widget_show_all(GTK_WIDGET(w->window));
    else
      gtk_widget_realize(GTK_WIDGET(w->window));
    core->windows.push_back(std::move(w));
  }
}

}  // namespace internal

void Window::show() { gtk_widget_show(GTK_WIDGET(impl_->window)); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(impl_->window)); }
void Window::unminimize() { gtk_window_deiconify(impl_->window); }
void Window::minimize() { gtk_window_iconify(impl_->window); }
// The state is the one last reported to GTK, and the change is only a request to the window
// manager, so two calls in quick succession may both act on the same old state.
void Window::toggle_maximize() {
  if (is_maximized())
    gtk_window_unmaximize(impl_->window);
  else
    gtk_window_maximize(impl_->window);
}
// Relies on the values on_press stored, so it belongs to a press whose button is still held down.
void Window::start_dragging() {
  gtk_window_begin_move_drag(impl_->window, static_cast<gint>(impl_->press_button),
                             static_cast<gint>(impl_->press_x), static_cast<gint>(impl_->press_y),
                             impl_->press_time);
}
// A launch token has to be set before the window is presented, so the desktop can tie the raise to
// the user's action that started the launch. An empty token just presents the window.
void Window::set_focus(std::string_view token) {
  if (!token.empty()) gtk_window_set_startup_id(impl_->window, std::string(token).c_str());
  gtk_window_present(impl_->window);
}
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->window)); }
bool Window::is_maximized() const { return gtk_window_is_maximized(impl_->window); }
std::expected<WindowIcon, Error> decode_window_icon(std::span<const std::uint8_t> png) {
  // The stream borrows the caller's bytes without copying them. That is enough because decoding
  // ends before this function returns.
  GInputStream* in =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (pix == nullptr) {
    std::string text = error != nullptr ? error->message : "not an image";
    g_clear_error(&error);
    return std::unexpected(Error{Errc::window, text});
  }
  // The shared pointer takes over the single reference to the image, so copies of the icon share
  // it and the last one to go releases it.
  return WindowIcon{std::shared_ptr<void>(pix, [](void* p) { g_object_unref(p); })};
}

// Takes only an image that is a GdkPixbuf, as decode_window_icon makes it, because the cast from
// void is unchecked. GTK holds its own reference, so the caller may drop the icon afterwards.
std::expected<void, Error> Window::set_icon(const WindowIcon& icon) {
  if (icon.image == nullptr) return std::unexpected(Error{Errc::window, "no icon image"});
  if (impl_->window == nullptr || gtk_widget_in_destruction(GTK_WIDGET(impl_->window)))
    return std::unexpected(Error{Errc::window, "the window is going away"});
  gtk_window_set_icon(impl_->window, static_cast<GdkPixbuf*>(icon.image.get()));
  return {};
}

// Decodes anew on each call; to switch between the same icons often, decode them once and use
// set_icon.
std::expected<void, Error> Window::set_icon_png(std::span<const std::uint8_t> png) {
  auto icon = decode_window_icon(png);
  if (!icon) return std::unexpected(icon.error());
  return set_icon(*icon);
}
// Replaces the earlier handler, and an empty function removes it, since on_delete tests the
// handler before calling it.
void Window::on_event(std::function<void(Window&, WindowEvent&)> handler) {
  impl_->handler = std::move(handler);
}
// The view points into the window's configuration and is valid only as long as the window's Impl.
std::string_view Window::label() const { return impl_->config.label; }

}  // namespace vl::webshell
