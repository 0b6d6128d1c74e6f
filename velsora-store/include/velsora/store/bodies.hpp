#pragma once
// Where the bodies of an account's attachments are kept: by the seq of the message they belong
// to, outside the state a controller holds in memory, and read back only when something asks
// for them (the page, a backup, the next whole snapshot).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::store {

class AttachmentBodies {
 public:
  virtual ~AttachmentBodies() = default;
  // Keeps the body (its raw bytes) of message `seq`, replacing any kept before under that seq,
  // where the next write of the state can name it; the system's reason when it could not
  // (nothing is kept then).
  [[nodiscard]] virtual std::expected<void, std::string> put(std::uint64_t seq,
                                                             vl::ByteView body) = 0;
  // The body of message `seq` as canonical base64; nullopt when none is kept or what is kept
  // no longer reads back as it was written.
  [[nodiscard]] virtual std::optional<std::string> read_b64(std::uint64_t seq) = 0;
  // Forgets the body of message `seq`: its message is gone.
  virtual void drop(std::uint64_t seq) = 0;
};

// Bodies held in memory (wiped when they go): a controller's own until a host keeps them.
class MemoryBodies final : public AttachmentBodies {
 public:
  std::expected<void, std::string> put(std::uint64_t seq, vl::ByteView body) override;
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
