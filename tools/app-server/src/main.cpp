// velsora-app-server --listen 127.0.0.1:PORT --relay URL --data DIR [--state DIR] [--web DIR]
//
// The web-mode backend: one account's controller behind POST /command, and the built page on
// the same loopback origin. It shares the desktop shell's command worker and persistence.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/loopback/server_limits.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/webshell/file_ops.hpp>

#include "request_rules.hpp"
#include "web_assets.hpp"

// The page the build made, relative to this executable's folder.
#ifndef VELSORA_DEFAULT_WEB_DIR
#define VELSORA_DEFAULT_WEB_DIR ""
#endif

namespace {

namespace core = velsora::desktop::core;
namespace fs = std::filesystem;
using velsora::appserver::OwnAddress;
using velsora::appserver::Refusal;

constexpr std::string_view kPrefix = "velsora-app-server: ";
constexpr std::string_view kSnapshotName = "velsora-snapshot.bin";
constexpr std::string_view kKeyName = "device.key";
constexpr std::string_view kMirrorName = "velsora-account.mirror";
// An attachment of 4 MiB travels as base64 inside the command.
constexpr std::size_t kMaxBody = 8u * 1024 * 1024;
constexpr const char* kTokenHeader = "X-Velsora-Token";

// The page's own assets only; inline styles stay allowed while the page sets style attributes.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

int usage(const std::string& why) {
  std::cerr << kPrefix << why << "\n"
            << "usage: velsora-app-server --listen 127.0.0.1:PORT [--relay URL] --data DIR "
               "[--state DIR]\n"
            << "                          [--web DIR]\n"
            << "       (the relay defaults to VELSORA_RELAY_URL)\n";
  return 2;
}

int fail(const std::string& why) {
  std::cerr << kPrefix << why << "\n";
  return 1;
}

// The key that seals the account in DIR: read when present, made (0600) when neither it nor
// an account is there. A missing key beside an existing snapshot is never replaced by a fresh
// one: that would set the account aside for good.
std::expected<core::DeviceKey, std::string> device_key(const fs::path& key_path,
                                                       const fs::path& snapshot_path) {
  auto& files = vl::webshell::posix_file_ops();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(key_path, ec))) {
    auto bytes = files.read_all(key_path);
    if (!bytes)
      return std::unexpected("cannot read the key file " + key_path.string() + ": " +
                             vl::webshell::error_text(bytes.error()) + "; refusing to start fresh");
    auto key = core::DeviceKey::from(*bytes);
    vl::crypto::wipe(bytes->data(), bytes->size());
    if (!key) return std::unexpected("the key file " + key_path.string() + " is not 32 bytes");
    return std::move(*key);
  }
  if (fs::exists(fs::symlink_status(snapshot_path, ec)))
    return std::unexpected("the account " + snapshot_path.string() + " exists but its key file " +
                           key_path.string() + " is missing; refusing to start fresh");
  core::DeviceKey key = vl::crypto::os_random().secret<32>();
  auto view = key.view();
  auto w = vl::webshell::write_file_atomic(files, key_path,
                                           vl::webshell::sibling_with_extension(key_path, "tmp"),
                                           vl::ByteView(view.data(), view.size()), 0600);
  if (!w)
    return std::unexpected("cannot write the key file " + key_path.string() + ": " +
                           vl::webshell::error_text(w.error()));
  return key;
}

void common_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", kCsp);
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  common_headers(res);
  res.set_header("Cache-Control", "no-store");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// A refusal before the body was read: the connection goes with it, so that no unread body is
// taken for the next request.
void refuse(httplib::Response& res, int status, const std::string& text) {
  plain(res, status, text);
  res.set_header("Connection", "close");
}

// The page folder when --web is not given: the one the build made beside this executable.
std::string default_web_dir() {
  const std::string_view relative = VELSORA_DEFAULT_WEB_DIR;
  if (relative.empty()) return {};
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / relative).lexically_normal().string();
}

// The one value of a header that must appear once; nothing when it is absent or repeated.
std::optional<std::string> single(const httplib::Request& req, const char* name) {
  if (req.get_header_value_count(name) != 1) return std::nullopt;
  return req.get_header_value(name);
}

// What the command line (and VELSORA_RELAY_URL) asks for, checked.
struct Options {
  std::string listen, relay, data, state, web;
  OwnAddress own;
};

// The options, or why they are refused (told with the usage).
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  o.web = default_web_dir();
  bool relay_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::unexpected("option " + arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.listen = value;
    } else if (arg == "--relay") {
      o.relay = value;
      relay_given = true;
    } else if (arg == "--data") {
      o.data = value;
    } else if (arg == "--web") {
      o.web = value;
    } else if (arg == "--state") {
      o.state = value;
    } else {
      return std::unexpected("unknown option " + arg);
    }
  }
  if (!relay_given) {
    if (const char* env = std::getenv("VELSORA_RELAY_URL")) o.relay = env;
  }
  if (o.listen.empty()) return std::unexpected("--listen is required");
  if (o.data.empty()) return std::unexpected("--data is required");
  if (o.relay.empty())
    return std::unexpected("no relay: give --relay URL or set VELSORA_RELAY_URL");
  auto own = velsora::appserver::parse_listen(o.listen);
  if (!own)
    return std::unexpected("only loopback addresses (127.0.0.0/8) may be listened on: " + o.listen);
  if (o.web.empty())
    return std::unexpected("--web is required (no default page folder in this build)");
  o.own = *own;
  return o;
}

// SIGINT, SIGTERM and SIGHUP held for this thread alone to take (the server's threads, started
// after, never see them), and SIGPIPE ignored: a browser that drops a connection while an
// answer is written must not end the server.
sigset_t hold_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The account in the data folder (its mirror in the state folder when given), opened as a start
// does, with what the start found told on standard error; why it cannot start otherwise.
std::expected<std::shared_ptr<core::AccountHost>, std::string> open_host(
    const Options& o, const fs::path& snapshot_path, core::DeviceKey key) {
  core::AccountHostConfig config;
  config.snapshot_path = snapshot_path;
  if (!o.state.empty()) config.mirror_path = fs::path(o.state) / kMirrorName;
  config.device_key = std::move(key);
  config.relay_url = o.relay;
  config.port = std::make_shared<core::RealControllerPort>();
  config.diagnostics_prefix = "velsora-app-server: ";
  auto opened = core::AccountHost::open(std::move(config));
  for (const auto& line : opened.notices) std::cerr << line << "\n";
  if (!opened.host) return std::unexpected("cannot start: " + core::message(*opened.refusal));
  return std::shared_ptr<core::AccountHost>(std::move(opened.host));
}

// The secret that every command carries: drawn afresh at each start and handed out only in the
// address printed at start, so that no other process or user on this machine can drive the
// account through the port.
std::shared_ptr<const std::string> fresh_token() {
  auto token_bytes = vl::crypto::os_random().secret<32>();
  const auto token_view = token_bytes.view();
  return std::make_shared<const std::string>(
      vl::crypto::hex_encode(vl::ByteView(token_view.data(), token_view.size())));
}

// Before any route: only GET and POST, from this server's own Host and Origin, and a command
// only as JSON with the token.
void guard_requests(httplib::Server& server, std::shared_ptr<OwnAddress> own_address,
                    std::shared_ptr<const std::string> token) {
  server.set_pre_routing_handler([own_address, token](const httplib::Request& req,
                                                      httplib::Response& res) {
    using velsora::appserver::judge_caller;
    const auto handled = httplib::Server::HandlerResponse::Handled;
    if (!velsora::loopback::is_served_method(req.method)) {
      res.set_header("Allow", "GET, HEAD, POST");
      refuse(res, 405, "request refused: only GET and POST are served");
      return handled;
    }
    // A repeated Host, Origin or content type is judged as a foreign one: a second value
    // would otherwise pass unseen behind an own first one.
    const std::optional<std::string> host = single(req, "Host");
    if (!host || judge_caller(*own_address, *host, std::nullopt) != Refusal::none) {
      // HTTP/1.1 asks for 400 when the Host is missing or repeated.
      refuse(res, host ? 403 : 400, "request refused: the Host is not this server");
      return handled;
    }
    if (req.has_header("Origin")) {
      const std::optional<std::string> origin = single(req, "Origin");
      if (!origin ||
          judge_caller(*own_address, *host, std::string_view(*origin)) != Refusal::none) {
        refuse(res, 403, "request refused: the Origin is not this server");
        return handled;
      }
    }
    if (req.method == "POST" && req.path == "/command") {
      const std::optional<std::string> type = single(req, "Content-Type");
      if (!type || !velsora::appserver::is_json_content_type(*type)) {
        refuse(res, 415, "request refused: the content type must be application/json");
        return handled;
      }
      if (!req.has_header(kTokenHeader)) {
        refuse(res, 403,
               "request refused: the command carries no token (open the address that "
               "velsora-app-server printed)");
        return handled;
      }
      const std::optional<std::string> given = single(req, kTokenHeader);
      if (!given || !vl::crypto::constant_time_equal(vl::as_bytes(*given), vl::as_bytes(*token))) {
        refuse(res, 403,
               "request refused: the token is not this server's (open the address that "
               "velsora-app-server printed)");
        return handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// The routes: the account's commands on POST /command, the page's files on GET.
void serve(httplib::Server& server, std::shared_ptr<core::AccountHost> account,
           velsora::appserver::WebAssets assets) {
  server.Post("/command", [account](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    std::string body;
    switch (velsora::loopback::read_body(req, reader, kMaxBody, body)) {
      case velsora::loopback::Body::read:
        break;
      case velsora::loopback::Body::too_large:
        return refuse(res, 413, "request refused: the body is larger than 8 MiB");
      case velsora::loopback::Body::broken:
        return refuse(res, 400, "request refused: the body could not be read");
    }
    try {
      auto reply = std::make_shared<const std::string>(account->run_command(body));
      res.status = 200;
      common_headers(res);
      res.set_header("Cache-Control", "no-store");
      // Written as it is: on loopback, compressing a reply that holds an attachment would
      // cost seconds for nothing.
      res.set_content_provider(
          reply->size(), "application/json",
          [reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(reply->data() + offset, std::min(length, reply->size() - offset));
          });
    } catch (const std::exception& e) {
      plain(res, 500, std::string("command failed: ") + e.what());
    }
  });
  server.Get("/command", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 405, "POST a command");
  });
  auto page = std::make_shared<velsora::appserver::WebAssets>(std::move(assets));
  server.Get(".*", [page](const httplib::Request& req, httplib::Response& res) {
    const auto* file = page->find(req.path);
    if (file == nullptr) return plain(res, 404, "not found");
    res.status = 200;
    common_headers(res);
    res.set_header("Cache-Control",
                   req.path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
    res.set_content(file->bytes, file->mime);
  });
  // The body of any other POST is never read.
  server.Post(".*", [](const httplib::Request&, httplib::Response& res,
                       const httplib::ContentReader&) { refuse(res, 404, "not found"); });
}

// Listens on the options' address until a signal comes, then stops the server and writes the
// account at exit; the process's exit status.
int listen_until_signalled(httplib::Server& server, const Options& o,
                           const std::shared_ptr<OwnAddress>& own_address, const std::string& token,
                           const sigset_t& signals, core::AccountHost& account) {
  const OwnAddress& own = o.own;
  velsora::loopback::listen_alone(server);
  errno = 0;
  int bound = own.port == 0 ? server.bind_to_any_port(own.host)
                            : (server.bind_to_port(own.host, own.port) ? own.port : -1);
  if (bound <= 0)
    return fail("cannot listen on " + o.listen + ": " + velsora::loopback::bind_failure(errno));
  own_address->port = bound;
  std::thread listener([&server] { server.listen_after_bind(); });
  // A stop before the listener runs is lost (it would then wait in accept for ever): a signal
  // right after start must still end the process.
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first line names the server; the second is the address a person opens: the page in
  // web mode over this server, with the token in the fragment, which no request carries.
  const std::string origin = own_address->origin();
  std::printf("listening on %s\nopen %s/?backend=%s#token=%s\n", origin.c_str(), origin.c_str(),
              origin.c_str(), token.c_str());
  std::fflush(stdout);

  while (true) {
    const timespec tick{0, 200 * 1000 * 1000};
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  }
  server.stop();
  listener.join();
  account.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Commands run on the server's threads, each with a heap of its own that would keep what a
  // command's large blocks leave once freed.
  core::map_large_blocks();
  auto options = parse_options(argc, argv);
  if (!options) return usage(options.error());
  const Options& o = *options;

  auto assets = velsora::appserver::WebAssets::load(o.web);
  if (!assets) return fail(assets.error());

  const fs::path dir(o.data);
  if (auto r = vl::webshell::posix_file_ops().mkdir_p(dir, 0700); !r)
    return fail("cannot create the data folder " + dir.string() + ": " +
                vl::webshell::error_text(r.error()));
  const fs::path snapshot_path = dir / kSnapshotName;
  auto key = device_key(dir / kKeyName, snapshot_path);
  if (!key) return fail(key.error());

  const sigset_t signals = hold_signals();
  auto account = open_host(o, snapshot_path, std::move(*key));
  if (!account) return fail(account.error());
  const auto token = fresh_token();

  httplib::Server server;
  velsora::loopback::Limits limits;
  limits.max_body = kMaxBody;
  velsora::loopback::apply(server, limits);
  auto own_address = std::make_shared<OwnAddress>(o.own);
  guard_requests(server, own_address, token);
  serve(server, *account, std::move(*assets));
  return listen_until_signalled(server, o, own_address, *token, signals, **account);
}
