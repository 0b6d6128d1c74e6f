#pragma once
// The service's whole state and its file form.

#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <vl/crypto/hash.hpp>

#include "deps.hpp"

namespace velsora::devservice {

struct Envelope {
  Envelope(vl::Bytes ct, std::int64_t until)
      : ciphertext(std::move(ct)), expires(until), digest(vl::crypto::sha256(ciphertext)) {}
  vl::Bytes ciphertext;
  std::int64_t expires = 0;
  // Its SHA-256, the id a poll that acknowledges is handed it under and acknowledges it by
  // (not stored: the file's bytes give it again).
  Hash digest{};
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

  std::map<AccountId, std::deque<Envelope>> routes;
  std::map<Hash, std::int64_t> tokens;  // replay token → expiry
  // No token expires before this, so a request need not look through them all (each submit
  // adds one, and they are kept for the whole retention time).
  std::int64_t tokens_expire_from = std::numeric_limits<std::int64_t>::min();
  std::map<AccountId, CardEntry> directory;
  std::map<std::string, PairingEntry> pairing;
};

// A new state with fresh keys.
State fresh_state(const Config& config);
// Drops envelopes, tokens and codes whose time has passed.
void drop_expired(State& state, std::int64_t now);

// The state as the file holds it (compact JSON, declaration order, bytes as lower-case hex).
std::string encode_state(const State& state);
// The state a file text describes, or why it cannot be used.
std::expected<State, std::string> decode_state(std::string_view text);

// Writes the file durably (temporary sibling, fsync, rename, fsync of the folder), mode 0600,
// its folder created 0700; false when any step failed.
bool write_state_file(const std::filesystem::path& file, const State& state);

}  // namespace velsora::devservice
