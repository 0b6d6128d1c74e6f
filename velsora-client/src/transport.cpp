#include <chrono>
#include <velsora/client/transport.hpp>
#include <velsora/session/proofs.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

namespace velsora::client {
namespace {

namespace json = vl::json;
using vl::http::Request;
using vl::http::Response;

constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
constexpr std::size_t kMaxDepth = 128;

std::int64_t system_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Hex by table: everything this client sends or reads as hex is public (envelopes, keys,
// signatures, cards), and an envelope's digits are most of a request. The constant-time
// encoding is for secrets.
std::string public_hex(vl::ByteView b) { return vl::crypto::hex_encode_public(b); }

json::Value hex_value(vl::ByteView b) { return json::Value::string(public_hex(b)); }

// The outcome of one request: either no answer (the HTTP client's description) or an answer.
using Outcome = std::expected<Response, vl::http::Failure>;

// How long each kind of request may take: no byte for `stall` fails it, and it ends within
// `overall` however slowly a server answers. Each fits what it waits for. A relay answers a poll
// at once, and one that says nothing for a while is as good as offline: the page is told so.
// Every request but a poll's, the submits of the person's own sends and the delivery wait runs
// with the account held from every other command, so those are short; a submission is given
// time for its body to go out.
struct Limits {
  std::chrono::seconds connect;
  std::chrono::seconds stall;
  std::chrono::milliseconds overall;
};
constexpr Limits kPollLimits{std::chrono::seconds(10), std::chrono::seconds(15),
                             std::chrono::seconds(60)};
constexpr Limits kLookupLimits{std::chrono::seconds(10), std::chrono::seconds(10),
                               std::chrono::seconds(15)};
constexpr Limits kPublishLimits{std::chrono::seconds(10), std::chrono::seconds(15),
                                std::chrono::seconds(20)};
// The clock is asked for under the account's hold, before a poll or a wait, and a wrong answer
// costs nothing (the local clock serves), so it is the shortest.
constexpr Limits kClockLimits{std::chrono::seconds(5), std::chrono::seconds(5),
                              std::chrono::seconds(5)};
// The relay says nothing while it waits for a delivery; the wait's own limit ends it.
constexpr Limits kWaitLimits{std::chrono::seconds(10), std::chrono::seconds(60),
                             std::chrono::seconds(40)};
// A submission: the text's limit, and a second more for every 64 KiB of its body, so that a
// file's piece (up to 2 MiB of digits) still goes out at a slow link's pace.
constexpr Limits kSubmitLimits{std::chrono::seconds(10), std::chrono::seconds(15),
                               std::chrono::seconds(15)};
constexpr std::size_t kSubmitBytesPerSecond = 64 * 1024;

Request base_request(const std::string& url, const Limits& limits) {
  Request r;
  r.url = url;
  r.max_body = kMaxBody;
  r.connect_timeout = limits.connect;
  r.stall_timeout = limits.stall;
  r.overall_timeout = limits.overall;
  return r;
}

Request post_request(const std::string& url, const json::Value& body, const char* fault_text,
                     const Limits& limits) {
  Request r = base_request(url, limits);
  r.method = "POST";
  r.headers = {{"content-type", "application/json"}};
  r.body = json::write_sorted(body);
  if (r.body.empty()) throw vl::Fault(fault_text);
  return r;
}

Request submit_request(const std::string& url, const json::Value& body) {
  Request r = post_request(url, body, "submit body serializes", kSubmitLimits);
  r.overall_timeout =
      kSubmitLimits.overall + std::chrono::seconds(r.body.size() / kSubmitBytesPerSecond);
  return r;
}

// A success body as one JSON value: not UTF-8 replaced, at most 128 levels, a repeated key counts
// with its last value. An unreadable body is Network; anything else that fails is Malformed.
TransportResult<json::Value> read_body(const Response& res) {
  if (res.body_error) return std::unexpected(TransportError::network(*res.body_error));
  json::ParseOptions opts;
  opts.max_depth = kMaxDepth;
  opts.duplicate_keys = json::DuplicateKeys::last_wins;
  // Valid UTF-8 reads as it stands (lossy_utf8 would copy it unchanged); a body that does not
  // parse so is read again as lossy_utf8 has it.
  auto v = json::parse(std::string_view(res.body), opts);
  if (!v) v = json::parse(json::lossy_utf8(std::string_view(res.body)), opts);
  if (!v) return std::unexpected(TransportError::malformed());
  return std::move(*v);
}

std::string rejection_reason(const Response& res) {
  if (res.body_error) return "rejected";
  json::ParseOptions opts;
  opts.max_depth = kMaxDepth;
  opts.duplicate_keys = json::DuplicateKeys::last_wins;
  auto v = json::parse(json::lossy_utf8(std::string_view(res.body)), opts);
  if (!v) return "rejected";
  const json::Value* reason = v->find_last("reason");
  if (reason == nullptr || !reason->is_string()) return "rejected";
  return *reason->as_string();
}

// Field readers of answer objects; each gives Malformed for a missing key or a wrong form.
const json::Value* field(const json::Value& obj, std::string_view key) {
  return obj.find_last(key);
}

TransportResult<vl::Bytes> hex_field(const json::Value& obj, std::string_view key,
                                     std::optional<std::size_t> size = std::nullopt) {
  const json::Value* v = field(obj, key);
  if (v == nullptr || !v->is_string()) return std::unexpected(TransportError::malformed());
  auto bytes = from_hex(*v->as_string());
  if (!bytes) return std::unexpected(bytes.error());
  if (size && bytes->size() != *size) return std::unexpected(TransportError::malformed());
  return bytes;
}

template <std::size_t N>
TransportResult<std::array<std::uint8_t, N>> fixed_hex_field(const json::Value& obj,
                                                             std::string_view key) {
  auto bytes = hex_field(obj, key, N);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TransportResult<std::uint64_t> u64_field(const json::Value& obj, std::string_view key) {
  const json::Value* v = field(obj, key);
  if (v == nullptr) return std::unexpected(TransportError::malformed());
  auto n = v->as_u64();
  if (!n) return std::unexpected(TransportError::malformed());
  return *n;
}

TransportResult<std::int64_t> i64_field(const json::Value& obj, std::string_view key) {
  const json::Value* v = field(obj, key);
  if (v == nullptr) return std::unexpected(TransportError::malformed());
  auto n = v->as_i64();
  if (!n) return std::unexpected(TransportError::malformed());
  return *n;
}

// GET of one of the six fetch operations: 404 is none, another refusal the fixed text, and a
// success answer is read by `read`.
template <class T, class Read>
TransportResult<std::optional<T>> fetch(const vl::http::ClientOptions& http, const std::string& url,
                                        const char* refused, Read read) {
  Outcome out = vl::http::perform(base_request(url, kLookupLimits), http);
  if (!out) return std::unexpected(TransportError::network(out.error().what));
  if (out->status == 404) return std::optional<T>{};
  if (out->status >= 400) return std::unexpected(TransportError::rejected(refused));
  auto body = read_body(*out);
  if (!body) return std::unexpected(body.error());
  auto value = read(*body);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

TransportResult<vl::Bytes> read_card(const json::Value& body) { return hex_field(body, "card"); }

TransportResult<SignedTreeHead> read_head(const json::Value& body) {
  SignedTreeHead h;
  auto size = u64_field(body, "tree_size");
  if (!size) return std::unexpected(size.error());
  auto root = fixed_hex_field<32>(body, "root_hash");
  if (!root) return std::unexpected(root.error());
  auto ts = i64_field(body, "timestamp_s");
  if (!ts) return std::unexpected(ts.error());
  auto sig = hex_field(body, "log_signature", kHybridSignatureSize);
  if (!sig) return std::unexpected(sig.error());
  h.tree_size = *size;
  h.root_hash = *root;
  h.timestamp_s = *ts;
  h.log_signature = std::move(*sig);
  return h;
}

json::Value publish_body(HybridPublicKeyView identity_pub, vl::ByteView card,
                         HybridSignatureView pop_sig) {
  json::Value body = json::Value::object();
  body.set("card", hex_value(card));
  body.set("identity_pub", hex_value(identity_pub));
  body.set("pop_sig", hex_value(pop_sig));
  return body;
}

}  // namespace

std::string fmt_transport_error(const TransportError& error) {
  switch (error.kind) {
    case TransportErrorKind::Network:
      return "relay network error: " + error.text;
    case TransportErrorKind::Rejected:
      return "relay rejected the request: " + error.text;
    case TransportErrorKind::Malformed:
      break;
  }
  return "malformed relay response";
}

TransportResult<vl::Bytes> from_hex(std::string_view text) {
  // By table, as public_hex: an envelope's digits are most of what a poll reads.
  auto b = vl::crypto::hex_decode_public(text);
  if (!b) return std::unexpected(TransportError::malformed());
  return std::move(*b);
}

void HttpRelayTransport::add_pop_headers(vl::http::Request& r, const RoutePop& pop) {
  // A poll sends one proof with each request: its text is made once.
  const std::lock_guard hold(pop_mu_);
  if (!pop_text_ || pop_text_->timestamp != pop.timestamp ||
      pop_text_->identity_pub != pop.identity_pub || pop_text_->signature != pop.signature) {
    pop_text_ = pop;
    pop_headers_ = {{"x-velsora-identity-pub", public_hex(pop.identity_pub)},
                    {"x-velsora-pop-timestamp", std::to_string(pop.timestamp)},
                    {"x-velsora-route-pop", public_hex(pop.signature)}};
  }
  r.headers.insert(r.headers.end(), pop_headers_.begin(), pop_headers_.end());
}

std::optional<std::string> normalize_pairing_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

HttpRelayTransport::HttpRelayTransport(std::string_view base_url)
    : HttpRelayTransport(base_url, vl::crypto::os_random(), {}) {}

HttpRelayTransport::HttpRelayTransport(std::string_view base_url, vl::crypto::Random& random,
                                       vl::http::ClientOptions http,
                                       std::function<std::int64_t()> local_clock)
    : base_url_(base_url),
      random_(&random),
      http_(std::move(http)),
      local_clock_(std::move(local_clock)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (!local_clock_) local_clock_ = system_seconds;
  // A poll takes each waiting envelope with a request of its own, and answers most with a
  // receipt: one connection kept open serves them all.
  if (!http_.connections) http_.connections = std::make_shared<vl::http::ConnectionCache>();
}

TransportResult<void> HttpRelayTransport::submit_envelope(RouteIdView route,
                                                          vl::ByteView ciphertext) {
  std::array<std::uint8_t, 32> token{};
  random_->fill(token);

  json::Value verdict = json::Value::object();
  verdict.set("accepted", json::Value::boolean(true));
  verdict.set("can_persist_ciphertext", json::Value::boolean(true));
  verdict.set("can_send", json::Value::boolean(true));
  verdict.set("reason_code", json::Value::number(0));
  verdict.set("requires_user_action", json::Value::boolean(false));

  const std::array<std::uint8_t, 96> sealed_header = [] {
    std::array<std::uint8_t, 96> h{};
    h.fill(0x05);
    return h;
  }();

  json::Value body = json::Value::object();
  body.set("ciphertext", hex_value(ciphertext));
  body.set("max_ciphertext_len", json::Value::number(kMaxEnvelopeBytes));
  body.set("max_queue_ttl_s", json::Value::number(86400));
  body.set("outbound_send", std::move(verdict));
  body.set("padding_bucket", json::Value::number(3));
  body.set("queue_ttl_s", json::Value::number(300));
  body.set("replay_token", hex_value(token));
  body.set("route_id", hex_value(route));
  body.set("sealed_header", hex_value(sealed_header));

  Outcome out = vl::http::perform(submit_request(base_url_ + "/relay/submit", body), http_);
  if (!out) return std::unexpected(TransportError::network(out.error().what));
  if (out->status >= 400) {
    return std::unexpected(
        TransportError::rejected(rejection_reason(*out), static_cast<int>(out->status)));
  }
  return {};
}

TransportResult<std::optional<vl::Bytes>> HttpRelayTransport::poll_relay(RouteIdView route,
                                                                         const RoutePop& pop) {
  return poll(base_request(base_url_ + "/relay/poll/" + public_hex(route), kPollLimits), pop);
}

TransportResult<std::optional<vl::Bytes>> HttpRelayTransport::poll_relay_acknowledging(
    RouteIdView route, const RoutePop& pop, std::span<const EnvelopeDigest> kept,
    const std::optional<EnvelopeDigest>& after) {
  Request r = base_request(base_url_ + "/relay/poll/" + public_hex(route), kPollLimits);
  std::string acks;
  for (const EnvelopeDigest& d : kept.first(std::min(kept.size(), kMaxAcksPerPoll))) {
    if (!acks.empty()) acks.push_back(',');
    acks += public_hex(d);
  }
  r.headers.push_back(
      {std::string(kAckHeader), acks.empty() ? std::string("none") : std::move(acks)});
  if (after) r.headers.push_back({std::string(kAfterHeader), public_hex(*after)});
  return poll(std::move(r), pop);
}

TransportResult<std::optional<vl::Bytes>> HttpRelayTransport::poll(Request r, const RoutePop& pop) {
  add_pop_headers(r, pop);
  Outcome out = vl::http::perform(r, http_);
  if (!out) return std::unexpected(TransportError::network(out.error().what));
  if (out->status == 404 || out->status == 410) return std::optional<vl::Bytes>{};
  if (out->status >= 400) return std::unexpected(TransportError::rejected("poll refused"));
  // The relay's own answer is {"ciphertext":"<digits>"}, followed by ,"id":"<digits>" from a
  // relay that keeps envelopes until they are acknowledged (the id is the envelope's digest,
  // which the caller computes itself): read as it stands, it gives what the parser would (a
  // string without a quote or a backslash is its text as written), and any other form of
  // answer goes through the parser.
  if (!out->body_error) {
    constexpr std::string_view head = R"({"ciphertext":")";
    constexpr std::string_view id_head = R"(","id":")";
    constexpr std::string_view tail = R"("})";
    std::string_view text(out->body);
    if (text.size() >= head.size() + tail.size() && text.starts_with(head) &&
        text.ends_with(tail)) {
      text = text.substr(head.size(), text.size() - head.size() - tail.size());
      const std::size_t id_at = text.find(id_head);
      const std::string_view digits = text.substr(0, id_at);
      const std::string_view id = id_at == std::string_view::npos
                                      ? std::string_view()
                                      : text.substr(id_at + id_head.size());
      if (digits.find_first_of("\"\\") == std::string_view::npos &&
          id.find_first_of("\"\\") == std::string_view::npos) {
        auto ct = from_hex(digits);
        if (!ct) return std::unexpected(ct.error());
        return std::optional<vl::Bytes>(std::move(*ct));
      }
    }
  }
  auto body = read_body(*out);
  if (!body) return std::unexpected(body.error());
  auto ct = hex_field(*body, "ciphertext");
  if (!ct) return std::unexpected(ct.error());
  return std::optional<vl::Bytes>(std::move(*ct));
}

TransportResult<void> HttpRelayTransport::publish_card(HybridPublicKeyView identity_pub,
                                                       vl::ByteView card,
                                                       HybridSignatureView pop_sig) {
  Outcome out = vl::http::perform(
      post_request(base_url_ + "/directory/publish", publish_body(identity_pub, card, pop_sig),
                   "publish body serializes", kPublishLimits),
      http_);
  if (!out) return std::unexpected(TransportError::network(out.error().what));
  if (out->status >= 400) return std::unexpected(TransportError::rejected(rejection_reason(*out)));
  return {};
}

TransportResult<std::optional<vl::Bytes>> HttpRelayTransport::fetch_card(RouteIdView account_id) {
  return fetch<vl::Bytes>(http_, base_url_ + "/directory/fetch/" + public_hex(account_id),
                          "fetch refused", read_card);
}

std::int64_t HttpRelayTransport::server_time() {
  if (!clock_offset_) {
    Outcome out = vl::http::perform(base_request(base_url_ + "/kt/sth", kClockLimits), http_);
    if (out && out->status < 400) {
      auto body = read_body(*out);
      if (body) {
        auto ts = i64_field(*body, "timestamp_s");
        if (ts) {
          // Wrapping arithmetic: a server or local clock at the far ends must not be UB.
          clock_offset_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(*ts) -
                                                    static_cast<std::uint64_t>(local_clock_()));
        }
      }
    }
  }
  const std::int64_t local = local_clock_();
  if (!clock_offset_) return local;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(local) +
                                   static_cast<std::uint64_t>(*clock_offset_));
}

TransportResult<bool> HttpRelayTransport::wait_relay(RouteIdView route, const RoutePop& pop) {
  Request r = base_request(base_url_ + "/relay/wait/" + public_hex(route), kWaitLimits);
  // The answer carries nothing the wait reads.
  r.max_body = 64 * 1024;
  add_pop_headers(r, pop);
  Outcome out = vl::http::perform(r, http_);
  return out.has_value() && out->status == 200;
}

TransportResult<std::string> HttpRelayTransport::publish_pairing(HybridPublicKeyView identity_pub,
                                                                 vl::ByteView card,
                                                                 HybridSignatureView pop_sig) {
  Outcome out = vl::http::perform(
      post_request(base_url_ + "/pair/publish", publish_body(identity_pub, card, pop_sig),
                   "pairing body serializes", kPublishLimits),
      http_);
  if (!out) return std::unexpected(TransportError::network(out.error().what));
  if (out->status >= 400) return std::unexpected(TransportError::rejected(rejection_reason(*out)));
  auto body = read_body(*out);
  if (!body) return std::unexpected(body.error());
  const json::Value* code = field(*body, "code");
  if (code == nullptr || !code->is_string()) return std::unexpected(TransportError::malformed());
  return *code->as_string();
}

TransportResult<std::optional<vl::Bytes>> HttpRelayTransport::fetch_pairing(std::string_view code) {
  auto normalised = normalize_pairing_code(code);
  if (!normalised) return std::optional<vl::Bytes>{};
  return fetch<vl::Bytes>(http_, base_url_ + "/pair/fetch/" + *normalised, "pairing fetch refused",
                          read_card);
}

TransportResult<ClaimOutcome> HttpRelayTransport::post_username_claim(
    HybridPublicKeyView identity_pub, std::string_view username, HybridSignatureView pop_sig) {
  json::Value body = json::Value::object();
  body.set("identity_pub", hex_value(identity_pub));
  body.set("pop_sig", hex_value(pop_sig));
  body.set("username", json::Value::string(std::string(username)));
  Outcome out = vl::http::perform(
      post_request(base_url_ + "/username/claim", body, "claim body serializes", kPublishLimits),
      http_);
  if (!out) return std::unexpected(TransportError::network(out.error().what));
  switch (out->status) {
    case 409:
      return ClaimOutcome::Taken;
    case 400:
    case 403:
      return ClaimOutcome::Refused;
    case 503:
      return ClaimOutcome::Unavailable;
    default:
      break;
  }
  if (out->status >= 400) return std::unexpected(TransportError::rejected(rejection_reason(*out)));
  auto parsed = read_body(*out);
  if (!parsed) return ClaimOutcome::NotCreated;
  const json::Value* created = field(*parsed, "created");
  if (created != nullptr && created->as_bool() == true) return ClaimOutcome::Created;
  return ClaimOutcome::NotCreated;
}

TransportResult<std::optional<UsernameLookup>> HttpRelayTransport::lookup_username(
    std::string_view username) {
  auto name = velsora::session::normalize_username(username);
  if (!name) return std::optional<UsernameLookup>{};
  return fetch<UsernameLookup>(http_, base_url_ + "/username/" + *name, "username lookup refused",
                               [](const json::Value& body) -> TransportResult<UsernameLookup> {
                                 UsernameLookup l;
                                 auto id = fixed_hex_field<32>(body, "account_id");
                                 if (!id) return std::unexpected(id.error());
                                 auto epoch = u64_field(body, "epoch");
                                 if (!epoch) return std::unexpected(epoch.error());
                                 auto root = hex_field(body, "root_hash");
                                 if (!root) return std::unexpected(root.error());
                                 const json::Value* proof = field(body, "proof");
                                 if (proof == nullptr)
                                   return std::unexpected(TransportError::malformed());
                                 l.account_id = *id;
                                 l.epoch = *epoch;
                                 l.root_hash = std::move(*root);
                                 l.proof = json::write_sorted(*proof);
                                 return l;
                               });
}

TransportResult<std::optional<KtKeys>> HttpRelayTransport::fetch_kt_keys() {
  return fetch<KtKeys>(http_, base_url_ + "/kt/vrf-key", "vrf-key fetch refused",
                       [](const json::Value& body) -> TransportResult<KtKeys> {
                         auto vrf = hex_field(body, "vrf_public_key");
                         if (!vrf) return std::unexpected(vrf.error());
                         auto log = hex_field(body, "log_public_key", kHybridPublicKeySize);
                         if (!log) return std::unexpected(log.error());
                         return KtKeys{std::move(*vrf), std::move(*log)};
                       });
}

TransportResult<std::optional<SignedTreeHead>> HttpRelayTransport::fetch_sth() {
  return fetch<SignedTreeHead>(http_, base_url_ + "/kt/sth", "sth fetch refused", read_head);
}

TransportResult<std::optional<WitnessedTreeHead>> HttpRelayTransport::fetch_witnessed_sth() {
  return fetch<WitnessedTreeHead>(
      http_, base_url_ + "/kt/sth/witnessed", "witnessed-head fetch refused",
      [](const json::Value& body) -> TransportResult<WitnessedTreeHead> {
        auto head = read_head(body);
        if (!head) return std::unexpected(head.error());
        WitnessedTreeHead w;
        w.tree_size = head->tree_size;
        w.root_hash = head->root_hash;
        w.timestamp_s = head->timestamp_s;
        w.log_signature = std::move(head->log_signature);
        if (const json::Value* list = field(body, "cosignatures");
            list != nullptr && list->is_array()) {
          for (const json::Value& el : *list->as_array()) {
            if (!el.is_object()) return std::unexpected(TransportError::malformed());
            auto index = u64_field(el, "witness_index");
            if (!index) return std::unexpected(index.error());
            auto sig = hex_field(el, "signature", kHybridSignatureSize);
            if (!sig) return std::unexpected(sig.error());
            w.cosignatures.push_back(Cosignature{*index, std::move(*sig)});
          }
        }
        if (const json::Value* aud = field(body, "auditor_signature");
            aud != nullptr && aud->is_string()) {
          auto sig = hex_field(body, "auditor_signature", kHybridSignatureSize);
          if (!sig) return std::unexpected(sig.error());
          w.auditor_signature = std::move(*sig);
        }
        return w;
      });
}

}  // namespace velsora::client
