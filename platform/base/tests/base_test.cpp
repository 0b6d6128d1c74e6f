#include <gtest/gtest.h>

#include <vl/base.hpp>

TEST(Base, LittleEndianRoundTrip) {
  vl::Bytes out;
  vl::put_u32le(out, 0x01020304u);
  vl::put_u64le(out, 0x1122334455667788ull);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], 0x04);
  EXPECT_EQ(out[4], 0x88);
  EXPECT_EQ(vl::get_u32le(out.data()), 0x01020304u);
  EXPECT_EQ(vl::get_u64le(out.data() + 4), 0x1122334455667788ull);
}

TEST(Base, FaultCarriesItsText) {
  try {
    vl::expect_or_fault(false, "32 is a valid HKDF-SHA256 output length");
    FAIL();
  } catch (const vl::Fault& f) {
    EXPECT_STREQ(f.what(), "32 is a valid HKDF-SHA256 output length");
  }
}
