// Signed updates against keys made by the minisign tool itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vl/crypto/encoding.hpp>
#include <vl/webshell/updater.hpp>

namespace fs = std::filesystem;
using namespace vl::webshell;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Answers by exact URL from bodies, which a test may replace between updaters because they share
// the fetcher. A body of exactly cap bytes passes; one byte more is refused. The tests expect
// these error texts to come back from the updater unchanged.
struct FakeFetcher final : Fetcher {
  std::map<std::string, std::string> bodies;
  std::expected<vl::Bytes, std::string> get(std::string_view url, std::uint64_t cap) override {
    auto it = bodies.find(std::string(url));
    if (it == bodies.end()) return std::unexpected(std::string("update request failed: HTTP 404"));
    if (it->second.size() > cap)
      return std::unexpected(std::string("update request failed: answer too large"));
    return vl::to_bytes(it->second);
  }
};

// A trusted comment in minisign's form, with the release's version and target.
std::string comment_for(const std::string& version, const std::string& target = "linux-x86_64") {
  return "timestamp:1765000000\tfile:velsora-desktop\tversion:" + version + "\ttarget:" + target;
}

// A temporary folder with two key pairs, "k" and "o", and the last file signed. It needs minisign
// on the PATH; -W makes keys without a password, so that nothing prompts.
struct Release {
  fs::path dir;
  std::string pubkey_b64, other_pubkey_b64;
  Release() {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
    std::string t = (fs::temp_directory_path() / "vlupd-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    run("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string());
    run("minisign -G -W -p " + (dir / "o.pub").string() + " -s " + (dir / "o.key").string());
    // The configured key is the base64 of the whole .pub file, comment line included, not the key
    // line inside it.
    pubkey_b64 = vl::crypto::base64_encode(vl::to_bytes(slurp(dir / "k.pub")));
    other_pubkey_b64 = vl::crypto::base64_encode(vl::to_bytes(slurp(dir / "o.pub")));
  }
  ~Release() { fs::remove_all(dir); }
  // Kept as a void function because ASSERT macros cannot be used in a constructor or in a function
  // that returns a value. A failed command is recorded as a test failure, but only this function
  // returns early; its caller goes on.
  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  // The base64 .minisig of content signed with key k ("k" or "o") under the trusted comment;
  // legacy selects "Ed".
  std::string sign(const std::string& content, const char* k = "k", bool legacy = false,
                   const std::string& comment = comment_for("0.2.0")) {
    // Each call reuses this file name, while the returned signature is a copy, so signatures made
    // earlier stay usable.
    auto file = dir / "release.bin";
    std::ofstream(file, std::ios::binary) << content;
    // With the previous signature gone, a failed minisign run yields empty text and not the
    // signature of other content.
    fs::remove(dir / "release.bin.minisig");
    // The single quotes carry the tabs of the trusted comment through the shell, so the comment
    // itself must not contain one.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-W -s " +
        (dir / (std::string(k) + ".key")).string() + " -m " + file.string() + " -t '" + comment +
        "'");
    return vl::crypto::base64_encode(vl::to_bytes(slurp(dir / "release.bin.minisig")));
  }
};

// The arguments are pasted in unescaped, so they must not hold quotes or backslashes. The only
// platform listed is linux-x86_64, the target the tests configure.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return R"({"version":")" + version +
         R"(","notes":"fixes","pub_date":"2026-12-01","platforms":{"linux-x86_64":{"url":")" + url +
         R"(","signature":")" + sig + "\"}}}";
}

}  // namespace

// The result is the sign of the comparison, or nullopt when a side is not a version. A leading v
// does not count, and parts compare as numbers: as text, 0.10.0 would fall below 0.9.9. A missing
// third part or a leading zero makes the version invalid, not equal.
TEST(CompareVersions, Semver) {
  EXPECT_EQ(compare_versions("0.1.46", "0.1.45"), 1);
  EXPECT_EQ(compare_versions("v0.1.45", "0.1.45"), 0);
  EXPECT_EQ(compare_versions("0.1.44", "0.1.45"), -1);
  EXPECT_EQ(compare_versions("0.2.0-beta.1", "0.2.0"), -1);
  EXPECT_EQ(compare_versions("0.10.0", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("1.2", "1.2.0"), std::nullopt);
  EXPECT_EQ(compare_versions("01.2.3", "1.2.3"), std::nullopt);
}

// Pre-release identifiers by semantic versioning's rules, each row both ways round.
TEST(CompareVersions, PreReleasesByTheirIdentifiers) {
  struct Row {
    const char *lower, *higher;
  };
  const Row rows[] = {
      {"1.1.0-rc.9", "1.1.0-rc.10"},  // numeric identifiers by value
      {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},  // past 64 bits
      {"1.0.0-1", "1.0.0-alpha"},                                     // numeric below alphanumeric
      {"1.0.0-alpha", "1.0.0-alpha.1"},  // a longer list after the one it begins with
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-RC.1", "1.0.0-rc.1"},  // ASCII order
      {"1.0.0-a-1", "1.0.0-a-2"},
  };
  // Checking both directions catches a comparison that is right only when the lower version comes
  // first.
  for (const Row& r : rows) {
    EXPECT_EQ(compare_versions(r.lower, r.higher), -1) << r.lower << " < " << r.higher;
    EXPECT_EQ(compare_versions(r.higher, r.lower), 1) << r.higher << " > " << r.lower;
  }
  EXPECT_EQ(compare_versions("1.0.0-rc.1+build.5", "1.0.0-rc.1"), 0);
  // These are invalid for an empty identifier, a numeric one with a leading zero, or a character
  // outside letters, digits and hyphen. The valid "1.0.0" on the other side must not rescue them.
  for (const char* bad :
       {"1.0.0-", "1.0.0-rc..1", "1.0.0-rc.", "1.0.0-01", "1.0.0-rc.01", "1.0.0-rc_1"}) {
    EXPECT_EQ(compare_versions(bad, "1.0.0"), std::nullopt) << bad;
  }
}

TEST(Updater, InstallsOnlyAVerifiedNewerReleaseOverTheExecutable) {
  Release rel;
  auto exe = rel.dir / "velsora-desktop";
  std::ofstream(exe) << "old program";
  auto fetch = std::make_shared<FakeFetcher>();
  const std::string ep = "https://updates.test/updates/latest.json",
                    url = "https://updates.test/v020.bin";
  // In order: the running version, the manifest's address, the key, the target and the file to
  // replace.
  UpdaterConfig cfg{"0.1.45", ep, rel.pubkey_b64, "linux-x86_64", exe};

  // Covers minisign's default signature form and its legacy one.
  for (bool legacy : {false, true}) {
    // Resets the file, since the first pass leaves "new program" there and the second would
    // otherwise pass without installing anything.
    std::ofstream(exe) << "old program";
    fetch->bodies = {{ep, manifest("0.2.0", url, rel.sign("new program", "k", legacy))},
                     {url, "new program"}};
    Updater up(cfg, fetch);
    auto offer = up.check();
    // The result has two layers: the outer one fails with an error text, the inner one is empty
    // when nothing newer exists. The offer stays in the Updater, so the install must be called on
    // the same object.
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version, "0.2.0");
    EXPECT_EQ((*offer)->notes, "fixes");
    auto r = up.download_and_install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(exe), "new program");
    struct stat st {};
    ::stat(exe.c_str(), &st);
    // The test's own stream creates the file without execute bits, so 0755 has to come from the
    // install.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST(Updater, RefusalsTouchNothing) {
  Release rel;
  auto exe = rel.dir / "velsora-desktop";
  auto fetch = std::make_shared<FakeFetcher>();
  const std::string ep = "https://updates.test/updates/latest.json",
                    url = "https://updates.test/v020.bin";
  struct Case {
    // signed_content goes into the signature and served is what the download returns; they differ
    // only in the tampered and too large cases. key is the configured public key, signer the
    // private key used.
    std::string name, manifest_version, url, signed_content, served, key, signer, error;
    bool at_check = false;  // refused before anything is offered
  };
  const Case cases[] = {
      {"other key", "0.2.0", url, "new", "new", rel.other_pubkey_b64, "k",
       "the update was signed with another key", true},
      {"tampered", "0.2.0", url, "new", "tampered", rel.pubkey_b64, "k",
       "the update signature does not verify"},
      {"plain http", "0.2.0", "http://updates.test/v020.bin", "new", "new", rel.pubkey_b64, "k",
       "update request failed: the download is not https"},
      {"no key", "0.2.0", url, "new", "new", "", "k", "no update key is configured"},
      {"too large", "0.2.0", url, "new", std::string(300, 'x'), rel.pubkey_b64, "k",
       "update request failed: answer too large"},
  };
  for (const auto& c : cases) {
    std::ofstream(exe) << "old program";
    fetch->bodies = {
        {ep, manifest(c.manifest_version, c.url, rel.sign(c.signed_content, c.signer.c_str()))},
        {c.url, c.served}};
    UpdaterConfig cfg{"0.1.45", ep, c.key, "linux-x86_64", exe};
    // The 300 byte body exceeds this while "new" fits. The manifest, longer than 200 bytes because
    // of its signature, is still accepted, so this limit is for the download alone.
    cfg.binary_cap = 200;
    Updater up(cfg, fetch);
    auto offered = up.check();
    // A signature carries the id of its key, so a wrong key shows before any download. The refused
    // release must not be kept either: the install then finds nothing to work on.
    if (c.at_check) {
      ASSERT_FALSE(offered) << c.name;
      EXPECT_EQ(offered.error(), c.error) << c.name;
      EXPECT_EQ(up.download_and_install().error(), "no update has been found to install");
      EXPECT_EQ(slurp(exe), "old program") << c.name;
      continue;
    }
    // The other faults surface only in the install, so the offer itself must succeed here.
    ASSERT_TRUE(offered) << c.name;
    auto r = up.download_and_install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(slurp(exe), "old program") << c.name;
    // A refused download must not leave this file behind next to the executable.
    EXPECT_FALSE(fs::exists(rel.dir / "velsora-desktop.update")) << c.name;
  }
}

TEST(Updater, NoDowngradeNoEqualAndErrorsKeepTheirCause) {
  Release rel;
  auto exe = rel.dir / "velsora-desktop";
  std::ofstream(exe) << "old program";
  auto fetch = std::make_shared<FakeFetcher>();
  const std::string ep = "https://updates.test/updates/latest.json";
  UpdaterConfig cfg{"0.1.45", ep, rel.pubkey_b64, "linux-x86_64", exe};
  // Equal, older, and a pre-release of the running version, which ranks below it. The signature
  // text was not made by minisign, yet check succeeds with no offer: a version that is not newer
  // is turned down without a signature error.
  for (const char* v : {"0.1.45", "0.1.44", "0.1.45-rc.1"}) {
    fetch->bodies = {{ep, manifest(v, "https://u/x", "c2ln")}};
    Updater up(cfg, fetch);
    auto r = up.check();
    ASSERT_TRUE(r) << v;
    EXPECT_FALSE(*r) << v;
    EXPECT_EQ(up.download_and_install().error(), "no update has been found to install");
  }
  // An unreadable version is an error, unlike an older one, which is a success without an offer.
  fetch->bodies = {{ep, manifest("latest", "https://u/x", "c2ln")}};
  EXPECT_EQ(Updater(cfg, fetch).check().error(), "update manifest has no valid version: latest");
  fetch->bodies.clear();
  EXPECT_EQ(Updater(cfg, fetch).check().error(), "update request failed: HTTP 404");
  // The bodies are still empty, so asking the fetcher would give the 404 text; the https message
  // shows that the address is refused first.
  cfg.endpoint = "http://updates.test/latest.json";
  EXPECT_EQ(Updater(cfg, fetch).check().error(),
            "update request failed: no https update endpoint is configured");
}

// The manifest is not signed: whoever serves it could announce an old, validly signed build as
// "99.0.0". Only the version and target in the signature's trusted comment count.
TEST(Updater, OnlyTheSignedVersionAndTargetCount) {
  Release rel;
  auto exe = rel.dir / "velsora-desktop";
  auto fetch = std::make_shared<FakeFetcher>();
  const std::string ep = "https://updates.test/updates/latest.json",
                    url = "https://updates.test/release.bin";
  // A valid signature over old content, made once and used both as it is and as the base of the
  // forgery.
  const std::string old_build = rel.sign("old build 0.1.40", "k", false, comment_for("0.1.40"));
  // The same signature with its comment rewritten to the announced version.
  auto forged_comment = [&] {
    auto text = vl::crypto::base64_decode(old_build);
    std::string t(vl::as_string(*text));
    auto at = t.find("version:0.1.40");
    // Both texts are 14 characters, so only the version changes. Minisign signs the trusted
    // comment too, in a second signature, and that one no longer matches.
    t.replace(at, 14, "version:99.0.0");
    return vl::crypto::base64_encode(vl::to_bytes(t));
  };
  struct Case {
    std::string name, announced, signature, content, error;
  };
  // In the row with two versions the older comes first and the announced one last, and in the row
  // with two targets the right one is last. A parser that simply took the last value would accept
  // both, so repetition itself has to be the error.
  const Case cases[] = {
      {"older signed build as newer", "99.0.0", old_build, "old build 0.1.40",
       "the update is signed as version 0.1.40, not the offered 99.0.0"},
      {"comment rewritten", "99.0.0", forged_comment(), "old build 0.1.40",
       "the update signature does not verify"},
      {"another target", "0.2.0",
       rel.sign("arm", "k", false, comment_for("0.2.0", "linux-aarch64")), "arm",
       "the update is signed for linux-aarch64, not linux-x86_64"},
      {"no version in the comment", "0.2.0", rel.sign("new", "k", false, "velsora 0.2.0"), "new",
       "the update signature does not name its version and target"},
      {"version named twice", "0.2.0",
       rel.sign("new", "k", false,
                "timestamp:1765000000\tversion:0.1.40\ttarget:linux-x86_64\tversion:0.2.0"),
       "new", "the update signature names its version or target more than once"},
      {"target named twice", "0.2.0",
       rel.sign("new", "k", false, comment_for("0.2.0", "linux-aarch64") + "\ttarget:linux-x86_64"),
       "new", "the update signature names its version or target more than once"},
  };
  for (const auto& c : cases) {
    std::ofstream(exe) << "running program";
    fetch->bodies = {{ep, manifest(c.announced, url, c.signature)}, {url, c.content}};
    Updater up(UpdaterConfig{"0.1.45", ep, rel.pubkey_b64, "linux-x86_64", exe}, fetch);
    auto offer = up.check();
    // Every row is refused at check, from the manifest and the signature alone, although the
    // served content matches what was signed.
    ASSERT_FALSE(offer) << c.name;
    EXPECT_EQ(offer.error(), c.error) << c.name;
    EXPECT_EQ(up.download_and_install().error(), "no update has been found to install") << c.name;
    EXPECT_EQ(slurp(exe), "running program") << c.name;
  }
  EXPECT_EQ(parse_signed_release("timestamp:1\tversion:1.2.3\tfile:x\ttarget:t")->version, "1.2.3");
  EXPECT_EQ(parse_signed_release("timestamp:1\tversion:1.2.3\tfile:x\ttarget:t")->target, "t");
  // A comment without the fields still parses, with an empty version; it is check that turns this
  // into a refusal. A repeated field fails to parse even when both values agree.
  EXPECT_TRUE(parse_signed_release("velsora 0.2.0")->version.empty());
  EXPECT_FALSE(parse_signed_release("version:1.2.3\tversion:1.2.3\ttarget:t"));
}

// A signed pre-release is offered and installed only over an older one: rc.9 is not newer
// than rc.10.
TEST(Updater, PreReleasesOfferedByPrecedence) {
  Release rel;
  auto exe = rel.dir / "velsora-desktop";
  auto fetch = std::make_shared<FakeFetcher>();
  const std::string ep = "https://updates.test/updates/latest.json",
                    url = "https://updates.test/release.bin";
  const std::string rc9 = rel.sign("build rc.9", "k", false, comment_for("1.1.0-rc.9"));
  fetch->bodies = {{ep, manifest("1.1.0-rc.9", url, rc9)}, {url, "build rc.9"}};
  // A later candidate, the same one, and the final release: rc.9 is newer than none of them.
  // Compared as text, rc.9 would wrongly rank above rc.10.
  for (const char* running : {"1.1.0-rc.10", "1.1.0-rc.9", "1.1.0"}) {
    std::ofstream(exe) << "running program";
    Updater up(UpdaterConfig{running, ep, rel.pubkey_b64, "linux-x86_64", exe}, fetch);
    auto offer = up.check();
    ASSERT_TRUE(offer) << running;
    EXPECT_FALSE(*offer) << running;
    EXPECT_EQ(up.download_and_install().error(), "no update has been found to install") << running;
    EXPECT_EQ(slurp(exe), "running program") << running;
  }
  std::ofstream(exe) << "running program";
  // The same manifest and signature are now offered, because 9 is above 2, so the refusals above
  // came from the running version alone.
  Updater up(UpdaterConfig{"1.1.0-rc.2", ep, rel.pubkey_b64, "linux-x86_64", exe}, fetch);
  auto offer = up.check();
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "1.1.0-rc.9");
  ASSERT_TRUE(up.download_and_install());
  EXPECT_EQ(slurp(exe), "build rc.9");
}
