// The relay: the mailbox of each route. A submit is queued once its replay token is new and the
// route has room, and answered only once stored; poll hands out the oldest envelope (it goes
// back to the head when the client was gone before it had it), or, to a poll that acknowledges
// what it kept, keeps it until it is acknowledged (and, asked for the one behind an envelope it
// holds, hands that out, so that a client fetches a batch before it keeps it); wait is the long
// poll. Poll and
// wait need a route proof of the route's own key, fresh within the window.

#include <charconv>
#include <memory>
#include <regex>

#include "service_impl.hpp"

namespace velsora::devservice {
namespace {

constexpr std::size_t kMaxCiphertext = 1048576;
constexpr std::size_t kMaxQueueItems = 10000;
constexpr std::size_t kMaxQueueBytes = 64u * 1024 * 1024;

}  // namespace

void DevService::Impl::submit(const httplib::Request& req, httplib::Response& res) {
  auto v = json::parse(req.body);
  const json::Value* o = v ? &*v : nullptr;
  auto str = [&](const char* k) -> const std::string* {
    const json::Value* f = o ? o->find(k) : nullptr;
    return f ? f->as_string() : nullptr;
  };
  auto num = [&](const json::Value* obj, const char* k) {
    const json::Value* f = obj ? obj->find(k) : nullptr;
    return f != nullptr && f->is_number();
  };
  auto boolean = [&](const json::Value* obj, const char* k) {
    const json::Value* f = obj ? obj->find(k) : nullptr;
    return f != nullptr && f->is_bool();
  };
  const json::Value* verdict = o && o->is_object() ? o->find("outbound_send") : nullptr;
  const bool shape = o && o->is_object() && str("ciphertext") && num(o, "max_ciphertext_len") &&
                     num(o, "max_queue_ttl_s") && verdict && verdict->is_object() &&
                     boolean(verdict, "accepted") && boolean(verdict, "can_persist_ciphertext") &&
                     boolean(verdict, "can_send") && num(verdict, "reason_code") &&
                     boolean(verdict, "requires_user_action") && num(o, "padding_bucket") &&
                     num(o, "queue_ttl_s") && str("replay_token") && str("route_id") &&
                     str("sealed_header");
  if (!shape) return reason(res, 400, "bad_request");
  auto route = unhex(*str("route_id"));
  auto token = unhex(*str("replay_token"));
  auto header = unhex(*str("sealed_header"));
  auto ct = public_unhex(*str("ciphertext"));
  if (!route || route->size() != 32 || !token || token->size() != 32 || !header ||
      header->size() != 96 || !ct) {
    return reason(res, 400, "bad_request");
  }
  if (ct->empty()) return reason(res, 400, "empty_ciphertext");
  if (ct->size() > kMaxCiphertext) return reason(res, 413, "ciphertext_too_large");
  if (config.check_envelopes && !deps::envelope_decodes(*ct))
    return reason(res, 400, "bad_envelope");
  AccountId rid{};
  std::copy(route->begin(), route->end(), rid.raw().begin());
  Hash tid{};
  std::copy(token->begin(), token->end(), tid.begin());

  std::unique_lock lock(mu);
  const std::int64_t t = now();
  expire(t);
  if (state.tokens.contains(tid)) return reason(res, 409, "replay_token_reused");
  if (auto it = state.routes.find(rid); it != state.routes.end()) {
    if (it->second.size() >= kMaxQueueItems || it->second.bytes() + ct->size() > kMaxQueueBytes)
      return reason(res, 503, "queue_full");
  }
  const std::int64_t until = t + config.retention_s;
  const Envelope& queued = queue_envelope(state, rid, std::move(*ct), until);
  state.tokens[tid] = until;
  state.tokens_expire_from = std::min(state.tokens_expire_from, until);
  // Accepted only once stored: a sender told "taken" never sends the envelope again.
  if (!persist([&](Store& s) { return s.add_token(tid, until) && s.add_envelope(rid, queued); })) {
    auto q = state.routes.find(rid);
    (void)q->second.take(q->second.size() - 1);
    if (q->second.empty()) state.routes.erase(q);
    state.tokens.erase(tid);
    return reason(res, 503, "storage_unavailable");
  }
  arrivals.notify_all();
  empty_object(res, 200);
}

// The route proof of a poll or wait; the refusal reason, or nothing when it holds.
std::optional<std::string_view> DevService::Impl::check_route_pop(const httplib::Request& req,
                                                                  const AccountId& route) {
  for (const char* h :
       {"x-velsora-identity-pub", "x-velsora-pop-timestamp", "x-velsora-route-pop"}) {
    if (req.get_header_value_count(h) != 1) return "missing_route_pop";
  }
  const std::string key_text = req.get_header_value("x-velsora-identity-pub");
  const std::string ts_text = req.get_header_value("x-velsora-pop-timestamp");
  const std::string sig_text = req.get_header_value("x-velsora-route-pop");
  const std::string proof = key_text + ' ' + ts_text + ' ' + sig_text;
  bool held = false;
  {
    std::lock_guard hold(proofs_mu);
    held = std::any_of(proofs_held.begin(), proofs_held.end(),
                       [&](const auto& p) { return p.first == proof && p.second == route; });
  }
  // A proof that held passed every check of its form with these very texts: only its time is
  // looked at again.
  std::int64_t ts = 0;
  std::optional<vl::Bytes> key, sig;
  if (held) {
    (void)std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  } else {
    key = unhex(key_text);
    sig = unhex(sig_text);
    static const std::regex canonical("^(0|-?[1-9][0-9]*)$");
    if (!key || key->size() != kPubSize || !sig || sig->size() != kSigSize ||
        !std::regex_match(ts_text, canonical)) {
      return "bad_route_pop";
    }
    try {
      std::size_t used = 0;
      ts = std::stoll(ts_text, &used);
      if (used != ts_text.size()) return "bad_route_pop";
    } catch (...) {
      return "bad_route_pop";
    }
    if (deps::account_id_of(*key) != route) return "route_pop_account_mismatch";
  }
  std::int64_t t;
  {
    std::lock_guard lock(mu);
    t = now();
  }
  // |t - ts| without overflow: a difference that does not fit 64 bits is beyond any window.
  std::int64_t skew = 0;
  if (__builtin_sub_overflow(t, ts, &skew) || skew == INT64_MIN ||
      (skew < 0 ? -skew : skew) > config.route_pop_window_s) {
    return "route_pop_expired";
  }
  if (held) return std::nullopt;
  if (!deps::verify(*key, deps::route_pop_message(route, ts), *sig)) return "bad_route_pop";
  std::lock_guard hold(proofs_mu);
  proofs_held.emplace_back(proof, route);
  if (proofs_held.size() > kProofsHeld) proofs_held.pop_front();
  return std::nullopt;
}

namespace {

// The ids a poll acknowledges: "none", or hex digests separated by commas; nothing when the
// header is ill-formed.
std::optional<std::vector<Hash>> read_acks(std::string_view text) {
  std::vector<Hash> out;
  if (text == "none") return out;
  while (true) {
    const std::size_t comma = text.find(',');
    auto id = unhex(text.substr(0, comma));
    if (!id || id->size() != 32) return std::nullopt;
    Hash h{};
    std::copy(id->begin(), id->end(), h.begin());
    out.push_back(h);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

void DevService::Impl::poll(const httplib::Request& req, httplib::Response& res) {
  auto route = path_id(req.matches[1]);
  if (!route) return reason(res, 400, "bad_route");
  if (auto why = check_route_pop(req, *route)) return reason(res, 401, *why);
  // A client that acknowledges names what it kept on every poll; one that does not is handed
  // each envelope once, as before.
  std::optional<std::vector<Hash>> acks;
  if (req.has_header("x-velsora-ack")) {
    if (req.get_header_value_count("x-velsora-ack") != 1) return reason(res, 400, "bad_ack");
    acks = read_acks(req.get_header_value("x-velsora-ack"));
    if (!acks) return reason(res, 400, "bad_ack");
  }
  std::optional<Hash> after;
  if (req.has_header("x-velsora-after")) {
    auto named = read_acks(req.get_header_value("x-velsora-after"));
    if (!acks || req.get_header_value_count("x-velsora-after") != 1 || !named ||
        named->size() != 1) {
      return reason(res, 400, "bad_after");
    }
    after = named->front();
  }
  std::unique_lock lock(mu);
  expire(now());
  if (acks) return poll_acknowledging(res, *route, *acks, after, lock);
  auto it = state.routes.find(*route);
  if (it == state.routes.end() || it->second.empty()) return empty_object(res, 404);
  auto env = std::make_shared<Envelope>(it->second.take(0));
  if (it->second.empty()) state.routes.erase(it);
  if (!persist([&](Store& s) { return s.remove_envelope(*env); })) {
    state.routes[*route].push_front(std::move(*env));
    return reason(res, 503, "storage_unavailable");
  }
  lock.unlock();

  // {"ciphertext":"<hex>"} as the JSON writer has it: hex needs no escapes.
  auto text =
      std::make_shared<std::string>("{\"ciphertext\":\"" + public_hex(env->ciphertext) + "\"}");
  res.status = 200;
  res.set_content_provider(
      text->size(), "application/json",
      [text](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(text->data() + offset, std::min(length, text->size() - offset));
      },
      [this, env, r = *route](bool success) {
        if (success) return;
        // The client is gone before it had the envelope: it goes back to the head, in its old
        // place. Unless that is stored it is lost to a restart, as a kill before this would
        // lose it; the service holds it all the same.
        std::lock_guard relock(mu);
        (void)persist([&](Store& s) { return s.add_envelope(r, *env); });
        state.envelopes_expire_from = std::min(state.envelopes_expire_from, env->expires);
        state.routes[r].push_front(std::move(*env));
        arrivals.notify_all();
      });
  logged_answer(*text);
}

void DevService::Impl::poll_acknowledging(httplib::Response& res, const AccountId& route,
                                          const std::vector<Hash>& acks,
                                          const std::optional<Hash>& after,
                                          std::unique_lock<std::mutex>& lock) {
  auto it = state.routes.find(route);
  if (it != state.routes.end() && !acks.empty()) {
    // Every copy of an acknowledged envelope goes: a sender that handed the same envelope over
    // twice had it kept once.
    std::vector<std::pair<std::size_t, Envelope>> removed;  // with where each stood
    Mailbox& q = it->second;
    for (std::size_t i = 0, at = 0; at < q.size(); ++i) {
      if (std::find(acks.begin(), acks.end(), q[at].digest) == acks.end()) {
        ++at;
        continue;
      }
      removed.emplace_back(i, q.take(at));
    }
    // The answer tells the client its acknowledgements were had: they are stored first.
    if (!removed.empty() && !persist([&](Store& s) {
          return std::all_of(removed.begin(), removed.end(),
                             [&](const auto& r) { return s.remove_envelope(r.second); });
        })) {
      for (auto& [at, e] : removed) q.insert(at, std::move(e));
      return reason(res, 503, "storage_unavailable");
    }
  }
  if (it == state.routes.end() || it->second.empty()) {
    if (it != state.routes.end()) state.routes.erase(it);
    return empty_object(res, 404);
  }
  // The oldest envelope stays queued until a poll acknowledges it: a client that dies before it
  // kept it is handed it again. One that names an envelope it holds is handed the one behind
  // it (none when it was the last); a name the route no longer holds starts from the oldest.
  const std::deque<Envelope>& q = it->second.items();
  std::size_t at = 0;
  if (after) {
    const auto named =
        std::find_if(q.begin(), q.end(), [&](const Envelope& e) { return e.digest == *after; });
    if (named != q.end()) at = static_cast<std::size_t>(named - q.begin()) + 1;
    if (at == q.size()) return empty_object(res, 404);
  }
  const Envelope& head = q[at];
  const std::string text = "{\"ciphertext\":\"" + public_hex(head.ciphertext) + "\",\"id\":\"" +
                           public_hex(head.digest) + "\"}";
  lock.unlock();
  res.status = 200;
  res.set_content(text, "application/json");
  logged_answer(text);
}

void DevService::Impl::wait(const httplib::Request& req, httplib::Response& res) {
  auto route = path_id(req.matches[1]);
  if (!route) return reason(res, 400, "bad_route");
  if (auto why = check_route_pop(req, *route)) return reason(res, 401, *why);
  std::unique_lock lock(mu);
  const auto deadline = Clock::now() + config.hold;
  auto has_item = [&] {
    expire(now());
    auto it = state.routes.find(*route);
    return it != state.routes.end() && !it->second.empty();
  };
  const bool ready = arrivals.wait_until(lock, deadline, [&] { return stopping || has_item(); });
  if (ready && !stopping) return empty_object(res, 200);
  res.status = 204;
}

}  // namespace velsora::devservice
