// An opened snapshot is read back with the strict record reader; whatever it accepts must
// write out and read back to the same record, or a saved state could become unreadable. The
// reader takes the log straight from the text: whatever the text, that must come to what
// reading it as one tree gives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <velsora/model/snapshot.hpp>

using namespace velsora::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = parse_app_snapshot_json(vl::ByteView(data, size));
  auto as_tree = detail::parse_app_snapshot_json_as_tree(vl::ByteView(data, size));
  if (snapshot.has_value() != as_tree.has_value()) std::abort();
  if (!snapshot) {
    if (!(snapshot.error() == as_tree.error())) std::abort();
    return 0;
  }
  if (!(*snapshot == *as_tree)) std::abort();
  std::string text;
  write_app_snapshot_json(*snapshot, text);
  auto again = parse_app_snapshot_json(vl::as_bytes(text));
  if (!again || !(*again == *snapshot)) std::abort();
  std::string text2;
  write_app_snapshot_json(*again, text2);
  if (text2 != text) std::abort();
  return 0;
}
