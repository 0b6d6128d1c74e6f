#include "state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vl/crypto/encoding.hpp>

namespace velsora::devservice {
namespace {

namespace json = vl::json;

json::Value hex(vl::ByteView b) { return json::Value::string(vl::crypto::hex_encode(b)); }

std::optional<vl::Bytes> unhex(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto b = vl::crypto::hex_decode(*v->as_string());
  if (!b) return std::nullopt;
  return std::move(*b);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex_fixed(const json::Value* v) {
  auto b = unhex(v);
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_i64();
}

json::Value secret_hex(const vl::crypto::SecretBytes& s) { return hex(s.view()); }

template <std::size_t N>
std::optional<vl::crypto::Secret<N>> secret_fixed(const json::Value* v) {
  auto b = unhex(v);
  if (!b || b->size() != N) return std::nullopt;
  auto s = vl::crypto::Secret<N>::from(*b);
  vl::crypto::wipe(*b);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::unique_ptr<deps::Identity> identity(const json::Value* v) {
  auto b = unhex(v);
  if (!b) return nullptr;
  auto id = deps::identity_from_secret(*b);
  vl::crypto::wipe(*b);
  return id;
}

}  // namespace

State fresh_state(const Config& config) {
  State s;
  s.log_key = deps::new_identity();
  vl::crypto::os_random().fill(s.vrf_seed.mutable_view());
  vl::crypto::os_random().fill(s.commitment_key.mutable_view());
  for (std::uint32_t group : config.witness_groups)
    s.witnesses.push_back({group, deps::new_identity()});
  if (config.auditor) s.auditor = deps::new_identity();
  s.log = deps::new_log(s.vrf_seed, s.commitment_key);
  return s;
}

void drop_expired(State& state, std::int64_t now) {
  for (auto it = state.routes.begin(); it != state.routes.end();) {
    auto& q = it->second;
    std::erase_if(q, [&](const Envelope& e) { return e.expires <= now; });
    it = q.empty() ? state.routes.erase(it) : std::next(it);
  }
  if (now >= state.tokens_expire_from) {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    std::erase_if(state.tokens, [&](const auto& t) {
      if (t.second <= now) return true;
      next = std::min(next, t.second);
      return false;
    });
    state.tokens_expire_from = next;
  }
  std::erase_if(state.pairing, [&](const auto& p) { return p.second.expires <= now; });
}

std::string encode_state(const State& s) {
  json::Value keys = json::Value::object();
  keys.set("log", secret_hex(s.log_key->secret()));
  keys.set("vrf", hex(s.vrf_seed.view()));
  keys.set("commitment", hex(s.commitment_key.view()));
  json::Value witnesses = json::Value::array();
  for (const auto& w : s.witnesses) {
    json::Value o = json::Value::object();
    o.set("group", json::Value::number(w.group));
    o.set("secret", secret_hex(w.identity->secret()));
    witnesses.push_back(std::move(o));
  }
  keys.set("witnesses", std::move(witnesses));
  keys.set("auditor", s.auditor ? secret_hex(s.auditor->secret()) : json::Value::null());

  json::Value routes = json::Value::array();
  for (const auto& [route, queue] : s.routes) {
    json::Value envs = json::Value::array();
    for (const auto& e : queue) {
      json::Value o = json::Value::object();
      o.set("ciphertext", hex(e.ciphertext));
      o.set("expires", json::Value::number(e.expires));
      envs.push_back(std::move(o));
    }
    json::Value o = json::Value::object();
    o.set("route", hex(route.view()));
    o.set("envelopes", std::move(envs));
    routes.push_back(std::move(o));
  }
  json::Value tokens = json::Value::array();
  for (const auto& [token, expires] : s.tokens) {
    json::Value o = json::Value::object();
    o.set("token", hex(token));
    o.set("expires", json::Value::number(expires));
    tokens.push_back(std::move(o));
  }
  json::Value relay = json::Value::object();
  relay.set("routes", std::move(routes));
  relay.set("tokens", std::move(tokens));

  json::Value directory = json::Value::array();
  for (const auto& [account, entry] : s.directory) {
    json::Value replaced = json::Value::array();
    for (const auto& h : entry.replaced) replaced.push_back(hex(h));
    json::Value o = json::Value::object();
    o.set("account", hex(account.view()));
    o.set("card", hex(entry.card));
    o.set("pop_sig", hex(entry.pop_sig));
    o.set("replaced", std::move(replaced));
    directory.push_back(std::move(o));
  }
  json::Value pairing = json::Value::array();
  for (const auto& [code, entry] : s.pairing) {
    json::Value o = json::Value::object();
    o.set("code", json::Value::string(code));
    o.set("card", hex(entry.card));
    o.set("pop_sig", hex(entry.pop_sig));
    o.set("expires", json::Value::number(entry.expires));
    pairing.push_back(std::move(o));
  }

  json::Value root = json::Value::object();
  root.set("format", json::Value::number(1));
  root.set("keys", std::move(keys));
  root.set("relay", std::move(relay));
  root.set("directory", std::move(directory));
  root.set("pairing", std::move(pairing));
  root.set("kt", s.log->to_json());
  json::WriteOptions opts;
  opts.secret = true;
  std::string text = json::write(root, opts);
  json::wipe(root);
  return text;
}

std::expected<State, std::string> decode_state(std::string_view text) {
  json::ParseOptions popts;
  popts.secret = true;
  auto parsed = json::parse(text, popts);
  if (!parsed) return std::unexpected("state file is not JSON: " + json::describe(parsed.error()));
  json::Value& root = *parsed;
  struct Wiper {
    json::Value& v;
    ~Wiper() { json::wipe(v); }
  } wiper{root};

  const json::Value* format = root.find("format");
  if (format == nullptr || format->as_u64() != 1u)
    return std::unexpected("state file has another format");
  const json::Value* keys = root.find("keys");
  if (keys == nullptr || !keys->is_object()) return std::unexpected("state file has no keys");

  State s;
  s.log_key = identity(keys->find("log"));
  auto vrf = secret_fixed<32>(keys->find("vrf"));
  auto commitment = secret_fixed<32>(keys->find("commitment"));
  if (!s.log_key || !vrf || !commitment) return std::unexpected("state file keys are malformed");
  s.vrf_seed = std::move(*vrf);
  s.commitment_key = std::move(*commitment);
  const json::Value* witnesses = keys->find("witnesses");
  if (witnesses == nullptr || !witnesses->is_array())
    return std::unexpected("state file witnesses are malformed");
  for (const auto& w : *witnesses->as_array()) {
    auto group = integer(w.find("group"));
    auto id = identity(w.find("secret"));
    if (!group || *group < 0 || *group > 0xffffffff || !id)
      return std::unexpected("state file witness is malformed");
    s.witnesses.push_back({static_cast<std::uint32_t>(*group), std::move(id)});
  }
  if (const json::Value* aud = keys->find("auditor"); aud != nullptr && !aud->is_null()) {
    s.auditor = identity(aud);
    if (!s.auditor) return std::unexpected("state file auditor is malformed");
  }

  const json::Value* relay = root.find("relay");
  const json::Value* routes = relay ? relay->find("routes") : nullptr;
  const json::Value* tokens = relay ? relay->find("tokens") : nullptr;
  if (routes == nullptr || !routes->is_array() || tokens == nullptr || !tokens->is_array()) {
    return std::unexpected("state file relay is malformed");
  }
  for (const auto& r : *routes->as_array()) {
    auto route = unhex_fixed<32>(r.find("route"));
    const json::Value* envs = r.find("envelopes");
    if (!route || envs == nullptr || !envs->is_array())
      return std::unexpected("state file route is malformed");
    auto& q = s.routes[AccountId(*route)];
    for (const auto& e : *envs->as_array()) {
      auto ct = unhex(e.find("ciphertext"));
      auto exp = integer(e.find("expires"));
      if (!ct || !exp) return std::unexpected("state file envelope is malformed");
      q.push_back({std::move(*ct), *exp});
    }
  }
  for (const auto& t : *tokens->as_array()) {
    auto token = unhex_fixed<32>(t.find("token"));
    auto exp = integer(t.find("expires"));
    if (!token || !exp) return std::unexpected("state file token is malformed");
    s.tokens[*token] = *exp;
  }

  const json::Value* directory = root.find("directory");
  if (directory == nullptr || !directory->is_array())
    return std::unexpected("state file directory is malformed");
  for (const auto& d : *directory->as_array()) {
    auto account = unhex_fixed<32>(d.find("account"));
    auto card = unhex(d.find("card"));
    auto sig = unhex(d.find("pop_sig"));
    const json::Value* replaced = d.find("replaced");
    if (!account || !card || !sig || replaced == nullptr || !replaced->is_array()) {
      return std::unexpected("state file card is malformed");
    }
    CardEntry entry{std::move(*card), std::move(*sig), {}};
    for (const auto& h : *replaced->as_array()) {
      auto hash = unhex_fixed<32>(&h);
      if (!hash) return std::unexpected("state file card is malformed");
      entry.replaced.push_back(*hash);
    }
    s.directory[AccountId(*account)] = std::move(entry);
  }
  const json::Value* pairing = root.find("pairing");
  if (pairing == nullptr || !pairing->is_array())
    return std::unexpected("state file pairing is malformed");
  for (const auto& p : *pairing->as_array()) {
    const json::Value* code = p.find("code");
    auto card = unhex(p.find("card"));
    auto sig = unhex(p.find("pop_sig"));
    auto exp = integer(p.find("expires"));
    if (code == nullptr || !code->is_string() || !card || !sig || !exp) {
      return std::unexpected("state file pairing code is malformed");
    }
    s.pairing[*code->as_string()] = {std::move(*card), std::move(*sig), *exp};
  }

  const json::Value* kt = root.find("kt");
  if (kt == nullptr) return std::unexpected("state file has no key-transparency log");
  s.log = deps::restore_log(s.vrf_seed, s.commitment_key, *kt);
  if (!s.log) return std::unexpected("state file log does not reproduce its epoch and root");
  return s;
}

bool write_state_file(const std::filesystem::path& file, const State& state) {
  std::error_code ec;
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
  }
  std::string text = encode_state(state);
  const auto tmp = std::filesystem::path(file).replace_extension("tmp");
  bool ok = false;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ok = done == text.size() && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
  }
  vl::json::wipe(text);
  if (!ok) return false;
  if (::rename(tmp.c_str(), file.c_str()) != 0) return false;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace velsora::devservice
