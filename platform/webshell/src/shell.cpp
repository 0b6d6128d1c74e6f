/*
 * Runs the desktop shell around a web page: it opens GTK windows holding WebKit views, serves the
 * page from the application's assets and lets it call native code. Builder collects options,
 * build() settles paths and the single instance, and run() creates the windows, runs the main loop
 * and ends the process. A page call goes from the bridge script to the relay script and on to
 * on_message, which checks token and ACL before run_plugin or the application's handler gets it.
 * WebKit and GTK objects belong to the main thread, so answers and events from workers go through
 * run_on_main.
 */
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vl/crypto/random.hpp>
#include <utility>
#include <vl/shell/file_ops.hpp>
#include <vl/shell/shell.hpp>
#include <vl/shell/single_instance.hpp>

extern char** environ;

namespace vl::shell {

// ---------------------------------------------------------------------------------------------
// State

struct Window::Impl {
  // The core owns the window through its list, so a plain pointer back is enough.
  AppCore* core = nullptr;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Asked before a close, whether the window manager or the page wants it; setting prevented stops
  // the exit.
  std::function<void(Window&, WindowEvent&)> handler;
  // The last button press the web view saw, for move-drags started by the page.
  guint press_button = 1;
  double press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  // Handed to the application by reference. It points back at this object, so an Impl has to stay
  // at one address.
  Window facade{this};
};

// Everything one running program shares. build() makes it, run() holds it until the process ends,
// and GTK callbacks get it as a plain pointer. The mutex guards states and current_link only; the
// windows, the queue, setup_done and exit_code are used without it and belong to the main thread.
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
  // Unique pointers keep a window at a fixed address while the vector grows; signal handlers and
  // pending filter jobs hold those addresses.
  std::vector<std::unique_ptr<Window::Impl>> windows;
  // Made once in build() and shared by the relay scripts of all windows; on_message refuses a
  // message without it.
  std::string token;
  bool setup_done = false;
  // Application calls that arrived before setup ended, already judged by the ACL, in order of
  // arrival.
  std::vector<std::shared_ptr<Invocation::Impl>> queued;
  std::function<void(AppRef&, const RunEvent&)> on_run;
  // Set by the first exit request; later ones, and their codes, are ignored.
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  // Weak, since a strong pointer to itself would keep the core from ever being freed. build() sets
  // it before anything calls ref().
  std::weak_ptr<AppCore> self;

  AppRef ref() { return AppRef(self.lock()); }
};

// State of one page call, shared by the Invocation the handler holds and by the answer on its way
// to the main thread, so it lives until both are done with it.
struct Invocation::Impl {
  AppCore* core = nullptr;
  std::string command, label;
  json::Value args;
  // WebKit's: taken, answered and released on the main thread only. Nothing else of the
  // message is kept (its JavaScript context belongs to the engine and may go at any time),
  // so the last holder of an invocation, often a pool worker, releases no WebKit object.
  WebKitScriptMessageReply* reply = nullptr;
  // Whoever turns this to true first gives the answer; resolve, reject and the destructor of
  // Invocation compete for it, possibly on different threads.
  std::atomic<bool> answered{false};
  bool silent = false;
  ~Impl();
};

namespace {

constexpr std::string_view kOrigin = "vlapp://localhost";

bool app_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

// Runs fn on the thread of the default main context. Called on the thread that owns that context,
// it runs fn at once, so callers there must expect its effects before it returns; called from
// another thread while the loop runs, it queues fn. The function is boxed on the heap because a C
// callback carries a single pointer, and the destroy callback frees the box after the run.
void run_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Sends an answer's text to the page (main thread). It travels as the reply's error message,
// which WebKit carries as plain text: a reply value would be a string of the engine in this
// process, and large ones (a history with attachments) corrupt its heap when the engine's
// shared context is torn down. The bridge script reads the text from the rejection.
void send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Answers a page call with {"ok":true,"value":...} or {"ok":false,"error":"..."} (main thread).
void answer(const std::shared_ptr<Invocation::Impl>& inv, std::string text) {
  // The lambda holds the invocation, so the state cannot go before the reply is sent. Taking the
  // pointer out first makes a second run do nothing and leaves ~Impl nothing to release.
  run_on_main([inv, text = std::move(text)] {
    WebKitScriptMessageReply* reply = std::exchange(inv->reply, nullptr);
    if (reply == nullptr) return;
    send_reply(reply, text);
    webkit_script_message_reply_unref(reply);
  });
}

// Success form: the bridge script resolves the page's promise with the value member when ok is
// true.
std::string ok_text(const json::Value& value) {
  json::Value r = json::Value::object();
  r.set("ok", json::Value::boolean(true));
  r.set("value", value);
  return json::write(r);
}

// Failure form. An error text may hold any bytes, from strerror or from a handler, while JSON has
// to be valid Unicode, hence lossy_utf8.
std::string error_text_json(std::string_view text) {
  json::Value r = json::Value::object();
  r.set("ok", json::Value::boolean(false));
  r.set("error", json::Value::string(json::lossy_utf8(text)));
  return json::write(r);
}

std::string random_token() {
  // The OS generator aborts the process when it fails: a token that is not random would let
  // any script that guesses it call the native side.
  std::array<std::uint8_t, 16> b{};
  vl::crypto::os_random().fill(b);
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (auto x : b) {
    // High half first: the byte 0xaf gives a and then f, so 16 bytes make 32 characters. Hex
    // digits need no escaping in the script or in the JSON the token is put into.
    t += hex[x >> 4];
    t += hex[x & 15];
  }
  return t;
}

// The native handler lives only in this private script world, and the one script that enters
// it is injected into the top frame alone: no frame, and no script of the page, can post to it
// directly. The page's half (main world) and this relay speak through events on the top
// frame's document; the relay adds the token, which the page's world never sees.
constexpr const char* kBridgeWorld = "vlshell";

// Builds the script for the private world. An invoke event carries the call's number, a line break
// and a JSON object, for example 7, a break and {"cmd":"x","args":{}}. The relay cuts at the first
// break, drops the closing brace, appends the token as one more member and posts the result. The
// outcome goes back to the page as a reply event with the same number.
std::string bridge_relay_source(const std::string& token) {
  // The token is the only text ever spliced into a script.
  return R"JS((() => {
  const tok = ")JS" +
         token + R"JS(";
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlshell;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const answer = (id, text) => document.dispatchEvent(new CustomEvent("vlshell:reply", { detail: id + "\n" + text }));
  document.addEventListener("vlshell:invoke", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const cut = d.indexOf("\n");
    const id = d.slice(0, cut), body = d.slice(cut + 1);
    if (cut < 1 || !body.startsWith("{") || !body.endsWith("}")) return;
    // The native side answers every call as the text of the reply's rejection ({"ok":...} in
    // JSON), so that no engine value is ever made in the program's own process.
    post(body.slice(0, -1) + ',"tok":"' + tok + '"}').then(
      (text) => answer(id, String(text)),
      (e) => answer(id, e && typeof e === "object" && typeof e.message === "string"
        ? e.message : JSON.stringify({ ok: false, error: "refused" })));
  });
})();)JS";
}

// Builds the page's half. invoke() files its promise under a new number before it fires the event,
// so the reply can find it; the reply handler removes the entry first, thus settles a call once,
// and ignores numbers it does not know. listen() keeps handlers per event, and dispatch() walks a
// copy of them, so a handler may unlisten while it runs, and one that throws does not stop the
// rest.
std::string bridge_source(const std::string& label) {
  // What the page may have changed by the time it calls is taken now, at document start.
  return R"JS((() => {
  const doc = document;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify, parse = JSON.parse;
  const apply = Reflect.apply;
  const pending = new Map();
  let nextCall = 1;
  apply(addEventListener, doc, ["vlshell:reply", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const cut = d.indexOf("\n");
    const id = Number(d.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let r;
    try { r = parse(d.slice(cut + 1)); } catch (err) { call.reject("refused"); return; }
    if (r.ok) call.resolve(r.value); else call.reject(r.error);
  }]);
  const listeners = new Map();
  let next = 1;
  const bridge = {
    windowLabel: ")JS" +
         label + R"JS(",
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        const body = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
        pending.set(id, { resolve, reject });
        apply(dispatchEvent, doc, [new Custom("vlshell:invoke", { detail: id + "\n" + body })]);
      });
    },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      const m = listeners.get(event);
      if (m) m.delete(id);
    },
    dispatch(event, payload) {
      const m = listeners.get(event);
      if (!m) return;
      for (const [id, h] of [...m]) {
        try { h({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__VELSORA_BRIDGE__", { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})();)JS";
}

Window::Impl* find_window(AppCore* core, std::string_view label) {
  for (auto& w : core->windows)
    if (w->config.label == label) return w.get();
  return nullptr;
}

// The WHATWG-style link of a configured scheme in text, or nullopt.
std::optional<std::string> link_of(const AppCore* core, const std::string& text) {
  GError* error = nullptr;
  // Percent escapes stay as they are with this flag, so %2F in a link does not become a slash.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string scheme = g_uri_get_scheme(uri);
  std::optional<std::string> out;
  // GLib gives the scheme in lower case, so a configured scheme has to be in lower case to match.
  for (const auto& s : core->ctx.app.link_schemes)
    if (s == scheme) {
      gchar* str = g_uri_to_string(uri);
      out = str;
      g_free(str);
    }
  g_uri_unref(uri);
  return out;
}

// Treats a command line as a link only if it is the program name and exactly one argument; an
// option plus a link, three entries, does nothing. The link of this process's own start is only
// stored (emit_event is false), as no page exists yet to hear an event; one from a second launch
// is also emitted.
void apply_link_rule(AppCore* core, const std::vector<std::string>& argv, bool emit_event) {
  if (!core->want_deep_link || argv.size() != 2) return;
  auto link = link_of(core, argv[1]);
  if (!link) return;
  {
    // The lock covers the store alone and is released before emit, which may run at once on this
    // thread.
    std::lock_guard lk(core->mutex);
    core->current_link = *link;
  }
  if (emit_event) {
    json::Value list = json::Value::array();
    list.push_back(json::Value::string(*link));
    core->ref().emit("deep-link://new-url", list);
  }
}

// Desktop-entry Exec quoting: every argument quoted, with ", `, $ and \ escaped and % doubled;
// then the entry's own string escaping of the backslash.
std::string exec_line(const std::string& exe, const std::vector<std::string>& args) {
  // Works in two passes. The first quotes for the command line; the second doubles the
  // backslashes, because a desktop file's string values are unescaped once before Exec is split.
  // The argument $x becomes "\$x" and then "\\$x"; 50% becomes "50%%", as a lone percent sign
  // begins a field code.
  auto quote = [](const std::string& a) {
    std::string q = "\"";
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      if (c == '%') q += '%';
      q += c;
    }
    q += '"';
    std::string out;
    for (char c : q) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string line = quote(exe);
  for (const auto& a : args) line += " " + quote(a);
  return line;
}

// Writes a desktop file only when its content changed (0644).
std::expected<void, Error> write_desktop_file(const Path& path, const std::string& content) {
  // A missing or unreadable file reads as empty text, so it differs from non-empty content and
  // leads to a write.
  std::ifstream in(path);
  std::string old((std::istreambuf_iterator<char>(in)), {});
  if (old == content) return {};
  auto& ops = posix_file_ops();
  if (auto r = ops.mkdir_p(path.parent_path(), 0700); !r)
    return std::unexpected(Error{Errc::io, error_text(r.error())});
  if (auto r = write_file_atomic(ops, path, sibling_with_extension(path, "tmp"), as_bytes(content),
                                 0644);
      !r)
    return std::unexpected(Error{Errc::io, error_text(r.error())});
  return {};
}

Path autostart_path(const AppCore* core) {
  return core->paths.config / "autostart" / (core->ctx.app.identifier + ".desktop");
}

// A desktop tool may switch the entry off by a line in it rather than by removing it, so the
// file's presence alone is not enough. No file, or one that cannot be opened, counts as off.
bool autostart_enabled(const AppCore* core) {
  std::ifstream in(autostart_path(core));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  return true;
}

std::expected<void, Error> set_autostart(const AppCore* core, bool on) {
  if (!on) {
    // Disabling twice is fine: a file already gone counts as success.
    if (::unlink(autostart_path(core).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(Error{Errc::io, std::strerror(errno)});
    return {};
  }
  // Enabling replaces the whole entry, which also undoes a line that had switched it off and picks
  // up a changed executable path or new arguments.
  std::string content = "[Desktop Entry]\nType=Application\nName=" + core->ctx.app.product_name +
                        "\nExec=" + exec_line(core->exe, core->autostart_args) +
                        "\nX-GNOME-Autostart-enabled=true\n";
  return write_desktop_file(autostart_path(core), content);
}

// The framework's own plugin commands (the ACL has judged them already).
void run_plugin(AppCore* core, Window::Impl* w, Invocation inv) {
  // Called from on_message on the main thread, possibly before the application's setup has ended,
  // so these commands must not depend on what setup creates. A branch ends the call by an answer,
  // by handing it to the pool or by leave_unanswered; a name that matches nothing is rejected at
  // the end.
  std::string_view cmd = inv.command();
  auto& win = w->facade;
  auto null = json::Value::null();
  if (cmd == "plugin:window|minimize") {
    win.minimize();
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:window|toggle_maximize" || cmd == "plugin:window|internal_toggle_maximize") {
    win.toggle_maximize();
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:window|close") {
    // Asks the same question as on_delete, so the page's own close button and the window manager's
    // behave alike.
    WindowEvent ev{WindowEvent::Kind::close_requested};
    if (w->handler) w->handler(win, ev);
    if (!ev.prevented) core->ref().request_exit(0);
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:window|is_maximized")
    return std::move(inv).resolve(json::Value::boolean(win.is_maximized()));
  if (cmd == "plugin:window|is_visible")
    return std::move(inv).resolve(json::Value::boolean(win.is_visible()));
  if (cmd == "plugin:window|start_dragging") {
    win.start_dragging();
    return std::move(inv).resolve(null);
  }
  // The page keeps its listeners in the bridge script, and emit reaches the windows that show the
  // app, so there is nothing to record natively.
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten")
    return std::move(inv).resolve(null);
  if (cmd == "plugin:deep-link|get_current") {
    auto link = core->ref().current_link();
    if (link.empty()) return std::move(inv).resolve(null);
    json::Value list = json::Value::array();
    list.push_back(json::Value::string(link));
    return std::move(inv).resolve(list);
  }
  if (cmd == "plugin:autostart|is_enabled")
    return std::move(inv).resolve(json::Value::boolean(autostart_enabled(core)));
  if (cmd == "plugin:autostart|enable" || cmd == "plugin:autostart|disable") {
    auto r = set_autostart(core, cmd == "plugin:autostart|enable");
    if (!r) return std::move(inv).reject(message(r.error()));
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:process|restart") {
    core->ref().request_restart();
    // Marks the call as finished, so the destructor does not report a dropped command to a page
    // that is about to vanish.
    return std::move(inv).leave_unanswered();
  }
  if (cmd == "plugin:process|exit") {
    auto code = inv.int_arg("code");
    core->ref().request_exit(code ? static_cast<int>(*code) : 0);
    return std::move(inv).leave_unanswered();
  }
  // Tells whether the application asked for notifications in the Builder; no desktop setting is
  // consulted.
  if (cmd == "plugin:notification|is_permission_granted")
    return std::move(inv).resolve(json::Value::boolean(core->want_notification));
  if (cmd == "plugin:app|version")
    return std::move(inv).resolve(json::Value::string(core->ctx.app.version));
  if (cmd == "plugin:app|name")
    return std::move(inv).resolve(json::Value::string(core->ctx.app.product_name));
  if (cmd == "plugin:updater|check") {
    // The job outlives this call. The shared pointer keeps the invocation alive on the pool
    // thread, and the answer travels back to the main thread by way of run_on_main.
    auto shared = std::make_shared<Invocation>(std::move(inv));
    auto updater = core->updater;
    core->pool->post([shared, updater] {
      auto r = updater->check();
      if (!r) return std::move(*shared).reject(r.error());
      if (!*r) return std::move(*shared).resolve(json::Value::null());
      json::Value offer = json::Value::object();
      offer.set("version", json::Value::string((*r)->version));
      offer.set("notes", json::Value::string((*r)->notes));
      offer.set("date", json::Value::string((*r)->date));
      std::move(*shared).resolve(std::move(offer));
    });
    return;
  }
  if (cmd == "plugin:updater|download_and_install") {
    auto shared = std::make_shared<Invocation>(std::move(inv));
    auto updater = core->updater;
    core->pool->post([shared, updater] {
      auto r = updater->download_and_install();
      if (!r) return std::move(*shared).reject(r.error());
      std::move(*shared).resolve(json::Value::null());
    });
    return;
  }
  std::move(inv).reject("Command " + std::string(cmd) + " not found");
}

// The handler gets the invocation by reference and may move it away to answer later. If it returns
// true but has neither moved nor answered it, the destructor of inv sends the dropped-command
// error at the end of this function, so the page is not left waiting.
void dispatch_app(AppCore* core, std::shared_ptr<Invocation::Impl> impl) {
  Invocation inv(impl);
  std::string name = impl->command;
  if (!core->handler || !core->handler(inv)) {
    // The handler did not take it: inv is still ours.
    std::move(inv).reject("Command " + name + " not found");
  }
}

// Entry point of the page's calls, on the main thread. The tests go from the window and the JSON
// shape to the token and then the ACL, and only a call that passes them all gets an Impl. Refusals
// go straight out through the borrowed reply. TRUE tells WebKit that the reply is dealt with, now
// or later.
gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  Window::Impl* w = nullptr;
  for (auto& x : core->windows)
    if (x->content == manager) w = x.get();
  auto refuse = [&](std::string_view text) {
    send_reply(reply, error_text_json(text));
    return TRUE;
  };
  if (w == nullptr || !jsc_value_is_string(value)) return refuse("refused");
  gchar* raw = jsc_value_to_string(value);
  json::ParseOptions opts;
  // Bounds the nesting, so a deeply nested message fails to parse instead of using up the stack.
  opts.max_depth = 128;
  auto msg = json::parse(std::string_view(raw), opts);
  g_free(raw);
  if (!msg || !msg->is_object()) return refuse("refused");
  auto cmd = msg->find("cmd");
  auto tok = msg->find("tok");
  auto args = msg->find("args");
  // These failures share one word with the ones above, so the sender does not learn which test it
  // missed.
  if (tok == nullptr || !tok->is_string() || *tok->as_string() != core->token || cmd == nullptr ||
      !cmd->is_string())
    return refuse("refused");
  // The handler exists only in the private world, whose one script is injected into the top
  // frame alone (and installs nothing anywhere else): a message that reached it was posted by
  // the top frame. WebKitGTK names no frame for a message, so this is where it is known.
  Caller caller{w->config.label, app_origin(webkit_web_view_get_uri(w->view)), /*top_frame=*/true};
  // Judged once, on arrival; calls queued until setup ends are not judged again. The origin is
  // that of the page now in the view, taken afresh for each message.
  if (auto judged = core->ctx.acl.judge(*cmd->as_string(), caller); !judged)
    return refuse(message(judged.error()));
  auto impl = std::make_shared<Invocation::Impl>();
  impl->core = core;
  impl->command = *cmd->as_string();
  impl->label = w->config.label;
  // Missing args, or args that are no object, become an empty object, so string_arg and int_arg
  // can look up keys without a type test.
  impl->args = args != nullptr && args->is_object() ? *args : json::Value::object();
  // WebKit lends the reply for this callback; a reference of our own lets a worker answer later.
  // It is given back in answer or, if nothing was sent, by ~Impl.
  impl->reply = webkit_script_message_reply_ref(reply);
  // Framework commands run even before setup has ended; application commands wait, as their
  // handler may need what setup creates.
  if (impl->command.starts_with("plugin:")) {
    run_plugin(core, w, Invocation(impl));
  } else if (!core->setup_done) {
    core->queued.push_back(impl);
  } else {
    dispatch_app(core, impl);
  }
  return TRUE;
}

// Serves the app scheme from the context's assets. A foreign host, an unknown path and a failed
// decompression all end in the same kind of error, so body holds a value only if asset is not
// null; the code after the test relies on that.
void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset =
      app_origin(uri) ? find_asset(core->ctx.assets, path != nullptr ? path : "") : nullptr;
  std::expected<Bytes, Error> body = std::unexpected(Error{Errc::not_found, "asset not found"});
  if (asset != nullptr) body = decompress_asset(*asset);
  if (!body) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message(body.error()).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the body, so the stream does not depend on the local buffer once this function has
  // returned.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  std::string mime(asset->mime);
  // The response's content type takes the bare type and the header the full text: text/html;
  // charset=utf-8 gives text/html here. Without a semicolon find returns npos and substr keeps
  // everything.
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, semi).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy governs a document and what it loads, so scripts, styles and images go without it.
  if (asset->key.ends_with(".html") && !core->ctx.app.csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", core->ctx.app.csp.c_str());
  // Takes over the headers, which is why they are not released below with the rest.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Keeps the view on the app's own pages. Responses get WebKit's default treatment through FALSE,
// and plain navigation within the app origin is let through. The rest is ignored, including an app
// link that asks for a new window; a web link goes to the browser only after a user gesture, so a
// script that changes the location by itself gets nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  std::string_view u = uri != nullptr ? uri : "";
  // A link the user followed to the web opens in the system browser, never in our view.
  if (webkit_navigation_action_is_user_gesture(nav) &&
      (u.starts_with("https://") || u.starts_with("http://")))
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Only notifications for the app's own page are granted; other requests, such as camera or
// location, are denied. TRUE stops WebKit from applying its own default.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
      app_origin(webkit_web_view_get_uri(view)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* n, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  const char* title = webkit_notification_get_title(n);
  const char* body = webkit_notification_get_body(n);
  // Notification servers read the body as markup: peers' text must stay text.
  gchar* escaped = g_markup_escape_text(body != nullptr ? body : "", -1);
  // Only the body is escaped, because servers show the title as plain text and would display the
  // escapes.
  NotifyNotification* note =
      notify_notification_new(title != nullptr ? title : "", escaped, nullptr);
  g_free(escaped);
  notify_notification_add_action(
      note, "default", "Open",
      [](NotifyNotification*, char*, gpointer p) {
        auto* win = static_cast<Window::Impl*>(p);
        win->facade.show();
        win->facade.unminimize();
        win->facade.set_focus();
      },
      w, nullptr);
  notify_notification_show(note, nullptr);
  g_object_unref(note);
  // TRUE keeps WebKit from showing a second notification of its own.
  return TRUE;
}

// TRUE in both cases, as GTK would otherwise destroy the window. It has to stay whole, either
// because the handler prevented the close or because the exit goes through the end of the main
// loop.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  WindowEvent ev{WindowEvent::Kind::close_requested};
  if (w->handler) w->handler(w->facade, ev);
  if (!ev.prevented) w->core->ref().request_exit(0);
  return TRUE;
}

// Notes the press because a drag request from the page arrives later as a message without a GDK
// event, and gtk_window_begin_move_drag needs the button, screen position and time of one. FALSE
// lets the web view handle the press as usual.
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->press_button = e->button;
  w->press_x = e->x_root;
  w->press_y = e->y_root;
  w->press_time = e->time;
  return FALSE;
}

// GDK sends this for moves as well as for size changes, so a page can get the same size several
// times in a row. FALSE leaves GTK's own handling to run.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  json::Value size = json::Value::object();
  size.set("width", json::Value::number(e->width));
  size.set("height", json::Value::number(e->height));
  w->core->ref().emit("vl-shell://resized", size);
  return FALSE;
}

// Hands the automation session the view of the window labelled main, the one create_windows marks
// as controlled, or null if no such window exists.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto* w = find_window(core, "main");
  return w != nullptr ? w->view : nullptr;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->ctx.app.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), core);
}

// Content-blocker rules: nothing loads but the app scheme, data: and blob: URLs and the update
// manifest (which the page probes itself).
std::string filter_rules(const AppCore* core) {
  // Order carries the meaning: the first rule blocks everything, and each later one lifts that
  // block for its addresses. An exception placed before the block would have no effect.
  std::string rules =
      R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
      R"({"trigger":{"url-filter":"^vlapp:"},"action":{"type":"ignore-previous-rules"}},)"
      R"({"trigger":{"url-filter":"^data:"},"action":{"type":"ignore-previous-rules"}},)"
      R"({"trigger":{"url-filter":"^blob:"},"action":{"type":"ignore-previous-rules"}})";
  const std::string& manifest = core->ctx.app.update_endpoint;
  // An endpoint that is empty or not https gets no exception and stays blocked.
  if (manifest.starts_with("https://")) {
    std::string escaped = "^";
    for (char c : manifest) {
      // Makes the address literal in the pattern: a.b becomes a\.b, so the dot matches only a dot.
      // json::write then escapes the backslash once more for the rule text.
      if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) escaped += "\\";
      escaped += c;
    }
    json::Value re = json::Value::string(escaped);
    rules += R"(,{"trigger":{"url-filter":)" + json::write(re) +
             R"(},"action":{"type":"ignore-previous-rules"}})";
  }
  return rules + "]";
}

// Carries one window's load across the asynchronous compile. The pointers are plain, so the core
// and the window must still exist when the callback runs; run() and the window list see to that.
struct FilterLoad {
  AppCore* core;
  Window::Impl* window;
  std::string url;
};

// The filter is compiled before the first load, so not even the first document can reach
// anything else; a failure to compile is reported and the page loads under its CSP alone.
void load_filtered(AppCore* core, Window::Impl* w, const std::string& url) {
  auto dir = core->paths.cache / core->ctx.app.identifier / "content-filters";
  (void)posix_file_ops().mkdir_p(dir, 0700);
  // The reference made here is released at the end of the callback, once the store has finished
  // its work.
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  std::string rules = filter_rules(core);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "app-only", source, nullptr,
      +[](GObject* obj, GAsyncResult* result, gpointer data) {
        std::unique_ptr<FilterLoad> job(static_cast<FilterLoad*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(obj), result, &error);
        if (filter != nullptr) {
          webkit_user_content_manager_add_filter(job->window->content, filter);
          webkit_user_content_filter_unref(filter);
        } else {
          std::cerr << job->core->ctx.app.diag_prefix << "content filter not compiled: "
                    << (error != nullptr ? error->message : "unknown error") << "\n";
          g_clear_error(&error);
        }
        // Runs whether or not the filter compiled, since the window would stay blank otherwise.
        webkit_web_view_load_uri(job->window->view, job->url.c_str());
        g_object_unref(obj);
      },
      new FilterLoad{core, w, url});
  g_bytes_unref(source);
}

// Builds the one web context that all windows share, then a window per configured entry. The order
// matters: the scheme must be registered before a view uses it, and scripts and message handler
// must be in the content manager before the page loads.
void create_windows(AppCore* core, bool automated) {
  std::string base = (core->paths.data / core->ctx.app.identifier / "webview").string();
  std::string cache = (core->paths.cache / core->ctx.app.identifier / "webview").string();
  (void)posix_file_ops().mkdir_p(base, 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  core->web = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // One local document and nothing browsed: no page or resource caches to speak of.
  webkit_web_context_set_cache_model(core->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string& scheme = core->ctx.app.app_scheme;
  webkit_web_context_register_uri_scheme(core->web, scheme.c_str(), on_scheme, core, nullptr);
  auto* security = webkit_web_context_get_security_manager(core->web);
  // Treats the scheme like https: otherwise the page would not count as a secure context, and
  // cross-origin requests to the scheme could not use CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  GList* allowed = nullptr;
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
    // The address is fixed from here on. Signal handlers below keep w.get(), and the move into the
    // core's list at the end moves only the unique pointer.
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
      // The bar would otherwise appear with the gtk_widget_show_all further down.
      gtk_widget_set_no_show_all(bar, TRUE);
      gtk_window_set_titlebar(w->window, bar);
    }
    // Separate for each window: it carries that window's label in its script and identifies the
    // sender in on_message.
    w->content = webkit_user_content_manager_new();
    // Both scripts go only into pages of the app's origin, so other documents are not given the
    // token or the bridge.
    const char* allow[] = {"vlapp://localhost/*", nullptr};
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
    g_signal_connect(w->content, "script-message-with-reply-received::vlshell",
                     G_CALLBACK(on_message), core);
    // WebKit drives only views created with this property, and it cannot be set afterwards.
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
    // A debugging aid: set to anything, even an empty value, the variable sends the page's console
    // to standard output.
    if (std::getenv("VL_SHELL_CONSOLE") != nullptr)
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), core);
    g_signal_connect(w->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(w->view, "show-notification", G_CALLBACK(on_show_notification), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    if (cfg.maximized) gtk_window_maximize(w->window);
    std::string url = std::string(kOrigin) + "/" + cfg.url;
    // Only starts the compile; the page load follows from the callback.
    load_filtered(core, w.get(), url);
    // The view is shown on its own, since Window::show later shows just the window and not its
    // children.
    gtk_widget_show_all(GTK_WIDGET(w->view));
    // A window that starts hidden is still realized, so its windowing resources exist before the
    // first show.
    if (cfg.visible)
      gtk_widget_show_all(GTK_WIDGET(w->window));
    else
      gtk_widget_realize(GTK_WIDGET(w->window));
    core->windows.push_back(std::move(w));
  }
}

// Ends the process by _exit, so neither static destructors nor exit handlers run while pool
// threads may still be working. That also skips the stream buffers, hence the flushes by hand.
[[noreturn]] void finish_process(AppCore* core) {
  int code = core->exit_code;
  if (code == restart_code) {
    // Release the instance before spawning, or the successor would hand its arguments to us.
    if (core->instance) core->instance->release();
    // posix_spawn wants a null-terminated array of char pointers. These point into the core's own
    // strings, so the successor gets the same arguments as this process.
    std::vector<char*> args;
    for (auto& a : core->argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, core->exe.c_str(), nullptr, nullptr, args.data(), environ) != 0)
      std::cerr << core->ctx.app.diag_prefix << "restart failed: " << std::strerror(errno) << "\n";
    std::cout.flush();
    std::cerr.flush();
    _exit(0);
  }
  std::cout.flush();
  std::cerr.flush();
  // An exit status has eight bits: 256 comes out as 0 and -1 as 255.
  _exit(code & 0xff);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Invocation

Invocation::Impl::~Impl() {
  // A reply never answered (left unanswered, or the page went away) is still WebKit's object.
  if (reply != nullptr)
    run_on_main([r = reply] { webkit_script_message_reply_unref(r); });
}

// A handler that forgets its call still gets the page an answer. The test of impl_ is for an
// invocation that no longer holds a call, and leave_unanswered has set both flags, so such a call
// ends in silence.
Invocation::~Invocation() {
  if (impl_ && !impl_->answered.exchange(true) && !impl_->silent)
    answer(impl_, error_text_json("command was dropped"));
}
std::string_view Invocation::command() const { return impl_->command; }
std::string_view Invocation::window_label() const { return impl_->label; }
const json::Value& Invocation::args() const { return impl_->args; }

// Takes only a real JSON string: the number 5 is refused, not converted. A missing key and a wrong
// type give different texts.
std::expected<std::string, Error> Invocation::string_arg(std::string_view key) const {
  auto v = impl_->args.find(key);
  if (v == nullptr)
    return std::unexpected(
        Error{Errc::bad_argument, "invalid args `" + std::string(key) + "` for command `" +
                                      impl_->command + "`: command " + impl_->command +
                                      " missing required key " + std::string(key)});
  if (!v->is_string())
    return std::unexpected(Error{Errc::bad_argument, "invalid args `" + std::string(key) +
                                                         "` for command `" + impl_->command +
                                                         "`: invalid type, expected a string"});
  return *v->as_string();
}

// One error covers a missing key and a value that as_i64 does not accept. A caller that wants a
// default, as plugin:process|exit does, supplies it itself.
std::expected<std::int64_t, Error> Invocation::int_arg(std::string_view key) const {
  auto v = impl_->args.find(key);
  if (v == nullptr || !v->as_i64())
    return std::unexpected(Error{Errc::bad_argument, "invalid args `" + std::string(key) +
                                                         "` for command `" + impl_->command +
                                                         "`: expected an integer"});
  return *v->as_i64();
}

// The exchange makes the first answer win: a second resolve or reject, even from another thread,
// changes nothing. The value becomes text on the calling thread, so a worker's large result is not
// serialized in the main loop.
void Invocation::resolve(json::Value value) && {
  if (impl_->answered.exchange(true)) return;
  answer(impl_, ok_text(value));
}
void Invocation::reject(std::string text) && {
  if (impl_->answered.exchange(true)) return;
  answer(impl_, error_text_json(text));
}
void Invocation::leave_unanswered() && {
  impl_->answered = true;
  impl_->silent = true;
}

// ---------------------------------------------------------------------------------------------
// AppRef

void AppRef::manage_any(std::type_index t, std::shared_ptr<void> v) {
  std::lock_guard lk(core_->mutex);
  // emplace leaves an existing entry alone: a second value of the same type is discarded and the
  // first stays in use.
  core_->states.emplace(t, std::move(v));
}
// Null for a type that was not managed. The shared pointer keeps the value alive after the lock is
// gone, but the lock does not cover the use of the value itself.
std::shared_ptr<void> AppRef::state_any(std::type_index t) const {
  std::lock_guard lk(core_->mutex);
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}
// Null if no window has the label, which includes the time before create_windows has run. The
// facade lies inside the window's Impl and must not be kept past it.
Window* AppRef::window(std::string_view label) {
  auto* w = find_window(core_.get(), label);
  return w != nullptr ? &w->facade : nullptr;
}
// Name and payload become text here, so the caller's objects may go afterwards, and the windows
// are touched only in the part that runs on the main thread. The captured core keeps the state
// alive until then.
void AppRef::emit(std::string_view event, const json::Value& payload) {
  auto core = core_;
  std::string name(event), text = json::write(payload);
  run_on_main([core, name, text] {
    for (auto& w : core->windows) {
      // A view that does not show the app yet is skipped, and the event is not kept for it.
      if (!app_origin(webkit_web_view_get_uri(w->view))) continue;
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
      // Name and payload travel as arguments, never spliced into the script's text.
      webkit_web_view_call_async_javascript_function(
          w->view,
          "const b = window.__VELSORA_BRIDGE__; if (b) b.dispatch(event, JSON.parse(payload));", -1,
          g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}
// The first request decides the code: after request_exit(0), a request_exit(3) does nothing. The
// application hears exit_requested before the loop is told to stop; then gtk_main returns in
// App::run, which reports exit and ends the process.
void AppRef::request_exit(int code) {
  auto core = core_;
  run_on_main([core, code] {
    if (core->exiting.exchange(true)) return;
    core->exit_code = code;
    AppRef ref(core);
    if (core->on_run) core->on_run(ref, RunEvent{RunEventKind::exit_requested, code});
    gtk_main_quit();
  });
}
BlockingPool& AppRef::pool() { return *core_->pool; }
void AppRef::post_main(std::function<void()> fn) { run_on_main(std::move(fn)); }
const AppConfig& AppRef::config() const { return core_->ctx.app; }
const Paths& AppRef::paths() const { return core_->paths; }
const std::vector<std::string>& AppRef::argv() const { return core_->argv; }
// Returns a copy, as a second launch may replace the string once the lock is gone.
std::string AppRef::current_link() const {
  std::lock_guard lk(core_->mutex);
  return core_->current_link;
}

// Writes a desktop entry for this program, then makes it the default handler of each configured
// scheme. It stops at the first scheme that fails, and those before it stay registered. With no
// schemes it succeeds without touching a file.
std::expected<void, Error> AppRef::register_link_schemes() {
  const auto& app = core_->ctx.app;
  if (app.link_schemes.empty()) return {};
  auto path = core_->paths.data / "applications" / (app.identifier + ".desktop");
  std::string mimes;
  // The schemes a and b give x-scheme-handler/a;x-scheme-handler/b; with a semicolon after each
  // entry, as desktop files write lists.
  for (const auto& s : app.link_schemes) mimes += "x-scheme-handler/" + s + ";";
  // %u, the place for the link, is added after exec_line, which would double its percent sign. The
  // link then arrives as the one argument that apply_link_rule expects.
  std::string content = "[Desktop Entry]\nType=Application\nName=" + app.product_name +
                        "\nExec=" + exec_line(core_->exe, {}) + " %u\nMimeType=" + mimes +
                        "\nNoDisplay=false\nTerminal=false\n";
  if (auto r = write_desktop_file(path, content); !r) return r;
  // Reads the entry back from disk, so it has to follow the write.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (info == nullptr) return std::unexpected(Error{Errc::config, "desktop entry does not load"});
  for (const auto& s : app.link_schemes) {
    GError* error = nullptr;
    std::string type = "x-scheme-handler/" + s;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
      std::string text = error != nullptr ? error->message : "not registered";
      g_clear_error(&error);
      g_object_unref(info);
      return std::unexpected(Error{Errc::config, text});
    }
  }
  g_object_unref(info);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Window

void Window::show() { gtk_widget_show(GTK_WIDGET(impl_->window)); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(impl_->window)); }
void Window::unminimize() { gtk_window_deiconify(impl_->window); }
void Window::minimize() { gtk_window_iconify(impl_->window); }
// Goes by the window's present state, which the window manager may have changed, and not by a flag
// of our own.
void Window::toggle_maximize() {
  if (is_maximized())
    gtk_window_unmaximize(impl_->window);
  else
    gtk_window_maximize(impl_->window);
}
// Uses the last press that on_press noted, so it is meant to be called while that button is still
// down.
void Window::start_dragging() {
  gtk_window_begin_move_drag(impl_->window, static_cast<gint>(impl_->press_button),
                             static_cast<gint>(impl_->press_x), static_cast<gint>(impl_->press_y),
                             impl_->press_time);
}
// The token has to be set before the window is presented, because the desktop may use it to tell a
// focus the user asked for from one it should refuse.
void Window::set_focus(std::string_view token) {
  if (!token.empty()) gtk_window_set_startup_id(impl_->window, std::string(token).c_str());
  gtk_window_present(impl_->window);
}
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->window)); }
bool Window::is_maximized() const { return gtk_window_is_maximized(impl_->window); }
std::expected<WindowIcon, Error> decode_window_icon(std::span<const std::uint8_t> png) {
  // The stream only borrows the bytes; they have to stay valid until the decoding below is done,
  // which is before this function returns.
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
  // Copies of the icon share one image, and the deleter releases it with the last of them, so one
  // decoded icon can serve several windows.
  return WindowIcon{std::shared_ptr<void>(pix, [](void* p) { g_object_unref(p); })};
}

std::expected<void, Error> Window::set_icon(const WindowIcon& icon) {
  if (icon.image == nullptr) return std::unexpected(Error{Errc::window, "no icon image"});
  if (impl_->window == nullptr || gtk_widget_in_destruction(GTK_WIDGET(impl_->window)))
    return std::unexpected(Error{Errc::window, "the window is going away"});
  gtk_window_set_icon(impl_->window, static_cast<GdkPixbuf*>(icon.image.get()));
  return {};
}

std::expected<void, Error> Window::set_icon_png(std::span<const std::uint8_t> png) {
  auto icon = decode_window_icon(png);
  if (!icon) return std::unexpected(icon.error());
  return set_icon(*icon);
}
// Replaces the earlier handler; there is one per window, and it serves both on_delete and
// plugin:window|close.
void Window::on_event(std::function<void(Window&, WindowEvent&)> handler) {
  impl_->handler = std::move(handler);
}
std::string_view Window::label() const { return impl_->config.label; }

// ---------------------------------------------------------------------------------------------
// Builder and App

Builder::Builder() : pending_(std::make_unique<AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
// Like the other setters this only notes what is wanted; build() and run() act on it. The callback
// runs in the first process, on the main thread, when a later launch hands over its arguments.
Builder& Builder::single_instance(SecondLaunch cb) {
  pending_->want_single_instance = true;
  pending_->on_second_launch = std::move(cb);
  return *this;
}
Builder& Builder::deep_link() {
  pending_->want_deep_link = true;
  return *this;
}
Builder& Builder::updater(std::shared_ptr<Fetcher> fetcher) {
  pending_->fetcher = std::move(fetcher);
  return *this;
}
Builder& Builder::process() { return *this; }
Builder& Builder::notification() {
  pending_->want_notification = true;
  return *this;
}
// The arguments go into the Exec line of the autostart entry, so the program can tell such a start
// from a normal one.
Builder& Builder::autostart(std::vector<std::string> args) {
  pending_->want_autostart = true;
  pending_->autostart_args = std::move(args);
  return *this;
}
// The hook runs once the windows exist; an error from it is printed and ends the process with
// status 1.
Builder& Builder::setup(std::function<std::expected<void, std::string>(AppRef&)> hook) {
  pending_->setup = std::move(hook);
  return *this;
}
// The handler returns true if it took the call; false makes dispatch_app reject it as not found.
Builder& Builder::invoke_handler(std::function<bool(Invocation&)> handler) {
  pending_->handler = std::move(handler);
  return *this;
}

// Consumes the builder, whose core moves into shared ownership. Paths come before the instance
// lock, which lives in the runtime folder, and the lock before GTK starts. It can also end the
// process instead of returning: with status 0 after handing over to a running instance, or 1 if
// the instance check fails.
std::expected<App, Error> Builder::build(Context context, std::vector<std::string> argv) && {
  std::shared_ptr<AppCore> core(pending_.release());
  core->self = core;
  core->ctx = std::move(context);
  core->argv = std::move(argv);
  char exe[4096] = {};
  // readlink writes no terminating zero and gives the length instead. The link is preferred to
  // argv[0], which the launching program chooses and which may be a bare name.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  core->exe = n > 0 ? std::string(exe, static_cast<std::size_t>(n))
                    : (core->argv.empty() ? "" : core->argv[0]);
  auto paths = resolve_paths();
  if (!paths) return std::unexpected(Error{Errc::config, paths.error()});
  core->paths = *paths;
  if (core->want_single_instance) {
    // Before the display opens: a second launch needs none.
    char cwd[4096] = {};
    Handover self{core->argv, ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "", ""};
    // The token lets the running instance take the focus on behalf of this launch;
    // XDG_ACTIVATION_TOKEN wins if both variables are set.
    if (const char* t = std::getenv("XDG_ACTIVATION_TOKEN"))
      self.activation_token = t;
    else if (const char* s = std::getenv("DESKTOP_STARTUP_ID"))
      self.activation_token = s;
    auto got = acquire_instance(core->paths.runtime / core->ctx.app.identifier, self);
    if (!got) {
      std::cerr << core->ctx.app.diag_prefix << "single instance: " << got.error() << "\n";
      _exit(1);
    }
    if (std::holds_alternative<HandedOver>(*got)) _exit(0);
    core->instance.emplace(std::move(std::get<InstanceLock>(*got)));
  }
  apply_link_rule(core.get(), core->argv, false);
  // Made even when updater() was not called, so run_plugin needs no null test; the fetcher is null
  // in that case.
  core->updater = std::make_shared<Updater>(
      UpdaterConfig{core->ctx.app.version, core->ctx.app.update_endpoint,
                    core->ctx.app.update_pubkey_b64, "linux-x86_64", core->exe},
      core->fetcher);
  // Has to precede gtk_init_check, which derives the window class from the program name.
  g_set_prgname(core->ctx.app.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(Error{Errc::window, "cannot open the display"});
  if (core->want_notification) notify_init(core->ctx.app.product_name.c_str());
  core->token = random_token();
  return App(core);
}

// Does not return, as it ends in finish_process. The application hears ready once the windows
// exist, exit_requested when an exit is asked for, and exit after the loop.
void App::run(std::function<void(AppRef&, const RunEvent&)> on_event) && {
  auto core = core_;
  core->on_run = std::move(on_event);
  // GLib delivers these from the main loop and not inside the signal handler, so request_exit may
  // allocate memory and call GTK.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer p) -> gboolean {
          static_cast<AppCore*>(p)->ref().request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        core.get());
  if (core->instance) {
    g_unix_fd_add(
        core->instance->listen_fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer p) -> gboolean {
          auto* c = static_cast<AppCore*>(p);
          if (!c->instance) return G_SOURCE_REMOVE;
          // Takes one waiting launch per wake-up; the descriptor stays readable while more are
          // waiting, so the loop calls again.
          if (auto h = c->instance->accept_one()) {
            // Comes first, so that current_link already holds the new link when on_second_launch
            // runs.
            apply_link_rule(c, h->argv, true);
            if (auto* w = find_window(c, "main"); w != nullptr && !h->activation_token.empty())
              gtk_window_set_startup_id(w->window, h->activation_token.c_str());
            AppRef ref = c->ref();
            if (c->on_second_launch) c->on_second_launch(ref, h->argv, h->cwd);
          }
          return G_SOURCE_CONTINUE;
        },
        core.get());
  }
  bool automated = core->ctx.app.automation;
  // Windows first, then ready, then setup: both the ready event and the setup hook can look
  // windows up through the AppRef they get.
  run_on_main([core, automated] {
    create_windows(core.get(), automated);
    AppRef ref = core->ref();
    if (core->on_run) core->on_run(ref, RunEvent{RunEventKind::ready, 0});
    if (core->setup) {
      auto r = core->setup(ref);
      if (!r) {
        std::cerr << r.error() << "\n";
        std::cerr.flush();
        _exit(1);
      }
    }
    // From here on on_message dispatches directly. The queue is moved out first, so the list being
    // walked cannot change under a handler, and the calls go out in order of arrival.
    core->setup_done = true;
    auto queued = std::move(core->queued);
    for (auto& inv : queued) dispatch_app(core.get(), inv);
  });
  gtk_main();
  AppRef ref = core->ref();
  if (core->on_run) core->on_run(ref, RunEvent{RunEventKind::exit, core->exit_code});
  finish_process(core.get());
}

}  // namespace vl::shell
