#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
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

// The records of `all` that follow each other on top of `base`, from the start and at most
// `limit` of them; returns the offset just past the last. Each record's envelope goes to `out`
// when it is given.
std::size_t scan(vl::ByteView all, const DeviceKey& key, const SnapshotHash& base,
                 std::vector<vl::Bytes>* out, std::uint64_t limit = UINT64_MAX) {
  std::size_t at = 0;
  std::uint64_t count = 0;
  while (count < limit && all.size() - at >= 4) {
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
    if (vl::get_u64le(p.data() + 32) != count) break;
    if (out != nullptr) out->emplace_back(p.begin() + kHead, p.end());
    ++count;
    at += 4 + n;
  }
  return at;
}

// The file is kept written ahead with zeros past its last record: an append then lays its
// bytes over blocks that are already on disk, and fdatasync makes it durable without the
// metadata commit (size, allocation) that an append at the end needs on every record. A reader
// stops at the zeros as it stops at any torn end. The zeros grow with the file, so a long poll
// pays for a handful of extensions and a poll of one envelope writes little more than before.
constexpr std::size_t kMinAhead = 16 * 1024;
constexpr std::size_t kMaxAhead = 4 * 1024 * 1024;

// Where the next record of one journal goes, as this process last wrote it. It is believed only
// for the same file (device and inode), the same snapshot and the next index; otherwise the
// file is read to find the end of its records.
struct Tail {
  dev_t dev = 0;
  ino_t ino = 0;
  SnapshotHash base{};
  std::uint64_t next = 0;
  std::uint64_t end = 0;     // offset just past the last record
  std::uint64_t zeroed = 0;  // size of the file: zeros from `end` up to here
};

std::mutex& tails_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Tail>& tails() {
  static std::map<std::string, Tail> t;
  return t;
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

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

  const int flags = O_WRONLY | O_NOFOLLOW | (index == 0 ? (O_CREAT | O_TRUNC) : 0);
  auto fd = files.open(journal, flags, 0600);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const std::error_code ec = errno_code();
    (void)files.close(*fd);
    return std::unexpected(ec);
  }
  const std::string name = journal.string();
  Tail tail;
  {
    const std::lock_guard hold(tails_lock());
    auto it = tails().find(name);
    if (it != tails().end()) {
      tail = it->second;
      // Whatever happens below, an entry is only put back once the record is on disk.
      tails().erase(it);
    }
  }
  const bool known = index == 0 || (tail.dev == st.st_dev && tail.ino == st.st_ino &&
                                     tail.base == base && tail.next == index &&
                                     tail.zeroed == static_cast<std::uint64_t>(st.st_size));
  if (index == 0) {
    tail = Tail{};
  } else if (!known) {
    // Written by another process, before a restart or by an append that failed: record
    // `index` goes right behind the records before it (over a torn one, or one whose flush
    // failed, which the caller takes again).
    auto bytes = files.read_all(journal);
    if (!bytes) {
      (void)files.close(*fd);
      return std::unexpected(bytes.error());
    }
    tail = Tail{};
    tail.end = scan(vl::ByteView(*bytes), key, base, nullptr, index);
    tail.zeroed = static_cast<std::uint64_t>(st.st_size);
  }
  tail.dev = st.st_dev;
  tail.ino = st.st_ino;
  tail.base = base;

  vl::shell::FileResult<void> w;
  const bool fits = record.size() <= tail.zeroed - std::min(tail.zeroed, tail.end);
  if (!fits) {
    const std::size_t ahead = std::clamp(static_cast<std::size_t>(tail.end), kMinAhead, kMaxAhead);
    record.resize(record.size() + ahead, 0);
  }
  if (::lseek(*fd, static_cast<off_t>(tail.end), SEEK_SET) < 0) {
    w = std::unexpected(errno_code());
  } else {
    w = files.write_all(*fd, record);
    // A record laid over zeros changes no metadata; one that extends the file does.
    if (w) w = fits ? files.fdatasync(*fd) : files.fsync(*fd);
  }
  auto c = files.close(*fd);
  if (!w) return w;
  if (!c) return c;
  if (index == 0) {
    if (auto d = files.fsync_dir(journal.parent_path()); !d) return d;
  }
  if (fits) {
    tail.end += record.size();
  } else {
    tail.zeroed = tail.end + record.size();
    tail.end += 4 + kNonce + sealed.size();
  }
  tail.next = index + 1;
  const std::lock_guard hold(tails_lock());
  tails().insert_or_assign(name, tail);
  return {};
}

std::vector<vl::Bytes> journal_read(vl::shell::FileOps& files, const std::filesystem::path& journal,
                                    const DeviceKey& key, const SnapshotHash& base) {
  std::vector<vl::Bytes> out;
  auto bytes = files.read_all(journal);
  if (!bytes) return out;
  (void)scan(vl::ByteView(*bytes), key, base, &out);
  return out;
}

}  // namespace velsora::desktop::core
