// The typed records: every codec gives back what it was given, and refuses bytes it did not
// make (cut short, with bytes left over, of a later version, of a kind it does not know).

#include <gtest/gtest.h>

#include <functional>
#include <velsora/model/snapshot.hpp>
#include <velsora/model/testing/other_than.hpp>
#include <velsora/store/records.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::store {
namespace {

model::AccountId id(std::uint8_t b) {
  model::AccountId::Raw raw{};
  raw.fill(b);
  return model::AccountId(raw);
}

model::ChatMessage message_with_everything() {
  model::ChatMessage m;
  m.direction = model::Direction::Outgoing;
  m.peer = std::string(64, 'a');
  m.text = "h\xC3\xA9llo \"quoted\" \\ and a\nnew line";
  m.seq = 1ULL << 40;
  m.ts = -5;
  m.delivered = true;
  m.read = true;
  m.failed = true;
  m.att = model::Attachment{"r\xC3\xA9port.pdf", "application/pdf", "", 4'194'304};
  m.digest = std::string(64, 'f');
  m.from = std::string(64, 'b');
  m.written = 1'700'000'000;
  m.notice = std::string(model::kSystemNotice);
  m.maybe_sent = true;
  return m;
}

model::ContactCard card() {
  model::ContactCard c;
  c.bundle.account_id = id(1);
  c.bundle.identity_ed25519.fill(2);
  c.bundle.curve25519.fill(3);
  c.bundle.ed25519.fill(4);
  c.bundle.one_time_key.fill(5);
  c.bundle.fallback = model::Key32{};
  c.bundle.fallback->fill(6);
  c.bundle.pq_kem = vl::Bytes(1184, 7);
  c.bundle.signature.fill(8);
  c.device_pub.fill(9);
  return c;
}

// Each row: a payload and whether it decodes back to what made it.
struct Codec {
  const char* name;
  std::function<vl::crypto::SecretBytes()> encode;
  std::function<bool(vl::ByteView)> decodes_back;
};

template <class T, class Enc, class Dec>
Codec codec(const char* name, T value, Enc enc, Dec dec) {
  return {name, [=] { return enc(value); },
          [=](vl::ByteView b) {
            auto back = dec(b);
            return back.has_value() && *back == value;
          }};
}

std::vector<Codec> codecs() {
  model::ChatMessage plain;
  plain.peer = std::string(64, 'c');
  plain.text = "";
  model::GroupMeta meta{"The group", id(1), {id(2), id(3)}, {id(4)}, true};
  model::GroupSalt salt{};
  salt.fill(0x55);
  SettingsRecord settings;
  settings.seq = 99;
  settings.last_receive_ok = false;
  settings.kt_vrf_pin = vl::Bytes(32, 1);
  settings.kt_log_pin = model::HybridPublicKeyBytes{};
  settings.my_username = "someone";
  settings.acks_owed = {model::EnvelopeId(id(7).raw()), model::EnvelopeId(id(8).raw())};
  model::HeldTransfer transfer{id(5), "0a1b2c3d", {}};
  transfer.transfer.name = "r\xC3\xA9port.pdf";
  transfer.transfer.mime = "application/pdf";
  transfer.transfer.started_at = -7;
  transfer.transfer.total = 11;
  transfer.transfer.last_piece_digest = std::string(64, 'd');
  transfer.transfer.parts.emplace(3, vl::Bytes(393'216, 0x5C));
  transfer.transfer.parts.emplace(10, vl::Bytes{1, 2});
  transfer.transfer.received_bytes = 393'218;
  model::HeldTransfer empty_transfer{id(6), "", {}};
  return {
      codec("message with everything", message_with_everything(), encode_message, decode_message),
      codec("plain message", plain, encode_message, decode_message),
      codec("card", card(), encode_contact, decode_contact),
      codec("person", PersonRecord{true, false, true, "Carol"}, encode_person, decode_person),
      codec("person without alias", PersonRecord{false, true, false, std::nullopt}, encode_person,
            decode_person),
      codec("conversation", ConversationRecord{true, true, 0, 17}, encode_conversation,
            decode_conversation),
      codec("group", GroupRecord{meta, salt}, encode_group, decode_group),
      codec("group salt only", GroupRecord{std::nullopt, salt}, encode_group, decode_group),
      codec("outbox item", model::OutboxItem{id(3), vl::Bytes(300, 0xAB), 12, 0},
            encode_outbox_item, decode_outbox_item),
      codec("settings", settings, encode_settings, decode_settings),
      codec("empty settings", SettingsRecord{}, encode_settings, decode_settings),
      codec("device", model::Key32{1, 2, 3}, encode_device, decode_device),
      codec(
          "transfer", transfer,
          [](const model::HeldTransfer& t) { return encode_transfer(t.sender, t.id, t.transfer); },
          decode_transfer),
      codec(
          "transfer without pieces", empty_transfer,
          [](const model::HeldTransfer& t) { return encode_transfer(t.sender, t.id, t.transfer); },
          decode_transfer),
  };
}

TEST(Records, EveryCodecRoundTripsAndRefusesWhatItDidNotMake) {
  for (const Codec& c : codecs()) {
    SCOPED_TRACE(c.name);
    const vl::crypto::SecretBytes bytes = c.encode();
    EXPECT_TRUE(c.decodes_back(bytes.view()));
    // Cut anywhere, or with a byte more, or of another version: refused.
    for (std::size_t cut = 0; cut < bytes.size();
         cut += std::max<std::size_t>(1, bytes.size() / 40))
      EXPECT_FALSE(c.decodes_back(bytes.view().first(cut))) << cut;
    vl::crypto::SecretBytes longer(bytes.view());
    longer.append(vl::ByteView(bytes.data(), 1));
    EXPECT_FALSE(c.decodes_back(longer.view()));
    vl::crypto::SecretBytes later(bytes.view());
    later[0] = 2;
    EXPECT_FALSE(c.decodes_back(later.view()));
  }
}

// Every record's bytes are those every earlier build wrote: each row pins one payload as hex (the
// kt_log_pin's 1344 bytes stand as its length, its own bytes being zeros).
TEST(Records, DescribedRecordsKeepTheirBytes) {
  SettingsRecord all;
  all.seq = 0x0102030405060708;
  all.last_receive_ok = false;
  all.send_read_receipts = true;
  all.kt_vrf_pin = vl::Bytes{0xAA, 0xBB};
  all.my_username = "al";
  all.acks_owed = {model::EnvelopeId(id(7).raw())};
  SettingsRecord with_log_pin;
  with_log_pin.kt_log_pin = model::HybridPublicKeyBytes{};
  const auto repeat = [](const char* byte, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += byte;
    return out;
  };
  const auto hex32 = [&](const char* byte) { return repeat(byte, 32); };
  const std::string sevens = hex32("07");
  const std::string ones = hex32("01"), twos = hex32("02"), threes = hex32("03"),
                    fours = hex32("04"), fives = hex32("05");
  const model::GroupMeta group{"a\xB2", id(1), {id(2), id(3)}, {id(4)}, true};
  model::GroupSalt salt{};
  salt.fill(5);
  model::InboundTransfer transfer;
  transfer.name = "n";
  transfer.mime = "m";
  transfer.started_at = -7;
  transfer.total = 11;
  transfer.last_piece_digest = "d";
  transfer.parts.emplace(10, vl::Bytes{});
  transfer.parts.emplace(3, vl::Bytes{1, 2});
  model::ChatMessage plain_message;
  plain_message.direction = model::Direction::Outgoing;
  plain_message.peer = "p";
  plain_message.text = "hi";
  plain_message.seq = 2;
  plain_message.ts = -1;
  plain_message.delivered = true;
  plain_message.digest = "d";
  model::ChatMessage held_message;
  held_message.direction = model::Direction::Incoming;
  held_message.peer = "p";
  held_message.seq = 3;
  held_message.att = model::Attachment{"a", "b", "", 4, model::Key32{}};
  held_message.att->held_digest->fill(9);
  held_message.maybe_sent = true;
  struct Row {
    const char* name;
    vl::crypto::SecretBytes bytes;
    std::string hex;
  };
  const Row rows[] = {
      {"default settings", encode_settings(SettingsRecord{}),
       "01000000000000000003"
       "00000000"},
      {"every setting", encode_settings(all),
       "01"
       "0807060504030201"
       "16"
       "02000000aabb"
       "02000000616c"
       "01000000" +
           sevens},
      {"log pin", encode_settings(with_log_pin),
       "01"
       "0000000000000000"
       "0b" +
           std::string(2 * model::HYBRID_VK_LEN, '0') + "00000000"},
      {"person", encode_person(PersonRecord{true, false, true, "Carol"}),
       "01"
       "0d"
       "050000004361726f6c"},
      {"person, verified only", encode_person(PersonRecord{false, true, false, std::nullopt}),
       "0102"},
      {"conversation", encode_conversation(ConversationRecord{true, true, 0, 17}),
       "01"
       "0f"
       "0000000000000000"
       "1100000000000000"},
      {"conversation, timer only", encode_conversation(ConversationRecord{false, false, 5, {}}),
       "01"
       "04"
       "0500000000000000"},
      {"empty conversation", encode_conversation(ConversationRecord{}), "0100"},
      {"group", encode_group(GroupRecord{group, salt}),
       "01"
       "01"
       "0200000061b2" +
           ones + "02000000" + twos + threes + "01000000" + fours +
           "01"
           "01" +
           fives},
      {"group, salt only", encode_group(GroupRecord{std::nullopt, salt}),
       "0100"
       "01" +
           fives},
      {"group, meta only",
       encode_group(GroupRecord{model::GroupMeta{"", id(1), {}, {}, false}, std::nullopt}),
       "0101"
       "00000000" +
           ones +
           "00000000"
           "00000000"
           "00"
           "00"},
      {"empty group", encode_group(GroupRecord{}), "010000"},
      {"outbox item", encode_outbox_item(model::OutboxItem{id(3), vl::Bytes{0xAB, 0xCD}, 12, 0}),
       "01" + threes +
           "0c00000000000000"
           "02000000abcd"},
      {"transfer", encode_transfer(id(5), "t1", transfer),
       "01" + fives +
           "020000007431"
           "010000006e"
           "010000006d"
           "f9ffffffffffffff"
           "0b000000"
           "0100000064"
           "02000000"
           "03000000"
           "020000000102"
           "0a000000"
           "00000000"},
      {"transfer without pieces", encode_transfer(id(6), "", model::InboundTransfer{}),
       "01" + hex32("06") + "000000000000000000000000" + "0000000000000000" +
           "000000000000000000000000"},
      {"card", encode_contact(card()),
       "01" + ones + repeat("02", model::HYBRID_VK_LEN) + threes + fours + fives + "01" +
           hex32("06") + "a0040000" + repeat("07", 1184) + repeat("08", model::HYBRID_SIG_LEN) +
           hex32("09")},
      {"message", encode_message(plain_message),
       "01"
       "00"
       "0100000070"
       "020000006869"
       "0200000000000000"
       "ffffffffffffffff"
       "01"
       "0100000064"},
      {"message with a held body, sent maybe", encode_message(held_message),
       "01"
       "01"
       "0100000070"
       "00000000"
       "0300000000000000"
       "0000000000000000"
       "10"
       "00000000"
       "0100000061"
       "0100000062"
       "0400000000000000" +
           hex32("09") + "01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vl::crypto::hex_encode(row.bytes.view()), row.hex);
  }
}

using model::testing::other_than;

// Every described setting, set alone to something other than its default, goes through both
// of its stored forms by its description alone: the Settings record's bytes and the snapshot's
// member of its name, written only when the description says so. A setting added to the
// description is walked here with no line of this test changed.
TEST(Records, EveryDescribedSettingRoundTripsThroughTheRecordAndTheSnapshot) {
  std::size_t walked = 0;
  model::described::each(model::kAccountSettingsFields, [&](const auto& f) {
    SCOPED_TRACE(std::string(f.name));
    ++walked;
    model::AppSnapshot snapshot;
    snapshot.client_pickle = {1};
    std::string plain;
    model::write_app_snapshot_json(snapshot, plain);
    const std::string key = "\"" + std::string(f.name) + "\":";
    EXPECT_EQ(plain.find(key) == std::string::npos,
              f.presence == model::described::Presence::UnlessDefault);

    snapshot.*f.member = other_than(snapshot.*f.member);
    const SettingsRecord& settings = snapshot;
    const vl::crypto::SecretBytes bytes = encode_settings(settings);
    EXPECT_FALSE(std::ranges::equal(bytes.view(), encode_settings(SettingsRecord{}).view()));
    auto back = decode_settings(bytes.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == settings);

    std::string text;
    model::write_app_snapshot_json(snapshot, text);
    EXPECT_NE(text.find(key), std::string::npos);
    auto read = model::parse_app_snapshot_json(vl::as_bytes(text));
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE(*read == snapshot);
    EXPECT_TRUE(static_cast<const SettingsRecord&>(*read) == settings);
  });
  EXPECT_EQ(walked, model::kAccountSettingsCount);
}

// Every described field of a keyed record, set alone for one key, goes through both of its
// stored forms by its description alone: the record's bytes, and the snapshot's member that
// lists it for every key (held by a snapshot without it unless the description writes it only
// when some key has it), where it is the one entry of all the record's members. Returns the
// fields walked.
template <class Record, class Fields, class Key, class Encode, class Decode>
std::size_t walk_keyed_fields(const Fields& fields, const Key& key, Encode encode, Decode decode) {
  std::size_t walked = 0;
  model::described::each(fields, [&](const auto& f) {
    using Form = typename std::remove_cvref_t<decltype(f)>::FormType;
    SCOPED_TRACE(std::string(f.name));
    ++walked;
    Record record;
    record.*f.member = other_than(record.*f.member);
    const vl::crypto::SecretBytes bytes = encode(record);
    EXPECT_FALSE(std::ranges::equal(bytes.view(), encode(Record{}).view()));
    auto back = decode(bytes.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == record);

    model::AppSnapshot snapshot;
    snapshot.client_pickle = {1};
    std::string plain;
    model::write_app_snapshot_json(snapshot, plain);
    const std::string name = "\"" + std::string(f.name) + "\":";
    EXPECT_EQ(plain.find(name) == std::string::npos,
              f.presence == model::described::Presence::UnlessDefault);

    Form::add(snapshot.*f.column, key, record.*f.member);
    std::string text;
    model::write_app_snapshot_json(snapshot, text);
    EXPECT_NE(text.find(name), std::string::npos);
    auto read = model::parse_app_snapshot_json(vl::as_bytes(text));
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE(*read == snapshot);
    Record listed;
    std::size_t entries = 0;
    model::described::each(fields, [&](const auto& g) {
      using GForm = typename std::remove_cvref_t<decltype(g)>::FormType;
      GForm::each((*read).*g.column, [&](const Key& k, auto value) {
        ++entries;
        EXPECT_EQ(k, key);
        listed.*g.member = std::move(value);
      });
    });
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(listed == record);
  });
  return walked;
}

// A field added to the person's, the conversation's or the group's description is walked here
// with no line of this test changed.
TEST(Records, EveryDescribedPersonConversationAndGroupFieldRoundTripsThroughRecordAndSnapshot) {
  EXPECT_EQ(walk_keyed_fields<PersonRecord>(kPersonFields, id(3), encode_person, decode_person),
            model::kPersonFieldsCount);
  EXPECT_EQ(
      walk_keyed_fields<ConversationRecord>(kConversationFields, model::ConversationId(id(4).raw()),
                                            encode_conversation, decode_conversation),
      model::kConversationFieldsCount);
  EXPECT_EQ(walk_keyed_fields<GroupRecord>(kGroupFields, model::GroupId(id(5).raw()), encode_group,
                                           decode_group),
            model::kGroupFieldsCount);
}

// Every described field of the queued envelope and of the transfer, set alone to something
// other than it was, goes through the record's bytes and the snapshot's entry by its
// description alone. A field added to either is walked here with no line of this test changed.
TEST(Records, EveryDescribedOutboxAndTransferFieldRoundTripsThroughRecordAndSnapshot) {
  // The snapshot holding `entry` as the one entry of `list` is written otherwise than the one
  // holding `plain`, and reads back as written.
  const auto entry_reads_back = [](auto list, auto plain, auto entry) {
    model::AppSnapshot without, with;
    without.client_pickle = with.client_pickle = {1};
    without.*list = {std::move(plain)};
    with.*list = {std::move(entry)};
    std::string plain_text, text;
    model::write_app_snapshot_json(without, plain_text);
    model::write_app_snapshot_json(with, text);
    EXPECT_NE(text, plain_text);
    auto read = model::parse_app_snapshot_json(vl::as_bytes(text));
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE((*read).*list == with.*list);
  };
  std::size_t walked = 0;
  model::described::each(model::kOutboxItemFields, [&](const auto& f) {
    SCOPED_TRACE(std::string(f.name));
    ++walked;
    model::OutboxItem item;
    item.*f.member = other_than(item.*f.member);
    const vl::crypto::SecretBytes bytes = encode_outbox_item(item);
    EXPECT_FALSE(std::ranges::equal(bytes.view(), encode_outbox_item({}).view()));
    auto back = decode_outbox_item(bytes.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == item);

    entry_reads_back(&model::AppSnapshot::outbox, model::OutboxItem{}, item);
  });
  EXPECT_EQ(walked, std::tuple_size_v<std::remove_const_t<decltype(model::kOutboxItemFields)>>);

  walked = 0;
  model::described::each(model::kTransferFields, [&](const auto& f) {
    SCOPED_TRACE(std::string(f.name));
    ++walked;
    model::InboundTransfer base;
    base.total = 1;  // room for the first piece
    model::InboundTransfer in = base;
    in.*f.member = other_than(in.*f.member);
    ASSERT_TRUE(model::count_pieces(in));
    const vl::crypto::SecretBytes bytes = encode_transfer(id(2), "t", in);
    EXPECT_FALSE(std::ranges::equal(bytes.view(), encode_transfer(id(2), "t", base).view()));
    auto back = decode_transfer(bytes.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == (model::HeldTransfer{id(2), "t", in}));

    entry_reads_back(&model::AppSnapshot::transfers, model::HeldTransfer{id(2), "t", base},
                     model::HeldTransfer{id(2), "t", in});
  });
  EXPECT_EQ(walked, std::tuple_size_v<std::remove_const_t<decltype(model::kTransferFields)>>);
}

// A transfer's pieces must lie inside its total and come once each; its key tells sender and id
// apart, wherever one ends and the other begins.
TEST(Records, TransfersRefusePiecesOutOfPlaceAndKeysKeepSendersApart) {
  model::InboundTransfer t;
  t.total = 2;
  t.parts.emplace(1, vl::Bytes{7});
  vl::crypto::SecretBytes bytes = encode_transfer(id(1), "t", t);
  EXPECT_TRUE(decode_transfer(bytes.view()));
  t.total = 1;
  EXPECT_FALSE(decode_transfer(encode_transfer(id(1), "t", t).view()));
  // The same piece twice: the count says two, the index repeats.
  t.total = 2;
  vl::crypto::SecretBytes twice = encode_transfer(id(1), "t", t);
  const std::size_t one_piece = 4 + 4 + 1;
  vl::crypto::SecretBytes doubled(twice.view());
  doubled.append(twice.view().last(one_piece));
  doubled[twice.size() - one_piece - 4] = 2;  // the count of pieces
  EXPECT_FALSE(decode_transfer(doubled.view()));

  EXPECT_EQ(transfer_key(id(1), "t").kind, RecordKind::Transfer);
  EXPECT_EQ(transfer_key(id(1), "t"), transfer_key(id(1), "t"));
  EXPECT_NE(transfer_key(id(1), "t"), transfer_key(id(2), "t"));
  EXPECT_NE(transfer_key(id(1), "t"), transfer_key(id(1), "u"));
}

TEST(Records, ChangeSetsRoundTripAndRefuseUnknownKindsAndCuts) {
  ChangeSet set;
  set.put(RecordKey::of(RecordKind::Settings), encode_settings(SettingsRecord{}));
  set.put(RecordKey::of(RecordKind::Message, std::uint64_t{7}),
          encode_message(message_with_everything()));
  set.remove(RecordKey::of(RecordKind::Session, id(4)));
  set.put(RecordKey::of(RecordKind::Contact, id(1)), encode_contact(card()));
  const vl::crypto::SecretBytes bytes = encode_change_set(set);
  EXPECT_EQ(bytes.size(), change_set_size(set));
  auto back = decode_change_set(bytes.view());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->changes.size(), set.changes.size());
  for (std::size_t i = 0; i < set.changes.size(); ++i) {
    EXPECT_EQ(back->changes[i].key, set.changes[i].key);
    EXPECT_EQ(back->changes[i].removed, set.changes[i].removed);
    EXPECT_TRUE(std::ranges::equal(back->changes[i].payload.view(), set.changes[i].payload.view()));
  }
  for (std::size_t cut = 0; cut < bytes.size(); cut += 97)
    EXPECT_FALSE(decode_change_set(bytes.view().first(cut))) << cut;
  vl::crypto::SecretBytes unknown(bytes.view());
  unknown[5] = 200;  // the first change's kind
  EXPECT_FALSE(decode_change_set(unknown.view()));
  vl::crypto::SecretBytes huge_count(bytes.view());
  huge_count[4] = 0xFF;  // a count the bytes cannot hold
  EXPECT_FALSE(decode_change_set(huge_count.view()));
}

}  // namespace
}  // namespace velsora::store
