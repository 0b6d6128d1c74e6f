// The service itself: start-up (the listen address, the state file loaded or created, the
// socket bound), the routes with the interception every request passes through, and stop. What
// each route does lives in the file of its job (relay, directory and pairing, usernames and the
// log); the fixture API and the request log each have theirs too.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <velsora/loopback/server_limits.hpp>

#include "service_impl.hpp"

namespace velsora::devservice {

bool DevService::Impl::persist(const std::function<bool(Store&)>& changes) {
  if (!store) return true;
  const bool stored = store->transaction(
      [&] { return (!expired_upto || store->drop_expired(*expired_upto)) && changes(*store); });
  if (!stored) {
    write_failed = true;
    std::fprintf(stderr, "velsora-dev-service: could not store a change in the state file\n");
    return false;
  }
  expired_upto.reset();
  write_failed = false;
  return true;
}

void DevService::Impl::expire(std::int64_t t) {
  if (drop_expired(state, t)) expired_upto = std::max(expired_upto.value_or(t), t);
}

void DevService::Impl::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  const std::uint64_t gen = release_gen;
  arrivals.wait_for(lock, d, [&] { return stopping || release_gen != gen; });
}

void DevService::Impl::install_routes() {
  velsora::loopback::Limits limits;
  limits.max_body = kMaxBody;
  // Every long poll holds a worker for up to the hold time.
  limits.max_workers = 512;
  velsora::loopback::apply(server, limits);
  // Any other method's body would be read whole before routing.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (velsora::loopback::is_served_method(req.method))
      return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Allow", "GET, HEAD, POST");
    res.set_header("Connection", "close");
    empty_object(res, 405);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Recorded before the answer is written, so a client that has its answer finds it logged.
  server.set_post_routing_handler([this](const auto& req, auto& res) { logged(req, res); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status == 404) res.set_content("{}", "application/json");
  });
  using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
  auto route = [this](Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      t_after_hold = std::chrono::milliseconds(0);
      if (intercept(req, res)) return;
      (this->*h)(req, res);
      if (t_after_hold.count() > 0) {
        logged(req, res);
        sleep_for(std::exchange(t_after_hold, std::chrono::milliseconds(0)));
      }
    };
  };
  // A POST's body is read here, bounded while it streams, before the request is logged.
  auto post = [this](Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
      std::string body;
      switch (velsora::loopback::read_body(req, reader, kMaxBody, body)) {
        case velsora::loopback::Body::read:
          break;
        case velsora::loopback::Body::too_large:
          res.set_header("Connection", "close");
          return empty_object(res, 413);
        case velsora::loopback::Body::broken:
          res.set_header("Connection", "close");
          return reason(res, 400, "bad_request");
      }
      // The request is the server's own, handed over as const; the handlers read the body
      // from it as from any other request.
      const_cast<httplib::Request&>(req).body = std::move(body);
      t_after_hold = std::chrono::milliseconds(0);
      if (intercept(req, res)) return;
      (this->*h)(req, res);
      // A hold after the handling holds a submit's answer as it holds a poll's: the relay has
      // acted, and the client hears nothing yet.
      if (t_after_hold.count() > 0) {
        logged(req, res);
        sleep_for(std::exchange(t_after_hold, std::chrono::milliseconds(0)));
      }
    };
  };
  server.Post("/relay/submit", post(&Impl::submit));
  server.Get(R"(/relay/poll/([^/]*))", route(&Impl::poll));
  server.Get(R"(/relay/wait/([^/]*))", route(&Impl::wait));
  server.Post("/directory/publish", post(&Impl::publish_card));
  server.Get(R"(/directory/fetch/([^/]*))", route(&Impl::fetch_card));
  server.Post("/pair/publish", post(&Impl::publish_pairing));
  server.Get(R"(/pair/fetch/([^/]*))", route(&Impl::fetch_pairing));
  server.Post("/username/claim", post(&Impl::claim));
  server.Get("/kt/vrf-key", route(&Impl::vrf_key));
  server.Get("/kt/sth", route(&Impl::sth));
  server.Get("/kt/sth/witnessed", route(&Impl::witnessed_sth));
  server.Get(R"(/username/([^/]*))", route(&Impl::lookup));
  // Everything else is logged (and can be scripted) too, and answers 404 {}.
  server.Get(".*", route(&Impl::not_found));
  server.Post(".*", post(&Impl::not_found));
}

void DevService::Impl::not_found(const httplib::Request&, httplib::Response& res) {
  empty_object(res, 404);
}

namespace {

// Splits "127.0.0.1:PORT" or "[::1]:PORT"; only loopback literals are taken.
std::optional<std::pair<std::string, int>> parse_listen(const std::string& listen) {
  static const std::regex v4(R"(^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5})$)");
  static const std::regex v6(R"(^\[::1\]:(\d{1,5})$)");
  std::smatch m;
  if (std::regex_match(listen, m, v4)) {
    std::string host = m[1];
    std::istringstream parts(host);
    std::string part;
    while (std::getline(parts, part, '.')) {
      if (std::stoi(part) > 255) return std::nullopt;
    }
    const int port = std::stoi(m[2]);
    if (port > 65535) return std::nullopt;
    return std::pair{host, port};
  }
  if (std::regex_match(listen, m, v6)) {
    const int port = std::stoi(m[1]);
    if (port > 65535) return std::nullopt;
    return std::pair{std::string("::1"), port};
  }
  return std::nullopt;
}

}  // namespace

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<DevService>, std::string> DevService::start(Config config) {
  auto where = parse_listen(config.listen);
  if (!where)
    return std::unexpected("only loopback addresses may be listened on: " + config.listen);
  if (config.hold.count() < 0 || config.hold.count() > 39)
    return std::unexpected("hold must be 0 to 39 seconds");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);

  if (impl->config.state_file) {
    auto opened = Store::open(*impl->config.state_file, impl->config, impl->now());
    if (!opened) return std::unexpected(opened.error());
    impl->store = std::move(opened->store);
    impl->state = std::move(opened->state);
  } else {
    impl->state = fresh_state(impl->config);
  }

  impl->install_routes();
  impl->host = where->first;
  velsora::loopback::listen_alone(impl->server);
  errno = 0;
  if (where->second == 0) {
    impl->port = impl->server.bind_to_any_port(where->first);
  } else {
    impl->port = impl->server.bind_to_port(where->first, where->second) ? where->second : -1;
  }
  if (impl->port <= 0)
    return std::unexpected("cannot listen on " + impl->config.listen + ": " +
                           velsora::loopback::bind_failure(errno));
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  while (!raw->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

DevService::~DevService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->arrivals.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string DevService::base_url() const {
  const std::string host = impl_->host == "::1" ? "[::1]" : impl_->host;
  return "http://" + host + ":" + std::to_string(impl_->port);
}
std::uint16_t DevService::port() const { return static_cast<std::uint16_t>(impl_->port); }
bool DevService::failed() const { return impl_->write_failed; }

}  // namespace velsora::devservice
