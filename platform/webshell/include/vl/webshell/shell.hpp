#pragma once
// vl::webshell: a desktop web-view framework on GTK 3 and WebKitGTK 4.1. It opens the configured
// windows, serves the embedded page from the app scheme, carries calls from the page to C++
// and events back, and provides the desktop services the page uses. GTK, WebKit and D-Bus
// objects are touched on the main thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>
#include <vl/json/json.hpp>
#include <vl/webshell/acl.hpp>
#include <vl/webshell/assets.hpp>
#include <vl/webshell/blocking_pool.hpp>
#include <vl/webshell/error.hpp>
#include <vl/webshell/paths.hpp>
#include <vl/webshell/updater.hpp>

namespace vl::webshell {

struct WindowConfig {
  std::string label = "main", title, url = "index.html";
  int width = 800, height = 600, min_width = 0, min_height = 0;
  bool maximized = false, decorations = true, resizable = true, visible = true, focus = true,
       skip_taskbar = false;
  // A window that takes the left or right half of its screen's work area instead of its own
  // size (and is then not maximised), so that two windows stand side by side.
  enum class Half : std::uint8_t { none, left, right } half = Half::none;
};

// When the web process gives memory back: past `conservative` of `limit_mib` it drops its
// caches, past `strict` it also collects and returns free pages, each looked at every
// `poll_seconds`. A limit of 0 leaves the engine its own (a share of the machine's memory, so
// high that an idle page never reaches it). The web process is never killed for its memory.
struct WebMemoryConfig {
  unsigned limit_mib = 0;
  double conservative = 0.33, strict = 0.5, poll_seconds = 30;
};

struct AppConfig {
  std::string product_name, version, identifier, diag_prefix, app_scheme = "vlapp";
  std::vector<WindowConfig> windows;
  std::vector<std::string> link_schemes;
  std::string update_endpoint;  // the only remote address the page may reach
  std::string
      update_pubkey_b64;  // base64 of the minisign public-key file; empty refuses every update
  std::string csp;        // sent on every HTML response
  bool devtools = false;
  bool automation = false;  // test builds: WebDriver may drive the main view
  WebMemoryConfig web_memory;
};

struct Context {
  AppConfig app;
  std::span<const Asset> assets;
  Acl acl = Acl::standard();
  std::span<const std::uint8_t> default_icon_png;
};

inline constexpr int restart_code = 2147483647;

// One call from a page, answered exactly once from any thread. Dropped unanswered it rejects
// with "command was dropped", unless leave_unanswered() said so (a restart never answers).
class Invocation {
 public:
  struct Impl;
  explicit Invocation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  ~Invocation();

  // Return the command's name, the label of the calling window and the argument object (an
  // empty object when the page sent none), valid while the invocation lives.
  [[nodiscard]] std::string_view command() const;
  [[nodiscard]] std::string_view window_label() const;
  [[nodiscard]] const json::Value& args() const;
  // The string argument key; bad_argument naming command and key when missing or not a string.
  [[nodiscard]] std::expected<std::string, Error> string_arg(std::string_view key) const;
  // The integer argument key, as string_arg.
  [[nodiscard]] std::expected<std::int64_t, Error> int_arg(std::string_view key) const;
  // Answers with value (the page's promise resolves) or with text (it rejects with that
  // string); only the first answer of an invocation counts, later ones do nothing.
  void resolve(json::Value value) &&;
  void reject(std::string text) &&;
  // Marks the call answered without sending an answer, so that dropping it rejects nothing.
  void leave_unanswered() &&;

 private:
  std::shared_ptr<Impl> impl_;
};

enum class RunEventKind { ready, exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  int code = 0;
};

class Window;
class App;
struct AppCore;

// A handle of the running application; copyable. Thread-safe unless marked "main".
class AppRef {
 public:
  explicit AppRef(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  // Keeps value as the one state of type T; a second value of the same type is ignored.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // Returns the state of type T, or nullptr when none is managed.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }
  // Returns the window of label, or nullptr when none has it (main).
  [[nodiscard]] Window* window(std::string_view label);
  // Sends an event to every page of the app origin; posts, never waits.
  void emit(std::string_view event, const json::Value& payload);
  // Ends the event loop with code (both exit events run); restart_code restarts. Only the
  // first request counts.
  void request_exit(int code);
  void request_restart() { request_exit(restart_code); }
  // Returns the application's pool for blocking work.
  [[nodiscard]] BlockingPool& pool();
  // Runs fn on the main thread soon; never waits.
  void post_main(std::function<void()> fn);
  // Runs fn on the main thread once it has nothing more pressing to do (the page's load, input,
  // drawing come first); never waits.
  void post_idle(std::function<void()> fn);
  // Return the configuration, the resolved folders and the command line the program started
  // with; fixed for the life of the process.
  [[nodiscard]] const AppConfig& config() const;
  [[nodiscard]] const Paths& paths() const;
  [[nodiscard]] const std::vector<std::string>& argv() const;
  // Returns the last link of a configured scheme the program was opened with (empty: none).
  [[nodiscard]] std::string current_link() const;
  // Registers the program as the handler of the configured link schemes (main): writes its
  // desktop entry when changed and makes it the default for each scheme whose default in the
  // user's mimeapps.list is not already this entry (so a start that finds everything in place
  // writes nothing); io error when the entry cannot be written, config error when it does not
  // load or is not made the default. Nothing to do without schemes.
  [[nodiscard]] std::expected<void, Error> register_link_schemes();

 private:
  void manage_any(std::type_index t, std::shared_ptr<void> v);
  [[nodiscard]] std::shared_ptr<void> state_any(std::type_index t) const;
  std::shared_ptr<AppCore> core_;
};

struct WindowEvent {
  enum class Kind { close_requested, resized, focused, unfocused } kind;
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

// A decoded window icon (main thread only); empty when default-made.
struct WindowIcon {
  std::shared_ptr<void> image;  // the toolkit's image, released with the last copy
};

// Decodes PNG bytes into a window icon; window error with the decoder's text when they do not
// decode.
[[nodiscard]] std::expected<WindowIcon, Error> decode_window_icon(
    std::span<const std::uint8_t> png);

class Window {  // main thread only
 public:
  struct Impl;
  explicit Window(Impl* impl) : impl_(impl) {}
  void show();
  void hide();
  void unminimize();
  void minimize();
  void toggle_maximize();
  void start_dragging();
  void set_focus(std::string_view activation_token = {});
  [[nodiscard]] bool is_visible() const;
  [[nodiscard]] bool is_maximized() const;
  // Sets the window icon from PNG bytes; window error when they do not decode or the icon
  // cannot be set (decode_window_icon, then set_icon).
  [[nodiscard]] std::expected<void, Error> set_icon_png(std::span<const std::uint8_t> png);
  // Sets a decoded icon; window error when the icon is empty or the window is going away.
  [[nodiscard]] std::expected<void, Error> set_icon(const WindowIcon& icon);
  // Replaces the window's event handler (close requests: prevent_close keeps it open).
  void on_event(std::function<void(Window&, WindowEvent&)> handler);
  // Returns the window's configured label.
  [[nodiscard]] std::string_view label() const;

 private:
  Impl* impl_;
};

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave } kind;
  enum class Button { left, right, middle } button = Button::left;
  enum class State { down, up } state = State::up;
};

struct TrayConfig {
  std::string id, tooltip, title;
  std::vector<std::uint8_t> icon_png;
  std::vector<std::pair<std::string, std::string>> items;  // (id, text) in menu order
  bool menu_on_left_click = false;
  std::function<void(AppRef&, std::string_view)> on_menu;
  std::function<void(AppRef&, const TrayEvent&)> on_icon;
};

// Builds a StatusNotifierItem with its menu on the session bus; lives until the process ends.
// tray error when the icon does not decode, there is no session bus, or the item cannot be
// exported; no tray host is not an error (see tray_is_shown).
[[nodiscard]] std::expected<void, Error> build_tray(AppRef& app, TrayConfig config);
// Whether a tray host shows the item now (main thread): without one a hidden window has no
// way back but a second launch.
[[nodiscard]] bool tray_is_shown();

// Second launch: the callback of the primary with the launch's argv and cwd (main).
using SecondLaunch =
    std::function<void(AppRef&, const std::vector<std::string>&, const std::string&)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  // Runs the event loop; after the exit event the process ends (_exit) with the code, or
  // spawns its successor first for restart_code.
  [[noreturn]] void run(std::function<void(AppRef&, const RunEvent&)> on_event) &&;

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  // Plugins, started in the order added; single_instance is always started first, before
  // the display opens, and ends a second launch with exit code 0.
  Builder& single_instance(SecondLaunch on_second_launch);
  Builder& deep_link();
  // Signed updates of the executable through fetcher; without one every update is refused.
  Builder& updater(std::shared_ptr<Fetcher> fetcher = nullptr);
  Builder& process();
  Builder& notification();
  Builder& autostart(std::vector<std::string> args);
  // Runs once the configured windows exist; a failure text ends the process with code 1.
  Builder& setup(std::function<std::expected<void, std::string>(AppRef&)> hook);
  // The application's own commands; false means "Command X not found".
  Builder& invoke_handler(std::function<bool(Invocation&)> handler);
  // Returns the application, ready to run; config error when the folders do not resolve,
  // window error when the display cannot be opened. A second launch hands its arguments over
  // and ends the process here (code 0; 1 when neither hand-over nor lock worked).
  [[nodiscard]] std::expected<App, Error> build(Context context, std::vector<std::string> argv) &&;

 private:
  std::unique_ptr<AppCore> pending_;
};

}  // namespace vl::webshell
