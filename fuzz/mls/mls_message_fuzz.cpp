// MLS messages from outside: every decoder must refuse or round-trip exactly, and a member
// handed the bytes as a commit, an application message or a Welcome must refuse cleanly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vl/crypto/random.hpp>
#include <vl/mls/client.hpp>
#include <vl/mls/detail/messages.hpp>
#include <vl/mls/detail/tree.hpp>
#include <vl/mls/memory_storage.hpp>

namespace {

using vl::Bytes;
using vl::ByteView;

const Bytes kGroup(32, 1);

struct Member {
  explicit Member(std::uint64_t seed, std::string_view name)
      : random(seed),
        signer(vl::mls::Signer::generate(random)),
        client(storage, signer, vl::as_bytes(name), random) {}
  vl::mls::MemoryStorage storage;
  vl::crypto::SeededRandom random;
  vl::mls::Signer signer;
  vl::mls::Client client;
};

// Two members in one group; the second also holds an unused key package.
struct World {
  World() : a(1, "a"), b(2, "b") {
    (void)a.client.create_group(kGroup, 1'800'000'000);
    auto kp = *b.client.create_key_package(1'800'000'000);
    auto staged = *a.client.stage_add(kGroup, kp, vl::as_bytes("b"), 1'800'000'000);
    auto join = *b.client.stage_join(*staged.welcome());
    a.client.merge(std::move(staged));
    b.client.complete_join(std::move(join));
    (void)b.client.create_key_package(1'800'000'000);
  }
  Member a, b;
};

template <class T>
void round_trip(ByteView data) {
  auto v = vl::mls::detail::decode_all<T>(data);
  if (!v) return;
  Bytes again = vl::mls::detail::encode_one(*v);
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  ByteView in(data, size);
  using namespace vl::mls::detail;
  round_trip<MlsMessage>(in);
  round_trip<KeyPackage>(in);
  round_trip<Commit>(in);
  round_trip<GroupSecrets>(in);
  {
    Reader r(in);
    NodeList nl = decode_node_list(r);
    if (r.done() && nl.size() <= 255) {
      if (auto tree = RatchetTree::from_list(nl)) {
        (void)tree->root_hash();
        (void)tree->parent_hashes_valid();
      }
    }
  }
  (void)vl::mls::inspect(in);
  (void)world.b.client.process_commit(kGroup, in, 1'800'000'000);
  (void)world.b.client.decrypt(kGroup, in);
  (void)world.b.client.stage_join(in);
  return 0;
}
