// velsora-desktop: the native process around the page. Start-up, set-up, window, tray,
// second launch and the shell commands; their workers live in the desktop core.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/device_key.hpp>
#include <velsora/desktop/core/file_save.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <vl/base.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/secretstore/secret_store.hpp>
#include <vl/webshell/opener.hpp>
#include <vl/webshell/shell.hpp>

#include "config.hpp"

#ifdef VELSORA_HAVE_HTTP
#include <vl/http/client.hpp>
#endif

namespace velsora::desktop {
namespace {

using core::AccountHost;
using vl::webshell::AppRef;
using vl::webshell::Invocation;

// The controller behind the port: always the account's real controller.
std::shared_ptr<core::ControllerPort> make_port() {
  return std::make_shared<core::RealControllerPort>();
}

vl::secretstore::LibsecretStore& key_store() {
  static vl::secretstore::LibsecretStore store("com.velsora.messaging.DeviceKey", "Velsora ");
  return store;
}

void say(const std::string& line) { std::cerr << line << "\n"; }

#ifdef VELSORA_HAVE_HTTP
// The update channel over the house HTTP client (https verified against the built-in roots).
class HttpFetcher final : public vl::webshell::Fetcher {
 public:
  std::expected<vl::Bytes, std::string> get(std::string_view url, std::uint64_t cap) override {
    vl::http::Request req;
    req.url = std::string(url);
    req.max_body = static_cast<std::size_t>(cap);
    auto r = vl::http::perform(req);
    if (!r) return std::unexpected("network error: " + r.error().what);
    if (r->status != 200)
      return std::unexpected("update request failed: HTTP " + std::to_string(r->status));
    if (r->body_error) return std::unexpected("update request failed: " + *r->body_error);
    return vl::to_bytes(r->body);
  }
};
std::shared_ptr<vl::webshell::Fetcher> make_fetcher() { return std::make_shared<HttpFetcher>(); }
#else
std::shared_ptr<vl::webshell::Fetcher> make_fetcher() { return nullptr; }
#endif

void show_main_window(AppRef& app) {
  auto* w = app.window("main");
  if (w == nullptr) return;
  w->show();
  w->unminimize();
  w->set_focus();
  app.emit("vl:visibility", vl::json::Value::boolean(true));
}

void on_second_instance(AppRef& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

// Whether the program was started to sit in the tray: "--minimized" anywhere among its
// arguments, as the whole argument.
bool starts_minimized(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == "--minimized") return true;
  return false;
}

// The account as the program opens it beside the window. A command that arrives while it opens
// waits for it on the pool, as it would wait for any command holding the controller; the exit
// waits for it too, so that the persist at exit never races the open.
class OpeningAccount {
 public:
  void opened(std::shared_ptr<AccountHost> host) {
    {
      std::lock_guard lk(mutex_);
      host_ = std::move(host);
      done_ = true;
    }
    ready_.notify_all();
  }
  // The open account, or null when the start was refused (the process is ending then).
  [[nodiscard]] std::shared_ptr<AccountHost> wait() {
    std::unique_lock lk(mutex_);
    ready_.wait(lk, [this] { return done_; });
    return host_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::shared_ptr<AccountHost> host_;
};

// Ends a start that must not go on: the text on standard error, exit code 1, nothing written.
[[noreturn]] void refuse_start(const std::string& text) {
  std::cerr << text << "\n";
  std::cerr.flush();
  std::_Exit(1);
}

// Everything the account needs before it runs, on a pool thread: the data folder, the device
// key from the secret store, and the account itself through AccountHost::open. None of it may
// hold up the window, whose page draws its frame meanwhile.
void open_account(AppRef app, std::shared_ptr<OpeningAccount> slot) {
  std::string relay_url(default_relay_url());
  if (const char* env = std::getenv("VELSORA_RELAY_URL");
      env != nullptr && vl::json::is_valid_utf8(std::string_view(env)))
    relay_url = env;

  const auto& paths = app.paths();
  if (paths.data.empty()) refuse_start("resolve app-data dir");
  auto data_dir = paths.data / kIdentifier;
  (void)vl::webshell::posix_file_ops().mkdir_p(data_dir, 0700);

  core::DeviceKeySource source;
  core::DeviceKey key;
  if (auto loaded = core::load_device_key(key_store(), source)) {
    key = std::move(*loaded);
  } else if (loaded.error().kind == core::DeviceKeyError::Kind::NotFound) {
    key = vl::crypto::os_random().secret<32>();
    if (auto p = core::provision_device_key(key_store(), source, key); !p)
      refuse_start(core::message(p.error()));
  } else {
    refuse_start(
        "cannot read the device key from the OS keychain: " + core::message(loaded.error()) +
        ". Refusing to start fresh and overwrite your existing Velsora account. Unlock your system "
        "keychain / credential store and relaunch Velsora.");
  }

  core::AccountHostConfig config;
  config.snapshot_path = data_dir / "velsora-snapshot.bin";
  if (!paths.state.empty())
    config.mirror_path = paths.state / kIdentifier / "velsora-account.mirror";
  config.device_key = std::move(key);
  config.relay_url = relay_url;
  config.port = make_port();
  config.key_store = &key_store();
  if (relay_url == default_relay_url()) {
    if (auto pin = vl::crypto::hex_decode(default_kt_vrf_pin_hex()); pin && pin->size() == 32)
      config.kt_vrf_pin = std::move(*pin);
  }
  auto opened = core::AccountHost::open(std::move(config));
  for (const auto& line : opened.notices) say(line);
  if (!opened.host) refuse_start(core::message(*opened.refusal));
  std::shared_ptr<AccountHost> host(std::move(opened.host));
  app.manage<AccountHost>(host);
  slot->opened(std::move(host));
}

void build_program_tray(AppRef& app) {
  vl::webshell::TrayConfig tray;
  tray.id = "velsora-tray";
  tray.tooltip = "Velsora";
  tray.icon_png.assign(icon_png().begin(), icon_png().end());
  tray.items = {{"show", "Open Velsora"}, {"quit", "Quit Velsora"}};
  tray.menu_on_left_click = false;
  tray.on_menu = [](AppRef& a, std::string_view id) {
    if (id == "show")
      show_main_window(a);
    else if (id == "quit")
      a.request_exit(0);
  };
  tray.on_icon = [](AppRef& a, const vl::webshell::TrayEvent& e) {
    if (e.kind == vl::webshell::TrayEvent::Kind::click &&
        e.button == vl::webshell::TrayEvent::Button::left &&
        e.state == vl::webshell::TrayEvent::State::up)
      show_main_window(a);
  };
  if (auto r = vl::webshell::build_tray(app, std::move(tray)); !r) {
    // Told once the account's start is settled, so that a refusal of the key, which says
    // what to do about it, is the one a person reads when both fail (no session bus).
    auto slot = app.state<OpeningAccount>();
    app.pool().post([slot, text = vl::webshell::message(r.error())] {
      if (slot) (void)slot->wait();
      refuse_start(text);
    });
  }
}

// Runs on the main thread once the window and its page exist, and returns at once: what the
// window needs now (icon, close handler, "--minimized") is done here, the account is opened on
// the pool, and the tray and the link scheme wait until the loop has nothing more pressing (the
// page's load goes first).
std::expected<void, std::string> setup_app(AppRef& app) {
  if (auto* main = app.window("main"); main != nullptr) {
    auto icon = vl::webshell::decode_window_icon(icon_png());
    if (!icon)
      say(std::string(kDiagPrefix) +
          "failed to load window icon: " + vl::webshell::message(icon.error()));
    else if (auto r = main->set_icon(*icon); !r)
      say(std::string(kDiagPrefix) +
          "failed to set window icon: " + vl::webshell::message(r.error()));
    main->on_event([app](vl::webshell::Window& w, vl::webshell::WindowEvent& ev) mutable {
      if (ev.kind != vl::webshell::WindowEvent::Kind::close_requested) return;
      // With a tray host the program lives in the tray and a close only hides the window;
      // without one a hidden window could never come back, so the close quits.
      if (!vl::webshell::tray_is_shown()) return;
      ev.prevent_close();
      w.hide();
      app.emit("vl:visibility", vl::json::Value::boolean(false));
    });
  }
  if (starts_minimized(app.argv())) {
    // The window was made hidden (shell_main); the page is told as when it is hidden later.
    if (auto* w = app.window("main")) {
      w->hide();
      app.emit("vl:visibility", vl::json::Value::boolean(false));
    }
  }

  auto slot = std::make_shared<OpeningAccount>();
  app.manage<OpeningAccount>(slot);
  app.pool().post([app, slot]() mutable {
    // A fault while the account opens ends the start, as it would on the main thread: every
    // command and the exit wait for the open, which would otherwise never come.
    try {
      open_account(app, slot);
    } catch (const std::exception& e) {
      refuse_start(std::string(kDiagPrefix) + "opening the account failed: " + e.what());
    }
  });

  app.post_idle([app]() mutable {
    build_program_tray(app);
    if (auto r = app.register_link_schemes(); !r)
      say(std::string(kDiagPrefix) +
          "could not register the velsora:// scheme: " + vl::webshell::message(r.error()));
  });
  return {};
}

// Runs a worker on the blocking pool and answers the page: the worker's value, its own
// failure text, or prefix + the fault's text when it did not finish. (GCC 12, inlining a worker
// that may throw, takes the value of an expected that holds one for one that may be unset.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T, class Work, class Done>
void on_pool(AppRef& app, std::shared_ptr<Invocation> inv, Work work, Done done,
             std::string prefix) {
  app.pool().spawn<T>(std::function<T()>(std::move(work)),
                      [inv, done = std::move(done),
                       prefix = std::move(prefix)](std::expected<T, std::string> r) mutable {
                        if (!r) return std::move(*inv).reject(prefix + r.error());
                        done(*inv, std::move(*r));
                      });
}
#pragma GCC diagnostic pop

// The account a worker runs on, once it is open (a pool thread waits here while it opens).
// Throws vl::Fault when the start was refused: the process is ending then.
std::shared_ptr<AccountHost> open_host(const std::shared_ptr<OpeningAccount>& slot) {
  auto host = slot->wait();
  if (!host) throw vl::Fault("the account did not open");
  return host;
}

using Outcome = std::expected<void, core::HostError>;

// A string argument of the page's call, or nothing when it is missing or not a string: the call
// is then answered with the framework's text, and nothing runs.
std::optional<std::string> string_arg(Invocation& inv, std::string_view key) {
  auto v = inv.string_arg(key);
  if (!v) {
    std::move(inv).reject(vl::webshell::message(v.error()));
    return std::nullopt;
  }
  return std::move(*v);
}

using Slot = std::shared_ptr<OpeningAccount>;

// The files this run saved, newest last: the only paths whose folder the page may have opened.
// The page names one by the path the save answered; nothing else it sends reaches the opener.
class SavedFiles {
 public:
  void add(const std::string& path) {
    std::lock_guard lock(mu_);
    std::erase(paths_, path);
    paths_.push_back(path);
    if (paths_.size() > kKept) paths_.pop_front();
  }
  [[nodiscard]] bool holds(const std::string& path) const {
    std::lock_guard lock(mu_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }

 private:
  static constexpr std::size_t kKept = 256;
  mutable std::mutex mu_;
  std::deque<std::string> paths_;
};

SavedFiles& saved_files() {
  static SavedFiles files;
  return files;
}

void resolve_saved(Invocation& i, std::expected<std::string, std::string> r) {
  if (!r) return std::move(i).reject(r.error());
  saved_files().add(*r);
  std::move(i).resolve(vl::json::Value::string(*r));
}

void answer_open_saved_folder(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot&) {
  auto path = string_arg(*inv, "path");
  if (!path) return;
  if (!saved_files().holds(*path)) return std::move(*inv).reject("not a file this program saved");
  on_pool<std::expected<void, std::string>>(
      app, inv, [p = *path] { return vl::webshell::open_containing_folder(p); },
      [](Invocation& i, std::expected<void, std::string> r) {
        if (r)
          std::move(i).resolve(vl::json::Value::null());
        else
          std::move(i).reject(r.error());
      },
      "");
}

void answer_save_file(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot&) {
  auto file_name = string_arg(*inv, "name");
  if (!file_name) return;
  auto data = string_arg(*inv, "dataB64");
  if (!data) return;
  auto folder = vl::webshell::download_dir(app.paths());
  on_pool<std::expected<std::string, std::string>>(
      app, inv,
      [folder, n = *file_name, d = *data] {
        return core::save_file(vl::webshell::posix_file_ops(), folder, n, d);
      },
      &resolve_saved, "");
}

void answer_command(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot& slot) {
  auto body = string_arg(*inv, "body");
  if (!body) return;
  on_pool<std::string>(
      app, inv, [slot, b = *body] { return open_host(slot)->run_command(b); },
      [](Invocation& i, std::string envelope) {
        std::move(i).resolve(vl::json::Value::string(std::move(envelope)));
      },
      "command task failed: ");
}

void answer_wait_for_delivery(AppRef& app, const std::shared_ptr<Invocation>& inv,
                              const Slot& slot) {
  on_pool<bool>(
      app, inv, [slot] { return open_host(slot)->wait_for_delivery(); },
      [](Invocation& i, bool got) { std::move(i).resolve(vl::json::Value::boolean(got)); },
      "wait task failed: ");
}

void answer_restore_backup(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot& slot) {
  auto data = string_arg(*inv, "dataB64");
  if (!data) return;
  auto pass = string_arg(*inv, "passphrase");
  if (!pass) return;
  on_pool<Outcome>(
      app, inv, [slot, d = *data, p = *pass] { return open_host(slot)->restore_backup(d, p); },
      [](Invocation& i, Outcome r) {
        if (r)
          std::move(i).resolve(vl::json::Value::null());
        else
          std::move(i).reject(core::message(r.error()));
      },
      "restore task failed: ");
}

// The backup export writes its file itself, sealed as it goes, and the page hears where: the
// backup is never whole in this process nor carried to the page.
void answer_save_backup(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot& slot) {
  auto file_name = string_arg(*inv, "name");
  if (!file_name) return;
  auto pass = string_arg(*inv, "passphrase");
  if (!pass) return;
  auto folder = vl::webshell::download_dir(app.paths());
  on_pool<std::expected<std::string, std::string>>(
      app, inv,
      [slot, folder, n = *file_name, p = *pass] {
        return open_host(slot)->export_backup(folder, n, p);
      },
      &resolve_saved, "backup task failed: ");
}

// A backup to restore comes from the page a piece at a time, so that neither side holds it
// whole; the restore then reads it from disk.
void answer_backup_upload(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot& slot) {
  auto at = inv->int_arg("at");
  if (!at || *at < 0) {
    std::move(*inv).reject(at ? std::string("invalid backup file")
                              : vl::webshell::message(at.error()));
    return;
  }
  auto data = string_arg(*inv, "dataB64");
  if (!data) return;
  on_pool<Outcome>(
      app, inv,
      [slot, a = static_cast<std::uint64_t>(*at), d = *data] {
        return open_host(slot)->upload_backup_piece(a, d);
      },
      [](Invocation& i, Outcome r) {
        if (r)
          std::move(i).resolve(vl::json::Value::null());
        else
          std::move(i).reject(core::message(r.error()));
      },
      "restore task failed: ");
}

void answer_restore_uploaded_backup(AppRef& app, const std::shared_ptr<Invocation>& inv,
                                    const Slot& slot) {
  auto pass = string_arg(*inv, "passphrase");
  if (!pass) return;
  on_pool<Outcome>(
      app, inv, [slot, p = *pass] { return open_host(slot)->restore_uploaded_backup(p); },
      [](Invocation& i, Outcome r) {
        if (r)
          std::move(i).resolve(vl::json::Value::null());
        else
          std::move(i).reject(core::message(r.error()));
      },
      "restore task failed: ");
}

void answer_delete_account(AppRef& app, const std::shared_ptr<Invocation>& inv, const Slot& slot) {
  auto scope = string_arg(*inv, "scope");
  if (!scope) return;
  on_pool<Outcome>(
      app, inv, [slot, s = *scope] { return open_host(slot)->erase(s); },
      [app](Invocation& i, Outcome r) mutable {
        if (!r) return std::move(i).reject(core::message(r.error()));
        // The page's call is never answered: the application restarts.
        std::move(i).leave_unanswered();
        app.request_restart();
      },
      "erase task failed: ");
}

// The shell commands the page calls, each named here alone.
struct ShellCommand {
  std::string_view name;
  bool needs_account;  // refused at once when the set-up has not yet begun to open it
  void (*answer)(AppRef&, const std::shared_ptr<Invocation>&, const Slot&);
};
constexpr std::array<ShellCommand, 9> kShellCommands{{
    {"command", true, &answer_command},
    {"wait_for_delivery", true, &answer_wait_for_delivery},
    {"save_file", false, &answer_save_file},
    {"open_saved_folder", false, &answer_open_saved_folder},
    {"save_backup", true, &answer_save_backup},
    {"restore_backup", true, &answer_restore_backup},
    {"backup_upload", true, &answer_backup_upload},
    {"restore_uploaded_backup", true, &answer_restore_uploaded_backup},
    {"delete_account", true, &answer_delete_account},
}};

bool dispatch_shell_command(AppRef app, Invocation& invocation) {
  const auto* command =
      std::find_if(kShellCommands.begin(), kShellCommands.end(),
                   [&](const ShellCommand& c) { return c.name == invocation.command(); });
  if (command == kShellCommands.end()) return false;
  auto inv = std::make_shared<Invocation>(std::move(invocation));
  Slot slot;
  if (command->needs_account) {
    slot = app.state<OpeningAccount>();
    if (!slot) {
      std::move(*inv).reject("the account is not open yet \xE2\x80\x94 try again in a moment");
      return true;
    }
  }
  command->answer(app, inv, slot);
  return true;
}

void persist_on_exit(AppRef& app, const vl::webshell::RunEvent& ev) {
  if (ev.kind != vl::webshell::RunEventKind::exit_requested &&
      ev.kind != vl::webshell::RunEventKind::exit)
    return;
  // An exit while the account opens waits for it, as it waits for a command holding the lock.
  auto slot = app.state<OpeningAccount>();
  if (!slot) return;
  if (auto st = slot->wait()) st->close();
}

[[noreturn]] void fatal(const std::string& text) {
  std::cerr << "velsora-desktop: " << text << "\n";
  std::exit(101);
}

struct ContextJob {
  bool automation;
  std::optional<vl::webshell::Context> ctx;
  std::string fault;
};

}  // namespace

[[noreturn]] void shell_main(int argc, char** argv) {
  core::map_large_blocks();
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
#ifdef VELSORA_AUTOMATION
  for (const auto& a : args) automation = automation || a == "--automation";
#endif
  vl::webshell::Builder builder;
  builder.single_instance(on_second_instance)
      .deep_link()
      .updater(make_fetcher())
      .process()
      .notification()
      .autostart({"--minimized"});
  builder.setup([](AppRef& app) { return setup_app(app); });
  const bool minimized = starts_minimized(args);

  // The context is built on its own thread with an explicit 8 MiB stack.
  ContextJob job{automation, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = +[](void* p) -> void* {
    auto* j = static_cast<ContextJob*>(p);
    try {
      j->ctx = make_context(j->automation);
    } catch (const std::exception& e) {
      j->fault = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.ctx) {
    std::cerr << "velsora-desktop: building the application context failed: " << job.fault << "\n";
    std::exit(101);
  }

  // The invoke handler needs the running application's handle, known once it is built.
  auto handle = std::make_shared<std::optional<AppRef>>();
  builder.invoke_handler([handle](Invocation& inv) {
    return handle->has_value() && dispatch_shell_command(**handle, inv);
  });
  // Started to sit in the tray, the window is made hidden and never shown until asked for.
  if (minimized)
    for (auto& w : job.ctx->app.windows)
      if (w.label == "main") w.visible = false;
  auto app = std::move(builder).build(std::move(*job.ctx), args);
  if (!app)
    fatal("error while building the Velsora desktop app: " + vl::webshell::message(app.error()));
  std::move(*app).run([handle](AppRef& ref, const vl::webshell::RunEvent& ev) {
    if (ev.kind == vl::webshell::RunEventKind::ready) *handle = ref;
    persist_on_exit(ref, ev);
  });
}

}  // namespace velsora::desktop

int main(int argc, char** argv) { velsora::desktop::shell_main(argc, argv); }
