#pragma once
// The service held in memory, for the controller's tests: a relay that keeps each envelope until
// a poll acknowledges it (handed out oldest first, or behind the one a poll names), a directory
// of cards published with a proof of possession, and a pairing broker whose codes live ten
// minutes by the relay's clock, all behind the RelayTransport a controller talks through. It has
// no username registry and no key-transparency log: a claim finds the registry unavailable and
// no name is known (the tests of those run against the dev service, in tests/e2e). A test makes
// it depart from its normal answers with scripted faults and reads what reached it in its log of
// calls. One thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/client/client.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::controller::testing {

class FakeRelay {
 public:
  // What a transport asks of the service.
  enum class Op : std::uint8_t { Submit, Poll, Publish, Fetch, PairPublish, PairFetch };

  // A departure from normal handling. It applies to a call once the call is logged, before any
  // check (a poll it answers has its acknowledgements ignored); the first live fault in script
  // order that matches the operation and the route wins.
  struct Fault {
    // Refuse answers as the service refuses (status and reason); Unreachable gives no answer at
    // all; Proceed handles the call normally; HandOut answers a poll with `envelope`, whatever
    // the route holds.
    enum class Act : std::uint8_t { Refuse, Unreachable, Proceed, HandOut };
    Op op = Op::Submit;
    std::optional<model::AccountId> route;  // Submit and Poll: their route; none matches any
    int times = 1;                          // -1: until cleared
    Act act = Act::Refuse;
    int status = 500;
    std::string reason;
    vl::Bytes envelope;
    // Submit: the envelope is first handled normally (kept when it passes the relay's checks),
    // and only the answer is the fault's, as when a gateway fails after the relay acted.
    bool after_taking = false;

    // Returns a fault refusing once with status and reason.
    static Fault refuse(Op op, int status, std::string reason);
    // Returns a fault under which op reaches nothing, until cleared.
    static Fault unreachable(Op op);
    // Returns a fault that lets one call of op through untouched.
    static Fault proceed(Op op);
    // Returns a fault answering 409 "item_already_pending" to the route's next submit.
    static Fault item_already_pending(const model::AccountId& route);
    // Returns a fault handing envelope to the route's next `times` polls.
    static Fault hand_out(const model::AccountId& route, vl::Bytes envelope, int times);
    // Returns the fault f answering a submit whose envelope the relay has kept.
    static Fault after_taking_it(Fault f);
  };

  // One call as it reached the service; a poll with the acknowledgements it carried and the
  // envelope it named to be handed the one behind.
  struct Call {
    Op op = Op::Submit;
    model::AccountId route;  // Submit and Poll: the route; Fetch: the account; else zero
    bool acknowledging = false;
    std::vector<client::EnvelopeDigest> acks;
    std::optional<client::EnvelopeDigest> after;
  };

  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Returns a transport onto this service; the service must outlive it.
  [[nodiscard]] std::unique_ptr<client::RelayTransport> transport();

  // Adds a fault after the ones already scripted; removes them all.
  void script(Fault fault);
  void clear_faults();

  // Every call since the last clear_calls(), oldest first, and how many were of op.
  [[nodiscard]] const std::vector<Call>& calls() const noexcept { return calls_; }
  [[nodiscard]] std::size_t count(Op op) const;
  void clear_calls();

  // Unix seconds by the service's clock (the system's, moved by advance_clock): the relay's
  // time, the window of route proofs and the life of pairing codes.
  [[nodiscard]] std::int64_t now() const;
  void advance_clock(std::int64_t seconds) noexcept { offset_ += seconds; }

  // Queues bytes on a route as they are, past every check.
  void seed_envelope(const model::AccountId& route, vl::Bytes ciphertext);
  // Returns copies of the route's queued envelopes, oldest first.
  [[nodiscard]] std::vector<vl::Bytes> queue(const model::AccountId& route) const;
  // Reorders the route's queue as a relay that keeps no order might: the envelope at `first`
  // becomes the oldest, those before it go last (std::rotate).
  void rotate_queue(const model::AccountId& route, std::size_t first);

 private:
  class Transport;
  struct Envelope {
    vl::Bytes ciphertext;
    client::EnvelopeDigest digest{};
  };
  struct Held {
    vl::Bytes card;
    std::int64_t expires = 0;
  };

  // The fault that takes this call, consumed; null for normal handling.
  const Fault* fault_for(Op op, const model::AccountId* route);
  client::TransportResult<void> submit(client::RouteIdView route, vl::ByteView ciphertext);
  client::TransportResult<std::optional<vl::Bytes>> poll(
      client::RouteIdView route, const client::RoutePop& pop, bool acknowledging,
      std::span<const client::EnvelopeDigest> kept,
      const std::optional<client::EnvelopeDigest>& after);
  bool wait(client::RouteIdView route, const client::RoutePop& pop);
  bool proven(const model::AccountId& route, const client::RoutePop& pop);
  client::TransportResult<void> publish(client::HybridPublicKeyView identity_pub, vl::ByteView card,
                                        client::HybridSignatureView pop_sig);
  client::TransportResult<std::optional<vl::Bytes>> fetch(client::RouteIdView account);
  client::TransportResult<std::string> publish_pairing(client::HybridPublicKeyView identity_pub,
                                                       vl::ByteView card,
                                                       client::HybridSignatureView pop_sig);
  client::TransportResult<std::optional<vl::Bytes>> fetch_pairing(std::string_view code);

  std::map<model::AccountId, std::deque<Envelope>, client::AccountIdLess> routes_;
  std::map<model::AccountId, vl::Bytes, client::AccountIdLess> directory_;
  std::map<std::string, Held> pairing_;
  // The route proof last found good on each route: a poll sends the same one with every call.
  std::map<model::AccountId, client::RoutePop, client::AccountIdLess> proofs_;
  std::vector<Fault> faults_;
  std::vector<Call> calls_;
  std::int64_t offset_ = 0;
};

}  // namespace velsora::controller::testing
