#pragma once
// The controller's own tests' ways past its commands: every part to look at, read-only, and the
// few changes that no command makes in a few steps, each as narrow as the test that needs it.
// Only the controller's tests link them; no program, benchmark or other component does.

#include <velsora/controller/controller.hpp>

namespace velsora::controller::testing {

// The parts of a controller as they stand, for what no reply shows: the sessions and cards held,
// the pins, the transfers in progress, what the host is owed. Nothing changes through them.
struct Parts {
  const AppController::Identity& identity;
  const AppController::People& people;
  const AppController::Chats& chats;
  const AppController::Groups& groups;
  const AppController::Delivery& delivery;
  const ChangeTracking& changes;
};
[[nodiscard]] Parts inspect(const AppController& c) noexcept;

// Forgets every username the client verified, as an account made before they were remembered
// holds none.
void forget_verified_names(AppController& c) noexcept;

}  // namespace velsora::controller::testing
