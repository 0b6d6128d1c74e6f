#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>

namespace velsora::store {
namespace {

constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kTag = vl::crypto::kXChaCha20Poly1305TagSize;
// What is read, sealed or written at a time.
constexpr std::size_t kPiece = 1024 * 1024;

std::error_code io_error() { return std::error_code(EIO, std::generic_category()); }

std::uint64_t decoded_size(vl::ByteView b64) {
  std::size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  return b64.size() / 4 * 3 - std::min<std::uint64_t>(pad, b64.size() / 4 * 3);
}

// Takes a snapshot's plain text piece by piece and keeps it without the bodies: a string value
// whose key is "data_b64" is cut out (its quotes stay), and where it lay is noted. A body that
// holds an escape is no base64 the writer made: it stays in the text as it is.
class BodyCutter {
 public:
  explicit BodyCutter(vl::crypto::SecretBytes& text, std::vector<BodyRange>& bodies)
      : text_(text), bodies_(bodies) {}

  void feed(vl::ByteView piece) {
    const std::size_t n = piece.size();
    std::size_t kept_from = 0;
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t c = piece[i];
      switch (state_) {
        case State::Outside:
          if (!after_name_) {
            // Only the next string matters (most of a snapshot is numbers between them).
            const std::size_t q = find_byte(piece, i, '"');
            if (q == n) {
              i = n;
              break;
            }
            i = q;
          }
          if (piece[i] == '"') {
            state_ = State::InString;
            name_.clear();
            name_long_ = false;
          } else if (piece[i] == ':' && after_name_) {
            state_ = State::AfterColon;
          } else if (!is_space(piece[i])) {
            after_name_ = false;
          }
          ++i;
          break;
        case State::AfterColon:
          ++i;
          if (c == '"') {
            // The body starts after this quote: what came before is kept, the body held apart.
            keep(piece.subspan(kept_from, i - kept_from));
            kept_from = i;
            body_.clear();
            body_at_ = at_ + i;
            body_escaped_ = false;
            state_ = State::InBody;
            after_name_ = false;
          } else if (!is_space(c)) {
            after_name_ = false;
            state_ = State::Outside;
          }
          break;
        case State::InString: {
          // A string's text is taken a run at a time, up to its closing quote or an escape;
          // only its first characters are kept, to tell the key of a body.
          const std::size_t j = find_quote_or_escape(piece, i);
          if (!name_long_) {
            const std::size_t run = j - i;
            const std::size_t room = 9 - name_.size();
            name_.append(reinterpret_cast<const char*>(piece.data() + i), std::min(run, room));
            if (run > room) name_long_ = true;
          }
          i = j;
          if (i == n) break;
          if (piece[i] == '\\') {
            state_ = State::Escape;
            name_long_ = true;
          } else {
            after_name_ = !name_long_ && name_ == "data_b64";
            state_ = State::Outside;
          }
          ++i;
          break;
        }
        case State::Escape:
          state_ = State::InString;
          ++i;
          break;
        case State::InBody: {
          // A body is taken a run at a time, up to its closing quote or an escape.
          const std::size_t j = find_quote_or_escape(piece, i);
          body_.append(piece.subspan(i, j - i));
          i = j;
          if (i == n) break;
          if (piece[i] == '\\') {
            body_escaped_ = true;
            body_.append(piece.subspan(i, 1));
            state_ = State::BodyEscape;
            ++i;
          } else {
            end_body();
            kept_from = i;  // the closing quote is kept
            state_ = State::Outside;
            ++i;
          }
          break;
        }
        case State::BodyEscape:
          body_.append(piece.subspan(i, 1));
          state_ = State::InBody;
          ++i;
          break;
      }
    }
    if (state_ != State::InBody && state_ != State::BodyEscape) keep(piece.subspan(kept_from));
    at_ += n;
  }

  // Whether the text ended outside a body.
  [[nodiscard]] bool finished() const noexcept {
    return state_ != State::InBody && state_ != State::BodyEscape;
  }

 private:
  enum class State : std::uint8_t { Outside, InString, Escape, AfterColon, InBody, BodyEscape };

  static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static std::size_t find_byte(vl::ByteView piece, std::size_t from, std::uint8_t b) {
    const void* at = std::memchr(piece.data() + from, b, piece.size() - from);
    return at == nullptr
               ? piece.size()
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - piece.data());
  }
  static std::size_t find_quote_or_escape(vl::ByteView piece, std::size_t from) {
    const std::size_t quote = find_byte(piece, from, '"');
    return std::min(quote, find_byte(piece.first(quote), from, '\\'));
  }

  void keep(vl::ByteView b) {
    if (b.empty()) return;
    if (text_.capacity() - text_.size() < b.size())
      text_.reserve(std::max(text_.capacity() * 2, text_.size() + b.size()));
    text_.append(b);
  }

  void end_body() {
    if (body_escaped_) {
      keep(body_.view());
    } else {
      BodyRange r;
      r.offset = body_at_;
      r.length = body_.size();
      r.digest = vl::crypto::sha256(body_.view());
      r.size = decoded_size(body_.view());
      bodies_.push_back(r);
    }
    body_.clear();
  }

  vl::crypto::SecretBytes& text_;
  std::vector<BodyRange>& bodies_;
  State state_ = State::Outside;
  std::string name_;
  bool name_long_ = false;
  bool after_name_ = false;
  vl::crypto::SecretBytes body_;
  std::uint64_t body_at_ = 0;
  bool body_escaped_ = false;
  std::uint64_t at_ = 0;  // offset of the next piece in the text
};

// Opens a sealed text whose pieces `read(offset, out)` gives (offset within the ciphertext).
template <class Read>
std::expected<OpenedSnapshot, SnapshotOpenError> open_pieces(std::uint64_t sealed_size,
                                                             vl::ByteView nonce, vl::ByteView tag,
                                                             const DeviceKey& key, Read read) {
  const auto refused = [] {
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unopenable, {}});
  };
  OpenedSnapshot out;
  out.sealed_size = sealed_size;
  out.base = snapshot_base(nonce, sealed_size);
  const std::uint64_t size = sealed_size - kNonce - kTag;
  auto stream = vl::crypto::XChaCha20Poly1305Stream::opening(
      key.view(), vl::crypto::FixedView<24>(nonce.data(), kNonce), {},
      vl::crypto::FixedView<16>(tag.data(), kTag));
  out.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 8 * kPiece)));
  BodyCutter cutter(out.text, out.bodies);
  vl::crypto::SecretBytes plain(std::min<std::uint64_t>(size, kPiece));
  vl::Bytes cipher(std::min<std::uint64_t>(size, kPiece));
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    auto got = read(kNonce + at, std::span<std::uint8_t>(cipher.data(), n));
    if (!got)
      return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, got.error()});
    stream.update(vl::ByteView(cipher.data(), n), plain.mutable_view().first(n));
    cutter.feed(plain.view().first(n));
    at += n;
  }
  if (!stream.open_verified() || !cutter.finished()) return refused();
  return out;
}

}  // namespace

std::expected<OpenedSnapshot, SnapshotOpenError> open_snapshot_file(
    vl::webshell::FileOps& files, const std::filesystem::path& path, const DeviceKey& key) {
  auto fd = files.open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) {
    if (fd.error().value() == ENOENT)
      return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Missing, fd.error()});
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, fd.error()});
  }
  struct Closer {
    vl::webshell::FileOps& files;
    int fd;
    ~Closer() { (void)files.close(fd); }
  } closer{files, *fd};
  auto st = files.fstat(*fd);
  if (!st) return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, st.error()});
  if (st->size < kNonce + kTag + 16)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unopenable, {}});
  std::array<std::uint8_t, kNonce> nonce{};
  std::array<std::uint8_t, kTag> tag{};
  const auto exact = [&](std::uint64_t offset,
                         std::span<std::uint8_t> out) -> vl::webshell::FileResult<void> {
    auto got = files.pread(*fd, offset, out);
    if (!got) return std::unexpected(got.error());
    if (*got != out.size()) return std::unexpected(io_error());
    return {};
  };
  if (auto r = exact(0, nonce); !r)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, r.error()});
  if (auto r = exact(st->size - kTag, tag); !r)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, r.error()});
  return open_pieces(st->size, nonce, tag, key, exact);
}

std::expected<OpenedSnapshot, SnapshotOpenError> open_snapshot_bytes(vl::ByteView sealed,
                                                                     const DeviceKey& key) {
  if (sealed.size() < kNonce + kTag + 16)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unopenable, {}});
  return open_pieces(
      sealed.size(), sealed.first(kNonce), sealed.last(kTag), key,
      [&](std::uint64_t offset, std::span<std::uint8_t> out) -> vl::webshell::FileResult<void> {
        const vl::ByteView from = sealed.subspan(offset, out.size());
        std::copy(from.begin(), from.end(), out.begin());
        return {};
      });
}

namespace {

// Seals a text with its holes filled, handing each sealed piece to `put`.
template <class Put>
std::expected<WrittenSnapshot, std::error_code> seal_text(vl::crypto::FixedView<32> key,
                                                          const SnapshotText& text,
                                                          AttachmentBodies& bodies,
                                                          vl::crypto::Random& random, Put put) {
  std::array<std::uint8_t, kNonce> nonce{};
  random.fill(nonce);
  if (auto r = put(vl::ByteView(nonce)); !r) return std::unexpected(r.error());
  auto stream = vl::crypto::XChaCha20Poly1305Stream::sealing(key, nonce, {});
  WrittenSnapshot out;
  vl::Bytes sealed(kPiece);
  std::uint64_t plain_at = 0;
  const auto seal = [&](vl::ByteView plain) -> vl::webshell::FileResult<void> {
    for (std::size_t at = 0; at < plain.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, plain.size() - at);
      stream.update(plain.subspan(at, n), std::span<std::uint8_t>(sealed.data(), n));
      if (auto r = put(vl::ByteView(sealed.data(), n)); !r) return r;
    }
    plain_at += plain.size();
    return {};
  };
  const vl::ByteView all = text.text.view();
  std::size_t from = 0;
  for (const auto& hole : text.holes) {
    if (hole.at < from || hole.at > all.size()) return std::unexpected(io_error());
    if (auto r = seal(all.subspan(from, hole.at - from)); !r) return std::unexpected(r.error());
    auto body = bodies.read_b64(hole.seq);
    if (!body) return std::unexpected(io_error());
    BodyRange range;
    range.offset = plain_at;
    range.length = body->size();
    range.digest = vl::crypto::sha256(vl::as_bytes(*body));
    range.size = decoded_size(vl::as_bytes(*body));
    auto r = seal(vl::as_bytes(*body));
    vl::crypto::wipe(body->data(), body->size());
    if (!r) return std::unexpected(r.error());
    out.bodies.push_back(range);
    from = hole.at;
  }
  if (auto r = seal(all.subspan(from)); !r) return std::unexpected(r.error());
  const auto tag = stream.seal_tag();
  if (auto r = put(vl::ByteView(tag)); !r) return std::unexpected(r.error());
  out.sealed_size = kNonce + plain_at + kTag;
  out.base = snapshot_base(nonce, out.sealed_size);
  return out;
}

}  // namespace

std::expected<WrittenSnapshot, std::error_code> write_snapshot_file(
    vl::webshell::FileOps& files, const std::filesystem::path& path, const DeviceKey& key,
    const SnapshotText& text, AttachmentBodies& bodies, vl::crypto::Random& random) {
  auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Written a piece at a time, in large writes.
  vl::Bytes pending;
  pending.reserve(4 * kPiece);
  std::uint64_t at = 0;
  const auto drain = [&]() -> vl::webshell::FileResult<void> {
    if (pending.empty()) return {};
    auto r = files.pwrite_all(*fd, at, pending);
    at += pending.size();
    pending.clear();
    return r;
  };
  auto written = seal_text(key.view(), text, bodies, random,
                           [&](vl::ByteView b) -> vl::webshell::FileResult<void> {
                             vl::append(pending, b);
                             if (pending.size() >= 4 * kPiece) return drain();
                             return {};
                           });
  vl::webshell::FileResult<void> r;
  if (!written) r = std::unexpected(written.error());
  if (r) r = drain();
  if (r) r = files.fsync(*fd);
  auto c = files.close(*fd);
  if (r && !c) r = c;
  if (!r) {
    (void)files.unlink(path);
    return std::unexpected(r.error());
  }
  return written;
}

std::optional<vl::Bytes> seal_snapshot_text(vl::crypto::FixedView<32> key, const SnapshotText& text,
                                            AttachmentBodies& bodies, vl::crypto::Random& random) {
  vl::Bytes out;
  out.reserve(text.text.size() + kNonce + kTag);
  auto written =
      seal_text(key, text, bodies, random, [&](vl::ByteView b) -> vl::webshell::FileResult<void> {
        vl::append(out, b);
        return {};
      });
  if (!written) return std::nullopt;
  return out;
}

std::optional<std::string> read_snapshot_body(vl::webshell::FileOps& files,
                                              const std::filesystem::path& path,
                                              const DeviceKey& key, const SnapshotBase& base,
                                              const BodyRange& range) {
  auto fd = files.open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return std::nullopt;
  std::optional<std::string> out;
  std::array<std::uint8_t, kNonce> nonce{};
  auto st = files.fstat(*fd);
  auto got = files.pread(*fd, 0, nonce);
  if (st && got && *got == kNonce && snapshot_base(nonce, st->size) == base &&
      range.offset + range.length + kNonce + kTag <= st->size) {
    vl::Bytes cipher(static_cast<std::size_t>(range.length));
    auto body = files.pread(*fd, kNonce + range.offset, cipher);
    if (body && *body == cipher.size()) {
      std::string text(cipher.size(), '\0');
      vl::crypto::xchacha20_decrypt_at(
          key.view(), nonce, range.offset, cipher,
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      if (vl::crypto::sha256(vl::as_bytes(text)) == range.digest) {
        out = std::move(text);
      } else {
        vl::crypto::wipe(text.data(), text.size());
      }
    }
  }
  (void)files.close(*fd);
  return out;
}

vl::webshell::FileResult<void> copy_file_flushed(vl::webshell::FileOps& files,
                                                 const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  auto in = files.open(from, O_RDONLY | O_NOFOLLOW, 0);
  if (!in) return std::unexpected(in.error());
  auto out = files.open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out) {
    (void)files.close(*in);
    return std::unexpected(out.error());
  }
  vl::Bytes piece(4 * kPiece);
  vl::webshell::FileResult<void> r;
  for (std::uint64_t at = 0;;) {
    auto got = files.pread(*in, at, piece);
    if (!got) {
      r = std::unexpected(got.error());
      break;
    }
    if (*got == 0) break;
    if (r = files.pwrite_all(*out, at, vl::ByteView(piece.data(), *got)); !r) break;
    at += *got;
  }
  if (r) r = files.fsync(*out);
  auto c = files.close(*out);
  if (r && !c) r = c;
  (void)files.close(*in);
  if (!r) (void)files.unlink(to);
  return r;
}

}  // namespace velsora::store
