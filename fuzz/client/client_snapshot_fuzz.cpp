// The client pickle's reader on arbitrary snapshot text. An Olm account pickle cannot be found
// by chance, so the text "$ACCOUNT" stands for a valid one made under the fuzz key. Whatever
// restores must save and restore again to the same account.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <velsora/client/client.hpp>
#include <velsora/session/olm_account.hpp>
#include <vl/crypto/random.hpp>

using namespace velsora;

namespace {
const std::array<std::uint8_t, 32> kKey{7, 7, 7};

const std::string& account_pickle() {
  static const std::string text = [] {
    vl::crypto::SeededRandom rng(1);
    std::string json;
    json.push_back('"');
    json += session::pickle_olm_account(session::new_olm_account(rng), kKey, rng);
    json.push_back('"');
    return json;
  }();
  return text;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = text.find("$ACCOUNT"); at != std::string::npos;
       at = text.find("$ACCOUNT", at + 1)) {
    text.replace(at, 8, account_pickle());
  }
  const vl::Bytes blob = client::seal_blob(
      kKey, vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto restored = client::restore_client(blob, kKey);
  if (!restored) return 0;
  auto again = client::restore_client(client::save_client(*restored, kKey), kKey);
  if (!again || again->account_id != restored->account_id ||
      again->sessions.size() != restored->sessions.size() ||
      again->seen_directory_head != restored->seen_directory_head) {
    std::abort();
  }
  return 0;
}
