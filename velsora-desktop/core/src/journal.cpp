#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <velsora/desktop/core/journal.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>

namespace velsora::desktop::core {
namespace {

// Binds every record to its purpose: a snapshot sealed under the same key never reads as one.
constexpr std::string_view kAssociated = "velsora receive journal 1";
constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kHead = 32 + 8;  // base snapshot hash, record index
// Far above any envelope the relay hands out; a larger length is a damaged file.
constexpr std::uint32_t kMaxRecord = 16u * 1024 * 1024;

vl::ByteView associated() {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(kAssociated.data()),
                      kAssociated.size());
}

}  // namespace

SnapshotHash snapshot_hash(vl::ByteView sealed) { return vl::crypto::sha256(sealed); }

vl::shell::FileResult<void> journal_append(vl::shell::FileOps& files,
                                           const std::filesystem::path& journal,
                                           const DeviceKey& key, const SnapshotHash& base,
                                           std::uint64_t index, vl::ByteView envelope) {
  vl::Bytes plain;
  plain.reserve(kHead + envelope.size());
  vl::append(plain, base);
  vl::put_u64le(plain, index);
  vl::append(plain, envelope);
  std::array<std::uint8_t, kNonce> nonce{};
  vl::crypto::os_random().fill(nonce);
  const vl::Bytes sealed =
      vl::crypto::xchacha20poly1305_encrypt(key.view(), nonce, plain, associated());
  vl::Bytes record;
  record.reserve(4 + kNonce + sealed.size());
  vl::put_u32le(record, static_cast<std::uint32_t>(kNonce + sealed.size()));
  vl::append(record, nonce);
  vl::append(record, sealed);

  const int flags = O_WRONLY | O_NOFOLLOW | (index == 0 ? (O_CREAT | O_TRUNC) : O_APPEND);
  auto fd = files.open(journal, flags, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto w = files.write_all(*fd, record);
  if (w) w = files.fsync(*fd);
  auto c = files.close(*fd);
  if (!w) return w;
  if (!c) return c;
  if (index == 0) return files.fsync_dir(journal.parent_path());
  return {};
}

std::vector<vl::Bytes> journal_read(vl::shell::FileOps& files, const std::filesystem::path& journal,
                                    const DeviceKey& key, const SnapshotHash& base) {
  std::vector<vl::Bytes> out;
  auto bytes = files.read_all(journal);
  if (!bytes) return out;
  const vl::ByteView all(*bytes);
  std::size_t at = 0;
  while (all.size() - at >= 4) {
    const std::uint32_t n = vl::get_u32le(all.data() + at);
    if (n < kNonce || n > kMaxRecord || n > all.size() - at - 4) break;
    const vl::ByteView rec = all.subspan(at + 4, n);
    std::array<std::uint8_t, kNonce> nonce{};
    std::copy_n(rec.begin(), kNonce, nonce.begin());
    auto plain =
        vl::crypto::xchacha20poly1305_decrypt(key.view(), nonce, rec.subspan(kNonce), associated());
    if (!plain || plain->size() < kHead) break;
    const vl::ByteView p = plain->view();
    if (!std::equal(base.begin(), base.end(), p.begin())) break;
    if (vl::get_u64le(p.data() + 32) != out.size()) break;
    out.emplace_back(p.begin() + kHead, p.end());
    at += 4 + n;
  }
  return out;
}

}  // namespace velsora::desktop::core
