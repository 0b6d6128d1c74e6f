#pragma once
// The core's only road to the service: the relay mailbox, the directory of contact cards, the
// pairing broker, the username registry and the key-transparency log, plus the server clock.
// `RelayTransport` is the interface; `HttpRelayTransport` makes each operation one blocking
// HTTP(S) request against a base URL, keeping nothing between calls but the clock offset and
// the connections it leaves open for the next request.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/model/route_pop.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/http/client.hpp>

namespace velsora::client {

inline constexpr std::size_t kHybridPublicKeySize = 1344;
inline constexpr std::size_t kHybridSignatureSize = 2484;

using RouteIdView = std::span<const std::uint8_t, 32>;
using HybridPublicKeyView = std::span<const std::uint8_t, kHybridPublicKeySize>;
using HybridSignatureView = std::span<const std::uint8_t, kHybridSignatureSize>;

// The proof that the caller owns the route it polls or waits on.
using model::RoutePop;

enum class TransportErrorKind : std::uint8_t { Network, Rejected, Malformed };

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Malformed;
  std::string text;  // the client's description (Network) or the refusal text (Rejected)
  // The HTTP status of a refused submission (0 when not known); not part of the text.
  int status = 0;

  static TransportError network(std::string t) {
    return {TransportErrorKind::Network, std::move(t)};
  }
  static TransportError rejected(std::string t, int status = 0) {
    return {TransportErrorKind::Rejected, std::move(t), status};
  }
  static TransportError malformed() { return {TransportErrorKind::Malformed, {}}; }
  // Two errors are the same when they read the same; the status is a detail beside the text.
  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

// "relay network error: …", "relay rejected the request: …" or "malformed relay response".
[[nodiscard]] std::string fmt_transport_error(const TransportError& error);

enum class ClaimOutcome : std::uint8_t {
  Created = 0,
  NotCreated = 1,
  Taken = 2,
  Refused = 3,
  Unavailable = 4,
};

struct UsernameLookup {
  std::array<std::uint8_t, 32> account_id{};
  std::uint64_t epoch = 0;
  vl::Bytes root_hash;
  std::string proof;  // compact JSON text, keys in ascending byte order
};

struct KtKeys {
  vl::Bytes vrf_public_key;
  vl::Bytes log_public_key;  // 1344 bytes
};

struct SignedTreeHead {
  std::uint64_t tree_size = 0;
  std::array<std::uint8_t, 32> root_hash{};
  std::int64_t timestamp_s = 0;
  vl::Bytes log_signature;  // 2484 bytes
};

struct Cosignature {
  std::uint64_t witness_index = 0;
  vl::Bytes signature;  // 2484 bytes
};

struct WitnessedTreeHead {
  std::uint64_t tree_size = 0;
  std::array<std::uint8_t, 32> root_hash{};
  std::int64_t timestamp_s = 0;
  vl::Bytes log_signature;
  std::vector<Cosignature> cosignatures;
  std::optional<vl::Bytes> auditor_signature;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

// The largest envelope a submission offers the relay (its "max_ciphertext_len"), and so the
// largest the relay hands out.
inline constexpr std::size_t kMaxEnvelopeBytes = 1'048'576;

// An envelope's name in an acknowledgement: the SHA-256 of the envelope as handed out.
using EnvelopeDigest = std::array<std::uint8_t, 32>;
// The header that carries a poll's acknowledgements ("none", or the digests in lower-case hex,
// comma-separated), and the most one poll carries: the rest wait for the next poll.
inline constexpr std::string_view kAckHeader = "x-velsora-ack";
// Names the envelope a poll holds unacknowledged, to be handed the one behind it.
inline constexpr std::string_view kAfterHeader = "x-velsora-after";
inline constexpr std::size_t kMaxAcksPerPoll = 64;

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // Drops one sealed envelope into a route.
  [[nodiscard]] virtual TransportResult<void> submit_envelope(RouteIdView route,
                                                              vl::ByteView ciphertext) = 0;
  // Takes the next envelope out of the caller's own route; none when the route is empty.
  [[nodiscard]] virtual TransportResult<std::optional<vl::Bytes>> poll_relay(
      RouteIdView route, const RoutePop& pop) = 0;
  // The same, telling the relay that the envelopes named are kept (at most kMaxAcksPerPoll).
  // A relay that knows acknowledgements keeps what it hands out to such a poll until it is
  // acknowledged, and hands it out again until then; one that does not ignores them. An answer
  // of any kind means the relay has had the acknowledgements. With `after`, the envelope handed
  // out is the one behind that one (still held, not yet acknowledged), so that a batch is
  // fetched before it is kept; a relay that does not know it hands out its oldest. By default
  // both are dropped.
  [[nodiscard]] virtual TransportResult<std::optional<vl::Bytes>> poll_relay_acknowledging(
      RouteIdView route, const RoutePop& pop, std::span<const EnvelopeDigest> kept,
      const std::optional<EnvelopeDigest>& after) {
    (void)kept;
    (void)after;
    return poll_relay(route, pop);
  }
  [[nodiscard]] virtual TransportResult<void> publish_card(HybridPublicKeyView identity_pub,
                                                           vl::ByteView card,
                                                           HybridSignatureView pop_sig) = 0;
  // The card bytes published for an account id; none when the directory has none.
  [[nodiscard]] virtual TransportResult<std::optional<vl::Bytes>> fetch_card(
      RouteIdView account_id) = 0;
  // Unix seconds by the relay's clock once measured, by the local clock until then.
  [[nodiscard]] virtual std::int64_t server_time() = 0;
  // True when the relay signals that the route may hold an envelope; never an error over HTTP.
  [[nodiscard]] virtual TransportResult<bool> wait_relay(RouteIdView route,
                                                         const RoutePop& pop) = 0;
  // The pairing code the broker hands out for the card.
  [[nodiscard]] virtual TransportResult<std::string> publish_pairing(
      HybridPublicKeyView identity_pub, vl::ByteView card, HybridSignatureView pop_sig) = 0;
  // The card for a pairing code; none when unknown or when the code normalises to nothing.
  [[nodiscard]] virtual TransportResult<std::optional<vl::Bytes>> fetch_pairing(
      std::string_view code) = 0;
  [[nodiscard]] virtual TransportResult<ClaimOutcome> post_username_claim(
      HybridPublicKeyView identity_pub, std::string_view username, HybridSignatureView pop_sig) = 0;
  // The registry's answer for a name; none when unknown or when the name is not a valid username.
  [[nodiscard]] virtual TransportResult<std::optional<UsernameLookup>> lookup_username(
      std::string_view username) = 0;
  [[nodiscard]] virtual TransportResult<std::optional<KtKeys>> fetch_kt_keys() = 0;
  [[nodiscard]] virtual TransportResult<std::optional<SignedTreeHead>> fetch_sth() = 0;
  [[nodiscard]] virtual TransportResult<std::optional<WitnessedTreeHead>> fetch_witnessed_sth() = 0;
};

class HttpRelayTransport final : public RelayTransport {
 public:
  // Every trailing '/' of the base URL is removed; nothing else is checked here (an unusable URL
  // fails each request as Network).
  explicit HttpRelayTransport(std::string_view base_url);
  // For tests: another random source for replay tokens, other TLS roots, another local clock.
  HttpRelayTransport(std::string_view base_url, vl::crypto::Random& random,
                     vl::http::ClientOptions http, std::function<std::int64_t()> local_clock = {});

  const std::string& base_url() const noexcept { return base_url_; }
  std::optional<std::int64_t> clock_offset() const noexcept { return clock_offset_; }

  TransportResult<void> submit_envelope(RouteIdView route, vl::ByteView ciphertext) override;
  TransportResult<std::optional<vl::Bytes>> poll_relay(RouteIdView route,
                                                       const RoutePop& pop) override;
  TransportResult<std::optional<vl::Bytes>> poll_relay_acknowledging(
      RouteIdView route, const RoutePop& pop, std::span<const EnvelopeDigest> kept,
      const std::optional<EnvelopeDigest>& after) override;
  TransportResult<void> publish_card(HybridPublicKeyView identity_pub, vl::ByteView card,
                                     HybridSignatureView pop_sig) override;
  TransportResult<std::optional<vl::Bytes>> fetch_card(RouteIdView account_id) override;
  std::int64_t server_time() override;
  TransportResult<bool> wait_relay(RouteIdView route, const RoutePop& pop) override;
  TransportResult<std::string> publish_pairing(HybridPublicKeyView identity_pub, vl::ByteView card,
                                               HybridSignatureView pop_sig) override;
  TransportResult<std::optional<vl::Bytes>> fetch_pairing(std::string_view code) override;
  TransportResult<ClaimOutcome> post_username_claim(HybridPublicKeyView identity_pub,
                                                    std::string_view username,
                                                    HybridSignatureView pop_sig) override;
  TransportResult<std::optional<UsernameLookup>> lookup_username(
      std::string_view username) override;
  TransportResult<std::optional<KtKeys>> fetch_kt_keys() override;
  TransportResult<std::optional<SignedTreeHead>> fetch_sth() override;
  TransportResult<std::optional<WitnessedTreeHead>> fetch_witnessed_sth() override;

 private:
  std::string base_url_;
  std::optional<std::int64_t> clock_offset_;
  vl::crypto::Random* random_;
  vl::http::ClientOptions http_;
  std::function<std::int64_t()> local_clock_;
  // The route proof last sent and its header lines.
  std::mutex pop_mu_;
  std::optional<RoutePop> pop_text_;
  std::vector<vl::http::Header> pop_headers_;

  void add_pop_headers(vl::http::Request& r, const RoutePop& pop);
  TransportResult<std::optional<vl::Bytes>> poll(vl::http::Request r, const RoutePop& pop);
};

// Digits of either case; an odd length or any other character is Malformed; "" gives no bytes.
[[nodiscard]] TransportResult<vl::Bytes> from_hex(std::string_view text);
// The ASCII letters and digits of a pairing code, upper-cased; none when nothing is left.
[[nodiscard]] std::optional<std::string> normalize_pairing_code(std::string_view code);

}  // namespace velsora::client
