/*
 * Derives a snapshot file's base, checks that a sealed file opens, compares two journal scans, and
 * writes flushed copies of records and snapshots. File access goes through the caller's FileOps,
 * and nothing is kept between calls. Failures while judging a file come back as nullopt or false,
 * while the copying functions hand back the error itself.
 */
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <velsora/store/account_paths.hpp>
#include <velsora/store/mirror_copy.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/aead.hpp>

#include "read_file.hpp"

namespace velsora::store {

using vl::webshell::FileResult;

std::optional<SnapshotBase> base_of_file(vl::webshell::FileOps& files,
                                         const std::filesystem::path& p) {
  auto fd = files.open(p, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return std::nullopt;
  std::optional<SnapshotBase> out;
  std::array<std::uint8_t, 24> nonce{};
  auto st = files.fstat(*fd);
  auto got = files.pread(*fd, 0, nonce);
  // A file shorter than 24 bytes gives a short read and so no base; the nonce is taken as it
  // stands, with nothing authenticated.
  if (st && got && *got == nonce.size()) out = snapshot_base(nonce, st->size);
  (void)files.close(*fd);
  return out;
}

bool sealed_file_opens(vl::webshell::FileOps& files, const std::filesystem::path& p,
                       const DeviceKey& key) {
  constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
  constexpr std::size_t kTag = vl::crypto::kXChaCha20Poly1305TagSize;
  auto file = ReadFile::open(files, p);
  if (!file || file->size() < kNonce + kTag) return false;
  std::array<std::uint8_t, kNonce> nonce{};
  std::array<std::uint8_t, kTag> tag{};
  // Layout is nonce, ciphertext, tag: in a 100-byte file the tag starts at 84 and the ciphertext
  // is bytes 24 to 83.
  const std::uint64_t end = file->size() - kTag;
  if (!file->read(0, nonce) || !file->read(end, tag)) return false;
  auto stream = vl::crypto::XChaCha20Poly1305Stream::opening(
      key.view(), vl::crypto::FixedView<24>(nonce.data(), kNonce), {},
      vl::crypto::FixedView<16>(tag.data(), kTag));
  auto piece = vl::crypto::SecretBytes::for_overwrite(std::min<std::uint64_t>(end, 1u << 20));
  for (std::uint64_t at = kNonce; at < end;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, piece.size()));
    const std::span<std::uint8_t> part = piece.mutable_view().first(n);
    if (!file->read(at, part)) return false;
    // Decrypted in place and overwritten by the next piece, so at most 1 MiB of plain text is
    // held.
    stream.update(part, part);
    at += n;
  }
  // The tag covers the whole ciphertext, so there is no verdict before the last piece has gone
  // through.
  return stream.open_verified();
}

bool holds_the_same_records(const JournalScan& own, const std::optional<JournalScan>& mirror) {
  // No mirror scan counts as an empty one.
  if (!mirror) return own.records.empty();
  if (mirror->damaged || mirror->unreadable || mirror->next != own.next ||
      mirror->records.size() != own.records.size())
    return false;
  // With equal counts, finding each own index in the mirror also rules out extra records there.
  for (const auto& [index, r] : own.records) {
    const auto it = mirror->records.find(index);
    if (it == mirror->records.end() || it->second.type != r.type ||
        it->second.body_size != r.body_size || it->second.body().size() != r.body().size() ||
        !std::equal(r.body().begin(), r.body().end(), it->second.body().begin()))
      return false;
  }
  return true;
}

FileResult<void> copy_records_flushed(vl::webshell::FileOps& files,
                                      const std::filesystem::path& from,
                                      const std::filesystem::path& to, std::uint64_t bytes) {
  // Truncates at once, so `to` must not be the same file as `from`; with `bytes` 0 it is left
  // empty and `from` is not opened.
  auto out = files.open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out) return std::unexpected(out.error());
  FileResult<void> r;
  if (bytes > 0) {
    auto in = ReadFile::open(files, from);
    if (!in) r = std::unexpected(in.error());
    vl::Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 20)));
    // Testing `r` first keeps `in` from being used when it did not open.
    for (std::uint64_t at = 0; r && at < bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - at, piece.size()));
      const std::span<std::uint8_t> part(piece.data(), n);
      r = in->read(at, part);
      if (r) r = files.pwrite_all(*out, at, part);
      at += n;
    }
  }
  if (r) r = files.fsync(*out);
  // Closed on failure too, but an earlier error is the one reported.
  auto c = files.close(*out);
  if (r && !c) r = c;
  if (r) r = files.fsync_dir(to.parent_path());
  return r;
}

FileResult<void> put_mirror_copy(vl::webshell::FileOps& files,
                                 const std::filesystem::path& snapshot,
                                 const std::filesystem::path& mirror) {
  const std::filesystem::path tmp = tmp_of(mirror);
  if (auto r = copy_file_flushed(files, snapshot, tmp); !r) return r;
  // The rename swaps the full copy in at one stroke, so a reader of `mirror` never meets a
  // half-written one.
  if (auto r = files.rename(tmp, mirror); !r) {
    (void)files.unlink(tmp);
    return r;
  }
  // An error here comes after the swap: the new copy is already in place, but its name may not
  // outlast a power loss.
  return files.fsync_dir(mirror.parent_path());
}

}  // namespace velsora::store
