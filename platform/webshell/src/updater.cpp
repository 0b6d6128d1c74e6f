/*
 * Looks for a newer release in a JSON manifest and replaces the executable with a signed download.
 * check() stores what it finds as an offer under mutex_, and download_and_install() works from a
 * copy of it, so a successful check() has to come first. A minisign file carries two signatures:
 * one covers the binary, the other ties a trusted comment to the first. That comment names version
 * and target, and both are compared with the offer before anything is written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>
#include <vl/crypto/ed25519.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/json/json.hpp>
#include <vl/webshell/file_ops.hpp>
#include <vl/webshell/updater.hpp>

namespace vl::webshell {
namespace {

// The views point into text, which must outlive them. Blank lines are kept because read_minisign
// picks lines by position, but a final line feed adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct Version {
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre;  // the pre-release identifiers, in order; empty for a release
};

bool is_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Pre-release identifiers are non-empty runs of [0-9A-Za-z-], a numeric one without leading
// zeros.
std::optional<std::vector<std::string>> parse_pre_release(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto dot = text.find('.');
    auto id = text.substr(0, dot);
    // Catches "rc..1" as well as a trailing dot: after "rc." the remaining text is empty and so is
    // the next identifier.
    if (id.empty()) return std::nullopt;
    for (char ch : id) {
      if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
            ch == '-'))
        return std::nullopt;
    }
    if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Takes "v1.4.0-rc.2+b7" apart from the outside: the "v" goes, then "+b7", then "rc" and "2"
// become pre, which leaves "1.4.0" for the numbers. All three numbers are required.
std::optional<Version> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Build metadata is cut before the search for a dash because it may contain one: "1.2.3+a-b" is
  // a release, not a pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::vector<std::string> pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    auto ids = parse_pre_release(v.substr(dash + 1));
    if (!ids) return std::nullopt;
    pre = std::move(*ids);
    v = v.substr(0, dash);
  }
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    auto p = i < 2 ? v.substr(0, dot) : v;
    if (p.empty() || (p.size() > 1 && p[0] == '0') || (i < 2 && dot == std::string_view::npos))
      return std::nullopt;
    auto r = std::from_chars(p.data(), p.data() + p.size(), parts[i]);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return std::nullopt;
    if (i < 2) v.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2], std::move(pre)};
}

int sign_of(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// One pre-release identifier against another: numeric ones by value (of any length, since
// they have no leading zeros), below every alphanumeric one, and those by their ASCII bytes.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na != nb) return na ? -1 : 1;
  // Without leading zeros the longer number is the larger, so "9" sorts below "10" with no
  // conversion that could overflow.
  if (na && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign_of(a.compare(b));
}

}  // namespace

// Returns -1, 0 or 1, or nullopt when either text is not a version. Callers must keep nullopt
// apart from 0, which means equal precedence; build metadata plays no part in it.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : p > q ? 1 : 0; };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A pre-release comes before its release.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  // For "1.0.0-rc.2" against "1.0.0-rc.10" the first identifiers tie and "2" then sorts below
  // "10", giving -1.
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    if (int c = compare_identifiers(x->pre[i], y->pre[i])) return c;
  }
  // Equal so far: the one with more identifiers is the later.
  return cmp(x->pre.size(), y->pre.size());
}

namespace {

// The parts of a key file and a signature file that verification needs. signature covers the data
// or its digest, and global covers signature followed by comment.
struct MinisignSignature {
  Bytes key, signature, global;
  std::string comment;
  bool prehashed = false;
};

// Checks only the form of both files and that their key ids match. Nothing in the result is proven
// until a caller has verified it.
std::expected<MinisignSignature, std::string> read_minisign(std::string_view pubkey_file,
                                                            std::string_view signature_file) {
  auto pk_lines = lines(pubkey_file);
  if (pk_lines.size() < 2)
    return std::unexpected(std::string("the update key is not a minisign public key"));
  auto pk = crypto::base64_decode(pk_lines[1]);
  // The 42 bytes are a two-byte algorithm mark, an eight-byte key id and the 32-byte Ed25519 key.
  if (!pk || pk->size() != 42 || (*pk)[0] != 'E' || (*pk)[1] != 'd')
    return std::unexpected(std::string("the update key is not a minisign public key"));
  auto sig_lines = lines(signature_file);
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("the update signature is malformed"));
  auto sig = crypto::base64_decode(sig_lines[1]);
  auto global = crypto::base64_decode(sig_lines[3]);
  // The 74 bytes are the mark, the key id and a 64-byte signature; the global signature is a bare
  // 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the update signature is malformed"));
  // Comparing the key ids in bytes 2 to 9 first lets a wrong key be reported as such, not as a
  // failed verification.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, pk->begin() + 2))
    return std::unexpected(std::string("the update was signed with another key"));
  // "ED" marks a signature over the BLAKE2b-512 digest of the file, "Ed" one over the file itself.
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy)
    return std::unexpected(std::string("the update signature is malformed"));
  MinisignSignature out;
  out.key.assign(pk->begin() + 10, pk->end());
  out.signature.assign(sig->begin() + 10, sig->end());
  out.global = std::move(*global);
  // Skips the 17 characters of "trusted comment: ", which are not part of the signed text.
  out.comment = std::string(sig_lines[2].substr(17));
  out.prehashed = prehashed;
  return out;
}

// The global signature binds the trusted comment to the file signature.
bool comment_verifies(const MinisignSignature& s) {
  Bytes signed_comment(s.signature.begin(), s.signature.end());
  append(signed_comment, as_bytes(s.comment));
  return crypto::ed25519_verify(s.key, signed_comment, s.global).has_value();
}

// What the signer vouched for must be what is offered, newer than us, for this platform:
// the manifest's own version field is not signed.
std::expected<void, std::string> check_signed_release(std::string_view comment,
                                                      std::string_view offered,
                                                      std::string_view current,
                                                      std::string_view target) {
  auto parsed = parse_signed_release(comment);
  if (!parsed) return std::unexpected(parsed.error());
  const SignedRelease& rel = *parsed;
  if (rel.version.empty() || rel.target.empty())
    return std::unexpected(
        std::string("the update signature does not name its version and target"));
  if (rel.target != target)
    return std::unexpected("the update is signed for " + rel.target + ", not " +
                           std::string(target));
  // An unreadable version yields nullopt, which also differs from 0, so it is refused here too.
  if (compare_versions(rel.version, offered) != 0)
    return std::unexpected("the update is signed as version " + rel.version + ", not the offered " +
                           std::string(offered));
  // Refusing an equal or lower version keeps an old release, though validly signed, from being
  // installed over a newer one.
  auto newer = compare_versions(rel.version, current);
  if (!newer || *newer <= 0)
    return std::unexpected("the signed update " + rel.version + " is not newer than this version " +
                           std::string(current));
  return {};
}

}  // namespace

std::expected<void, std::string> minisign_verify(std::string_view pubkey_file,
                                                 std::string_view signature_file, ByteView data) {
  auto s = read_minisign(pubkey_file, signature_file);
  if (!s) return std::unexpected(s.error());
  std::expected<void, crypto::Error> ok = std::unexpected(crypto::Error::BadSignature);
  if (s->prehashed) {
    auto digest = crypto::blake2b512(data);
    ok = crypto::ed25519_verify(s->key, digest, s->signature);
  } else {
    ok = crypto::ed25519_verify(s->key, data, s->signature);
  }
  // The comment has to verify as well, so that a caller may go on to read it from the same
  // signature file.
  if (!ok || !comment_verifies(*s))
    return std::unexpected(std::string("the update signature does not verify"));
  return {};
}

// Proves only that the comment belongs to the signature. It never sees the data, which lets
// check() use it before any download, but the binary still needs minisign_verify.
std::expected<std::string, std::string> minisign_trusted_comment(std::string_view pubkey_file,
                                                                 std::string_view signature_file) {
  auto s = read_minisign(pubkey_file, signature_file);
  if (!s) return std::unexpected(s.error());
  if (!comment_verifies(*s))
    return std::unexpected(std::string("the update signature does not verify"));
  return std::move(s->comment);
}

// Reads tab-separated fields: "version:1.4.0\ttarget:linux" fills both members. Other fields are
// skipped, and a missing one leaves its member empty, which check_signed_release refuses.
std::expected<SignedRelease, std::string> parse_signed_release(std::string_view trusted_comment) {
  SignedRelease out;
  bool have_version = false, have_target = false;
  // A field named twice would leave the reader to pick one: what the signer meant is unknown.
  const std::unexpected<std::string> repeated(
      std::string("the update signature names its version or target more than once"));
  while (true) {
    auto tab = trusted_comment.find('\t');
    auto field = trusted_comment.substr(0, tab);
    if (field.starts_with("version:")) {
      // exchange returns the old flag, so the first field passes and a second one is refused. A
      // separate flag is needed because "version:" with no value still counts as given.
      if (std::exchange(have_version, true)) return repeated;
      out.version = std::string(field.substr(8));
    }
    if (field.starts_with("target:")) {
      if (std::exchange(have_target, true)) return repeated;
      out.target = std::string(field.substr(7));
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return out;
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<Fetcher> fetcher)
    : config_(std::move(config)), fetcher_(std::move(fetcher)) {}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() {
  if (!fetcher_ || !config_.endpoint.starts_with("https://"))
    return std::unexpected(
        std::string("update request failed: no https update endpoint is configured"));
  auto body = fetcher_->get(config_.endpoint, config_.manifest_cap);
  if (!body) return std::unexpected(body.error());
  auto doc = json::parse(as_string(*body));
  if (!doc || !doc->is_object())
    return std::unexpected(std::string("update manifest is not valid JSON"));
  // A missing or non-string field becomes an empty string, so a manifest without a version fails
  // in compare_versions and not here.
  auto text = [&](const json::Value* v) {
    return v != nullptr && v->is_string() ? *v->as_string() : std::string();
  };
  UpdateOffer offer;
  offer.version = text(doc->find("version"));
  offer.notes = text(doc->find("notes"));
  offer.date = text(doc->find("pub_date"));
  auto newer = compare_versions(offer.version, config_.current_version);
  if (!newer) return std::unexpected("update manifest has no valid version: " + offer.version);
  // The lock is taken only after the download and the version check, so a slow server does not
  // block a concurrent download_and_install().
  std::lock_guard lk(mutex_);
  // Clearing first means that each return below, except the last, leaves no offer to install.
  // Failures above this point keep the earlier one.
  offer_.reset();
  if (*newer <= 0) return std::optional<UpdateOffer>();
  auto platforms = doc->find("platforms");
  auto mine = platforms != nullptr ? platforms->find(config_.target) : nullptr;
  offer.url = text(mine != nullptr ? mine->find("url") : nullptr);
  offer.signature = text(mine != nullptr ? mine->find("signature") : nullptr);
  if (offer.url.empty() || offer.signature.empty())
    return std::unexpected("update manifest has no release for " + config_.target);
  // Without a key nothing can be installed anyway (download_and_install says so); with one, a
  // version the signer did not vouch for is never offered.
  if (auto pubkey = crypto::base64_decode(config_.pubkey_b64);
      !config_.pubkey_b64.empty() && pubkey) {
    // The manifest holds the whole signature file as base64, so it is decoded here once and its
    // lines again in read_minisign.
    auto signature = crypto::base64_decode(offer.signature);
    if (!signature) return std::unexpected(std::string("the update signature is malformed"));
    auto comment = minisign_trusted_comment(as_string(*pubkey), as_string(*signature));
    if (!comment) return std::unexpected(comment.error());
    if (auto r =
            check_signed_release(*comment, offer.version, config_.current_version, config_.target);
        !r)
      return std::unexpected(r.error());
  }
  offer_ = offer;
  return std::optional<UpdateOffer>(offer);
}

std::expected<void, std::string> Updater::download_and_install() {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lk(mutex_);
    // Working on a copy frees the lock for the long download, and a check() that runs meanwhile
    // cannot change the offer halfway through.
    offer = offer_;
  }
  if (!offer) return std::unexpected(std::string("no update has been found to install"));
  auto folder = config_.executable.parent_path();
  struct stat st {};
  // Owning the file is not enough: the temporary file is created beside it, so the folder must be
  // writable too.
  if (::stat(config_.executable.c_str(), &st) != 0 || st.st_uid != ::getuid() ||
      ::access(folder.c_str(), W_OK) != 0)
    return std::unexpected(
        std::string("this installation is managed by the system package manager; update it there"));
  // This address comes from the manifest, so the https test on the endpoint in check() does not
  // cover it.
  if (!offer->url.starts_with("https://"))
    return std::unexpected(std::string("update request failed: the download is not https"));
  auto pubkey = crypto::base64_decode(config_.pubkey_b64);
  if (config_.pubkey_b64.empty() || !pubkey)
    return std::unexpected(std::string("no update key is configured"));
  auto signature = crypto::base64_decode(offer->signature);
  if (!signature) return std::unexpected(std::string("the update signature is malformed"));
  // Key and signature are decoded before this point, so a bad configuration fails without a
  // download. The cap is passed along to limit the size of the answer.
  auto binary = fetcher_->get(offer->url, config_.binary_cap);
  if (!binary) return std::unexpected(binary.error());
  // Nothing is replaced before the signature verifies and its comment vouches for this offer.
  if (auto v = minisign_verify(as_string(*pubkey), as_string(*signature), *binary); !v) return v;
  // Comes from the same signature text that was just verified against the binary, so the version
  // and target it names belong to these bytes.
  auto comment = minisign_trusted_comment(as_string(*pubkey), as_string(*signature));
  if (!comment) return std::unexpected(comment.error());
  if (auto r =
          check_signed_release(*comment, offer->version, config_.current_version, config_.target);
      !r)
    return r;
  // The temporary path lies in the executable's own folder, and so on the same file system, where
  // a rename can replace the old file in one step.
  auto tmp = config_.executable;
  tmp += ".update";
  if (auto r = write_file_atomic(posix_file_ops(), config_.executable, tmp, *binary, 0755); !r)
    return std::unexpected("the update could not be installed: " + error_text(r.error()));
  return {};
}

}  // namespace vl::webshell
