#pragma once
// The key schedule (RFC 9420 section 8), transcript hashes (8.2), PSK secret (8.4) and the
// secret tree with its per-leaf hash ratchets (section 9).

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>
#include <vl/mls/detail/crypto.hpp>
#include <vl/mls/detail/messages.hpp>

namespace vl::mls::detail {

struct EpochSecrets {
  SecretBytes joiner_secret, welcome_secret, epoch_secret;
  SecretBytes sender_data_secret, encryption_secret, exporter_secret, epoch_authenticator,
      external_secret, confirmation_key, membership_key, resumption_psk, init_secret;
};

// From the previous init_secret, the commit secret, the PSK secret and the new context.
EpochSecrets key_schedule(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                          ByteView group_context);
// From the joiner secret (as in a Welcome).
EpochSecrets key_schedule_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                      ByteView group_context);
SecretBytes welcome_secret_of(ByteView joiner_secret, ByteView psk_secret);
SecretBytes welcome_key(ByteView welcome_secret);
SecretBytes welcome_nonce(ByteView welcome_secret);
SecretBytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                         std::size_t length);
SecretBytes zero_secret();

struct PskInput {
  PreSharedKeyId id;
  Bytes psk;
};
SecretBytes psk_secret(const std::vector<PskInput>& psks);

// ConfirmedTranscriptHashInput and InterimTranscriptHashInput.
Bytes confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format,
                                const FramedContent& content, ByteView signature);
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

struct KeyNonce {
  SecretBytes key, nonce;
};

// One hash ratchet: the next generation's secret plus the keys kept for out-of-order use.
struct Ratchet {
  std::uint32_t generation = 0;  // of `secret`, the next unused generation
  SecretBytes secret;
  std::map<std::uint32_t, KeyNonce> retained;  // past generations not yet used
};

// Limits of the receive window.
inline constexpr std::uint32_t kOutOfOrderTolerance = 5;
inline constexpr std::uint32_t kMaximumForwardDistance = 1000;

enum class RatchetKind : std::uint8_t { Handshake = 0, Application = 1 };

// The key and nonce of generation g of one ratchet, consumed; nothing when g is outside the
// window (more than 5 behind the next, more than 1000 ahead of it) or already used.
std::optional<KeyNonce> take_generation(Ratchet& r, std::uint32_t g);

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, std::uint32_t n_leaves);

  // The key and nonce for sending: the next generation, consumed.
  std::optional<std::pair<std::uint32_t, KeyNonce>> next(std::uint32_t leaf, RatchetKind kind);
  // The key and nonce of generation g for receiving, consumed; nothing when g is outside the
  // window (more than 5 behind the next, more than 1000 ahead of it) or already used.
  std::optional<KeyNonce> get(std::uint32_t leaf, RatchetKind kind, std::uint32_t g);
  // Moves the ratchet `count` generations ahead without using any of them (at most to the
  // last generation); what it passes is wiped, not retained.
  void skip(std::uint32_t leaf, RatchetKind kind, std::uint32_t count);
  // The key of a generation without touching state (vectors).
  KeyNonce peek(std::uint32_t leaf, RatchetKind kind, std::uint32_t g);
  // The application ratchet of a leaf, taken out of the tree; its handshake ratchet goes with
  // it, wiped.
  Ratchet take_application(std::uint32_t leaf);

  std::uint32_t n_leaves = 0;
  // Unexpanded node secrets (by node index) and started ratchets (by leaf).
  std::map<std::uint32_t, SecretBytes> node_secrets;
  std::map<std::uint32_t, std::pair<Ratchet, Ratchet>> ratchets;

 private:
  Ratchet& ratchet(std::uint32_t leaf, RatchetKind kind);
};

KeyNonce ratchet_key_nonce(ByteView secret, std::uint32_t generation);
SecretBytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext);
SecretBytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace vl::mls::detail
