#include <httplib.h>
#include <sys/socket.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <cstdint>
#include <deque>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/loopback/server_limits.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>

#include "service_impl.hpp"

namespace velsora::devservice {

bool DevService::Impl::persist() {
  if (!config.state_file) return true;
  if (!write_state_file(*config.state_file, state)) {
    write_failed = true;
    std::fprintf(stderr, "velsora-dev-service: could not write the state file\n");
    return false;
  }
  write_failed = false;
  return true;
}

void DevService::Impl::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  const std::uint64_t gen = release_gen;
  arrivals.wait_for(lock, d, [&] { return stopping || release_gen != gen; });
}

void DevService::Impl::claim(const httplib::Request& req, httplib::Response& res) {
  auto v = json::parse(req.body);
  auto field = [&](const char* k) -> const std::string* {
    const json::Value* f = v && v->is_object() ? v->find(k) : nullptr;
    return f ? f->as_string() : nullptr;
  };
  const std::string* name = field("username");
  const std::string* key_hex = field("identity_pub");
  const std::string* sig_hex = field("pop_sig");
  if (!name || !key_hex || !sig_hex) return reason(res, 400, "bad_request");
  auto key = unhex(*key_hex);
  auto sig = unhex(*sig_hex);
  if (!key || key->size() != kPubSize || !sig || sig->size() != kSigSize) return reason(res, 400, "bad_request");
  if (deps::normalize_username(*name) != *name) return reason(res, 400, "invalid_username");
  if (!deps::verify(*key, deps::username_claim_message(*name), *sig)) return reason(res, 403, "bad_pop");
  const AccountId account = deps::account_id_of(*key);
  std::lock_guard lock(mu);
  if (auto bound = state.log->bound(*name)) {
    if (*bound != account) return reason(res, 409, "username_taken");
    json::Value body = json::Value::object();
    body.set("created", json::Value::boolean(false));
    return answer(res, 200, body);
  }
  const std::pair<std::string, AccountId> binding{*name, account};
  if (!state.log->publish(std::span(&binding, 1))) return reason(res, 400, "invalid_username");
  if (!persist()) return reason(res, 503, "storage_unavailable");
  json::Value body = json::Value::object();
  body.set("created", json::Value::boolean(true));
  answer(res, 200, body);
}

// The lookup answer for a bound name, under the lock.
std::optional<std::string> DevService::Impl::lookup_answer(std::string_view name, std::optional<std::uint64_t> version) const {
  auto bound = state.log->bound(name);
  if (!bound) return std::nullopt;
  auto proof = state.log->prove(name, version);
  if (!proof) return std::nullopt;
  auto parsed = json::parse(*proof);
  if (!parsed) return std::nullopt;
  json::Value body = json::Value::object();
  body.set("account_id", json::Value::string(hex(*bound)));
  body.set("epoch", json::Value::number(state.log->epoch()));
  const Hash root = state.log->root();
  body.set("root_hash", json::Value::string(hex(root)));
  body.set("proof", std::move(*parsed));
  return json::write_sorted(body);
}

void DevService::Impl::lookup(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  std::lock_guard lock(mu);
  if (deps::normalize_username(name) != name) return empty_object(res, 404);
  auto text = lookup_answer(name, std::nullopt);
  if (!text) return empty_object(res, 404);
  res.status = 200;
  res.set_content(*text, "application/json");
}

json::Value DevService::Impl::head(std::uint64_t size, const Hash& root, std::int64_t ts, bool corrupt) const {
  vl::Bytes sig = state.log_key->sign(state.log->head_message(size, root, ts));
  if (corrupt) sig[0] ^= 1;
  json::Value body = json::Value::object();
  body.set("log_signature", json::Value::string(hex(sig)));
  body.set("root_hash", json::Value::string(hex(root)));
  body.set("timestamp_s", json::Value::number(ts));
  body.set("tree_size", json::Value::number(size));
  return body;
}

void DevService::Impl::vrf_key(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(mu);
  json::Value body = json::Value::object();
  body.set("log_public_key", json::Value::string(hex(state.log_key->public_key())));
  body.set("vrf_public_key", json::Value::string(hex(state.log->vrf_public_key())));
  answer(res, 200, body);
}

void DevService::Impl::sth(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(mu);
  answer(res, 200, head(state.log->epoch(), state.log->root(), now()));
}

std::string DevService::Impl::witnessed(const WitnessedOptions& o) const {
  const std::uint64_t size = o.tree_size.value_or(state.log->epoch());
  const Hash root = o.root.value_or(state.log->root());
  const std::int64_t ts = o.timestamp_s.value_or(now());
  json::Value body = head(size, root, ts, o.corrupt_log);
  const vl::Bytes message = state.log->head_message(size, root, ts);
  auto has = [](const std::vector<std::uint64_t>& list, std::uint64_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
  };
  json::Value cosigs = json::Value::array();
  for (std::uint64_t i = 0; i < state.witnesses.size(); ++i) {
    if (has(o.drop, i)) continue;
    vl::Bytes sig = state.witnesses[i].identity->sign(message);
    if (has(o.corrupt, i)) sig[0] ^= 1;
    std::uint64_t index = i;
    for (const auto& [w, written] : o.misindex) {
      if (w == i) index = written;
    }
    const int copies = has(o.repeat, i) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      json::Value el = json::Value::object();
      el.set("signature", json::Value::string(hex(sig)));
      el.set("witness_index", json::Value::number(index));
      cosigs.push_back(std::move(el));
    }
  }
  body.set("cosignatures", std::move(cosigs));
  if (state.auditor && !o.drop_auditor) {
    vl::Bytes sig = state.auditor->sign(message);
    if (o.corrupt_auditor) sig[0] ^= 1;
    body.set("auditor_signature", json::Value::string(hex(sig)));
  }
  return json::write_sorted(body);
}

void DevService::Impl::witnessed_sth(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(mu);
  res.status = 200;
  res.set_content(witnessed({}), "application/json");
}

void DevService::Impl::install_routes() {
  velsora::loopback::Limits limits;
  limits.max_body = kMaxBody;
  // Every long poll holds a worker for up to the hold time.
  limits.max_workers = 512;
  velsora::loopback::apply(server, limits);
  // Any other method's body would be read whole before routing.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (velsora::loopback::is_served_method(req.method)) return httplib::Server::HandlerResponse::Unhandled;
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
    return [this, h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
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
      if (!intercept(req, res)) (this->*h)(req, res);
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

void DevService::Impl::not_found(const httplib::Request&, httplib::Response& res) { empty_object(res, 404); }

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
  if (!where) return std::unexpected("only loopback addresses may be listened on: " + config.listen);
  if (config.hold.count() < 0 || config.hold.count() > 39) return std::unexpected("hold must be 0 to 39 seconds");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);

  if (impl->config.state_file && std::filesystem::exists(*impl->config.state_file)) {
    std::ifstream in(*impl->config.state_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected("state file cannot be read");
    std::string content = text.str();
    auto state = decode_state(content);
    json::wipe(content);
    if (!state) return std::unexpected(state.error());
    impl->state = std::move(*state);
    drop_expired(impl->state, impl->now());
  } else {
    impl->state = fresh_state(impl->config);
    if (impl->config.state_file && !write_state_file(*impl->config.state_file, impl->state)) {
      return std::unexpected("state file cannot be written");
    }
  }

  impl->install_routes();
  impl->host = where->first;
  if (where->second == 0) {
    impl->port = impl->server.bind_to_any_port(where->first);
  } else {
    impl->port = impl->server.bind_to_port(where->first, where->second) ? where->second : -1;
  }
  if (impl->port <= 0) return std::unexpected("cannot bind " + impl->config.listen);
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
