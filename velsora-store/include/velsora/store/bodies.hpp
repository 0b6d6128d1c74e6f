#pragma once
// Where the bodies of an account's attachments are kept: by the seq of the message they belong
// to, outside the state a controller holds in memory, and read back only when something asks
// for them (the page, a backup, the next whole snapshot).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <velsora/store/store_error.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::store {

// The SHA-256 of a body's bytes: with its message's seq, what names a body in the body store.
using BodyDigest = std::array<std::uint8_t, 32>;

class AttachmentBodies {
 public:
  virtual ~AttachmentBodies() = default;
  // Keeps the body (its raw bytes) of message `seq`, replacing any kept before under that seq,
  // where the next write of the state can name it; BodyNotKept when it could not (nothing is
  // kept then).
  [[nodiscard]] virtual std::expected<void, StoreError> put(std::uint64_t seq,
                                                            vl::ByteView body) = 0;
  // The body of message `seq` as canonical base64; nullopt when none is kept or what is kept
  // no longer reads back as it was written.
  [[nodiscard]] virtual std::optional<std::string> read_b64(std::uint64_t seq) = 0;
  // Forgets the body of message `seq`: its message is gone.
  virtual void drop(std::uint64_t seq) = 0;
  // The digest of the body of message `seq` when it lies in the account's body store (where a
  // snapshot names it by reference); nullopt when it is kept anywhere else, or not at all.
  [[nodiscard]] virtual std::optional<BodyDigest> stored_digest(std::uint64_t seq) {
    (void)seq;
    return std::nullopt;
  }
  // Moves the body of message `seq` into the body store where it lies anywhere else (a snapshot
  // or journal of the earlier form, memory); its digest then, or nullopt when it cannot be
  // (there is no store, the body is not kept, or the write failed: it stays where it was).
  [[nodiscard]] virtual std::optional<BodyDigest> keep_in_store(std::uint64_t seq) {
    return stored_digest(seq);
  }
  // The state read at start names the body of message `seq` in the body store: `size` bytes
  // whose SHA-256 is `digest`. A place already known for that seq (a journal's record) stays.
  virtual void stored_at_start(std::uint64_t seq, std::uint64_t size, const BodyDigest& digest) {
    (void)seq;
    (void)size;
    (void)digest;
  }
};

// Bodies held in memory (wiped when they go): a controller's own until a host keeps them.
class MemoryBodies final : public AttachmentBodies {
 public:
  std::expected<void, StoreError> put(std::uint64_t seq, vl::ByteView body) override;
  std::optional<std::string> read_b64(std::uint64_t seq) override;
  void drop(std::uint64_t seq) override;
  // Keeps a body already in base64 (as a snapshot's text carries it); false when it is not
  // canonical base64, and nothing is kept then.
  bool put_b64(std::uint64_t seq, std::string_view b64);
  [[nodiscard]] std::size_t size() const noexcept { return bodies_.size(); }

 private:
  std::map<std::uint64_t, vl::crypto::SecretBytes> bodies_;
};

}  // namespace velsora::store
