#pragma once
// The private inside of vl::webshell, shared by its source files (and its own tests), included by
// nothing outside src/: the state behind the public handles (a window, a page call, the running
// application) and the few functions one job of the framework calls in another. GTK and WebKit
// objects here are touched on the main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>
#include <vl/webshell/file_ops.hpp>
#include <vl/webshell/shell.hpp>
#include <vl/webshell/single_instance.hpp>

namespace vl::webshell {

struct Window::Impl {
  AppCore* core = nullptr;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<void(Window&, WindowEvent&)> handler;
  // The last button press the web view saw, for move-drags started by the page.
  guint press_button = 1;
  double press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  Window facade{this};
};

struct AppCore {
  Context ctx;
  std::vector<std::string> argv;
  std::string exe;
  Paths paths;
  std::unique_ptr<BlockingPool> pool = std::make_unique<BlockingPool>();
  mutable std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::string current_link;

  bool want_single_instance = false, want_deep_link = false, want_notification = false,
       want_autostart = false;
  SecondLaunch on_second_launch;
  std::shared_ptr<Fetcher> fetcher;
  std::shared_ptr<Updater> updater;
  std::vector<std::string> autostart_args;
  std::function<std::expected<void, std::string>(AppRef&)> setup;
  std::function<bool(Invocation&)> handler;

  std::optional<InstanceLock> instance;
  WebKitWebContext* web = nullptr;
  std::vector<std::unique_ptr<Window::Impl>> windows;
  std::string token;
  bool setup_done = false;
  std::vector<std::shared_ptr<Invocation::Impl>> queued;
  std::function<void(AppRef&, const RunEvent&)> on_run;
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  std::weak_ptr<AppCore> self;

  AppRef ref() { return AppRef(self.lock()); }
};

struct Invocation::Impl {
  AppCore* core = nullptr;
  std::string command, label;
  json::Value args;
  // WebKit's: taken, answered and released on the main thread only. Nothing else of the
  // message is kept (its JavaScript context belongs to the engine and may go at any time),
  // so the last holder of an invocation, often a pool worker, releases no WebKit object.
  WebKitScriptMessageReply* reply = nullptr;
  std::atomic<bool> answered{false};
  bool silent = false;
  ~Impl();
};

namespace internal {

// The origin of the embedded page; only documents of it reach the native side.
inline constexpr std::string_view kOrigin = "vlapp://localhost";

// The native handler lives only in this private script world, and the one script that enters
// it is injected into the top frame alone: no frame, and no script of the page, can post to it
// directly. The page's half (main world) and this relay speak through events on the top
// frame's document; the relay adds the token, which the page's world never sees.
inline constexpr const char* kBridgeWorld = "vlshell";

// web_view.cpp: whether uri is a document of the app origin.
[[nodiscard]] bool app_origin(const char* uri);
// app.cpp: runs fn on the main thread soon; never waits.
void run_on_main(std::function<void()> fn);

// bridge.cpp: the per-process token of the bridge and the two scripts injected at document
// start (the private world's relay, the page's own half).
[[nodiscard]] std::string random_token();
[[nodiscard]] std::string bridge_relay_source(const std::string& token);
[[nodiscard]] std::string bridge_source(const std::string& label);

// invocation.cpp: the handler of the page's calls (judged, then run, queued or refused).
gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                    WebKitScriptMessageReply* reply, gpointer data);
// Hands a call to the application's handler; "Command X not found" when it does not take it.
void dispatch_app(AppCore* core, std::shared_ptr<Invocation::Impl> impl);

// plugin_commands.cpp: the framework's own "plugin:" commands.
void run_plugin(AppCore* core, Window::Impl* w, Invocation inv);

// link_schemes.cpp: the argv rule for links of a configured scheme (the current link, and the
// event when emit_event), and the desktop files the program writes.
void apply_link_rule(AppCore* core, const std::vector<std::string>& argv, bool emit_event);
// Returns the Exec value running exe with args, quoted for a desktop entry.
[[nodiscard]] std::string exec_line(const std::string& exe, const std::vector<std::string>& args);
// Writes a desktop file (0644) unless it already holds content; io error when it cannot.
[[nodiscard]] std::expected<void, Error> write_desktop_file(const Path& path,
                                                            const std::string& content);

// autostart.cpp: start at login.
[[nodiscard]] bool autostart_enabled(const AppCore* core);
// Writes or removes the autostart entry; io error when that fails (no entry to remove is fine).
[[nodiscard]] std::expected<void, Error> set_autostart(const AppCore* core, bool on);

// web_view.cpp: the app scheme, what the views may do, and the content filter.
void on_scheme(WebKitURISchemeRequest* request, gpointer data);
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
gboolean on_show_notification(WebKitWebView* view, WebKitNotification* n, gpointer data);
// Loads url into w once the content filter is in place.
void load_filtered(AppCore* core, Window::Impl* w, const std::string& url);

// automation.cpp: the hand-off of the main view to a WebDriver session.
// What the web context is made with for the page's memory (nullptr: the engine's own); the
// caller frees it.
WebKitMemoryPressureSettings* memory_pressure_settings(const WebMemoryConfig& memory);
void on_automation(WebKitWebContext* web, WebKitAutomationSession* session, gpointer data);

// window.cpp: the configured window of label, or nullptr.
[[nodiscard]] Window::Impl* find_window(AppCore* core, std::string_view label);
// Creates the web context and the configured windows, each loading its page.
void create_windows(AppCore* core, bool automated);

}  // namespace internal
}  // namespace vl::webshell
