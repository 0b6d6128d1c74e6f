#pragma once
// The service's whole state as it is served from memory, and the older file form it can be read
// from. The database (store.hpp) keeps the same state durably, one change at a time.

#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <vl/crypto/hash.hpp>

#include "deps.hpp"

namespace velsora::devservice {

struct Envelope {
  Envelope(vl::Bytes ct, std::int64_t until, std::int64_t place)
      : ciphertext(std::move(ct)),
        expires(until),
        seq(place),
        digest(vl::crypto::sha256(ciphertext)) {}
  vl::Bytes ciphertext;
  std::int64_t expires = 0;
  // Its place in arrival order over every route, and its key in the database: one handed back
  // to the head of its queue takes its old place again.
  std::int64_t seq = 0;
  // Its SHA-256, the id a poll that acknowledges is handed it under and acknowledges it by
  // (not stored: the stored bytes give it again).
  Hash digest{};
};

// One route's queue, oldest first, with the bytes it holds (a submit checks them against the
// route's limit without adding them all up).
class Mailbox {
 public:
  const std::deque<Envelope>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  const Envelope& operator[](std::size_t at) const { return items_[at]; }

  void push_back(Envelope e);
  void push_front(Envelope e);
  void insert(std::size_t at, Envelope e);
  Envelope take(std::size_t at);
  // Drops those whose time has passed; the number dropped.
  std::size_t drop_expired(std::int64_t now);

 private:
  std::deque<Envelope> items_;
  std::size_t bytes_ = 0;
};

struct CardEntry {
  vl::Bytes card;
  vl::Bytes pop_sig;
  std::vector<Hash> replaced;  // SHA-256 of every card this one replaced
};

struct PairingEntry {
  vl::Bytes card;
  vl::Bytes pop_sig;
  std::int64_t expires = 0;
};

struct WitnessIdentity {
  std::uint32_t group = 0;
  std::unique_ptr<deps::Identity> identity;
};

struct State {
  std::unique_ptr<deps::Identity> log_key;
  vl::crypto::Secret<32> vrf_seed;
  vl::crypto::Secret<32> commitment_key;
  std::vector<WitnessIdentity> witnesses;
  std::unique_ptr<deps::Identity> auditor;
  std::unique_ptr<deps::Log> log;

  std::map<AccountId, Mailbox> routes;
  std::int64_t next_seq = 1;
  // No envelope expires before this (as with the tokens below).
  std::int64_t envelopes_expire_from = std::numeric_limits<std::int64_t>::min();
  std::map<Hash, std::int64_t> tokens;  // replay token → expiry
  // No token expires before this, so a request need not look through them all (each submit
  // adds one, and they are kept for the whole retention time).
  std::int64_t tokens_expire_from = std::numeric_limits<std::int64_t>::min();
  std::map<AccountId, CardEntry> directory;
  std::map<std::string, PairingEntry> pairing;
};

// A new state with fresh keys.
State fresh_state(const Config& config);
// Queues an envelope at the back of its route, in the next place of arrival order.
const Envelope& queue_envelope(State& state, const AccountId& route, vl::Bytes ciphertext,
                               std::int64_t expires);
// Drops envelopes, tokens and codes whose time has passed; true when anything was dropped.
bool drop_expired(State& state, std::int64_t now);

// The state the older state file's text (JSON, "format":1) describes, or why it cannot be used
// (to follow the name of the file: "is not JSON: ...", "has another format", ...).
std::expected<State, std::string> decode_state(std::string_view text);

}  // namespace velsora::devservice
