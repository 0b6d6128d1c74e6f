// The application object: the builder that starts the single instance before the display
// opens and the updater, the run loop with its signals, second launches and the ready / setup /
// exit sequence, the AppRef handle's state registry and exit requests, and the end of the
// process (with a restart spawning the successor only after the instance is released).

#include <fcntl.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <variant>

#include "shell_internal.hpp"

// Carries a process from its configured builder to its exit code. The builder's setters fill one
// AppCore, build() turns it into a shared object that App, AppRef and the event-loop callbacks all
// work on, and run() hands control to GTK. Work from other threads reaches the main thread through
// boxed functions posted to GLib's default context. An exit request stores its code and quits the
// loop, after which run() raises the last event and finish_process() ends the process.
extern char** environ;

namespace vl::webshell {
namespace internal {
namespace {

// _exit skips destructors and atexit handlers, so the streams are flushed by hand on both paths,
// and anything that must be undone first, such as the instance hold, needs an explicit call here.
[[noreturn]] void finish_process(AppCore* core) {
  int code = core->exit_code;
  if (code == restart_code) {
    // Release the instance before spawning, or the successor would hand its arguments to us.
    if (core->instance) core->instance->release();
    // The array borrows the strings of core->argv, which stay alive through the spawn, and ends in
    // the null pointer that exec requires. The program is found by core->exe, not by argv[0].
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
  // An exit status has eight bits: 256 becomes 0 and -1 becomes 255.
  _exit(code & 0xff);
}

}  // namespace

// Runs fn at once, before returning, when the calling thread owns the default context or can
// acquire it; otherwise queues it for the main loop. Callers must therefore not hold a lock that
// fn takes.
void run_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One shot: removing the source calls the destroy notifier below, which frees the box.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace internal

using namespace internal;

void AppRef::manage_any(std::type_index t, std::shared_ptr<void> v) {
  std::lock_guard lk(core_->mutex);
  // emplace leaves an existing entry alone, which is what makes the first value of a type win.
  core_->states.emplace(t, std::move(v));
}
std::shared_ptr<void> AppRef::state_any(std::type_index t) const {
  std::lock_guard lk(core_->mutex);
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}
Window* AppRef::window(std::string_view label) {
  auto* w = find_window(core_.get(), label);
  // The pointer leads into the window's own record, so the caller borrows it and must not delete
  // it.
  return w != nullptr ? &w->facade : nullptr;
}
void AppRef::request_exit(int code) {
  auto core = core_;
  run_on_main([core, code] {
    // The exchange comes before the code is stored, so a later request can neither overwrite the
    // first code nor raise exit_requested again.
    if (core->exiting.exchange(true)) return;
    core->exit_code = code;
    AppRef ref(core);
    if (core->on_run) core->on_run(ref, RunEvent{RunEventKind::exit_requested, code});
    gtk_main_quit();
  });
}
BlockingPool& AppRef::pool() { return *core_->pool; }
void AppRef::post_main(std::function<void()> fn) { run_on_main(std::move(fn)); }
void AppRef::post_idle(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}
const AppConfig& AppRef::config() const { return core_->ctx.app; }
const Paths& AppRef::paths() const { return core_->paths; }
const std::vector<std::string>& AppRef::argv() const { return core_->argv; }
std::string AppRef::current_link() const {
  std::lock_guard lk(core_->mutex);
  return core_->current_link;
}

Builder::Builder() : pending_(std::make_unique<AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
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
Builder& Builder::autostart(std::vector<std::string> args) {
  pending_->want_autostart = true;
  pending_->autostart_args = std::move(args);
  return *this;
}
Builder& Builder::setup(std::function<std::expected<void, std::string>(AppRef&)> hook) {
  pending_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(std::function<bool(Invocation&)> handler) {
  pending_->handler = std::move(handler);
  return *this;
}

std::expected<App, Error> Builder::build(Context context, std::vector<std::string> argv) && {
  // Ownership moves out of the builder, leaving pending_ empty, so a builder can be built once and
  // its setters must not be called afterwards.
  std::shared_ptr<AppCore> core(pending_.release());
  core->self = core;
  core->ctx = std::move(context);
  core->argv = std::move(argv);
  char exe[4096] = {};
  // readlink writes no terminator, so the string is built from the returned length. If the link
  // cannot be read, argv[0] stands in, or an empty path when there are no arguments.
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
    // The activation token lets the primary raise its window on behalf of this launch; the older
    // startup id is consulted only when the first variable is unset.
    if (const char* t = std::getenv("XDG_ACTIVATION_TOKEN"))
      self.activation_token = t;
    else if (const char* s = std::getenv("DESKTOP_STARTUP_ID"))
      self.activation_token = s;
    // The identifier is part of the folder, so programs with different identifiers do not take
    // each other for a second launch.
    auto got = acquire_instance(core->paths.runtime / core->ctx.app.identifier, self);
    if (!got) {
      std::cerr << core->ctx.app.diag_prefix << "single instance: " << got.error() << "\n";
      _exit(1);
    }
    if (std::holds_alternative<HandedOver>(*got)) _exit(0);
    core->instance.emplace(std::move(std::get<InstanceLock>(*got)));
  }
  apply_link_rule(core.get(), core->argv, false);
  core->updater = std::make_shared<Updater>(
      UpdaterConfig{core->ctx.app.version, core->ctx.app.update_endpoint,
                    core->ctx.app.update_pubkey_b64, "linux-x86_64", core->exe},
      core->fetcher);
  // Set before GTK starts, because GDK takes the program class that desktops match windows by from
  // this name.
  g_set_prgname(core->ctx.app.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(Error{Errc::window, "cannot open the display"});
  if (core->want_notification) notify_init(core->ctx.app.product_name.c_str());
  core->token = random_token();
  return App(core);
}

void App::run(std::function<void(AppRef&, const RunEvent&)> on_event) && {
  // This local reference keeps the core alive for the raw pointers given to the sources below;
  // run() never returns, so it is never dropped.
  auto core = core_;
  core->on_run = std::move(on_event);
  // GLib calls these handlers from the main loop, not in signal context, so they may allocate and
  // lock. They stay installed, and a repeated signal changes nothing once an exit is under way.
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
          // Without an instance there is no socket left to watch, so the source removes itself.
          if (!c->instance) return G_SOURCE_REMOVE;
          if (auto h = c->instance->accept_one()) {
            apply_link_rule(c, h->argv, true);
            // The startup id is set before the callback runs, so that a callback presenting the
            // window does so with the new launch's token.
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
  run_on_main([core, automated] {
    // Windows come first, then the ready event, then the setup hook, so both callbacks can already
    // look windows up by label.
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
    // Calls held in the queue are dispatched only after the hook has succeeded, so their handlers
    // find the state it managed. Moving the queue to a local keeps the loop valid even if
    // core->queued changes meanwhile.
    core->setup_done = true;
    auto queued = std::move(core->queued);
    for (auto& inv : queued) dispatch_app(core.get(), inv);
  });
  gtk_main();
  AppRef ref = core->ref();
  // The event carries the code as requested, so a restart shows up here as restart_code and not as
  // a masked exit status.
  if (core->on_run) core->on_run(ref, RunEvent{RunEventKind::exit, core->exit_code});
  finish_process(core.get());
}

}  // namespace vl::webshell
