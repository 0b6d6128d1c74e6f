// The one place outside the controller's own sources that reaches its parts: what each seam hands
// out is what its header says, and nothing more.

#include <stdexcept>
#include <utility>
#include <velsora/client/peer.hpp>
#include <velsora/controller/testing/seams.hpp>

#include "controller_core.hpp"
#include "controller_groups.hpp"

namespace velsora::controller::testing {

Parts inspect(const AppController& c) noexcept {
  const ControllerCoreView parts = in(c);
  // Filled by position, so the order must follow the fields of Parts (mls goes to groups). Those
  // fields are references, so the result must not outlive c.
  return {parts.identity, parts.people, parts.chats, parts.mls, parts.delivery, parts.changes};
}

std::vector<const ChatMessage*> indexed(const AppController& c, const model::ConversationKey& key) {
  return conversation_messages(c, key);
}

MessageLog& log_to_edit(AppController& c) noexcept { return in(c).chats.log; }

MlsEngine& group_engine(AppController& c) {
  auto engine = ensure_mls_engine(c);
  if (!engine) throw std::runtime_error("the group engine could not be made");
  // The first star unwraps the result and the second what it holds, so the caller gets the engine
  // itself.
  return **engine;
}

void hold_transfer(AppController& c, const AccountId& sender, std::string id,
                   InboundTransfer transfer) {
  // Keyed by sender and id together: one id from two senders makes two transfers, while a second
  // transfer from the same sender under that id replaces the first.
  in(c).delivery.chunks.insert_or_assign(std::make_pair(sender, std::move(id)),
                                         std::move(transfer));
}

void drop_transfers(AppController& c) noexcept { in(c).delivery.chunks.clear(); }

std::expected<vl::Bytes, client::ClientError> seal_without_time(AppController& c,
                                                                const AccountId& peer,
                                                                vl::ByteView plaintext) {
  return client::encrypt_for_peer(in(c).identity.client, peer, plaintext);
}

// Only the names are cleared; the rest of the client's state stays.
void forget_verified_names(AppController& c) noexcept { in(c).identity.client.seen_names.clear(); }

}  // namespace velsora::controller::testing
