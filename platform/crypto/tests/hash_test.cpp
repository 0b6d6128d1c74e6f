// SHA-256 / SHA-512 against FIPS 180-4 (the "abc", empty and two-block examples) and
// BLAKE2b-512 against RFC 7693 Appendix A and the reference implementation's keyed KAT.

#include <algorithm>
#include <string>
#include <vector>
#include <vl/crypto/hash.hpp>

#include "test_util.hpp"

namespace vl::crypto {
namespace {

using test::hex;
using test::unhex;

struct HashVector {
  const char* name;
  std::string message;
  const char* sha256;
  const char* sha512;
};

const HashVector kFips180[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(Sha2, Fips180OneAndEmptyBlockExamples) {
  for (const auto& v : kFips180) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(hex(sha256(as_bytes(v.message))), v.sha256);
    EXPECT_EQ(hex(sha512(as_bytes(v.message))), v.sha512);
  }
}

TEST(Sha2, Fips180TwoBlockExamples) {
  EXPECT_EQ(hex(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha512(as_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                                "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"))),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
            "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST(Sha2, IncrementalMatchesOneShotAtEverySplit) {
  const std::string msg =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
      "klmnopqrlmnopqrsmnopqrstnopqrstu and then some more bytes past two blocks";
  const ByteView all = as_bytes(msg);
  for (std::size_t split = 0; split <= all.size(); ++split) {
    Sha256 a;
    a.update(all.first(split)).update(all.subspan(split));
    EXPECT_EQ(a.finish(), sha256(all)) << split;
    Sha512 b;
    b.update(all.first(split)).update(all.subspan(split));
    EXPECT_EQ(b.finish(), sha512(all)) << split;
  }
}

// The one-shot digest is taken by other code than the running one: the two agree on inputs of
// many lengths and across the sizes where either may switch to its bulk path.
TEST(Sha2, OneShotMatchesIncrementalOnLongInputs) {
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{56}, std::size_t{63},
        std::size_t{64}, std::size_t{65}, std::size_t{4095}, std::size_t{65537}, data.size()}) {
    const ByteView part(data.data(), n);
    Sha256 running;
    for (std::size_t at = 0; at < n; at += 1000)
      running.update(part.subspan(at, std::min<std::size_t>(1000, n - at)));
    EXPECT_EQ(sha256(part), running.finish()) << n;
  }
  // One million 'a' (FIPS 180-2's long message).
  const std::string million(1000000, 'a');
  EXPECT_EQ(hex(sha256(as_bytes(million))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha2, FinishResetsAndCopiesAreIndependent) {
  Sha256 h;
  h.update(as_bytes("ab"));
  Sha256 copy = h;  // a running transcript finished twice
  copy.update(as_bytes("c"));
  EXPECT_EQ(hex(copy.finish()), kFips180[1].sha256);
  h.update(as_bytes("c"));
  EXPECT_EQ(hex(h.finish()), kFips180[1].sha256);
  EXPECT_EQ(hex(h.finish()), kFips180[0].sha256);  // fresh after finish

  Sha512 g;
  g.update(as_bytes("abc"));
  EXPECT_EQ(hex(g.finish()), kFips180[1].sha512);
  EXPECT_EQ(hex(g.finish()), kFips180[0].sha512);
}

TEST(Blake2b512, Rfc7693AppendixA) {
  EXPECT_EQ(hex(blake2b512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Blake2b512, EmptyAndKeyedReferenceAnswers) {
  EXPECT_EQ(hex(blake2b512({})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  // blake2b-kat.txt (reference implementation): key 00..3f, empty input.
  const Bytes key = test::counting(0, 64);
  EXPECT_EQ(hex(blake2b512({}, key)),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
}

TEST(Blake2b512, IncrementalMatchesOneShotAndRestartsWithItsKey) {
  const Bytes key = test::counting(0, 64);
  const Bytes data = test::counting(0, 300);
  for (std::size_t split : {0u, 1u, 127u, 128u, 129u, 255u, 300u}) {
    Blake2b512 h(key);
    h.update(ByteView(data).first(split)).update(ByteView(data).subspan(split));
    EXPECT_EQ(h.finish(), blake2b512(data, key)) << split;
    EXPECT_EQ(h.finish(), blake2b512({}, key));  // restarted with the same key
  }
  Blake2b512 plain;
  plain.update(as_bytes("a")).update(as_bytes("bc"));
  EXPECT_EQ(plain.finish(), blake2b512(as_bytes("abc")));
}

TEST(Blake2b512, KeyLongerThan64BytesIsAFault) {
  const Bytes key(65, 1);
  EXPECT_THROW((void)blake2b512({}, key), vl::Fault);
  EXPECT_THROW(Blake2b512{key}, vl::Fault);
}

}  // namespace
}  // namespace vl::crypto
