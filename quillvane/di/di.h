// The facade over the process's session: the service container that holds
// the session's services, and the session record that says which session it
// is. Static members only; the record is created on first use and lives for
// the process. Every session change (set-up, sign-in, sign-out, recovery,
// shutdown) runs through one serial gate, so two never interleave.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/di/di_host.h"
#include "quillvane/di/di_session_state.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/profile/bootstrap/profile_session_bootstrap.h"
#include "quillvane/startup/startup_diagnostics.h"
#include "quillvane/startup/startup_values.h"
#include "quillvane/utils/log_level.h"

namespace qv {

class ProfileScopedSecureStorage;

namespace autotracking {
class AutotrackingProfileRuntimeCoordinator;
}  // namespace autotracking

// A session change asked for after the application shutdown began.
class SessionClosingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The set-up's arguments; every member is optional. Di::setup passes only the
// level and the two callbacks; the transitions name a profile.
struct DiSetupOptions {
  // The profile to attach; none runs the default start-up selection.
  std::optional<std::string> activeProfileId = std::nullopt;
  // The chosen profile's scoped secure storage; none makes one.
  std::shared_ptr<ProfileScopedSecureStorage> sessionStorage = nullptr;
  bool authenticatedProfile = false;
  bool deferAuthenticatedStateCheck = false;
  // Info when none.
  std::optional<LogLevel> logLevel = std::nullopt;
  std::function<void(StartupStage)> onStartupStage = nullptr;
  StartupDiagnostics::ProfileObserver onStartupProfileObservation = nullptr;
};

class Di {
 public:
  Di() = delete;

  static ServiceContainer& container() { return ServiceContainer::instance(); }

  // The current session's service of type T, or null when it has none (also
  // during a transition, between teardown and set-up).
  template <class T>
  static std::shared_ptr<T> find() {
    if (!container().isRegistered<T>()) return nullptr;
    return container().resolve<T>();
  }

  // The generation notifier itself; listeners hear every change.
  static ValueNotifier<int>& sessionGeneration();
  static bool isSessionTransitioning();
  static const std::optional<std::string>& sessionTransitionFailure();
  static bool hasAttachedProfile();
  static const std::optional<std::string>& activeProfileId();
  static bool isAuthenticated();
  // The pending sign-in's access token; none when no sign-in is pending.
  static std::optional<std::string> pendingAuthenticationAccessToken();
  // The process's one autotracking coordinator; the same object in every session.
  static const std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator>& autotracking();
  // "ready" when the last set-up completed and no transition runs, else the phase.
  static std::string sessionPhase();

  // The start-up set-up: default profile selection, stage and profile
  // observations reported. Errors reach the caller unchanged.
  static Task<void> setup(DiSetupOptions options = {});

  // Session transitions. Each waits for a running one to finish first.
  static Task<ProfileActivationResult> activateAfterAuthentication(std::string accessToken,
                                                                   std::optional<std::string> refreshToken = std::nullopt);
  static Task<ProfileActivationResult> adoptAfterExplicitConsent(std::string accessToken);
  static Task<ProfileActivationResult> continueWithoutAdoption(std::string accessToken);
  static Task<void> detachActiveProfile();
  static Task<void> cancelPendingAuthentication();
  static Task<void> recoverFailedSession();
  // Before a Personal access set-up resumes: checks that the saved sign-in
  // still belongs to the attached profile and survives a token refresh,
  // then rebuilds the session for it. Fails with
  // AccessSetupSessionRevalidationException (sessionChanged when the session
  // moved on meanwhile), logged first.
  static Task<void> revalidateActiveProfileForAccessSetup();
  // Runs the teardown once more and leaves the record transitioning; the
  // first error of its steps reaches the caller after every step ran.
  static Task<void> shutdownApplication();

  // What the set-up reads from outside the session: assets, environment,
  // clock, the token-refresh transport. Install before the first set-up;
  // members left empty take the program's defaults.
  static void installHost(DiHost host);
  static DiHost& host();

  // Called once by the entry point, just before the root screen is created;
  // from then on transitions let the current frame end before tearing down.
  static void markApplicationUiMounted();

  // Tests only: a fresh session record and an empty container, as at process start.
  static void resetForTesting();

 private:
  friend class DiSession;
  static DiSessionState& state();
};

}  // namespace qv
