// The steps behind Di's session operations: the set-up that builds one
// session, the ordered teardown, and the transitions between sessions. None
// of these takes the transition gate; Di's public members do, once per
// operation, so a step may call another without waiting on itself.
#pragma once

#include <exception>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/di/di.h"
#include "quillvane/services/profile/bootstrap/legacy_ownership_detector.h"
#include "quillvane/services/profile/bootstrap/profile_session_bootstrap.h"

namespace qv {

namespace schema {
class Database;
}

// Why the autotracking coordinator lets go of its profile.
enum class AutotrackingGapReason { profileChanged, failedPreflight };

class DiSession {
 public:
  static DiSessionState& state() { return Di::state(); }

  // The set-up (Part of the start-up and of every rebuild).
  static Task<void> setupDi(DiSetupOptions options);

  // The transition frame.
  static Task<void> beginSessionTransition();
  static void endSessionTransition();
  static void recordSessionTransitionFailure(std::exception_ptr error);

  // Every step runs; a failing one is passed over, so both databases are
  // always closed and the container always ends empty.
  using TeardownSteps = std::vector<std::function<Task<void>()>>;
  static Task<void> teardownSession();
  static Task<void> teardownSession(TeardownSteps steps);
  // The session's stops in their order: Jira session, runtime resume,
  // sync-event subscription, entry database, meta database.
  static TeardownSteps teardownSteps();
  static Task<void> snapshotAndClearAttachedProfilePreferences();

  static Task<void> rebuildLoggedOut();
  static Task<void> rebuildForProfile(std::string profileId, bool deferAuthenticatedStateCheck = false);

  static Task<ProfileActivationResult> activateAfterAuthentication(std::string accessToken,
                                                                   std::optional<std::string> refreshToken);
  static Task<ProfileActivationResult> adoptAfterExplicitConsent(std::string accessToken);
  static Task<ProfileActivationResult> continueWithoutAdoption(std::string accessToken);
  static Task<void> cancelPendingAuthentication();
  static Task<void> recoverFailedSession();
  static Task<void> shutdownApplication();

  static Task<void> handoffAuthenticationCredentials(std::string accessToken,
                                                     std::optional<std::string> previousProfileId,
                                                     std::string targetProfileId);
  // True when the database holds a live Epoch or category, and when it cannot say.
  static Task<bool> hasMeaningfulLocalRuntimeState(std::shared_ptr<schema::Database> database);

  // Process-wide collaborators built from the device configuration.
  static std::shared_ptr<PreferenceStore> preferences(const AppConfig& deviceConfiguration);
  static std::unique_ptr<ProfileSessionBootstrap> profileBootstrap(const AppConfig& deviceConfiguration);
  static Task<std::shared_ptr<const AppConfig>> deviceConfiguration();
  static const Clock& clock();
  static HttpSend httpSend();

 private:
  struct PriorSessionEvidence {
    bool hasMeaningfulLocalRuntimeState = true;
    LegacyOwnershipEvidence evidence;
  };
  static Task<PriorSessionEvidence> priorSessionEvidence();
  static Task<void> attachSignedIn(std::string accessToken, std::optional<std::string> previousProfileId,
                                   std::string profileId);
  static Task<void> reconcilePendingWorkspaceDekWrapsAfterProfileAttachment();
  static void detachAutotracking(AutotrackingGapReason reason);
  static Task<void> closeInspectionSocket();
};

}  // namespace qv
