#pragma once
// The tests' way into the controller's parts, for a state no command makes in a few steps (a
// contact stored by hand, a session dropped, an outbox item queued) and for what no reply shows.
// The benchmarks use it for the one thing they cannot do through commands: moving one session
// on without logging a message.

#include <velsora/controller/controller.hpp>

namespace velsora::controller {

struct ControllerProbe {
  struct Parts {
    AppController::Identity& identity;
    AppController::People& people;
    AppController::Chats& chats;
    AppController::Groups& mls;
    AppController::Delivery& delivery;
    ChangeTracking& changes;
    AppController::Host& host;
  };
  static Parts of(AppController& c) noexcept {
    return {c.identity_, c.people_, c.chats_, c.groups_, c.delivery_, c.changes_, c.host_};
  }
  static Parts of(const AppController& c) noexcept { return of(const_cast<AppController&>(c)); }
};

inline ControllerProbe::Parts probe(AppController& c) noexcept { return ControllerProbe::of(c); }
inline ControllerProbe::Parts probe(const AppController& c) noexcept {
  return ControllerProbe::of(c);
}

}  // namespace velsora::controller
