#pragma once
// The sealed snapshot file (and the mirror, which holds the same bytes), read and written piece
// by piece so that the bodies of attachments never sit in memory with the rest of the text: the
// plain text a start parses has every attachment's body cut out of it (the two quotes of its
// "data_b64" member kept, empty), and a write takes each body from where it is kept as it goes.
// The file itself is the whole text sealed as one (nonce, XChaCha20-Poly1305 ciphertext, tag),
// byte for byte the form a one-shot seal gives.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>
#include <velsora/store/bodies.hpp>
#include <velsora/store/journal.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

// Where one body lies in a sealed snapshot: the offset of its base64 text in the plain text (the
// file's offset less the nonce), its length in characters, the SHA-256 of that text (taken as it
// was written or first read, so that reading it back later proves it unchanged), and its size.
struct BodyRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t size = 0;  // bytes, as decoded
};

// A snapshot's plain text with its bodies cut out, and where they were.
struct OpenedSnapshot {
  vl::crypto::SecretBytes text;
  std::vector<BodyRange> bodies;  // in the order they stand in the text
  SnapshotBase base;
  std::uint64_t sealed_size = 0;
};

enum class SnapshotOpenFailure : std::uint8_t {
  Missing,     // no file
  Unreadable,  // there, but reading it failed (`error` says why)
  Unopenable,  // read, but it does not authenticate under the key (or is too short)
};
struct SnapshotOpenError {
  SnapshotOpenFailure failure = SnapshotOpenFailure::Missing;
  std::error_code error;
};

// Opens the sealed file at `path`: reads and authenticates all of it a piece at a time, keeping
// the text outside the bodies. A text whose body cannot be cut out cleanly (an escape inside
// one, a member of that name outside an attachment) keeps it in place: the text stays valid
// either way. `on_base`, when given, is told the file's base as soon as its head and size give
// it, before the rest is read.
[[nodiscard]] std::expected<OpenedSnapshot, SnapshotOpenError> open_snapshot_file(
    vl::webshell::FileOps& files, const std::filesystem::path& path, const DeviceKey& key,
    const std::function<void(const SnapshotBase&)>& on_base = {});
// The same of sealed bytes already in memory.
[[nodiscard]] std::expected<OpenedSnapshot, SnapshotOpenError> open_snapshot_bytes(
    vl::ByteView sealed, const DeviceKey& key);

// A snapshot's plain text with its bodies left out: each hole is a place in the text (right
// after the opening quote of a "data_b64" value) where the body of message `seq` goes.
struct SnapshotText {
  struct Hole {
    std::size_t at = 0;
    std::uint64_t seq = 0;
  };
  vl::crypto::SecretBytes text;
  std::vector<Hole> holes;  // in the order of the text
};

// What write_snapshot_file wrote.
struct WrittenSnapshot {
  SnapshotBase base;
  std::uint64_t sealed_size = 0;
  std::vector<BodyRange> bodies;  // one per hole, in order
};

// Seals `text` with each hole's body (from `bodies`, in base64) into a new file at `path`
// (created 0600, replacing what is there, never following a link), flushed; the error of the
// failed step else (a body that cannot be read is one: EIO), and then the file is removed.
[[nodiscard]] std::expected<WrittenSnapshot, std::error_code> write_snapshot_file(
    vl::webshell::FileOps& files, const std::filesystem::path& path, const DeviceKey& key,
    const SnapshotText& text, AttachmentBodies& bodies, vl::crypto::Random& random);

// The same into memory: the sealed bytes (a backup body, or a snapshot for a caller that wants
// them whole).
[[nodiscard]] std::optional<vl::Bytes> seal_snapshot_text(vl::crypto::FixedView<32> key,
                                                          const SnapshotText& text,
                                                          AttachmentBodies& bodies,
                                                          vl::crypto::Random& random);

// Reads one body back out of the sealed file at `path` (whose base must be `base`): its base64
// text, checked against the range's digest; nullopt when the file changed or cannot be read.
[[nodiscard]] std::optional<std::string> read_snapshot_body(vl::webshell::FileOps& files,
                                                            const std::filesystem::path& path,
                                                            const DeviceKey& key,
                                                            const SnapshotBase& base,
                                                            const BodyRange& range);

// Where a sealed snapshot lies when it is no file of its own (a backup's body behind its
// header, or bytes in memory): fills `out` from `offset` of the sealed bytes; a short read is
// an error.
using SealedReader = std::function<vl::webshell::FileResult<void>(std::uint64_t offset,
                                                                  std::span<std::uint8_t> out)>;

// Opens `sealed_size` sealed bytes that `read` gives, as open_snapshot_file opens a file: read
// and authenticated a piece at a time, the bodies cut out of the text and their places kept.
[[nodiscard]] std::expected<OpenedSnapshot, SnapshotOpenError> open_sealed_snapshot(
    std::uint64_t sealed_size, const SealedReader& read, const DeviceKey& key);

// One body of such sealed bytes read back (its range as open_sealed_snapshot gave it), checked
// against the range's digest; nullopt when it no longer reads back as it was.
[[nodiscard]] std::optional<std::string> read_sealed_body(std::uint64_t sealed_size,
                                                          const SealedReader& read,
                                                          const DeviceKey& key,
                                                          const BodyRange& range);

// Seals `text` with its holes filled from `bodies` as write_snapshot_file does, handing the
// sealed bytes to `put` in order (nonce, ciphertext, tag), so that a caller writes them where
// it will; the first error of `put`, or EIO for a body that cannot be read.
[[nodiscard]] std::expected<WrittenSnapshot, std::error_code> seal_snapshot_text_to(
    vl::crypto::FixedView<32> key, const SnapshotText& text, AttachmentBodies& bodies,
    vl::crypto::Random& random,
    const std::function<vl::webshell::FileResult<void>(vl::ByteView)>& put);

// Copies the file at `from` to `to` (created 0600, flushed), a piece at a time.
[[nodiscard]] vl::webshell::FileResult<void> copy_file_flushed(vl::webshell::FileOps& files,
                                                               const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

}  // namespace velsora::store
