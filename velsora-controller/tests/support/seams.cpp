// The one place outside the controller's own sources that reaches its parts: what each seam hands
// out is what its header says, and nothing more.

#include <velsora/controller/testing/seams.hpp>

#include "controller_internal.hpp"

namespace velsora::controller::testing {

Parts inspect(const AppController& c) noexcept {
  const ControllerCoreView parts = in(c);
  return {parts.identity, parts.people, parts.chats, parts.mls, parts.delivery, parts.changes};
}

void forget_verified_names(AppController& c) noexcept { in(c).identity.client.seen_names.clear(); }

}  // namespace velsora::controller::testing
