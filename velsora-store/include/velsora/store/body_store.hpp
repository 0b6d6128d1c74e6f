#pragma once
// The body store: each complete attachment's bytes in a file of its own beside the snapshot,
// written once when the file is whole and never again, so that neither a checkpoint nor a start
// touches them. A file is [nonce 24][ciphertext][tag 16], XChaCha20-Poly1305 under the device
// key with the associated data "velsora store body 1", the message's seq (8 bytes, little
// endian) and the SHA-256 of the body: a body opens only as the message that names it with that
// digest, never as another message's (nor as a body another account left under the same seq).
//
// Its name comes from our own numbers alone: "velsora-body-", the seq as 16 hex digits, "-",
// 16 hex digits of a keyed hash of the seq and the digest (so that the name tells nothing of
// the content to whoever lists the folder), ".bin".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>
#include <velsora/store/bodies.hpp>
#include <velsora/store/journal.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

// The file name (no folder) of the body of message `seq` whose SHA-256 is `digest`.
[[nodiscard]] std::string body_file_name(const DeviceKey& key, std::uint64_t seq,
                                         const BodyDigest& digest);
// Whether `name` is one the body store gives (a body, or its temporary while it is written).
[[nodiscard]] bool is_body_store_name(std::string_view name);

// Seals `body` into `folder`/body_file_name(...): written to a temporary beside it, flushed,
// renamed, the folder flushed. The failed step's error else, and then nothing of it is left.
[[nodiscard]] vl::webshell::FileResult<void> write_body_file(
    vl::webshell::FileOps& files, const std::filesystem::path& folder, const DeviceKey& key,
    std::uint64_t seq, const BodyDigest& digest, vl::ByteView body, vl::crypto::Random& random);

// The body of message `seq` from `folder`, opened and checked against its digest; nullopt when
// there is none, it cannot be read, or it is not that message's body with that digest.
[[nodiscard]] std::optional<vl::crypto::SecretBytes> read_body_file(
    vl::webshell::FileOps& files, const std::filesystem::path& folder, const DeviceKey& key,
    std::uint64_t seq, const BodyDigest& digest);

// Gives the body file `name` of folder `from` a second name in folder `to` (the same file where
// both lie on one file system, else a flushed copy), the folder flushed; the error else.
[[nodiscard]] vl::webshell::FileResult<void> share_body_file(vl::webshell::FileOps& files,
                                                             const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             const std::string& name);

// The body store's files (bodies and their temporaries) directly in `folder`; none where it
// cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> body_files_in(const std::filesystem::path& folder);

// Removes every body store file of `folder` whose name is not in `live` (a body no message
// names, a temporary a crash left), the folder flushed where any went; what is live, and every
// other file, stays.
void sweep_body_files(vl::webshell::FileOps& files, const std::filesystem::path& folder,
                      const std::unordered_set<std::string>& live);

}  // namespace velsora::store
