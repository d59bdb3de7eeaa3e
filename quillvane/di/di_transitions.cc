// Session transitions: the frame that marks them in the record, the two
// rebuilds, sign-in with its adoption decision, cancel, recovery, shutdown.
#include <iostream>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/startup_token_refresh.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/inspection/runtime_inspection_snapshot.h"
#include "quillvane/services/profile/bootstrap/profile_credential_handoff.h"
#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

std::shared_ptr<ProfileScopedSecureStorage> scopedStorage(const std::string& profileId) {
  return std::make_shared<ProfileScopedSecureStorage>(profileId, deviceSecureStorage());
}

}  // namespace

// ---- Process-wide collaborators

const Clock& DiSession::clock() {
  const Clock* clock = Di::host().clock;
  return clock ? *clock : SystemClock::instance();
}

HttpSend DiSession::httpSend() {
  const auto& send = Di::host().httpSend;
  return send ? send : defaultHttpSend();
}

Task<std::shared_ptr<const AppConfig>> DiSession::deviceConfiguration() {
  const DiHost& host = Di::host();
  std::optional<AppConfig> loaded;
  if (host.loadConfiguration) {
    loaded.emplace(co_await host.loadConfiguration());
  } else {
    static const SystemEnvironment environment;
    static const DirectoryAssetBundle assets(runningExecutableDirectory() / "data");
    loaded.emplace(co_await AppConfig::init(assets, environment));
  }
  if (host.baseUrls) co_return std::make_shared<const AppConfig>(loaded->withBaseUrls(*host.baseUrls));
  co_return std::make_shared<const AppConfig>(std::move(*loaded));
}

std::shared_ptr<PreferenceStore> DiSession::preferences(const AppConfig& deviceConfiguration) {
  auto& record = state();
  if (Di::host().preferences) return Di::host().preferences;
  const auto file = PreferenceStore::fileIn(deviceConfiguration.appLocalDir());
  if (!record.preferences || record.preferences->file() != file) {
    record.preferences = std::make_shared<PreferenceStore>(file);
  }
  return record.preferences;
}

std::unique_ptr<ProfileSessionBootstrap> DiSession::profileBootstrap(const AppConfig& deviceConfiguration) {
  LegacyProfileMigrationService migration(
      ProfilePathResolver(deviceConfiguration.appLocalDir()), deviceSecureStorage(),
      SharedPreferencesProfilePreferenceStore(preferences(deviceConfiguration)), deviceConfiguration);
  return std::make_unique<ProfileSessionBootstrap>(ProfileManager(deviceSecureStorage()), ProfileIdentityResolver(),
                                                   std::move(migration));
}

// ---- The transition frame

Task<void> DiSession::beginSessionTransition() {
  auto& record = state();
  if (record.transitioning) co_return;
  record.transitioning = true;
  record.previousProfileId = record.attachedProfileId;
  record.transitionFailure.reset();
  record.phase = "preparing";
  record.generation.setValue(record.generation.value() + 1);
  if (record.uiMounted && Di::host().waitForEndOfFrame) co_await Di::host().waitForEndOfFrame();
}

void DiSession::endSessionTransition() {
  auto& record = state();
  if (!record.setupComplete && !record.transitionFailure) {
    recordSessionTransitionFailure(std::make_exception_ptr(StateError("incomplete session")));
  }
  record.transitioning = false;
  record.generation.setValue(record.generation.value() + 1);
}

void DiSession::recordSessionTransitionFailure(std::exception_ptr error) {
  auto& record = state();
  const std::string failure = record.phase + ": " + inspectionFailureTypeName(error);
  record.transitionFailure = failure;
  try {
    resolveLoggerOrFallback()->warning("[PROFILE TRANSITION] Failed at " + failure);
    std::clog << "[PROFILE TRANSITION] " << failure << '\n';
  } catch (...) {
  }
}

// ---- Rebuilds

Task<void> DiSession::rebuildLoggedOut() {
  co_await beginSessionTransition();
  std::exception_ptr failure;
  try {
    const auto attached = state().attachedProfileId;
    co_await snapshotAndClearAttachedProfilePreferences();
    co_await teardownSession();
    resetSecureStorage();
    DiSetupOptions options;
    if (attached) {
      options.activeProfileId = attached;
      options.sessionStorage = scopedStorage(*attached);
    }
    try {
      co_await setupDi(std::move(options));
    } catch (...) {
      recordSessionTransitionFailure(std::current_exception());
      detachAutotracking(AutotrackingGapReason::failedPreflight);
      throw;
    }
    state().authenticated = false;
  } catch (...) {
    failure = std::current_exception();
  }
  endSessionTransition();
  if (failure) std::rethrow_exception(failure);
}

Task<void> DiSession::rebuildForProfile(std::string profileId, bool deferAuthenticatedStateCheck) {
  co_await snapshotAndClearAttachedProfilePreferences();
  const auto attached = state().attachedProfileId;
  if (attached && *attached != profileId) detachAutotracking(AutotrackingGapReason::profileChanged);
  co_await teardownSession();
  DiSetupOptions options;
  options.activeProfileId = profileId;
  options.sessionStorage = scopedStorage(profileId);
  options.authenticatedProfile = true;
  options.deferAuthenticatedStateCheck = deferAuthenticatedStateCheck;
  try {
    co_await setupDi(std::move(options));
  } catch (...) {
    detachAutotracking(AutotrackingGapReason::failedPreflight);
    throw;
  }
  co_await reconcilePendingWorkspaceDekWrapsAfterProfileAttachment();
  auto& record = state();
  record.attachedProfileId = profileId;
  record.hasAttachedProfile = true;
  record.generation.setValue(record.generation.value() + 1);
}

// ---- Sign-in and the adoption decision

Task<DiSession::PriorSessionEvidence> DiSession::priorSessionEvidence() {
  auto database = Di::find<schema::Database>();
  PriorSessionEvidence prior;
  if (database) prior.evidence = co_await LegacyOwnershipDetector::detect(database->connection());
  prior.hasMeaningfulLocalRuntimeState = co_await hasMeaningfulLocalRuntimeState(database);
  co_return prior;
}

Task<bool> DiSession::hasMeaningfulLocalRuntimeState(std::shared_ptr<schema::Database> database) {
  if (!database) co_return true;
  try {
    const auto rows = co_await database->connection().select(
        "SELECT EXISTS(SELECT 1 FROM epochs) AS has_epochs, EXISTS(SELECT 1 FROM categories) AS has_categories");
    if (rows.empty()) co_return true;
    co_return rows.front().getInt("has_epochs") == 1 || rows.front().getInt("has_categories") == 1;
  } catch (...) {
    co_return true;
  }
}

Task<void> DiSession::attachSignedIn(std::string accessToken, std::optional<std::string> previousProfileId,
                                     std::string profileId) {
  state().phase = "transferring sign-in";
  co_await handoffAuthenticationCredentials(std::move(accessToken), std::move(previousProfileId), profileId);
  state().phase = "initializing account services";
  co_await rebuildForProfile(profileId, true);
}

Task<ProfileActivationResult> DiSession::activateAfterAuthentication(std::string accessToken,
                                                                     std::optional<std::string> refreshToken) {
  auto& record = state();
  auto configuration = record.deviceConfiguration;
  if (!configuration) configuration = co_await deviceConfiguration();
  const auto previous = record.attachedProfileId;
  if (refreshToken) {
    record.pendingAuthentication =
        PendingProfileAuthentication{accessToken, *refreshToken, previous, record.authenticated};
  }
  PriorSessionEvidence prior = co_await priorSessionEvidence();

  co_await beginSessionTransition();
  ProfileActivationResult result;
  std::exception_ptr failure;
  try {
    co_await teardownSession();
    state().phase = "selecting profile";
    auto bootstrap = profileBootstrap(*configuration);
    result = co_await bootstrap->attachAfterAuthentication(accessToken, prior.hasMeaningfulLocalRuntimeState,
                                                           std::move(prior.evidence));
    if (result.state == ProfileActivationState::attached && result.profileId) {
      co_await attachSignedIn(accessToken, previous, *result.profileId);
    } else if (result.state == ProfileActivationState::adoptionRequired) {
      state().phase = "opening adoption decision";
      resetSecureStorage();
      co_await setupDi({});
      state().hasAttachedProfile = false;
    }
  } catch (...) {
    failure = std::current_exception();
    recordSessionTransitionFailure(failure);
    detachAutotracking(AutotrackingGapReason::failedPreflight);
  }
  endSessionTransition();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<ProfileActivationResult> DiSession::adoptAfterExplicitConsent(std::string accessToken) {
  auto& record = state();
  auto configuration = record.deviceConfiguration;
  if (!configuration) configuration = co_await deviceConfiguration();
  const auto previous = record.attachedProfileId;
  PriorSessionEvidence prior = co_await priorSessionEvidence();
  // A token without a principal, or local users of another account, leave
  // the current session untouched.
  const std::string principal = ProfileIdentityResolver().resolveCanonicalPrincipalId(accessToken);
  if (auto database = Di::find<schema::Database>()) {
    SystemUserIdentityServiceImpl identity(database, nullptr);
    co_await identity.validateAliasesForCanonical(principal);
  }

  co_await beginSessionTransition();
  ProfileActivationResult result;
  std::exception_ptr failure;
  try {
    co_await teardownSession();
    state().phase = "selecting profile";
    auto bootstrap = profileBootstrap(*configuration);
    result = co_await bootstrap->adoptAfterExplicitConsent(accessToken, prior.hasMeaningfulLocalRuntimeState,
                                                           std::move(prior.evidence));
    if (result.profileId) co_await attachSignedIn(accessToken, previous, *result.profileId);
  } catch (...) {
    failure = std::current_exception();
    recordSessionTransitionFailure(failure);
    detachAutotracking(AutotrackingGapReason::failedPreflight);
  }
  endSessionTransition();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<ProfileActivationResult> DiSession::continueWithoutAdoption(std::string accessToken) {
  auto& record = state();
  auto configuration = record.deviceConfiguration;
  if (!configuration) configuration = co_await deviceConfiguration();
  const auto previous = record.attachedProfileId;

  co_await beginSessionTransition();
  ProfileActivationResult result;
  std::exception_ptr failure;
  try {
    co_await teardownSession();
    state().phase = "selecting profile";
    auto bootstrap = profileBootstrap(*configuration);
    result = co_await bootstrap->attachWithoutAdoption(accessToken);
    if (result.profileId) co_await attachSignedIn(accessToken, previous, *result.profileId);
  } catch (...) {
    failure = std::current_exception();
    recordSessionTransitionFailure(failure);
  }
  endSessionTransition();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<void> DiSession::handoffAuthenticationCredentials(std::string accessToken,
                                                       std::optional<std::string> previousProfileId,
                                                       std::string targetProfileId) {
  auto& record = state();
  ProfileCredentialHandoff handoff(deviceSecureStorage());
  if (record.pendingAuthentication && record.pendingAuthentication->accessToken == accessToken) {
    const std::string refreshToken = record.pendingAuthentication->refreshToken;
    co_await handoff.writeIssuedCredentials(accessToken, refreshToken, targetProfileId);
    state().pendingAuthentication.reset();
  } else if (!previousProfileId) {
    auto storage = scopedStorage(targetProfileId);
    co_await storage->write(kAccessTokenKey, accessToken);
  } else {
    co_await handoff.transfer(accessToken, *previousProfileId, targetProfileId);
  }
}

// ---- Cancel, recovery, shutdown

Task<void> DiSession::cancelPendingAuthentication() {
  auto pending = std::exchange(state().pendingAuthentication, std::nullopt);
  if (pending && pending->previousProfileId && pending->previousSessionAuthenticated) {
    ProfileManager profiles(deviceSecureStorage());
    const auto registry = co_await profiles.load();
    if (registry.isMappedProfile(*pending->previousProfileId)) {
      co_await rebuildForProfile(*pending->previousProfileId, false);
      co_return;
    }
  }
  co_await rebuildLoggedOut();
}

Task<void> DiSession::recoverFailedSession() {
  auto& record = state();
  if (record.transitioning) co_return;
  std::exception_ptr failure;
  try {
    const auto previous = record.previousProfileId;
    std::shared_ptr<SecureStorage> storage = previous ? scopedStorage(*previous) : deviceSecureStorage();
    co_await storage->remove(kAccessTokenKey);
    co_await storage->remove(kRefreshTokenKey);
    state().attachedProfileId = previous;
    ProfileManager profiles(deviceSecureStorage());
    if (previous) co_await profiles.markActiveProfile(*previous);
    co_await rebuildLoggedOut();
    state().hasAttachedProfile = false;
  } catch (...) {
    failure = std::current_exception();
    recordSessionTransitionFailure(failure);
  }
  state().generation.setValue(state().generation.value() + 1);
  if (failure) std::rethrow_exception(failure);
}

Task<void> DiSession::closeInspectionSocket() {
  if (auto socket = std::exchange(state().inspectionSocket, nullptr)) socket->close();
  co_return;
}

Task<void> DiSession::shutdownApplication() {
  co_await beginSessionTransition();
  std::exception_ptr first;
  try {
    co_await state().autotracking->shutdownApplication();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    co_await snapshotAndClearAttachedProfilePreferences();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    co_await closeInspectionSocket();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  try {
    co_await teardownSession();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

// ---- Collaborators the application does not have yet

Task<void> DiSession::reconcilePendingWorkspaceDekWrapsAfterProfileAttachment() { co_return; }

namespace {

// The task holds the coordinator, so a record replaced meanwhile cannot
// drop it under the step.
Task<void> detachKeepingAlive(std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> coordinator,
                              autotracking::AutotrackingCaptureGapReason reason) {
  co_await coordinator->detach(reason);
}

}  // namespace

// Queued on the coordinator's own serial chain, so the next set-up's attach
// runs after it; callers are often inside a handler and cannot wait.
void DiSession::detachAutotracking(AutotrackingGapReason reason) {
  const auto gapReason = reason == AutotrackingGapReason::profileChanged
                             ? autotracking::AutotrackingCaptureGapReason::profileChanged
                             : autotracking::AutotrackingCaptureGapReason::failedPreflight;
  detach(detachKeepingAlive(state().autotracking, gapReason), [](std::exception_ptr error) {
    resolveLoggerOrFallback()->warning("[DI] Autotracking detach failed: " + describeFailure(error));
  });
}

}  // namespace qv
