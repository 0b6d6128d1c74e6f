// The lookup proof's JSON form and the verifier's refusals: every tampering of the fixture's
// proofs gives its exact error.

#include <gtest/gtest.h>

#include <functional>
#include <vl/json/json.hpp>
#include <vl/keytrans/keytrans.hpp>

#include "kt_fixture.hpp"

namespace {

using namespace kt_fixture;
using vl::keytrans::Error;
using vl::keytrans::LookupProof;

// Alice's version-2 proof at epoch 3, as text and parsed.
const std::string& alice_text() {
  // Built on first use and kept for the whole run. The directory behind it is a temporary, but the
  // text does not depend on it afterwards.
  static const std::string text =
      vl::keytrans::write_lookup_proof(three_epochs().prove_lookup(vl::as_bytes(kAlice)).value());
  return text;
}

// Parses the text anew on each call, so an edit to one tree cannot reach the next case.
vl::json::Value alice_tree() { return vl::json::parse(alice_text()).value(); }

// Applies the edit to a fresh tree and writes it back as text, which keeps the rest of the proof
// valid.
std::string edited(const std::function<void(vl::json::Value&)>& edit) {
  vl::json::Value v = alice_tree();
  edit(v);
  return vl::json::write(v);
}

// The key must be present, since the result of find is dereferenced unchecked. The reference
// points into v and lives no longer than it.
vl::json::Value& member(vl::json::Value& v, std::string_view key) { return *v.find(key); }
// Needs a path with at least one sibling; the fixture's proofs have them.
vl::json::Value& first_sibling(vl::json::Value& v, std::string_view path) {
  return (*member(member(v, path), "siblings").as_array())[0];
}

TEST(ProofJson, ParsesWhatTheWriterWritesInAnyCaseAndOrder) {
  const auto p = vl::keytrans::parse_lookup_proof(alice_text());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 2u);
  // The edits in the verifier tests rely on these counts: they index existence siblings up to 1
  // and freshness siblings up to 2.
  EXPECT_EQ(p->existence_proof.siblings.size(), 2u);
  EXPECT_EQ(p->freshness_proof.size(), 3u);
  // Upper-case hex, members in another order, unknown members at every level, white space.
  std::string upper = edited([](vl::json::Value& v) {
    // Raises the hex of the top-level strings, that is the value, the nonce and the VRF proofs.
    // Hashes inside the paths stay in lower case, so the text mixes both.
    for (auto& m : *v.as_object())
      if (m.value.is_string())
        *m.value.as_string() = [&] {
          std::string s = *m.value.as_string();
          // The cast to unsigned char is needed because toupper is undefined for negative values
          // other than EOF.
          for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return s;
        }();
    std::reverse(v.as_object()->begin(), v.as_object()->end());
    // Unknown members go in at the top level, in a path and in a sibling, each with a different
    // kind of value.
    v.set("extra", vl::json::Value::array({vl::json::Value::object()}));
    member(v, "marker_proof").set("note", vl::json::Value::string("x"));
    first_sibling(v, "existence_proof").set("z", vl::json::Value::null());
  });
  upper = "\n\t " + upper + " \r\n";
  const auto q = vl::keytrans::parse_lookup_proof(upper);
  ASSERT_TRUE(q);
  // The comparison is between parsed proofs, so it holds whatever the case, order and spacing of
  // the text.
  EXPECT_EQ(*q, *p);
}

// Takes the number as text, so forms such as 2.0, 2e0 or a value above the u64 range reach the
// parser as they stand.
vl::json::Value num(std::string_view t) { return vl::json::Value::number_text(t); }
vl::json::Value str(std::string t) { return vl::json::Value::string(std::move(t)); }

TEST(ProofJson, RefusesMalformedText) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const char* key :
       {"epoch", "value", "version", "existence_vrf_proof", "existence_proof", "marker_vrf_proof",
        "marker_proof", "freshness_vrf_proof", "freshness_proof", "commitment_nonce"}) {
    // Removes one of the ten members at a time, which shows that none of them is optional.
    cases.emplace_back(std::string("missing ") + key, edited([&](vl::json::Value& v) {
                         auto& o = *v.as_object();
                         std::erase_if(o, [&](const vl::json::Member& m) { return m.key == key; });
                       }));
  }
  // Setting an existing key replaces its value, so these cases fail on the value and not on a
  // duplicate key.
  auto set = [](std::string_view key, vl::json::Value x) {
    return edited([&](vl::json::Value& v) { v.set(std::string(key), x); });
  };
  std::string nested = "1";
  // Eight arrays inside the outer object make nine levels, one more than the parser takes.
  for (int i = 0; i < 8; ++i) nested = "[" + nested + "]";
  std::string many = edited([](vl::json::Value& v) {
    // Repeats the first sibling up to 257 entries, one more than a tree of 256 levels can supply.
    auto& arr = *member(member(v, "freshness_proof"), "siblings").as_array();
    const auto s = arr[0];
    while (arr.size() < 257) arr.push_back(s);
  });
  // Two hex digits make a byte, so 2050 digits are 1025 bytes, 158 are 79 and 62 are 31. The epoch
  // 18446744073709551616 is 2^64, the first value that does not fit. Cases using substr(1) drop
  // the opening brace and put another member in front.
  const std::vector<std::pair<std::string, std::string>> more = {
      {"duplicate key", "{\"epoch\":3," + alice_text().substr(1)},
      {"duplicate nested key", edited([](vl::json::Value& v) {
         // Appends to the member list directly, because set would replace the leaf instead of
         // adding a second one.
         member(v, "existence_proof").as_object()->push_back({"leaf", str(std::string(64, '0'))});
       })},
      {"trailing text", alice_text() + "x"},
      {"a second object", alice_text() + "{}"},
      {"nesting of 9 levels", "{\"deep\":" + nested + "," + alice_text().substr(1)},
      {"not an object", "[" + alice_text() + "]"},
      {"not JSON", alice_text().substr(0, 100)},
      {"empty value", set("value", str(""))},
      {"value of 1025 bytes", set("value", str(std::string(2050, 'a')))},
      {"odd-length value", set("value", str("abc"))},
      {"version 0", set("version", num("0"))},
      {"negative version", set("version", num("-2"))},
      {"version 2.0", set("version", num("2.0"))},
      {"version 2e0", set("version", num("2e0"))},
      {"version as text", set("version", str("2"))},
      {"epoch above u64", set("epoch", num("18446744073709551616"))},
      {"79-byte VRF proof", set("marker_vrf_proof", str(std::string(158, 'a')))},
      {"non-hex nonce", set("commitment_nonce", str(std::string(63, 'a') + "g"))},
      {"31-byte sibling hash", edited([&](vl::json::Value& v) {
         first_sibling(v, "existence_proof").set("hash", str(std::string(62, 'a')));
       })},
      {"31-byte leaf", edited([&](vl::json::Value& v) {
         member(v, "existence_proof").set("leaf", str(std::string(62, 'a')));
       })},
      {"depth 0", edited([&](vl::json::Value& v) {
         // Depths run from 1 to 256; this case and the next lie just outside either end.
         first_sibling(v, "existence_proof").set("depth", num("0"));
       })},
      {"depth 257", edited([&](vl::json::Value& v) {
         first_sibling(v, "marker_proof").set("depth", num("257"));
       })},
      {"sibling as an array", edited([&](vl::json::Value& v) {
         // The sibling keeps a depth and a hash of the right size but holds them in an array, so
         // its shape alone is wrong.
         first_sibling(v, "existence_proof") =
             vl::json::Value::array({num("1"), str(std::string(64, 'a'))});
       })},
      {"sibling without hash", edited([&](vl::json::Value& v) {
         auto& o = *first_sibling(v, "freshness_proof").as_object();
         o.pop_back();
       })},
      {"path without siblings", edited([&](vl::json::Value& v) {
         member(v, "freshness_proof") = vl::json::Value::object();
       })},
      {"257 siblings", many},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // The parser reports one error for all of these, so the case name in the output is what tells
  // them apart.
  for (const auto& [what, text] : cases) {
    const auto p = vl::keytrans::parse_lookup_proof(text);
    ASSERT_FALSE(p) << what;
    EXPECT_EQ(p.error(), Error::MalformedProof) << what;
  }
}

TEST(ProofJson, SizeAndDepthLimits) {
  std::string padded = alice_text();
  // Trailing spaces are allowed, so the padded text is still a good proof and its length alone
  // decides. One more space has to give ProofTooLarge, not MalformedProof.
  padded.resize(vl::keytrans::kMaxProofText, ' ');
  EXPECT_TRUE(vl::keytrans::parse_lookup_proof(padded));
  padded.push_back(' ');
  EXPECT_EQ(vl::keytrans::parse_lookup_proof(padded).error(), Error::ProofTooLarge);
  std::string nested = "1";
  // Seven arrays and the outer object make eight levels, the deepest nesting accepted.
  for (int i = 0; i < 7; ++i) nested = "[" + nested + "]";
  EXPECT_TRUE(
      vl::keytrans::parse_lookup_proof("{\"deep\":" + nested + "," + alice_text().substr(1)));
  // A value of exactly 1024 bytes and epoch 0 are well formed (the verifier refuses them).
  EXPECT_TRUE(vl::keytrans::parse_lookup_proof(edited([](vl::json::Value& v) {
    // 2048 digits are 1024 bytes, the longest value allowed.
    v.set("value", vl::json::Value::string(std::string(2048, 'a')));
  })));
  EXPECT_TRUE(vl::keytrans::parse_lookup_proof(
      edited([](vl::json::Value& v) { v.set("epoch", vl::json::Value::number(0)); })));
}

// One change to a parsed proof and the error it must give. The edits bypass the parser, so the
// verifier has to check the form of a proof itself.
struct Tamper {
  const char* what;
  std::function<void(LookupProof&)> edit;
  Error error;
};

TEST(VerifyLookup, EveryTamperingGivesItsError) {
  const LookupProof good = vl::keytrans::parse_lookup_proof(alice_text()).value();
  const auto pk = hex(kPkHex), root = hex(kRoot3);
  // The unchanged proof must pass first, so that each refusal below can be put down to its edit.
  ASSERT_TRUE(vl::keytrans::verify_lookup(kDomain, pk, root, 3, vl::as_bytes(kAlice), good));
  // Flips the lowest bit of one byte, the first unless an index is given, which keeps the length
  // right.
  auto flip = [](auto& bytes, std::size_t i = 0) { bytes[i] ^= 0x01; };
  const vl::keytrans::Hash h = fixed<32>(std::string(64, 'c'));

  // Where an edit breaks several parts, the expected error also fixes the order of the checks:
  // swapping the existence and freshness VRF proofs spoils both, and existence is reported. Epoch
  // 4 is out of range at current epoch 3, while epoch 2 is in range and fails later, at the
  // commitment.
  const Tamper cases[] = {
      {"existence siblings descending",
       [](LookupProof& p) {
         // Siblings must come in strictly rising depth, so swapping two is refused as malformed
         // before any hashing matters; a repeated depth fails the same way.
         std::swap(p.existence_proof.siblings[0], p.existence_proof.siblings[1]);
       },
       Error::MalformedProof},
      {"repeated marker depth",
       [](LookupProof& p) { p.marker_proof.siblings[1].depth = p.marker_proof.siblings[0].depth; },
       Error::MalformedProof},
      {"default hash in freshness",
       [](LookupProof& p) {
         // A sibling that is an empty subtree has to be left out, so that a path has a single
         // form. Depth 256 is the largest allowed, which keeps the order rising and leaves the
         // hash as the reason for refusal.
         p.freshness_proof.push_back({256, vl::keytrans::empty_hash(0)});
       },
       Error::MalformedProof},
      {"depth 0", [](LookupProof& p) { p.freshness_proof[0].depth = 0; }, Error::MalformedProof},
      {"version 0", [](LookupProof& p) { p.version = 0; }, Error::MalformedProof},
      {"empty value", [](LookupProof& p) { p.value.clear(); }, Error::MalformedProof},
      {"value of 1025 bytes", [](LookupProof& p) { p.value.resize(1025); }, Error::MalformedProof},
      {"epoch 0", [](LookupProof& p) { p.epoch = 0; }, Error::EpochOutOfRange},
      {"epoch E + 1", [](LookupProof& p) { p.epoch = 4; }, Error::EpochOutOfRange},
      {"version 3", [](LookupProof& p) { p.version = 3; }, Error::ExistenceVrfInvalid},
      {"version 1", [](LookupProof& p) { p.version = 1; }, Error::ExistenceVrfInvalid},
      {"flipped existence VRF proof", [&](LookupProof& p) { flip(p.existence_vrf_proof, 40); },
       Error::ExistenceVrfInvalid},
      {"existence and freshness VRF proofs swapped",
       [](LookupProof& p) { std::swap(p.existence_vrf_proof, p.freshness_vrf_proof); },
       Error::ExistenceVrfInvalid},
      {"another epoch in range", [](LookupProof& p) { p.epoch = 2; }, Error::CommitmentMismatch},
      {"changed value", [&](LookupProof& p) { flip(p.value, 31); }, Error::CommitmentMismatch},
      {"shorter value", [](LookupProof& p) { p.value.pop_back(); }, Error::CommitmentMismatch},
      {"changed nonce", [&](LookupProof& p) { flip(p.commitment_nonce, 5); },
       Error::CommitmentMismatch},
      {"changed existence leaf", [&](LookupProof& p) { flip(p.existence_proof.leaf); },
       Error::CommitmentMismatch},
      {"flipped existence sibling",
       [&](LookupProof& p) { flip(p.existence_proof.siblings[1].hash); },
       Error::ExistencePathInvalid},
      {"dropped existence sibling", [](LookupProof& p) { p.existence_proof.siblings.pop_back(); },
       Error::ExistencePathInvalid},
      {"extra existence sibling",
       [&](LookupProof& p) {
         // Depth 200 is in range and after the real siblings, and the hash is not a default one.
         // The proof is therefore well formed and fails because the path leads to another root.
         p.existence_proof.siblings.push_back({200, h});
       },
       Error::ExistencePathInvalid},
      {"flipped marker VRF proof", [&](LookupProof& p) { flip(p.marker_vrf_proof, 50); },
       Error::MarkerVrfInvalid},
      {"marker and freshness VRF proofs swapped",
       [](LookupProof& p) { std::swap(p.marker_vrf_proof, p.freshness_vrf_proof); },
       Error::MarkerVrfInvalid},
      {"zero marker leaf", [](LookupProof& p) { p.marker_proof.leaf = {}; },
       Error::MarkerPathInvalid},
      {"changed marker leaf", [&](LookupProof& p) { flip(p.marker_proof.leaf, 9); },
       Error::MarkerPathInvalid},
      {"flipped marker sibling", [&](LookupProof& p) { flip(p.marker_proof.siblings[0].hash, 3); },
       Error::MarkerPathInvalid},
      {"flipped freshness VRF proof", [&](LookupProof& p) { flip(p.freshness_vrf_proof, 70); },
       Error::FreshnessVrfInvalid},
      {"flipped freshness sibling", [&](LookupProof& p) { flip(p.freshness_proof[2].hash, 31); },
       Error::FreshnessPathInvalid},
      {"dropped freshness sibling", [](LookupProof& p) { p.freshness_proof.pop_back(); },
       Error::FreshnessPathInvalid},
  };
  for (const Tamper& c : cases) {
    // Starts from the good proof again, so edits never add up.
    LookupProof p = good;
    c.edit(p);
    const auto r = vl::keytrans::verify_lookup(kDomain, pk, root, 3, vl::as_bytes(kAlice), p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << vl::keytrans::message(r.error());
  }
}

// Here the proof stays intact and the key, root, epoch or label given to the verifier is wrong.
TEST(VerifyLookup, WrongInputsAroundTheProof) {
  const LookupProof p = vl::keytrans::parse_lookup_proof(alice_text()).value();
  const auto pk = hex(kPkHex), root = hex(kRoot3);
  // A 1 followed by 31 zero bytes encodes the identity point of edwards25519. It has the right
  // length, so the refusal has to come from checking the point itself.
  const vl::Bytes identity = [] {
    vl::Bytes b(32, 0);
    b[0] = 1;
    return b;
  }();
  // This key is a valid point, so it passes the key check and fails when the VRF proof is
  // verified.
  const vl::Bytes other_key =
      hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  vl::Bytes other_root = root;
  other_root[0] ^= 0x80;
  // Length and point errors are told apart from proofs that do not match: a 33-byte root gives
  // BadRoot, but a 32-byte root of another tree gives ExistencePathInvalid. The root of epoch 2
  // fails in this way because Alice's version 2 was added at epoch 3.
  const struct {
    const char* what;
    vl::Bytes pk, root;
    std::uint64_t current;
    std::string_view label;
    Error error;
  } cases[] = {
      {"31-byte key", vl::Bytes(pk.begin(), pk.end() - 1), root, 3, kAlice, Error::BadVrfKey},
      {"empty key", {}, root, 3, kAlice, Error::BadVrfKey},
      {"identity key", identity, root, 3, kAlice, Error::BadVrfKey},
      {"33-byte root", pk,
       [&] {
         // Works on a copy with one byte added, so the good root stays as it is for the other
         // rows.
         auto r = root;
         r.push_back(0);
         return r;
       }(),
       3, kAlice, Error::BadRoot},
      {"another valid VRF key", other_key, root, 3, kAlice, Error::ExistenceVrfInvalid},
      {"another label", pk, root, 3, "username:alicf", Error::ExistenceVrfInvalid},
      {"another root", pk, other_root, 3, kAlice, Error::ExistencePathInvalid},
      {"an older root", pk, hex(kRoot2), 3, kAlice, Error::ExistencePathInvalid},
      {"current epoch below the proof's", pk, root, 2, kAlice, Error::EpochOutOfRange},
  };
  for (const auto& c : cases) {
    const auto r =
        vl::keytrans::verify_lookup(kDomain, c.pk, c.root, c.current, vl::as_bytes(c.label), p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(VerifyLookup, ErrorMessages) {
  // The texts are compared word for word. Two of them spell out limits, 131072 bytes of proof text
  // and values of 1 to 1024 bytes, so a change to either limit needs a change here as well.
  const std::pair<Error, std::string_view> table[] = {
      {Error::BadVrfKey, "VRF public key is not a valid 32-byte point"},
      {Error::BadRoot, "root hash is not 32 bytes"},
      {Error::ProofTooLarge, "lookup proof text is larger than 131072 bytes"},
      {Error::MalformedProof, "lookup proof is malformed"},
      {Error::EpochOutOfRange, "lookup proof epoch is outside 1 to the current epoch"},
      {Error::ExistenceVrfInvalid, "existence VRF proof did not verify"},
      {Error::MarkerVrfInvalid, "marker VRF proof did not verify"},
      {Error::FreshnessVrfInvalid, "freshness VRF proof did not verify"},
      {Error::CommitmentMismatch, "existence leaf does not match the committed value"},
      {Error::ExistencePathInvalid, "existence path does not lead to the root"},
      {Error::MarkerPathInvalid, "marker path does not lead to the root"},
      {Error::FreshnessPathInvalid, "freshness path does not lead to the root"},
      {Error::BadUpdate,
       "update batch is empty, repeats a label or has a value outside 1 to 1024 bytes"},
      {Error::StateInconsistent, "directory state does not reproduce its root"},
  };
  for (const auto& [e, text] : table) EXPECT_EQ(vl::keytrans::message(e), text);
}

}  // namespace
