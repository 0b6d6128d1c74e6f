// Secrets and wiping. Memory is only ever read while it is alive: the wipe primitive is checked
// on a buffer, the owners through clear() and their moved-from state.

#include <array>
#include <type_traits>
#include <vl/crypto/secret.hpp>

#include "test_util.hpp"

namespace vl::crypto {
namespace {

using test::counting;
using test::hex;

static_assert(!std::is_copy_constructible_v<Secret<32>>);
static_assert(!std::is_copy_assignable_v<Secret<32>>);
static_assert(std::is_nothrow_move_constructible_v<Secret<32>>);
static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

TEST(Wipe, ZeroesExactlyTheGivenBytes) {
  std::array<std::uint8_t, 48> buf{};
  buf.fill(0xa5);
  wipe(std::span<std::uint8_t>(buf).subspan(8, 32));
  for (std::size_t i = 0; i < buf.size(); ++i)
    EXPECT_EQ(buf[i], (i >= 8 && i < 40) ? 0 : 0xa5) << i;
  wipe(nullptr, 0);  // nothing to do, and no crash
}

TEST(WipingAllocator, ReturnsUsableStorage) {
  WipingAllocator<std::uint8_t> alloc;
  std::uint8_t* p = alloc.allocate(100);
  for (std::size_t i = 0; i < 100; ++i) p[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(p[99], 99);
  alloc.deallocate(p, 100);  // wipes, then frees
  const Bytes ten = counting(0, 10);
  WipingVector v(ten.begin(), ten.end());
  for (int i = 0; i < 10; ++i) v.push_back(1);  // reallocations free wiped blocks
  EXPECT_EQ(v.size(), 20u);
}

// Blocks from a few megabytes on are mapped on their own: sizes on either side of that line,
// and growth across it, keep every byte, and each block goes back whole.
TEST(WipingAllocator, LargeBlocksAreWholeOnEitherSideOfTheMappedSize) {
  WipingAllocator<std::uint8_t> alloc;
  for (const std::size_t n : {std::size_t{4} << 20, (std::size_t{4} << 20) - 1,
                              (std::size_t{4} << 20) + 1, (std::size_t{9} << 20) + 4097}) {
    std::uint8_t* p = alloc.allocate(n);
    p[0] = 1;
    p[n / 2] = 2;
    p[n - 1] = 3;
    EXPECT_EQ(p[0] + p[n / 2] + p[n - 1], 6) << n;
    alloc.deallocate(p, n);
  }
  SecretBytes grown(counting(0, 256));
  std::array<std::uint8_t, 65536> chunk{};
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  while (grown.size() < (std::size_t{6} << 20)) grown.append(chunk);  // heap, then mapped
  EXPECT_EQ(hex(grown.view().first(256)), hex(counting(0, 256)));
  const std::size_t last = grown.size() - 1;
  EXPECT_EQ(grown[last], static_cast<std::uint8_t>(((last - 256) % chunk.size()) * 7));
  SecretBytes moved(std::move(grown));
  moved.resize(100);  // shrinks the length only; the mapped block is freed whole at the end
  EXPECT_EQ(hex(moved.view()), hex(counting(0, 100)));
}

TEST(Secret, ConstructionCloneAndClear) {
  const Bytes src = counting(1, 32);
  auto s = Secret<32>::from(src);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(hex(s->view()), hex(src));
  Secret<32> copy = s->clone();
  copy.clear();
  EXPECT_TRUE(is_all_zero(copy.view()));
  EXPECT_EQ(hex(s->view()), hex(src));  // the clone was independent
  EXPECT_TRUE(is_all_zero(Secret<16>().view()));
}

TEST(Secret, MovingWipesTheSource) {
  Secret<32> a = Secret<32>::from_exact(counting(1, 32));
  Secret<32> b(std::move(a));
  EXPECT_TRUE(is_all_zero(a.view()));  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(hex(b.view()), hex(counting(1, 32)));
  Secret<32> c;
  c = std::move(b);
  EXPECT_TRUE(is_all_zero(b.view()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c[0], 1);
}

TEST(Secret, WrongSizesAreRefused) {
  auto r = Secret<32>::from(counting(0, 31));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::InvalidLength);
  EXPECT_THROW((void)Secret<32>::from_exact(counting(0, 33)), vl::Fault);
}

TEST(SecretBytes, OwnsCopiesMovesAndClears) {
  SecretBytes a(counting(1, 40));
  EXPECT_EQ(a.size(), 40u);
  SecretBytes b = a.clone();
  SecretBytes c(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(hex(c.view()), hex(b.view()));
  c.append(counting(41, 100));
  EXPECT_EQ(c.size(), 140u);
  EXPECT_EQ(c[139], 140);
  c.resize(10);
  EXPECT_EQ(hex(c.view()), hex(counting(1, 10)));
  SecretBytes d(counting(1, 10));
  d.append(d.view().subspan(2, 4));  // its own bytes, across a reallocation
  EXPECT_EQ(hex(d.view().last(4)), hex(counting(3, 4)));
  d.reserve(4096);  // growing keeps the bytes, whichever way it is asked for
  EXPECT_GE(d.capacity(), 4096u);
  EXPECT_EQ(hex(d.view().first(10)), hex(counting(1, 10)));
  d.resize(5000);
  EXPECT_EQ(hex(d.view().first(10)), hex(counting(1, 10)));
  EXPECT_TRUE(is_all_zero(d.view().subspan(14)));
  c.resize(12);
  EXPECT_EQ(c[11], 0);  // grown bytes are zero
  const std::size_t cap = c.capacity();
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.capacity(), cap);  // kept for reuse, wiped
  EXPECT_TRUE(is_all_zero(SecretBytes(5).view()));
}

TEST(ConstantTimeEqual, ComparesLengthsAndBytes) {
  const Bytes a = counting(1, 32);
  Bytes b = a;
  EXPECT_TRUE(constant_time_equal(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, ByteView(a).first(31)));
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_TRUE(is_all_zero({}));
}

}  // namespace
}  // namespace vl::crypto
