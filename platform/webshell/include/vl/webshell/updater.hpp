#pragma once
// Signed single-file updates: a manifest names a newer release and its minisign signature;
// the release replaces the executable only after the signature verifies against the
// configured key and its trusted comment names the offered version, newer than ours, for our
// target. No downgrade, https only, sizes capped.
//
// The trusted comment is minisign's tab-separated "key:value" form with two fields of ours
// added, e.g. "timestamp:1765000000\tfile:velsora-desktop\tversion:0.2.0\ttarget:linux-x86_64"
// (minisign -S -t "..."). The manifest itself is not signed: only what the comment says counts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vl/base.hpp>

namespace vl::webshell {

// Fetches a URL's body; the caller's cap bounds the size. Tests fake it; the program backs it
// with its HTTP client.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Returns the body of url (at most cap bytes), or the failure text with its cause words kept
  // ("update request failed: HTTP 404", "network error: ..."). Called on a pool thread.
  [[nodiscard]] virtual std::expected<Bytes, std::string> get(std::string_view url,
                                                              std::uint64_t cap) = 0;
};

struct UpdaterConfig {
  std::string current_version;  // "0.1.45"
  std::string endpoint;         // https URL of the latest-release manifest
  std::string pubkey_b64;       // base64 of the minisign public-key file; empty refuses all
  std::string target = "linux-x86_64";
  std::filesystem::path executable;  // the file to replace
  std::uint64_t manifest_cap = 64 << 10;
  std::uint64_t binary_cap = 256ull << 20;
};

struct UpdateOffer {
  std::string version, notes, date, url, signature;
};

// Returns success when signature_file (the text of a .minisig file) is a valid signature of
// data under the public-key file pubkey_file (its text); the reason otherwise.
[[nodiscard]] std::expected<void, std::string> minisign_verify(std::string_view pubkey_file,
                                                               std::string_view signature_file,
                                                               ByteView data);

// Returns the trusted comment of signature_file once its global signature (over the file
// signature and the comment) verifies under pubkey_file, without the signed file; the reason
// otherwise. Pair it with minisign_verify over the file.
[[nodiscard]] std::expected<std::string, std::string> minisign_trusted_comment(
    std::string_view pubkey_file, std::string_view signature_file);

// The release a trusted comment names.
struct SignedRelease {
  std::string version, target;
};
// Returns the "version:" and "target:" fields of a trusted comment, each empty when absent;
// the refusal text when either is named more than once.
[[nodiscard]] std::expected<SignedRelease, std::string> parse_signed_release(
    std::string_view trusted_comment);

// Returns -1, 0 or 1 comparing two semantic versions (a leading "v" allowed) by semantic
// versioning's precedence: pre-release identifiers one by one, numeric ones by value and below
// alphanumeric ones, and a longer list after a shorter one it begins with; build metadata
// ignored. nullopt when either does not parse.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  // Fetches nothing yet; without a fetcher every check and install fails.
  Updater(UpdaterConfig config, std::shared_ptr<Fetcher> fetcher);
  // Fetches the manifest; returns the offer of a version greater than ours (kept for install),
  // nullopt when there is none, or the failure text. With a key configured, an offer whose
  // signed comment does not name that version for our target is a failure, not an offer.
  [[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> check();
  // Downloads the last offer, verifies it (the file, and a trusted comment naming the offered
  // version, newer than ours, for our target) and replaces the executable; the failure text
  // otherwise, with the executable untouched and no temporary file left.
  [[nodiscard]] std::expected<void, std::string> download_and_install();

 private:
  UpdaterConfig config_;
  std::shared_ptr<Fetcher> fetcher_;
  std::mutex mutex_;
  std::optional<UpdateOffer> offer_;
};

}  // namespace vl::webshell
