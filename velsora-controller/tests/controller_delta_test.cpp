// The state told as a delta: applied on the text of the snapshot it was told against, one delta
// after another, it gives the text a whole snapshot of the same state has.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/stored_json.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller::testing {
namespace {

const vl::crypto::Secret<32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return vl::crypto::Secret<32>(vl::crypto::FixedView<32>(k.data(), k.size()));
}();

// A snapshot's two texts: the outer one (the client pickle's value cut out) and the pickle's
// plain text, with the account pickle's value (sealed afresh on every save) left out of it.
struct Texts {
  std::string outer;
  std::string pickle;
};

std::string without_account_pickle(std::string pickle) {
  const std::string key = "\"account_pickle\":\"";
  const std::size_t at = pickle.find(key);
  if (at == std::string::npos) return pickle;
  const std::size_t from = at + key.size();
  const std::size_t to = pickle.find('"', from);
  pickle.erase(from, to - from);
  return pickle;
}

Texts texts_of(const vl::Bytes& sealed) {
  auto opened = model::open_blob(kKey.view(), sealed);
  EXPECT_TRUE(opened.has_value());
  const std::string text(vl::as_string(opened->view()));
  auto parsed = model::parse_app_snapshot_json(opened->view());
  EXPECT_TRUE(parsed.has_value());
  std::string pickle_value;
  model::write_json_byte_array(parsed->client_pickle, pickle_value);
  EXPECT_EQ(text.substr(model::kSnapshotPickleAt, pickle_value.size()), pickle_value);
  auto pickle = model::open_blob(kKey.view(), parsed->client_pickle);
  EXPECT_TRUE(pickle.has_value());
  Texts out;
  out.outer = text.substr(0, model::kSnapshotPickleAt) +
              text.substr(model::kSnapshotPickleAt + pickle_value.size());
  out.pickle = std::string(vl::as_string(pickle->view()));
  return out;
}

std::string applied(const std::string& before, const model::SnapshotDelta::Text& told,
                    std::string_view& added) {
  EXPECT_EQ(told.base_size, before.size());
  std::string out;
  for (const auto& piece : told.pieces) {
    if (piece.kept) {
      EXPECT_LE(piece.at + piece.size, before.size());
      out.append(before, piece.at, piece.size);
    } else {
      out.append(added.substr(0, piece.size));
      added.remove_prefix(piece.size);
    }
  }
  EXPECT_EQ(out.size(), told.size);
  return out;
}

// Empty when equal, else where the texts part and what each holds there.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const std::size_t from = i < 40 ? 0 : i - 40;
  return "sizes " + std::to_string(got.size()) + " / " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i) + ": got ..." + got.substr(from, 120) +
         "... want ..." + want.substr(from, 120) + "...";
}

class Delta : public ServiceTest {};

TEST_F(Delta, RecordsOnTheMarkedTextGiveTheWholeTextAfterRandomCommands) {
  auto a = account();
  std::vector<std::unique_ptr<ServiceAccount>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(account());
    ASSERT_EQ(a->add(*peers.back()), kNull);
  }
  ASSERT_EQ(a->send(*peers[0], "first"), kNull);
  (void)peers[0]->poll();

  // The marked build is the whole snapshot as it always was.
  Texts now = texts_of(build_snapshot_marked(a->c, kKey.view()));
  mark_snapshot_written(a->c);
  {
    const Texts whole = texts_of(build_snapshot(a->c, kKey.view()));
    EXPECT_EQ(difference(now.outer, whole.outer), "");
    EXPECT_EQ(difference(without_account_pickle(now.pickle), without_account_pickle(whole.pickle)),
              "");
  }

  std::mt19937 rng(31);
  std::size_t kept_bytes = 0;
  std::size_t written_bytes = 0;
  for (int step = 0; step < 60; ++step) {
    auto& peer = *peers[rng() % peers.size()];
    switch (rng() % 8) {
      case 0:
      case 1:
        (void)a->send(peer, "to a peer " + std::to_string(step));
        break;
      case 2:
        (void)peer.send(*a, "from a peer " + std::to_string(step));
        (void)a->poll();
        break;
      case 3:
        (void)a->peer_cmd(rng() % 2 ? "mute" : "unmute", peer);
        break;
      case 4:
        (void)a->run(R"({"cmd":"set_pinned","peer":")" + peer.id + R"(","on":)" +
                     (rng() % 2 ? "true" : "false") + "}");
        break;
      case 5:
        (void)a->run(R"({"cmd":"set_alias","peer":")" + peer.id + R"(","alias":"alias )" +
                     std::to_string(step) + R"("})");
        break;
      case 6:
        peers.push_back(account());
        (void)a->add(*peers.back());
        break;
      default:
        (void)a->poll();
        (void)peer.poll();
        break;
    }
    // Now and then a peer publishes a new card and the account takes it in place of the old.
    if (step % 10 == 9) {
      (void)peer.run(R"({"cmd":"publish_self"})");
      (void)a->add(peer);
    }
    auto delta = snapshot_delta(a->c, kKey.view());
    ASSERT_TRUE(delta.has_value());
    std::string_view added = delta->added;
    now.outer = applied(now.outer, delta->outer, added);
    now.pickle = applied(now.pickle, delta->pickle, added);
    EXPECT_TRUE(added.empty());
    mark_snapshot_written(a->c);
    for (const auto* told : {&delta->outer, &delta->pickle}) {
      for (const auto& piece : told->pieces)
        (piece.kept ? kept_bytes : written_bytes) += piece.size;
    }

    const Texts whole = texts_of(build_snapshot(a->c, kKey.view()));
    ASSERT_EQ(difference(now.outer, whole.outer), "") << "step " << step;
    ASSERT_EQ(difference(without_account_pickle(now.pickle), without_account_pickle(whole.pickle)),
              "")
        << "step " << step;
  }
  // Most of each text is named, not written again.
  EXPECT_GT(kept_bytes, 5 * written_bytes);

  // What the deltas made restores as the account.
  auto restored =
      restore_controller_from_parts(vl::as_bytes(now.outer), vl::as_bytes(now.pickle), kKey.view(),
                                    std::make_unique<client::HttpRelayTransport>(a->base));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->messages().size(), a->c.messages().size());
  EXPECT_EQ(probe(*restored).identity.client.sessions.size(),
            probe(a->c).identity.client.sessions.size());
  EXPECT_TRUE(probe(*restored).people.contacts == probe(a->c).people.contacts);
  EXPECT_EQ(probe(*restored).chats.muted, probe(a->c).chats.muted);
  EXPECT_EQ(probe(*restored).chats.pinned, probe(a->c).chats.pinned);
  drop_controller_state(std::move(*restored));
}

}  // namespace
}  // namespace velsora::controller::testing
