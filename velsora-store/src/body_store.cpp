/*
 * Stores bodies as separate encrypted files whose names are computed from the device key, sequence
 * number and digest, so a reader needs those three values and no index. Writing goes through a
 * temporary name and a rename; sharing gives the same file a name in a second folder by hard link
 * or copy. The sweep recognises the store's files by name pattern alone and removes those not in
 * the caller's live set.
 */
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <velsora/store/body_store.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hmac.hpp>

namespace velsora::store {
namespace {

constexpr std::string_view kAssociated = "velsora store body 1";
constexpr std::string_view kNameLabel = "velsora store body name 1";
constexpr std::string_view kPrefix = "velsora-body-";
constexpr std::string_view kSuffix = ".bin";
constexpr std::string_view kTmpSuffix = ".bin.tmp";
constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kTag = vl::crypto::kXChaCha20Poly1305TagSize;

void put_u64(vl::Bytes& out, std::uint64_t v) {
  // Lowest byte first, whatever the machine's byte order: 258 gives 02 01 and six zeros. These
  // bytes go into both the name and the associated data, so another order would make existing
  // files unfindable and undecryptable.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Ties the ciphertext to its sequence number and digest: a file put under another body's name
// fails authentication when read.
vl::Bytes associated_data(std::uint64_t seq, const BodyDigest& digest) {
  vl::Bytes ad(kAssociated.begin(), kAssociated.end());
  put_u64(ad, seq);
  ad.insert(ad.end(), digest.begin(), digest.end());
  return ad;
}

std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, so 255 becomes 00000000000000ff.
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
  return out;
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string body_file_name(const DeviceKey& key, std::uint64_t seq, const BodyDigest& digest) {
  vl::Bytes data(kNameLabel.begin(), kNameLabel.end());
  put_u64(data, seq);
  data.insert(data.end(), digest.begin(), digest.end());
  const auto tag = vl::crypto::hmac_sha256(key.view(), data);
  // Only the first 8 bytes of the tag are used, giving 16 hex digits. With the sequence digits and
  // the dash that makes the 33 characters is_body_store_name expects.
  return std::string(kPrefix) + hex16(seq) + "-" + vl::crypto::hex_encode(tag.view().first(8)) +
         std::string(kSuffix);
}

bool is_body_store_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (name.ends_with(kTmpSuffix)) {
    name.remove_suffix(kTmpSuffix.size());
  } else if (name.ends_with(kSuffix)) {
    name.remove_suffix(kSuffix.size());
  } else {
    return false;
  }
  // The length test comes first, which keeps the index and both substr calls in range. Uppercase
  // hex is refused.
  return name.size() == 33 && name[16] == '-' && all_hex(name.substr(0, 16)) &&
         all_hex(name.substr(17));
}

vl::webshell::FileResult<void> write_body_file(vl::webshell::FileOps& files,
                                               const std::filesystem::path& folder,
                                               const DeviceKey& key, std::uint64_t seq,
                                               const BodyDigest& digest, vl::ByteView body,
                                               vl::crypto::Random& random) {
  const std::filesystem::path target = folder / body_file_name(key, seq, digest);
  // Appending to the full name yields the .bin.tmp ending, so a file left by an interrupted write
  // is still recognised by the sweep.
  const std::filesystem::path tmp = target.string() + ".tmp";
  std::array<std::uint8_t, kNonce> nonce{};
  random.fill(nonce);
  // Layout is nonce, ciphertext, tag: a 100-byte body takes 24 + 100 + 16 = 140 bytes.
  vl::Bytes sealed(kNonce + body.size() + kTag);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  vl::crypto::xchacha20poly1305_encrypt_into(key.view(), nonce, body, associated_data(seq, digest),
                                             std::span(sealed).subspan(kNonce));
  auto fd = files.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto r = files.pwrite_all(*fd, 0, sealed);
  // Flushed before the rename, so that the final name does not come to stand for content that a
  // crash could still lose.
  if (r) r = files.fsync(*fd);
  auto c = files.close(*fd);
  // A close error counts only when nothing failed earlier; otherwise the first error is the one
  // returned.
  if (r && !c) r = c;
  if (r) r = files.rename(tmp, target);
  if (!r) {
    (void)files.unlink(tmp);
    return r;
  }
  // The rename itself lasts only once the folder is flushed. An error here leaves the body in
  // place under its final name.
  return files.fsync_dir(folder);
}

std::optional<vl::crypto::SecretBytes> read_body_file(vl::webshell::FileOps& files,
                                                      const std::filesystem::path& folder,
                                                      const DeviceKey& key, std::uint64_t seq,
                                                      const BodyDigest& digest) {
  auto fd = files.open(folder / body_file_name(key, seq, digest), O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return std::nullopt;
  std::optional<vl::crypto::SecretBytes> out;
  auto st = files.fstat(*fd);
  // An empty body still has a nonce and a tag, so 40 bytes is the smallest valid size. Checking it
  // also keeps the nonce view and subspan in bounds.
  if (st && st->size >= kNonce + kTag) {
    vl::Bytes sealed(static_cast<std::size_t>(st->size));
    auto got = files.pread(*fd, 0, sealed);
    if (got && *got == sealed.size()) {
      auto plain = vl::crypto::xchacha20poly1305_decrypt(
          key.view(), vl::crypto::FixedView<24>(sealed.data(), kNonce),
          vl::ByteView(sealed).subspan(kNonce), associated_data(seq, digest));
      // A short read or failed authentication leaves out empty, so the caller sees the same result
      // as for a missing file.
      if (plain) out = std::move(*plain);
    }
  }
  (void)files.close(*fd);
  return out;
}

vl::webshell::FileResult<void> share_body_file(vl::webshell::FileOps& files,
                                               const std::filesystem::path& from,
                                               const std::filesystem::path& to,
                                               const std::string& name) {
  const std::filesystem::path target = to / name;
  // A file of that name there already is that body (the name says which): nothing to do. It is
  // never removed first, as the other name may be the one that is gone.
  auto there = files.lstat(target);
  if (!there) return std::unexpected(there.error());
  if (*there) return {};
  auto linked = files.link(from / name, target);
  // The name may have appeared since the lstat; that counts as success too.
  if (!linked && linked.error() == std::errc::file_exists) return {};
  if (!linked) {
    // Any other link failure, such as folders on different file systems, falls back to a copy that
    // takes the final name only when complete.
    const std::filesystem::path tmp = target.string() + ".tmp";
    if (auto r = copy_file_flushed(files, from / name, tmp); !r) return r;
    if (auto r = files.rename(tmp, target); !r) {
      (void)files.unlink(tmp);
      return r;
    }
  }
  return files.fsync_dir(to);
}

// Includes temporary files. A folder that cannot be opened gives an empty list, and an error
// midway ends the listing with what was found so far.
std::vector<std::filesystem::path> body_files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_body_store_name(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// The live set holds bare file names, not paths. An empty set removes every store file in the
// folder, and temporary files go unless listed. Failed unlinks are ignored, leaving those files
// for a later sweep.
void sweep_body_files(vl::webshell::FileOps& files, const std::filesystem::path& folder,
                      const std::unordered_set<std::string>& live) {
  std::vector<std::filesystem::path> gone = body_files_in(folder);
  std::erase_if(
      gone, [&](const std::filesystem::path& p) { return live.contains(p.filename().string()); });
  for (const auto& f : gone) (void)files.unlink(f);
  if (!gone.empty()) (void)files.fsync_dir(folder);
}

}  // namespace velsora::store
