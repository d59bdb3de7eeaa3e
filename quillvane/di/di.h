// The facade over the process's session: the service container that holds
// the session's services, and the read side of the session record. Static
// members only; the record is created on first use and lives for the process.
// The session operations (set-up, sign-in and sign-out transitions, recovery,
// shutdown) are further static members of this class, each implemented in its
// own file beside this one.
#pragma once

#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "quillvane/di/di_session_state.h"
#include "quillvane/di/service_container.h"

namespace qv {

class Di {
 public:
  Di() = delete;

  static ServiceContainer& container() { return ServiceContainer::instance(); }

  // The generation notifier itself; listeners hear every change.
  static ValueNotifier<int>& sessionGeneration();
  static bool isSessionTransitioning();
  static const std::optional<std::string>& sessionTransitionFailure();
  static bool hasAttachedProfile();
  static const std::optional<std::string>& activeProfileId();
  static bool isAuthenticated();
  // The pending sign-in's access token; none when no sign-in is pending.
  static std::optional<std::string> pendingAuthenticationAccessToken();

  // Called once by the entry point, just before the root screen is created;
  // from then on transitions let the current frame end before tearing down.
  static void markApplicationUiMounted();

  // Tests only: a fresh session record and an empty container, as at process start.
  static void resetForTesting();

 private:
  static DiSessionState& state();
};

}  // namespace qv
