/*
 * Seals a snapshot's text into nonce, ciphertext and tag, and opens it again a piece at a time.
 * Sealing fills the text's holes with attachment bodies; opening cuts those bodies out and keeps
 * for each a range (offset, length, digest, decoded size). With that range one body can later be
 * decrypted alone, without passing through the rest of the snapshot. Offsets in ranges count plain
 * text with the bodies in place, so the matching ciphertext lies kNonce bytes further on. Files,
 * memory and caller-given readers or sinks share the same two cores, one for opening and one for
 * sealing.
 */
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>

#include "read_file.hpp"

namespace velsora::store {
namespace {

constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
constexpr std::size_t kTag = vl::crypto::kXChaCha20Poly1305TagSize;
// What is read, sealed or written at a time.
constexpr std::size_t kPiece = 1024 * 1024;
// Bounds only the room reserved up front, 1 GiB; a longer text is still opened, growing in
// BodyCutter::keep.
constexpr std::uint64_t kTextRoomAtOnce = std::uint64_t{1} << 30;

std::error_code io_error() { return std::error_code(EIO, std::generic_category()); }

// Bytes of a decoded base64 text of `length` characters whose last two are `tail`.
std::uint64_t decoded_size(std::uint64_t length, std::array<std::uint8_t, 2> tail) {
  // Eight characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes. The min keeps odd lengths from
  // wrapping below zero: a lone "=" has one pad but 0 whole groups, so the result is 0.
  std::uint64_t pad = 0;
  if (length >= 1 && tail[1] == '=') pad = (length >= 2 && tail[0] == '=') ? 2 : 1;
  return length / 4 * 3 - std::min(pad, length / 4 * 3);
}

std::uint64_t decoded_size(vl::ByteView b64) {
  std::array<std::uint8_t, 2> tail{};
  if (b64.size() >= 1) tail[1] = b64.back();
  if (b64.size() >= 2) tail[0] = b64[b64.size() - 2];
  return decoded_size(b64.size(), tail);
}

// Takes a snapshot's plain text piece by piece and keeps it without the bodies: a string value
// whose key is "data_b64" is cut out (its quotes stay), and where it lay is noted. A body is
// hashed as it passes and never held. One that holds an escape is no base64 the writer made:
// it stays in the text as it is, its part in earlier pieces read again through `reread` and
// checked against what passed the first time.
class BodyCutter {
 public:
  using Reread = std::function<std::optional<vl::crypto::SecretBytes>(std::uint64_t offset,
                                                                      std::size_t length)>;
  // Text and ranges are appended to the caller's objects, which must outlive the cutter.
  BodyCutter(vl::crypto::SecretBytes& text, std::vector<BodyRange>& bodies, Reread reread)
      : text_(text), bodies_(bodies), reread_(std::move(reread)) {}

  // Pieces must come in order and without gaps, since at_ turns positions in a piece into offsets
  // of the whole text. Within a piece, kept_from marks the first byte not yet copied to the text,
  // so everything between two bodies is copied in one go. All other state carries over, so a key,
  // an escape or a body may be split between pieces anywhere.
  void feed(vl::ByteView piece) {
    const std::size_t n = piece.size();
    std::size_t kept_from = 0;
    std::size_t i = 0;
    // Taken before this piece's bytes are hashed, as keep_escaped_body needs the hash of exactly
    // the part in earlier pieces.
    if (state_ == State::InBody) before_piece_ = hash_;
    while (i < n && !failed_) {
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
            // The body starts after this quote: what came before is kept, the body passes.
            keep(piece.subspan(kept_from, i - kept_from));
            kept_from = i;
            hash_ = vl::crypto::Sha256();
            before_piece_ = hash_;
            body_length_ = 0;
            body_at_ = at_ + i;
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
            // Nine is one more than the length of "data_b64", so a longer key is told apart
            // without holding it. No more than room is ever appended, so the subtraction cannot
            // wrap.
            const std::size_t room = 9 - name_.size();
            name_.append(reinterpret_cast<const char*>(piece.data() + i), std::min(run, room));
            if (run > room) name_long_ = true;
          }
          i = j;
          if (i == n) break;
          if (piece[i] == '\\') {
            state_ = State::Escape;
            // A string with an escape is not taken for the key, even if it would decode to the
            // same name.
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
          pass(piece.subspan(i, j - i));
          i = j;
          if (i == n) break;
          if (piece[i] == '\\') {
            // Only earlier pieces are fetched here. kept_from still points at the body's first
            // byte in this piece, or at 0 if the body began before it, so the rest is copied by
            // the normal path and in the right order.
            keep_escaped_body();
            // From here on it is a string of the text like any other (its key no longer matters).
            state_ = State::Escape;
            name_long_ = true;
          } else {
            end_body();
            kept_from = i;  // the closing quote is kept
            state_ = State::Outside;
          }
          ++i;
          break;
        }
      }
    }
    // When the piece ends inside a body there is nothing to copy: the text before the body was
    // kept at its opening quote.
    if (state_ != State::InBody) keep(piece.subspan(kept_from));
    at_ += n;
  }

  // Whether the text ended outside a body, with every escaped body read again as it was.
  [[nodiscard]] bool finished() const noexcept { return state_ != State::InBody && !failed_; }

 private:
  enum class State : std::uint8_t { Outside, InString, Escape, AfterColon, InBody };

  static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static std::size_t find_byte(vl::ByteView piece, std::size_t from, std::uint8_t b) {
    const void* at = std::memchr(piece.data() + from, b, piece.size() - from);
    return at == nullptr
               ? piece.size()
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - piece.data());
  }
  static std::size_t find_quote_or_escape(vl::ByteView piece, std::size_t from) {
    const std::size_t quote = find_byte(piece, from, '"');
    // The search for a backslash stops at the quote already found, so a string's end does not cost
    // a scan of the whole rest of the piece. The piece's size is returned when neither is there.
    return std::min(quote, find_byte(piece.first(quote), from, '\\'));
  }

  void keep(vl::ByteView b) {
    if (b.empty()) return;
    // Capacity at least doubles at each growth, so many small runs do not each copy the whole
    // text.
    if (text_.capacity() - text_.size() < b.size())
      text_.reserve(std::max(text_.capacity() * 2, text_.size() + b.size()));
    text_.append(b);
  }

  void pass(vl::ByteView run) {
    if (run.empty()) return;
    hash_.update(run);
    body_length_ += run.size();
    // Padding may be split between pieces: after "QQ=" and then "=", the tail goes from {'Q', '='}
    // to {'=', '='}. Only the last two characters are needed to work out the decoded size.
    if (run.size() >= 2)
      tail_ = {run[run.size() - 2], run[run.size() - 1]};
    else
      tail_ = {tail_[1], run[0]};
  }

  // The body's bytes in earlier pieces go into the text; those of this piece are kept with it.
  void keep_escaped_body() {
    // A body that began in this piece, even at its first byte, has no earlier part to fetch.
    if (body_at_ >= at_) return;
    const auto length = static_cast<std::size_t>(at_ - body_at_);
    auto again = reread_ ? reread_(body_at_, length) : std::nullopt;
    // The bytes read again do not go through the stream that checks the tag, so they are accepted
    // only if they hash to what passed the first time. The hash is finished on a copy. A source
    // that changed between the two reads fails the whole opening.
    if (!again || again->size() != length ||
        vl::crypto::sha256(again->view()) != vl::crypto::Sha256(before_piece_).finish()) {
      failed_ = true;
      return;
    }
    keep(again->view());
  }

  // Ranges are added in text order, and an empty body gets one too, with length and size 0. tail_
  // is not reset between bodies: decoded_size looks at a tail character only when the length says
  // this body has one.
  void end_body() {
    BodyRange r;
    r.offset = body_at_;
    r.length = body_length_;
    r.digest = hash_.finish();
    r.size = decoded_size(body_length_, tail_);
    bodies_.push_back(r);
  }

  vl::crypto::SecretBytes& text_;
  std::vector<BodyRange>& bodies_;
  Reread reread_;
  State state_ = State::Outside;
  std::string name_;
  bool name_long_ = false;
  // Set when the string just closed was exactly "data_b64". Spaces leave it set, a colon makes the
  // next string a body, and other characters clear it, so the same word as an array element
  // followed by a comma is not taken for a key.
  bool after_name_ = false;
  bool failed_ = false;
  vl::crypto::Sha256 hash_;
  vl::crypto::Sha256 before_piece_;  // the body's hash up to the piece being fed
  std::uint64_t body_length_ = 0;
  std::array<std::uint8_t, 2> tail_{};
  std::uint64_t body_at_ = 0;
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
  // Cannot wrap: each caller has already refused anything shorter than 24 + 16 + 16 = 56 bytes.
  const std::uint64_t size = sealed_size - kNonce - kTag;
  auto stream = vl::crypto::XChaCha20Poly1305Stream::opening(
      key.view(), vl::crypto::FixedView<24>(nonce.data(), kNonce), {},
      vl::crypto::FixedView<16>(tag.data(), kTag));
  // Room for the whole text at once: a large block is mapped on its own, so what the bodies cut
  // out leave unused is never touched (nor, being spare, wiped), and the text is never copied
  // to grow. Past a bound the text grows as it comes, not to ask for address space at random.
  out.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kTextRoomAtOnce)));
  const vl::crypto::FixedView<24> nonce24(nonce.data(), kNonce);
  BodyCutter cutter(
      out.text, out.bodies,
      [&](std::uint64_t offset, std::size_t length) -> std::optional<vl::crypto::SecretBytes> {
        // The cipher can start at any offset of the text, so an earlier stretch is decrypted
        // without going back over what lies before it. A read that fails here makes the cutter
        // fail, and the snapshot is then reported as Unopenable, not Unreadable.
        vl::Bytes sealed(length);
        if (!read(kNonce + offset, sealed)) return std::nullopt;
        auto plain = vl::crypto::SecretBytes::for_overwrite(length);
        vl::crypto::xchacha20_decrypt_at(key.view(), nonce24, offset, sealed, plain.mutable_view());
        return plain;
      });
  vl::crypto::SecretBytes plain(std::min<std::uint64_t>(size, kPiece));
  vl::Bytes cipher(std::min<std::uint64_t>(size, kPiece));
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    auto got = read(kNonce + at, std::span<std::uint8_t>(cipher.data(), n));
    if (!got)
      return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, got.error()});
    // The cutter works on text whose tag is not yet checked, so nothing it gathered may leave this
    // function before the check after the loop.
    stream.update(vl::ByteView(cipher.data(), n), plain.mutable_view().first(n));
    cutter.feed(plain.view().first(n));
    at += n;
  }
  // The tag covers the whole ciphertext and can be judged only after the last piece. A text that
  // passes it is still refused if it ends inside a body or an escaped body could not be read
  // again; the text and ranges gathered so far are then dropped.
  if (!stream.open_verified() || !cutter.finished()) return refused();
  return out;
}

}  // namespace

// on_base, if given, is called once nonce and tag have been read but before anything is decrypted.
// The caller thus learns which snapshot stands there even when the key does not open it, but at
// that point the base rests on bytes no tag has vouched for.
std::expected<OpenedSnapshot, SnapshotOpenError> open_snapshot_file(
    vl::webshell::FileOps& files, const std::filesystem::path& path, const DeviceKey& key,
    const std::function<void(const SnapshotBase&)>& on_base) {
  auto file = ReadFile::open(files, path);
  if (!file) {
    // A file that is not there is told apart from one that cannot be read. A link at the path is
    // not followed and counts as Unreadable.
    if (file.error().value() == ENOENT)
      return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Missing, file.error()});
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, file.error()});
  }
  const std::uint64_t size = file->size();
  if (size < kNonce + kTag + 16)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unopenable, {}});
  std::array<std::uint8_t, kNonce> nonce{};
  std::array<std::uint8_t, kTag> tag{};
  const auto exact = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    return file->read(offset, out);
  };
  if (auto r = exact(0, nonce); !r)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, r.error()});
  if (auto r = exact(size - kTag, tag); !r)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, r.error()});
  if (on_base) on_base(snapshot_base(nonce, size));
  return open_pieces(size, nonce, tag, key, exact);
}

std::expected<OpenedSnapshot, SnapshotOpenError> open_snapshot_bytes(vl::ByteView sealed,
                                                                     const DeviceKey& key) {
  if (sealed.size() < kNonce + kTag + 16)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unopenable, {}});
  return open_pieces(
      sealed.size(), sealed.first(kNonce), sealed.last(kTag), key,
      [&](std::uint64_t offset, std::span<std::uint8_t> out) -> vl::webshell::FileResult<void> {
        // open_pieces asks only for ranges inside the ciphertext, so the subspan stays in bounds
        // and this reader has no failure to report.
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
  // Each sealing draws a new nonce, since the same key and nonce used for two texts would repeat
  // the keystream. It goes out first because the opener needs it before any ciphertext.
  random.fill(nonce);
  if (auto r = put(vl::ByteView(nonce)); !r) return std::unexpected(r.error());
  auto stream = vl::crypto::XChaCha20Poly1305Stream::sealing(key, nonce, {});
  WrittenSnapshot out;
  vl::Bytes sealed(kPiece);
  std::uint64_t plain_at = 0;
  // Cuts its input to the size of the one reused buffer, so put must be done with the bytes when
  // it returns. plain_at moves on only after the whole run was taken, and an empty run does
  // nothing.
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
    // Holes must be in ascending order and inside the text; two at the same place are allowed.
    // Anything else ends in an I/O error before the lengths below could wrap.
    if (hole.at < from || hole.at > all.size()) return std::unexpected(io_error());
    if (auto r = seal(all.subspan(from, hole.at - from)); !r) return std::unexpected(r.error());
    auto body = bodies.read_b64(hole.seq);
    if (!body) return std::unexpected(io_error());
    BodyRange range;
    // Counts the bodies already filled in: with holes at 13 and 30 and a first body of 4
    // characters, the offsets are 13 and 34. These are the same offsets BodyCutter notes when the
    // snapshot is opened.
    range.offset = plain_at;
    range.length = body->size();
    range.digest = vl::crypto::sha256(vl::as_bytes(*body));
    range.size = decoded_size(vl::as_bytes(*body));
    auto r = seal(vl::as_bytes(*body));
    // Wiped before the result is looked at, so the plain body is cleared on a failed write too.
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
  // The file is written in place and emptied at once, so whatever stood at this path is lost even
  // if the sealing fails later. Putting the file under another name and flushing its folder are
  // left to the caller.
  auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Written a piece at a time, in large writes.
  vl::Bytes pending;
  pending.reserve(4 * kPiece);
  std::uint64_t at = 0;
  // Writes what has gathered at the next file offset. It is called when at least 4 MiB are waiting
  // and once more at the end for the remainder, where an empty buffer is no error.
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
  // The first failure is the one reported, and later steps are skipped except the close, which is
  // always done. A failed close counts as a failed write, and after any failure the partial file
  // is removed.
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
  // Room for the text without its bodies; filling the holes makes it grow. The ranges and the
  // cause of a failure are not passed on, only the sealed bytes or nullopt.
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
  // The tag covers the whole file and so cannot vouch for a single body; the range's digest does
  // that instead. Every failure gives nullopt, and all paths after the open run down to the one
  // close.
  auto fd = files.open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return std::nullopt;
  std::optional<std::string> out;
  std::array<std::uint8_t, kNonce> nonce{};
  auto st = files.fstat(*fd);
  auto got = files.pread(*fd, 0, nonce);
  // The base must match first: a range holds only for the snapshot it was noted from, and a file
  // replaced since then would have other text at that offset. The last test keeps the read short
  // of the tag.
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
        // Text that fails the digest is still decrypted output, so it is wiped before it is let
        // go.
        vl::crypto::wipe(text.data(), text.size());
      }
    }
  }
  (void)files.close(*fd);
  return out;
}

std::expected<OpenedSnapshot, SnapshotOpenError> open_sealed_snapshot(std::uint64_t sealed_size,
                                                                      const SealedReader& read,
                                                                      const DeviceKey& key) {
  // The same opening as for a file, over a reader the caller gives. The reader must fill the whole
  // span or return an error, as no count comes back to be checked.
  if (sealed_size < kNonce + kTag + 16)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unopenable, {}});
  std::array<std::uint8_t, kNonce> nonce{};
  std::array<std::uint8_t, kTag> tag{};
  if (auto r = read(0, nonce); !r)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, r.error()});
  if (auto r = read(sealed_size - kTag, tag); !r)
    return std::unexpected(SnapshotOpenError{SnapshotOpenFailure::Unreadable, r.error()});
  return open_pieces(sealed_size, nonce, tag, key, read);
}

std::optional<std::string> read_sealed_body(std::uint64_t sealed_size, const SealedReader& read,
                                            const DeviceKey& key, const BodyRange& range) {
  // There is no base to compare here, unlike in read_snapshot_body: the caller must pair the range
  // with its own sealed text, and a mismatch shows only as a wrong digest.
  if (range.offset + range.length + kNonce + kTag > sealed_size) return std::nullopt;
  std::array<std::uint8_t, kNonce> nonce{};
  if (!read(0, nonce)) return std::nullopt;
  vl::Bytes cipher(static_cast<std::size_t>(range.length));
  if (!read(kNonce + range.offset, cipher)) return std::nullopt;
  std::string text(cipher.size(), '\0');
  vl::crypto::xchacha20_decrypt_at(
      key.view(), nonce, range.offset, cipher,
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (vl::crypto::sha256(vl::as_bytes(text)) != range.digest) {
    vl::crypto::wipe(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

std::expected<WrittenSnapshot, std::error_code> seal_snapshot_text_to(
    vl::crypto::FixedView<32> key, const SnapshotText& text, AttachmentBodies& bodies,
    vl::crypto::Random& random,
    const std::function<vl::webshell::FileResult<void>(vl::ByteView)>& put) {
  // Pieces already handed to put are not taken back on failure, so the receiver must discard an
  // output whose sealing did not succeed. The tag comes last.
  return seal_text(key, text, bodies, random, put);
}

vl::webshell::FileResult<void> copy_file_flushed(vl::webshell::FileOps& files,
                                                 const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  auto in = files.open(from, O_RDONLY | O_NOFOLLOW, 0);
  if (!in) return std::unexpected(in.error());
  // An existing target is overwritten from the start, so the caller picks a free name first, as
  // copy_aside does.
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
    // The end is a read of zero bytes, not a size taken beforehand, so short reads are fine: the
    // offset moves by what was actually read.
    if (*got == 0) break;
    if (r = files.pwrite_all(*out, at, vl::ByteView(piece.data(), *got)); !r) break;
    at += *got;
  }
  // The copy counts as made only once it is flushed and closed without error. Otherwise the target
  // is removed, while the source is only ever read.
  if (r) r = files.fsync(*out);
  auto c = files.close(*out);
  if (r && !c) r = c;
  (void)files.close(*in);
  if (!r) (void)files.unlink(to);
  return r;
}

}  // namespace velsora::store
