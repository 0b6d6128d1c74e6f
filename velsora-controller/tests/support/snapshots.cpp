/*
 * Takes an account through its sealed snapshot and back: the blob is opened, parsed, changed by
 * the caller's edit and sealed again, and a controller can be restored from the outcome. A failure
 * to open, parse or restore is thrown.
 */
#include <stdexcept>
#include <utility>
#include <velsora/controller/testing/snapshots.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>

namespace velsora::controller::testing {

vl::Bytes edited_snapshot(vl::ByteView sealed, vl::crypto::FixedView<32> key,
                          const SnapshotEdit& edit) {
  auto text = model::open_blob(key, sealed);
  if (!text) throw std::runtime_error("the snapshot to edit does not open");
  auto record = model::parse_app_snapshot_json(text->view());
  if (!record)
    throw std::runtime_error("the snapshot to edit does not read: " + record.error().description);
  edit(*record);
  std::string edited;
  model::write_app_snapshot_json(*record, edited);
  vl::Bytes out = model::seal_blob(key, vl::as_bytes(edited));
  // The plaintext record is wiped only once the sealed copy exists; any earlier, and seal_blob
  // would seal a cleared buffer.
  vl::crypto::wipe(edited.data(), edited.size());
  return out;
}

AppController restored_with(AppController&& c, const SnapshotEdit& edit, ControllerEnv env) {
  const vl::crypto::Secret<32> key = vl::crypto::os_random().secret<32>();
  const vl::Bytes sealed = edited_snapshot(build_snapshot(c, key.view()), key.view(), edit);
  // Taken out before the old controller is dropped, so that the transport outlives it and passes
  // to the restored one.
  std::unique_ptr<client::RelayTransport> transport = c.swap_transport(nullptr);
  drop_controller_state(std::move(c));
  auto restored = restore_controller(sealed, key.view(), std::move(transport), std::move(env));
  if (!restored) throw std::runtime_error("the edited snapshot does not restore");
  return std::move(*restored);
}

model::ChatMessage& append_message(model::AppSnapshot& s, model::Direction direction,
                                   const model::ConversationId& conversation, std::string text,
                                   std::int64_t ts) {
  model::ChatMessage m;
  m.direction = direction;
  m.peer = vl::crypto::hex_encode(conversation.view());
  m.text = std::move(text);
  // With s.seq at 7, this message gets 7 and the next one 8.
  m.seq = s.seq++;
  m.ts = ts;
  s.log.push_back(std::move(m));
  return s.log.back();
}

}  // namespace velsora::controller::testing
