#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <unordered_set>
#include <velsora/model/conversation_key.hpp>
#include <vl/crypto/encoding.hpp>

#include "fixtures.hpp"

namespace velsora::model {
namespace {

using testing::counting_id;

// A stored text is the id only when it is the id as this system writes it; every other text is
// kept, names only what was stored with the same bytes, and is written back as it was read.
TEST(ConversationKey, StoredTextsOfEveryForm) {
  const ConversationId id(counting_id());
  const std::string lower = vl::crypto::hex_encode(id.view());
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  mixed[63] = 'F';
  const std::string others[] = {
      upper, mixed,       lower.substr(1), lower + "0",          "p",
      "",    "not an id", "\xed\xa0\x80",  std::string(64, 'g'), std::string("\0", 1)};

  const ConversationKey key = ConversationKey::of_text(lower);
  ASSERT_NE(key.id(), nullptr);
  EXPECT_EQ(*key.id(), id);
  EXPECT_EQ(key, ConversationKey(id));
  EXPECT_EQ(key, ConversationKey(AccountId(counting_id())));
  EXPECT_EQ(key.text(), lower);
  EXPECT_TRUE(key.names(lower));

  std::unordered_set<ConversationKey> keys{key};
  for (const std::string& text : others) {
    const ConversationKey kept = ConversationKey::of_text(text);
    EXPECT_EQ(kept.id(), nullptr) << text;
    EXPECT_EQ(kept.text(), text);
    EXPECT_TRUE(kept.names(text)) << text;
    EXPECT_FALSE(kept.names(lower)) << text;
    EXPECT_FALSE(key.names(text)) << text;
    EXPECT_NE(kept, key) << text;
    EXPECT_EQ(kept, ConversationKey::of_text(text)) << text;
    EXPECT_TRUE(keys.insert(kept).second) << text;
    EXPECT_FALSE(keys.insert(ConversationKey::of_text(text)).second) << text;
    EXPECT_TRUE(kept < key || key < kept) << text;
  }
  ConversationId other = id;
  other.raw()[31] ^= 1;
  EXPECT_NE(ConversationKey(other), key);
  EXPECT_FALSE(ConversationKey(other).names(lower));
}

}  // namespace
}  // namespace velsora::model
