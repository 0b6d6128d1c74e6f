// The fixture API for tests: scripted faults (an answer of any shape, a closed or truncated
// connection, a hold before or after the request is handled), seeding that bypasses every
// check, the service clock's offset, and the answers the service would write, for scripting
// faults with. A fault applies once the request is logged and its body read, before any check.

#include <dirent.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <span>

#include "service_impl.hpp"

namespace velsora::devservice {
namespace {

// Decides for each request whether a scripted fault answers in place of the service, and gives
// tests direct access to the service's state. script appends to the fault list; pre_routing logs
// the request, has take_fault pick an entry and count it down, then holds, answers, cuts the
// connection or lets the request go on. The fault list is guarded by log_mu, while the clock, the
// seeds and the read-outs use mu. take_fault returns a copy, so log_mu is free again before a
// delay or an answer begins.
bool fault_path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

// The descriptor of the connection a request arrived on, found by its two addresses.
int connection_fd(const httplib::Request& req) {
  const std::string local_port = req.get_header_value("LOCAL_PORT");
  const std::string remote_port = std::to_string(req.remote_port);
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Files and pipes already failed getsockname, and a listening socket fails here because it has
    // no peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (std::to_string(port_of(local)) == local_port &&
        std::to_string(port_of(peer)) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

thread_local std::chrono::milliseconds t_after_hold{0};

std::optional<Fault> DevService::Impl::take_fault(const httplib::Request& req) {
  std::lock_guard lock(log_mu);
  // The route is read only for a fault scoped to one: a submit's would cost a second parse of
  // its body on every request.
  std::optional<std::optional<AccountId>> route;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->method != req.method || !fault_path_matches(it->path, req.path)) continue;
    if (it->route) {
      // The outer optional tells whether the route was read yet, the inner one whether the request
      // names a route; a request without one never matches a scoped fault.
      if (!route) route = request_route(req);
      if (!*route || *it->route != **route) continue;
    }
    // The first match ends the search even while it is skipping, so later entries are not tried.
    // With skip at 2, two matching requests pass and the third gets the fault.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Fault f = *it;
    // A times of 2 becomes 1, then 0, and the entry is erased. A times of 0 from the start is
    // never counted down, so that fault stays until clear_faults. The copy in f outlives the
    // erase.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

std::optional<AccountId> DevService::Impl::request_route(const httplib::Request& req) {
  if (req.method == "POST" && req.path == "/relay/submit") {
    auto v = json::parse(req.body);
    if (!v) return std::nullopt;
    const json::Value* r = v->find("route_id");
    if (r == nullptr || !r->is_string()) return std::nullopt;
    return path_id(lower(*r->as_string()));
  }
  for (const char* prefix : {"/relay/poll/", "/relay/wait/"}) {
    if (req.path.starts_with(prefix))
      return path_id(req.path.substr(std::string_view(prefix).size()));
  }
  return std::nullopt;
}

bool DevService::Impl::intercept(const httplib::Request& req, httplib::Response& res) {
  return pre_routing(req, res) == httplib::Server::HandlerResponse::Handled;
}

httplib::Server::HandlerResponse DevService::Impl::pre_routing(const httplib::Request& req,
                                                               httplib::Response& res) {
  log_arrival(req);
  auto fault = take_fault(req);
  if (!fault) return httplib::Server::HandlerResponse::Unhandled;
  if (fault->after) {
    // The delay is only noted on this thread and the request goes on to its handler; act, status
    // and body have no effect in this case.
    t_after_hold = fault->delay;
    return httplib::Server::HandlerResponse::Unhandled;
  }
  if (fault->delay.count() > 0) sleep_for(fault->delay);
  switch (fault->act) {
    case Fault::Act::Proceed:
      return httplib::Server::HandlerResponse::Unhandled;
    case Fault::Act::Answer:
      res.status = fault->status;
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      if (!fault->body.empty()) res.set_content(fault->body, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    case Fault::Act::Close: {
      const int fd = connection_fd(req);
      // shutdown ends the connection but leaves the descriptor open, since the server still owns
      // it. If no descriptor was found, the client gets the 500 set below.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return httplib::Server::HandlerResponse::Handled;
    }
    case Fault::Act::Truncate: {
      // The provider runs after this function has returned and fault is gone, so it shares
      // ownership of the body.
      auto body = std::make_shared<std::string>(fault->body);
      res.status = fault->status;
      res.set_content_provider(body->size(), "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // For a body of 100 bytes the announced length is 100, 50 are
                                 // written at offset 0, and the next call returns false, which
                                 // ends the transfer. A body of one byte fails with nothing
                                 // written.
                                 if (offset == 0 && body->size() > 1) {
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 }
                                 return false;
                               });
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

Fault Fault::reject(std::string method, std::string path, int status, std::string why) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  if (!why.empty()) {
    json::Value body = json::Value::object();
    body.set("reason", json::Value::string(std::move(why)));
    f.body = json::write_sorted(body);
  }
  return f;
}

Fault Fault::item_already_pending(const AccountId& route) {
  Fault f = reject("POST", "/relay/submit", 409, "item_already_pending");
  f.route = route;
  return f;
}

Fault Fault::redirect(std::string method, std::string path, int status, std::string location) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.headers = {{"Location", std::move(location)}};
  return f;
}

Fault Fault::hold(std::string method, std::string path, std::chrono::milliseconds delay, Act then) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.delay = delay;
  f.act = then;
  return f;
}

void DevService::release_holds() {
  std::lock_guard lock(impl_->mu);
  // The counter changes under mu before the wake-up, so a waiter that checks it under the same
  // lock cannot miss the change.
  ++impl_->release_gen;
  impl_->arrivals.notify_all();
}

void DevService::script(Fault fault) {
  std::lock_guard lock(impl_->log_mu);
  impl_->faults.push_back(std::move(fault));
}
void DevService::clear_faults() {
  std::lock_guard lock(impl_->log_mu);
  impl_->faults.clear();
}
void DevService::advance_clock(std::int64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->clock_offset += seconds;
}

// The list of replaced digests is left as it was: unlike publish_card, this does not add the card
// it overwrites, so seeding alone does not make that card stale.
void DevService::seed_card(const AccountId& account, vl::Bytes card, vl::Bytes pop_sig) {
  std::lock_guard lock(impl_->mu);
  auto& e = impl_->state.directory[account];
  e.card = std::move(card);
  e.pop_sig = std::move(pop_sig);
  (void)impl_->persist([&](Store& s) { return s.put_card(account, e); });
}
// A code with a hyphen or lower-case letters can be seeded, but fetch_pairing will not find it, as
// it takes only A to Z and 0 to 9.
void DevService::seed_pairing(std::string code, vl::Bytes card, vl::Bytes pop_sig) {
  std::lock_guard lock(impl_->mu);
  const PairingEntry& e = impl_->state.pairing[code] = {std::move(card), std::move(pop_sig),
                                                        impl_->now() + impl_->config.pairing_ttl_s};
  (void)impl_->persist([&](Store& s) { return s.put_pairing(code, e); });
}
void DevService::seed_username(std::string name, const AccountId& account) {
  std::lock_guard lock(impl_->mu);
  const std::pair<std::string, AccountId> binding{std::move(name), account};
  // publish has none of claim's checks for a name that is already bound, which is what lets
  // rebind_username move one.
  if (impl_->publish(std::span(&binding, 1)) == Impl::Published::refused)
    throw vl::Fault("seeded username is refused by the log");
}
void DevService::rebind_username(std::string name, const AccountId& account) {
  seed_username(std::move(name), account);
}
// No replay token is recorded, and submit's size and queue limits are not applied. The notify at
// the end lets a waiting long poll return.
void DevService::seed_envelope(const AccountId& route, vl::Bytes ciphertext) {
  std::lock_guard lock(impl_->mu);
  const Envelope& e = queue_envelope(impl_->state, route, std::move(ciphertext),
                                     impl_->now() + impl_->config.retention_s);
  (void)impl_->persist([&](Store& s) { return s.add_envelope(route, e); });
  impl_->arrivals.notify_all();
}
std::vector<vl::Bytes> DevService::queue(const AccountId& route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<vl::Bytes> out;
  if (auto it = impl_->state.routes.find(route); it != impl_->state.routes.end()) {
    for (const auto& e : it->second.items()) out.push_back(e.ciphertext);
  }
  return out;
}
std::string DevService::username_answer(std::string_view name,
                                        std::optional<std::uint64_t> version) const {
  std::lock_guard lock(impl_->mu);
  return impl_->lookup_answer(name, version).value_or("{}");
}
// Signs whatever size, root and time it is given with the log's own key, so a test can get a
// well-signed head that disagrees with the log.
std::string DevService::sth_answer(std::uint64_t tree_size, const Hash& root,
                                   std::int64_t timestamp_s) const {
  std::lock_guard lock(impl_->mu);
  return json::write_sorted(impl_->head(tree_size, root, timestamp_s));
}
std::string DevService::witnessed_answer(const WitnessedOptions& options) const {
  std::lock_guard lock(impl_->mu);
  return impl_->witnessed(options);
}
Keys DevService::keys() const {
  std::lock_guard lock(impl_->mu);
  Keys k;
  k.vrf_public_key = impl_->state.log->vrf_public_key();
  k.log_public_key = impl_->state.log_key->public_key();
  // The index is the place in state.witnesses, the same number witnessed writes as witness_index
  // unless told to misindex.
  for (std::size_t i = 0; i < impl_->state.witnesses.size(); ++i) {
    k.witnesses.push_back(
        {i, impl_->state.witnesses[i].identity->public_key(), impl_->state.witnesses[i].group});
  }
  if (impl_->state.auditor) k.auditor_public_key = impl_->state.auditor->public_key();
  return k;
}

}  // namespace velsora::devservice
