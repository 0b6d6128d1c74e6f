/*
 * Checks how a backup file's header is read and written, how its key is derived from a passphrase,
 * and which verdict the gate and policy rules give. The header tests assemble files byte by byte,
 * so the layout is held against something other than the code's own writer. Key tests compare with
 * fixed answers over one shared salt, first by calling the derivations directly and then through a
 * parsed header. The gate and policy tables start from a record that passes, change it row by row
 * and expect the first failing rule to decide, so the order of the rules is part of what is
 * tested.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <velsora/model/backup.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::model {
namespace {

namespace crypto = vl::crypto;

// Sixteen distinct bytes, so a salt read from the wrong offset cannot compare equal. The fixed
// keys below depend on these exact values.
const BackupSalt kSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Builds the layout by hand: 8 bytes of magic, 1 of kdf id, three 4-byte figures and 16 of salt
// make 37, and the sealed body follows. Nothing is range-checked, which lets the tests build
// headers that must be refused.
vl::Bytes v2_file(std::uint8_t kdf, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                  vl::ByteView body = {}) {
  vl::Bytes f(kBackupMagicV2.begin(), kBackupMagicV2.end());
  f.push_back(kdf);
  // The figures are little-endian and stand in the order memory, passes, lanes: 65'536 becomes the
  // bytes 00 00 01 00.
  vl::put_u32le(f, m);
  vl::put_u32le(f, t);
  vl::put_u32le(f, p);
  f.insert(f.end(), kSalt.begin(), kSalt.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The older layout is magic and salt alone, 8 + 16 = 24 bytes before the body. It carries no cost
// figures, so the reader has to supply them.
vl::Bytes v1_file(vl::ByteView body = {}) {
  vl::Bytes f(kBackupMagicV1.begin(), kBackupMagicV1.end());
  f.insert(f.end(), kSalt.begin(), kSalt.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Comparing keys as text lets a failed check print both of them next to the table's hex strings.
std::string hex(const crypto::Secret<32>& key) { return crypto::hex_encode(key.view()); }

// The test for failure must come first, because error() may be called only on a result that holds
// no value.
bool is_backup_open(const std::expected<BackupHeader, AppError>& r) {
  return !r && r.error().kind() == AppErrorKind::BackupOpen;
}

TEST(BackupHeader, VersionTwoFieldsAndVerdict) {
  const vl::Bytes body = {9, 9, 9};
  // A body of three bytes makes its start and its length separately checkable.
  const vl::Bytes file = v2_file(1, 65'536, 3, 1, body);
  auto h = parse_backup_header(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format_version, 2);
  EXPECT_EQ(h->salt, kSalt);
  // Comparing addresses, not contents, shows that sealed_body is a view into the caller's buffer
  // at offset 37. The file's bytes must therefore outlive any use of it.
  EXPECT_EQ(h->sealed_body.data(), file.data() + 37);
  EXPECT_EQ(h->sealed_body.size(), 3u);
  EXPECT_EQ(h->kdf_name, "argon2id");
  EXPECT_EQ(h->memory_kib, 65'536u);
  EXPECT_EQ(h->passes, 3u);
  EXPECT_EQ(h->lanes, 1u);
  EXPECT_EQ(h->label, "ACCEPTED_COMPATIBILITY_RESTORE");
  EXPECT_TRUE(h->current_params);
  EXPECT_FALSE(h->reseal_recommended);
  // A header claims no key strength, so the recovery gate refuses it: every header reports
  // ACCOUNT_RECOVERY_REJECTED, and nothing acts on it.
  EXPECT_EQ(h->verdict, KdfPolicyVerdict::AccountRecoveryRejected);
  EXPECT_EQ(kdf_policy_verdict_name(h->verdict), "ACCOUNT_RECOVERY_REJECTED");
  EXPECT_FALSE(h->policy_accepted);
}

TEST(BackupHeader, VersionOneFieldsAndVerdict) {
  const vl::Bytes file = v1_file(vl::Bytes{1});
  auto h = parse_backup_header(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format_version, 1);
  EXPECT_EQ(h->salt, kSalt);
  EXPECT_EQ(h->sealed_body.data(), file.data() + 24);
  EXPECT_EQ(h->sealed_body.size(), 1u);
  EXPECT_EQ(h->kdf_name, "pbkdf2-hmac-sha512");
  // No memory figure applies to PBKDF2, so it reads as 0. The 210'000 passes and the single lane
  // are not in the file either: they belong to the format.
  EXPECT_EQ(h->memory_kib, 0u);
  EXPECT_EQ(h->passes, 210'000u);
  EXPECT_EQ(h->lanes, 1u);
  EXPECT_EQ(h->label, "ACCEPTED_LEGACY_RESEAL_RECOMMENDED");
  EXPECT_FALSE(h->current_params);
  EXPECT_TRUE(h->reseal_recommended);
  EXPECT_EQ(h->verdict, KdfPolicyVerdict::AccountRecoveryRejected);
  EXPECT_FALSE(h->policy_accepted);
}

// Rows sit on both sides of each limit: memory up to 1'048'576 KiB, passes from 1 to 64, lanes
// from 1 to 16. A memory of 0 still reads, since the header rules set no lower bound for it; the
// derivation refuses it later.
TEST(BackupHeader, ChecksTable) {
  struct Case {
    const char* what;
    vl::Bytes file;
    bool read;
  };
  // Both have an empty body and so are the shortest files that read; dropping their last byte
  // gives the 36 and 23 byte rows.
  const vl::Bytes v2 = v2_file(1, 65'536, 3, 1);
  const vl::Bytes v1 = v1_file();
  // The magic is compared byte for byte, so a change of case is a different magic.
  vl::Bytes lower = v2;
  lower[0] = 'v';
  vl::Bytes shifted = v2;
  // A leading blank is not skipped: the magic must stand at offset 0.
  shifted.insert(shifted.begin(), ' ');
  // Seven bytes cannot hold even the magic. The file with the other magic has 8 + 40 = 48 bytes,
  // longer than either header, so its refusal comes from the magic and not from its length.
  const Case cases[] = {
      {"7 bytes", vl::Bytes(v2.begin(), v2.begin() + 7), false},
      {"36-byte v2", vl::Bytes(v2.begin(), v2.end() - 1), false},
      {"23-byte v1", vl::Bytes(v1.begin(), v1.end() - 1), false},
      {"37-byte v2", v2, true},
      {"24-byte v1", v1, true},
      {"kdf id 0", v2_file(0, 65'536, 3, 1), false},
      {"kdf id 2", v2_file(2, 65'536, 3, 1), false},
      {"m above 1 GiB", v2_file(1, 1'048'577, 3, 1), false},
      {"m 1 GiB", v2_file(1, 1'048'576, 3, 1), true},
      {"m 0", v2_file(1, 0, 3, 1), true},
      {"t 0", v2_file(1, 65'536, 0, 1), false},
      {"t 65", v2_file(1, 65'536, 65, 1), false},
      {"t 64", v2_file(1, 65'536, 64, 1), true},
      {"p 0", v2_file(1, 65'536, 3, 0), false},
      {"p 17", v2_file(1, 65'536, 3, 17), false},
      {"p 16", v2_file(1, 65'536, 3, 16), true},
      {"lower-case magic", lower, false},
      {"magic at offset 1", shifted, false},
      {"other magic", vl::to_bytes("VELSBAK3" + std::string(40, '\0')), false},
      {"empty", vl::Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto h = parse_backup_header(c.file);
    if (c.read) {
      EXPECT_TRUE(h) << c.what;
    } else {
      // Refusals of every sort in this table share one error kind, so a caller cannot tell a short
      // file from a bad figure by it.
      EXPECT_TRUE(is_backup_open(h)) << c.what;
    }
  }
}

// The figures must equal an export's exactly; being stronger does not count. Two lanes, 65'535 KiB
// and four passes each differ in one figure, and each leads to a reseal being recommended.
TEST(BackupHeader, CurrentParamsOnlyForTheExportFigures) {
  EXPECT_TRUE(parse_backup_header(v2_file(1, 65'536, 3, 1))->current_params);
  for (const auto& f :
       {v2_file(1, 65'536, 3, 2), v2_file(1, 65'535, 3, 1), v2_file(1, 65'536, 4, 1)}) {
    auto h = parse_backup_header(f);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->current_params);
    EXPECT_TRUE(h->reseal_recommended);
  }
  // 65'000 KiB is about 63.5 MiB, so a trip through whole MiB would come back as 64'512. The file
  // is a temporary that is gone after this statement, so sealed_body must not be read from this
  // result.
  auto odd = parse_backup_header(v2_file(1, 65'000, 3, 1));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->memory_kib, 65'000u);  // kept in KiB; the policy alone works in MiB
}

// Ties the writer to the hand-built layout, then to the reader, so that a change to one side alone
// fails here.
TEST(BackupHeader, ExportHeaderReadsBackAsCurrent) {
  vl::Bytes file;
  write_backup_header_v2(kSalt, file);
  ASSERT_EQ(file.size(), kBackupHeaderV2Len);
  EXPECT_EQ(file, v2_file(1, 65'536, 3, 1));
  // One byte after the header must come back as a body of length one, which shows that the header
  // ends where the writer stopped.
  file.push_back(42);
  auto h = parse_backup_header(file);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->current_params);
  EXPECT_EQ(h->sealed_body.size(), 1u);
}

// Expected keys computed with an independent Argon2id (@noble/hashes) and Python's hashlib
// PBKDF2, over the salt 00..0f.
TEST(BackupKey, Argon2idKnownAnswers) {
  struct Case {
    std::string_view passphrase;
    std::uint32_t m, t, p;
    std::string_view key;
  };
  // The first rows use little memory to stay quick; the last uses an export's own cost and a
  // passphrase with non-ASCII bytes. An empty passphrase is derived like any other.
  const Case cases[] = {
      {"correct horse battery", 8, 1, 1,
       "0dfe509cfb319e6f63967799aad3c4d9ce06d7e9abef9f74dcc45d30eda9d60c"},
      {"correct horse battery", 32, 2, 4,
       "2a87e93d91bc6041c1d486ecf2ffa7ae9c7edb41a8b25a05628c5f5ef390d847"},
      {"", 64, 1, 2, "f97127dd77ad5cf039f38de1d64c55eb2b597a7e3ab8276f2eb18127e1d70c73"},
      {"p\xc3\xa4ssw\xc3\xb6rd", 65'536, 3, 1,
       "d51cc808231c97b01a8856d3eb85f23516f18ef6092a2664677ccf447679c1b9"},
  };
  for (const auto& c : cases) {
    // Bypasses the header, so a wrong key here points at the derivation itself and not at the
    // parsing.
    auto key = derive_backup_key_argon2(vl::as_bytes(c.passphrase), kSalt, c.m, c.t, c.p);
    ASSERT_TRUE(key) << c.passphrase;
    EXPECT_EQ(hex(*key), c.key) << c.passphrase << " m=" << c.m;
  }
}

// The passphrase's bytes go in as given, with no Unicode normalisation and no trimming. An a with
// diaeresis is c3 a4 when composed and 61 cc 88 when decomposed, so text that looks the same can
// open different backups. Adding normalisation would lock out users whose files were sealed
// without it.
TEST(BackupKey, Pbkdf2KnownAnswers) {
  struct Case {
    std::string_view passphrase;
    std::string_view key;
  };
  const Case cases[] = {
      {"correct horse battery", "8bc3046c9127b6568580b3a722c21780ed1a3c5e0362cec7e9f97529c31d5df7"},
      {"", "461502770aca7bc6ddd0dcc1adb20ee7b6a1fe046a6fc772ef19388d30179df7"},
      // The same word composed (NFC), decomposed (NFD), and with a leading space: three keys.
      {"p\xc3\xa4ssw\xc3\xb6rd",
       "8bceac82029012a87920655545a3df5b6a944a3724294a5b9074f973085c0efb"},
      {"pa\xcc\x88sswo\xcc\x88rd",
       "d0190934d0a885d70fdedcde7e58576b9caa8d188e844bad829e171792450f87"},
      {" p\xc3\xa4ssw\xc3\xb6rd",
       "d12302e43fafd33c316b3abd5c7a293834d92f99e2002a34bf88751a5d34680b"},
  };
  for (const auto& c : cases) {
    // No cost is passed and the key comes back directly, not wrapped in a result: this derivation
    // has fixed figures and reports no failure.
    EXPECT_EQ(hex(derive_backup_key_pbkdf2(vl::as_bytes(c.passphrase), kSalt)), c.key)
        << c.passphrase;
  }
}

// Argon2 needs at least 8 KiB for each lane, so with two lanes 15 is refused and 16 is enough.
// Zero passes or zero lanes are refused as well.
TEST(BackupKey, Argon2idRefusesFiguresItCannotUse) {
  struct Case {
    std::uint32_t m, t, p;
    bool ok;
  };
  // In the last row 0x1000000 lanes need 2^27 KiB, which 0xFFFFFFFF exceeds, so the memory rule
  // would let it through. It fails because Argon2 allows at most 2^24 - 1 lanes.
  const Case cases[] = {
      {8, 1, 1, true},  {15, 1, 2, false}, {16, 1, 2, true}, {7, 1, 1, false},
      {8, 0, 1, false}, {8, 1, 0, false},  {0, 3, 1, false}, {0xFFFFFFFF, 1, 0x1000000, false},
  };
  for (const auto& c : cases) {
    auto key = derive_backup_key_argon2(vl::as_bytes("pw"), kSalt, c.m, c.t, c.p);
    EXPECT_EQ(key.has_value(), c.ok) << c.m << "/" << c.t << "/" << c.p;
    if (!key) {
      // The text is compared too, so a user reads the same message as for other backups that
      // cannot be opened.
      EXPECT_EQ(message(key.error()), message(AppError(AppErrorKind::BackupOpen)));
    }
  }
  // Passphrases that differ only in surrounding spaces give different keys.
  auto a = derive_backup_key_argon2(vl::as_bytes("pw"), kSalt, 8, 1, 1);
  auto b = derive_backup_key_argon2(vl::as_bytes("pw "), kSalt, 8, 1, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(*a), hex(*b));
}

// Expects keys already listed in the two tables of known answers, so what is tested here is the
// choice of derivation and the passing on of salt and figures.
TEST(BackupKey, TheHeaderChoosesItsDerivation) {
  const auto pw = vl::as_bytes("correct horse battery");
  // The file's bytes are gone after this line. The derivation can still run because it needs the
  // salt and the figures, not sealed_body.
  auto h1 = parse_backup_header(v1_file());
  ASSERT_TRUE(h1);
  auto k1 = derive_backup_key(*h1, pw);
  ASSERT_TRUE(k1);
  EXPECT_EQ(hex(*k1), "8bc3046c9127b6568580b3a722c21780ed1a3c5e0362cec7e9f97529c31d5df7");

  // The three figures differ from one another, so handing them on in the wrong order could not
  // give the expected key.
  auto h2 = parse_backup_header(v2_file(1, 32, 2, 4));
  ASSERT_TRUE(h2);
  auto k2 = derive_backup_key(*h2, pw);
  ASSERT_TRUE(k2);
  EXPECT_EQ(hex(*k2), "2a87e93d91bc6041c1d486ecf2ffa7ae9c7edb41a8b25a05628c5f5ef390d847");

  // m = 0 reads, and is refused by the derivation.
  auto zero = parse_backup_header(v2_file(1, 0, 3, 1));
  ASSERT_TRUE(zero);
  auto refused = derive_backup_key(*zero, pw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::BackupOpen);
}

// The header's rules alone say what a restore derives: figures far above an export's (more
// memory, more work than memory times passes of an export's) are derived as asked, each the key
// Argon2id gives for them. The limits themselves are derived in the desktop core's restore test.
TEST(BackupKey, EveryCostTheHeaderRulesAcceptIsDerived) {
  struct Case {
    std::uint32_t m, t, p;
  };
  // In numbers: 262'145 is 4 x 65'536 + 1; 65'537 x 16 is 1'048'592 KiB, 16 more than 1 GiB; and
  // 16 lanes at 8 KiB each need the 128.
  const Case cases[] = {
      {262'145, 1, 1},  // above four times an export's memory
      {65'537, 16, 1},  // memory times passes above 1 GiB
      {128, 64, 16},    // the most passes and lanes, with the least memory they allow
  };
  for (const auto& c : cases) {
    auto h = parse_backup_header(v2_file(1, c.m, c.t, c.p));
    ASSERT_TRUE(h) << c.m << " x " << c.t;
    auto key = derive_backup_key(*h, vl::as_bytes("pw"));
    ASSERT_TRUE(key) << c.m << " x " << c.t;
    // The reference key comes from the same Argon2id function called directly, so this shows that
    // the header path adds no cap of its own; correctness of the keys rests on the known answers.
    auto want = derive_backup_key_argon2(vl::as_bytes("pw"), h->salt, c.m, c.t, c.p);
    ASSERT_TRUE(want);
    EXPECT_TRUE(std::equal(key->view().begin(), key->view().end(), want->view().begin()));
  }
}

TEST(BackupKey, MemoryThatCannotBeHadIsABackupThatCannotBeOpened) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves a vast range of addresses for itself, which a cap on address space
  // would break. Two forms of the check are needed because compilers announce it differently.
  GTEST_SKIP() << "address space limits do not mix with the address sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "address space limits do not mix with the address sanitizer";
#endif
#endif
  // In a child whose address space is capped below what the header asks for (1 GiB).
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 512 << 20 is 512 MiB, half of what is asked for, so the allocation must fail. The limit is
    // set in the child because it would otherwise hold for the tests that follow.
    rlimit limit{512ul << 20, 512ul << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    auto key = derive_backup_key_argon2(vl::as_bytes("pw"), kSalt, kBackupMaxMemoryKib, 1, 1);
    // A failed expectation in the child would not reach the parent's report, so the outcome
    // travels as the exit status: 0 for the expected refusal, 1 for another result, 3 if the limit
    // could not be set. _exit also skips the exit handlers and buffered output inherited from the
    // parent.
    _exit(!key && key.error().kind() == AppErrorKind::BackupOpen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exception that escaped or a fault would end the child by a signal, and its exit status
  // would then mean nothing, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status)) << "the derivation crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every verdict reads as a name of its own, in the log's form; a value past the last one reads
// as nothing. What name a real failure gives is the policy table's below.
TEST(KdfPolicyVerdict, EachVerdictHasANameOfItsOwn) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kKdfPolicyVerdicts; ++i) {
    const std::string_view name = kdf_policy_verdict_name(static_cast<KdfPolicyVerdict>(i));
    // Needed beside the check of the letters, because all_of is true for an empty name.
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_TRUE(std::all_of(name.begin(), name.end(),
                            [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }))
        << i << ": " << name;
    // insert reports false when the name is already in the set, which is how two verdicts sharing
    // a name are found.
    EXPECT_TRUE(seen.insert(name).second) << i << ": " << name;
  }
  // The count doubles as the first value past the end, since the verdicts are numbered from 0
  // without gaps.
  EXPECT_EQ(kdf_policy_verdict_name(static_cast<KdfPolicyVerdict>(kKdfPolicyVerdicts)), "");
}

// Stands at the lowest passing figures: 127 key bits, a 31-byte digest or a 31-byte sealing key
// would fail. A row can therefore trip one rule with one small change. Mode, level, quorum and
// approval keep their defaults.
BackupGateRecord passing_gate() {
  BackupGateRecord r;
  r.enabled = true;
  r.key_bits = 128;
  r.key_digest_len = 32;
  r.server_authentication = r.server_rate_limit = r.opaque_identifier = true;
  r.sealing_key_len = 32;
  return r;
}

TEST(BackupGate, FirstFailingTestGivesTheCode) {
  struct Case {
    std::function<void(BackupGateRecord&)> change;
    std::uint8_t code;
  };
  const Case cases[] = {
      {[](auto&) {}, 0},
      {[](auto& r) {
         // Breaks two rules at once: the expected 1 and not 2 shows that the enabled flag is
         // tested before the mode.
         r.enabled = false;
         r.mode = 3;
       },
       1},
      {[](auto& r) { r.mode = 3; }, 2},
      {[](auto& r) { r.key_bits = 127; }, 3},
      {[](auto& r) {
         // Level 1 raises the least key strength from 128 to 192 bits, so 191 fails here although
         // it would pass at the default level.
         r.level = 1;
         r.key_bits = 191;
       },
       3},
      {[](auto& r) { r.key_digest_len = 31; }, 4},
      {[](auto& r) {
         // A threshold of 1 is refused even with five devices present: a quorum needs at least
         // two.
         r.mode = 1;
         r.quorum_threshold = 1;
         r.quorum_size = r.quorum_devices = 5;
       },
       5},
      {[](auto& r) {
         // Two are required and one device is there.
         r.mode = 1;
         r.quorum_threshold = 2;
         r.quorum_size = 2;
         r.quorum_devices = 1;
       },
       5},
      {[](auto& r) {
         // Three devices are present, but a threshold of 3 cannot be met by a quorum of size 2.
         r.mode = 1;
         r.quorum_threshold = 3;
         r.quorum_size = 2;
         r.quorum_devices = 3;
       },
       5},
      {[](auto& r) {
         r.mode = 1;
         r.quorum_threshold = r.quorum_size = r.quorum_devices = 2;
       },
       0},
      {[](auto& r) { r.mode = 2; }, 6},
      {[](auto& r) {
         r.mode = 2;
         r.approval = true;
       },
       0},
      {[](auto& r) { r.server_authentication = false; }, 7},
      {[](auto& r) { r.server_rate_limit = false; }, 8},
      {[](auto& r) { r.opaque_identifier = false; }, 9},
      {[](auto& r) { r.plaintext_copies = 1; }, 10},
      {[](auto& r) {
         // With 192 bits the strength rule passes, and level 1 then asks for its binding; the row
         // after this one sets it and is accepted.
         r.level = 1;
         r.key_bits = 192;
       },
       11},
      {[](auto& r) {
         r.level = 1;
         r.key_bits = 192;
         r.level_binding = true;
       },
       0},
      {[](auto& r) { r.sealing_key_len = 31; }, 12},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Built anew for each row, so one row's changes cannot leak into the next.
    BackupGateRecord r = passing_gate();
    cases[i].change(r);
    const BackupGateVerdict v = evaluate_backup_gate(r);
    EXPECT_EQ(v.code, cases[i].code) << "case " << i;
    EXPECT_EQ(v.accepted, cases[i].code == 0) << "case " << i;
  }
}

// The gate's verdict is filled in by hand, so these rows do not depend on the gate's rules. Key
// bits, memory, passes, replay window and audit digest are each at their least passing value: one
// lower is refused in the table below.
BackupPolicyRequest passing_request() {
  BackupPolicyRequest r;
  r.gate = BackupGateVerdict{0, true};
  r.key_bits = 192;
  r.key_digest_len = 32;
  r.kdf_memory_mib = 64;
  r.kdf_time_cost = 3;
  r.replay_window = 24;
  r.audit_digest_len = 32;
  // The minimum may equal the maximum but not exceed it: 90 with 90 passes and 91 with 90 is
  // refused. A maximum of 0 is refused too.
  r.retention_min = 30;
  r.retention_max = 90;
  r.backup_encryption = r.os_backup_policy = r.restore_rekey = r.tamper_evidence = true;
  return r;
}

TEST(BackupPolicy, FirstFailingTestGivesTheVerdict) {
  struct Case {
    std::function<void(BackupPolicyRequest&)> change;
    std::string_view verdict;  // by its name
  };
  // The passing request leaves these flags unset and is still accepted, so the rows that choose a
  // server transport must add them.
  auto remote = [](BackupPolicyRequest& r) {
    r.server_authentication = r.server_rate_limit = r.opaque_identifier = true;
  };
  // Holds what a backup containing MLS state needs on top of the passing request.
  auto mls = [](BackupPolicyRequest& r) {
    r.mls_state_sealed = r.mls_epoch_binding = r.restore_rekey_mls = true;
  };
  const Case cases[] = {
      {[](auto&) {}, "ACCEPTED"},
      {[](auto& r) {
         // The scope is bad as well, which shows that a rejected gate is reported before anything
         // else is looked at.
         r.gate = BackupGateVerdict{12, false};
         r.backup_scope = 4;
       },
       "ACCOUNT_RECOVERY_REJECTED"},
      {[](auto& r) { r.backup_scope = 4; }, "SCOPE_REJECTED"},
      {[](auto& r) { r.transport_kind = 4; }, "TRANSPORT_REJECTED"},
      {[](auto& r) { r.envelope_suite = 2; }, "ENVELOPE_SUITE_REJECTED"},
      {[](auto& r) { r.key_bits = 191; }, "BACKUP_KEY_TOO_WEAK"},
      {[](auto& r) {
         // Strict asks for more than the 192 bits of the passing request; memory is already raised
         // to 128 so that it cannot be the cause.
         r.strict = true;
         r.kdf_memory_mib = 128;
       },
       "BACKUP_KEY_TOO_WEAK"},
      {[](auto& r) {
         // Strict also doubles the least memory, from 64 to 128 MiB: 127 is refused here, and 128
         // is accepted in the next row.
         r.strict = true;
         r.key_bits = 256;
         r.kdf_memory_mib = 127;
       },
       "KDF_POLICY_MISSING"},
      {[](auto& r) {
         r.strict = true;
         r.key_bits = 256;
         r.kdf_memory_mib = 128;
       },
       "ACCEPTED"},
      {[](auto& r) { r.key_digest_len = 0; }, "BACKUP_KEY_DIGEST_MISSING"},
      {[](auto& r) { r.kdf_memory_mib = 63; }, "KDF_POLICY_MISSING"},
      {[](auto& r) { r.kdf_time_cost = 2; }, "KDF_POLICY_MISSING"},
      {[](auto& r) { r.transport_kind = 2; }, "DEVICE_APPROVAL_MISSING"},
      {[](auto& r) {
         r.transport_kind = 2;
         r.device_approval = true;
       },
       "ACCEPTED"},
      {[&](auto& r) {
         remote(r);
         r.transport_kind = 1;
         r.quorum_threshold = 2;
         r.quorum_size = 2;
         r.quorum_devices = 1;
       },
       "THRESHOLD_QUORUM_MISSING"},
      {[&](auto& r) {
         remote(r);
         r.transport_kind = 1;
         r.quorum_threshold = r.quorum_size = r.quorum_devices = 2;
       },
       "ACCEPTED"},
      {[](auto& r) { r.transport_kind = 3; }, "SERVER_AUTHENTICATION_MISSING"},
      {[&](auto& r) {
         remote(r);
         r.transport_kind = 3;
         // Must follow remote(), which sets this flag together with the others; the other way
         // round the row would pass.
         r.server_rate_limit = false;
       },
       "SERVER_RATE_LIMIT_MISSING"},
      {[&](auto& r) {
         remote(r);
         r.transport_kind = 3;
         r.opaque_identifier = false;
       },
       "OPAQUE_IDENTIFIER_MISSING"},
      {[](auto& r) { r.backup_encryption = false; }, "BACKUP_ENCRYPTION_MISSING"},
      {[](auto& r) { r.plaintext_exports = 1; }, "PLAINTEXT_EXPORT_FORBIDDEN"},
      {[](auto& r) { r.os_backup_policy = false; }, "OS_BACKUP_POLICY_REJECTED"},
      {[](auto& r) { r.backup_scope = 1; }, "MLS_STATE_NOT_SEALED"},
      {[](auto& r) {
         r.backup_scope = 3;
         r.mls_state_sealed = true;
       },
       "MLS_EPOCH_BINDING_MISSING"},
      {[](auto& r) {
         // Including the state brings in the MLS rules even though the scope is unchanged.
         // restore_rekey is set but restore_rekey_mls is not, and both gaps report the same
         // verdict.
         r.mls_state_included = true;
         r.mls_state_sealed = r.mls_epoch_binding = true;
       },
       "RESTORE_REKEY_MISSING"},
      {[&](auto& r) {
         mls(r);
         r.backup_scope = 1;
       },
       "ACCEPTED"},
      {[](auto& r) { r.restore_rekey = false; }, "RESTORE_REKEY_MISSING"},
      {[](auto& r) { r.tamper_evidence = false; }, "TAMPER_EVIDENCE_MISSING"},
      {[](auto& r) { r.replay_window = 23; }, "REPLAY_PROTECTION_MISSING"},
      {[](auto& r) { r.audit_digest_len = 31; }, "AUDIT_DIGEST_MISSING"},
      {[](auto& r) { r.retention_max = 0; }, "RETENTION_POLICY_REJECTED"},
      {[](auto& r) { r.retention_min = 91; }, "RETENTION_POLICY_REJECTED"},
      {[](auto& r) { r.retention_min = 0xFFFFFFFF; }, "RETENTION_POLICY_REJECTED"},
      {[](auto& r) { r.retention_min = 90; }, "ACCEPTED"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BackupPolicyRequest r = passing_request();
    cases[i].change(r);
    // Names are compared instead of numbers, so a failure prints which rule answered.
    EXPECT_EQ(kdf_policy_verdict_name(evaluate_backup_policy(r).code), cases[i].verdict)
        << "case " << i;
  }
}

TEST(BackupPolicy, HeaderFiguresAlwaysMeetTheRecoveryGate) {
  // Covers an export's figures, those of the older format, the highest a header may hold and
  // nearly the lowest. The first pair names its type so that the bare braces after it can convert
  // to it.
  for (auto [mib, passes] : {std::pair{64u, 3u}, {0u, 210'000u}, {1024u, 64u}, {0u, 1u}}) {
    EXPECT_EQ(backup_kdf_verdict(mib, passes), KdfPolicyVerdict::AccountRecoveryRejected);
  }
}

}  // namespace
}  // namespace velsora::model
