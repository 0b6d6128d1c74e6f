/*
 * Checks the JSON form of a contact card: the order in which it is written, that it reads back
 * equal, which variations are accepted and which are refused. Most tests write a sample card,
 * parse it into a JSON tree, change one thing there, write it out again and pass the text to the
 * reader. The changes thus start from what the writer really produces, and the reader sees whole
 * documents as it would from outside.
 */
#include <gtest/gtest.h>

#include <velsora/model/card.hpp>

#include "fixtures.hpp"

namespace velsora::model {
namespace {

namespace json = vl::json;
using testing::sample_card;

json::Value card_tree(const ContactCard& card) {
  auto t = json::parse(contact_card_json(card));
  EXPECT_TRUE(t);
  return std::move(*t);
}

ReadResult<ContactCard> read_text(std::string_view text) {
  return parse_contact_card_json(vl::as_bytes(text));
}

// Returns a reference into the tree, so edits change the card itself and it is valid only while
// that tree lives. The key must name an array in the bundle; nothing here handles a missing one.
json::Array& bundle_field(json::Value& card, std::string_view key) {
  return *card.find("bundle")->find(key)->as_array();
}

TEST(ContactCardJson, WrittenInDeclarationOrderAndReadBack) {
  const ContactCard card = sample_card();
  const std::string text = contact_card_json(card);
  const std::string_view keys[] = {"\"bundle\":{\"account_id\":",
                                   "\"identity_ed25519\":",
                                   "\"curve25519\":",
                                   "\"ed25519\":",
                                   "\"one_time_key\":",
                                   "\"fallback\":null",
                                   "\"pq_kem\":",
                                   "\"signature\":",
                                   "\"device_pub\":"};
  std::size_t at = 0;
  for (auto key : keys) {
    // Searching from the last match is what checks the order: a key written too early is not found
    // again. The opening quote in the pattern keeps "ed25519" from matching inside
    // "identity_ed25519".
    std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(text.find(' '), std::string::npos);
  json::Value tree = card_tree(card);
  // These count array items: keys and signatures are written as lists of byte values, not as
  // encoded strings.
  EXPECT_EQ(bundle_field(tree, "identity_ed25519").size(), 1344u);
  EXPECT_EQ(bundle_field(tree, "signature").size(), 2484u);
  EXPECT_EQ(bundle_field(tree, "pq_kem").size(), 1184u);

  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, card);

  // Covers the opposite cases: an optional key that is present where the sample wrote null, and a
  // list that is empty.
  ContactCard with_fallback = card;
  with_fallback.bundle.fallback = testing::pattern<32>(9);
  with_fallback.bundle.pq_kem.clear();
  auto back2 = read_text(contact_card_json(with_fallback));
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, with_fallback);
}

TEST(ContactCardJson, AcceptedForms) {
  const ContactCard card = sample_card();
  json::Value tree = card_tree(card);
  // Without "fallback", with an undeclared key, and as arrays.
  json::Value no_fallback = tree;
  auto& bundle_members = *no_fallback.find("bundle")->as_object();
  // A missing "fallback" means the same as null, which is what the sample card holds.
  std::erase_if(bundle_members, [](const json::Member& m) { return m.key == "fallback"; });
  no_fallback.find("bundle")->set("note", json::Value::object({{"x", json::Value::array()}}));
  no_fallback.set("extra", json::Value::number(5));
  json::Array bundle_array;
  // The array form has no keys, so position alone says which field is meant. Copying the members
  // relies on the writer's declaration order, and the null fallback must keep its place.
  for (const auto& m : *tree.find("bundle")->as_object()) bundle_array.push_back(m.value);
  json::Value as_arrays =
      json::Value::array({json::Value::array(bundle_array), *tree.find("device_pub")});
  for (const auto& t : {no_fallback, as_arrays}) {
    // White space around the document is allowed, unlike the other trailing text refused further
    // down.
    const std::string text = "\n " + json::write(t) + " \t";
    auto back = read_text(text);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(*back, card);
  }
}

// One item too few and one too many both fail, so the length must be exact. The message is
// compared as well, since it tells the user which field was wrong.
TEST(ContactCardJson, LengthChecksWithTheirMessages) {
  struct Case {
    std::string_view key;
    int delta;
    std::string_view message;
  };
  const Case cases[] = {
      {"identity_ed25519", -1, kIdentityKeyLengthMessage},
      {"identity_ed25519", +1, kIdentityKeyLengthMessage},
      {"signature", -1, kSignatureLengthMessage},
      {"signature", +1, kSignatureLengthMessage},
  };
  for (const auto& c : cases) {
    json::Value tree = card_tree(sample_card());
    auto& items = bundle_field(tree, c.key);
    if (c.delta < 0) {
      items.pop_back();
    } else {
      // Zero is a valid byte, so the length is the only thing wrong.
      items.push_back(json::Value::number(0));
    }
    auto object_form = read_text(json::write(tree));
    ASSERT_FALSE(object_form) << c.key;
    EXPECT_EQ(object_form.error().description, c.message);

    // Built from the tree already changed, so the positional form has the same wrong length and
    // must give the same message.
    json::Array bundle_array;
    for (const auto& m : *tree.find("bundle")->as_object()) bundle_array.push_back(m.value);
    auto array_form = read_text(json::write(
        json::Value::array({json::Value::array(bundle_array), *tree.find("device_pub")})));
    ASSERT_FALSE(array_form) << c.key;
    EXPECT_EQ(array_form.error().description, c.message);
  }
}

TEST(ContactCardJson, RefusedForms) {
  const json::Value good = card_tree(sample_card());
  // Copies the good tree for each change, so a refused text has just the one defect its row
  // introduces.
  auto mutate = [&](auto change) {
    json::Value t = good;
    change(t);
    return json::write(t);
  };
  const std::string refused[] = {
      mutate([](json::Value& t) { t.find("device_pub")->as_array()->pop_back(); }),
      mutate(
          [](json::Value& t) { bundle_field(t, "account_id").push_back(json::Value::number(1)); }),
      mutate([](json::Value& t) { bundle_field(t, "curve25519")[0] = json::Value::number(256); }),
      mutate([](json::Value& t) { bundle_field(t, "ed25519")[0] = json::Value::string("1"); }),
      mutate([](json::Value& t) { bundle_field(t, "pq_kem")[3] = json::Value::number(-1); }),
      mutate([](json::Value& t) {
        // A fallback may be null or absent, but one that is present must have its full length; a
        // single item is refused.
        t.find("bundle")->set("fallback", json::Value::array({json::Value::number(1)}));
      }),
      mutate([](json::Value& t) { t.find("bundle")->set("signature", json::Value::null()); }),
      mutate([](json::Value& t) {
        auto& m = *t.find("bundle")->as_object();
        // Unlike "fallback", this key may not be left out.
        std::erase_if(m, [](const json::Member& x) { return x.key == "one_time_key"; });
      }),
      mutate([](json::Value& t) { t.as_object()->push_back(t.as_object()->back()); }),
      mutate([](json::Value& t) {
        auto& m = *t.find("bundle")->as_object();
        // The repeated member has the same value as the first, so it is the duplicate key that is
        // refused and not a conflict between values.
        m.push_back(m.front());
      }),
      json::write(json::Value::array({*good.find("bundle")})),
      contact_card_json(sample_card()) + "x",
      contact_card_json(sample_card()) + contact_card_json(sample_card()),
      "null",
      "",
  };
  // Prints only the first 80 characters, as a whole card runs to thousands of numbers.
  for (const auto& t : refused) EXPECT_FALSE(read_text(t)) << t.substr(0, 80);
  // Bytes from outside must be UTF-8 JSON.
  std::string bad_utf8 = contact_card_json(sample_card());
  // Goes in right after the opening brace as one more undeclared key, which would be ignored if it
  // were readable. The byte ff cannot occur in UTF-8, so the encoding alone causes the refusal.
  bad_utf8.insert(1, "\"\xff\":0,");
  EXPECT_FALSE(read_text(bad_utf8));
}

}  // namespace
}  // namespace velsora::model
