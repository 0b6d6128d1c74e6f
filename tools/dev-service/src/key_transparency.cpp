// Usernames and the key-transparency log. The log's history is the username registry: a claim
// binds a name in one new epoch, a lookup answers the binding with its proof against the current
// root, and the heads (plain or with witness and auditor cosignatures) are signed afresh with
// the service clock's time, which the client also reads as the server's time.

#include <cstdio>
#include <cstdlib>
#include <span>

#include "service_impl.hpp"

namespace velsora::devservice {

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
  if (!key || key->size() != kPubSize || !sig || sig->size() != kSigSize)
    return reason(res, 400, "bad_request");
  if (deps::normalize_username(*name) != *name) return reason(res, 400, "invalid_username");
  if (!deps::verify(*key, deps::username_claim_message(*name), *sig))
    return reason(res, 403, "bad_pop");
  const AccountId account = deps::account_id_of(*key);
  std::lock_guard lock(mu);
  if (auto bound = state.log->bound(*name)) {
    if (*bound != account) return reason(res, 409, "username_taken");
    json::Value body = json::Value::object();
    body.set("created", json::Value::boolean(false));
    return answer(res, 200, body);
  }
  const std::pair<std::string, AccountId> binding{*name, account};
  switch (publish(std::span(&binding, 1))) {
    case Published::refused:
      return reason(res, 400, "invalid_username");
    case Published::unstored:
      return reason(res, 503, "storage_unavailable");
    case Published::stored:
      break;
  }
  json::Value body = json::Value::object();
  body.set("created", json::Value::boolean(true));
  answer(res, 200, body);
}

DevService::Impl::Published DevService::Impl::publish(
    std::span<const std::pair<std::string, AccountId>> bindings) {
  auto added = state.log->publish(bindings);
  if (!added) return Published::refused;
  if (persist([&](Store& s) {
        return s.add_log_versions(*added, state.log->epoch(), state.log->root());
      })) {
    return Published::stored;
  }
  // An epoch cannot be taken back out of the tree: the log goes back to what is stored, so that
  // no name is bound, or proved, that a restart would not know.
  auto stored = store->stored_log(state);
  if (!stored) {
    // Every later answer about names would rest on what is not stored: better no answer, and
    // the state as stored at the next start.
    std::fprintf(stderr, "velsora-dev-service: the state file's log can no longer be read\n");
    std::_Exit(1);
  }
  state.log = std::move(stored);
  return Published::unstored;
}

// The lookup answer for a bound name, under the lock.
std::optional<std::string> DevService::Impl::lookup_answer(
    std::string_view name, std::optional<std::uint64_t> version) const {
  auto bound = state.log->bound(name);
  if (!bound) return std::nullopt;
  auto proof = state.log->prove(name, version);
  if (!proof) return std::nullopt;
  auto parsed = json::parse(*proof);
  if (!parsed) return std::nullopt;
  json::Value body = json::Value::object();
  body.set("account_id", json::Value::string(hex(bound->view())));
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

json::Value DevService::Impl::head(std::uint64_t size, const Hash& root, std::int64_t ts,
                                   bool corrupt) const {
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

}  // namespace velsora::devservice
