// The one record of which session the process is in: its generation, whether
// a transition runs or failed, the attached profile and its sign-in state.
// Only Di and its session operations write it; everyone else reads Di's
// getters. The process-wide collaborators (navigation service, route
// observer, inspection socket, live preferences) outlive every session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/subscription.h"
#include "quillvane/config/app_config.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane/services/inspection/qa_navigation_observer.h"
#include "quillvane/services/inspection/qa_runtime_inspection.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/profile/data_root_lock.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {

// A sign-in whose credentials are not yet written to a profile; exists only
// when the sign-in came with a refresh token.
struct PendingProfileAuthentication {
  std::string accessToken;
  std::string refreshToken;
  std::optional<std::string> previousProfileId;
  bool previousSessionAuthenticated = false;
};

class DiSessionState {
 public:
  // The same objects in every session.
  std::shared_ptr<NavigationService> navigationService = std::make_shared<NavigationService>();
  std::shared_ptr<QaNavigationObserver> qaNavigationObserver = std::make_shared<QaNavigationObserver>();
  // Bumped on every session change; only grows.
  ValueNotifier<int> generation{0};
  // As read from the assets, before it is re-rooted to a profile.
  std::shared_ptr<const AppConfig> deviceConfiguration;
  std::optional<std::string> attachedProfileId;
  std::optional<std::string> canonicalPrincipalId;
  // The profile whose preferences are loaded in the live preference store.
  std::optional<std::string> preferenceAttachedProfileId;
  bool authenticated = false;
  bool transitioning = false;
  bool uiMounted = false;
  // The last set-up ran to its end; cleared when teardown starts.
  bool setupComplete = false;
  // The phase of the last failed transition, ": " and its error's type name.
  std::optional<std::string> transitionFailure;
  // The attached profile as it was when the running transition began.
  std::optional<std::string> previousProfileId;
  std::string phase = "preparing";
  // Whether the root screen may open the tracker rather than sign-in.
  bool hasAttachedProfile = false;
  std::optional<PendingProfileAuthentication> pendingAuthentication;
  // The UI's listener on the sync coordinator's events.
  Subscription syncEventSubscription;
  // Started once per process, after the first set-up that reached ready.
  std::shared_ptr<QaRuntimeInspection> inspectionSocket;
  // The live preference store of the data root, opened at the first set-up.
  std::shared_ptr<PreferenceStore> preferences;
  // Every session change holds it for its whole run.
  SerialGate transitionGate;
  // Set when the application shutdown is asked for; every later session
  // change is refused, so nothing reopens what the shutdown closed.
  bool shutdownRequested = false;
  // Held from the first set-up until the process ends.
  std::unique_ptr<DataRootLock> dataRootLock;
  // Lives as long as the record; sessions attach and detach it. Its settings
  // are read from the live preference store, which opens with the first
  // set-up.
  std::shared_ptr<autotracking::SharedPreferencesAutotrackingEnablementStore> autotrackingPreferences =
      std::make_shared<autotracking::SharedPreferencesAutotrackingEnablementStore>([this] { return preferences; });
  std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> autotracking =
      std::make_shared<autotracking::AutotrackingProfileRuntimeCoordinator>(
          autotrackingPreferences, autotrackingPreferences,
          [this] {
            const std::shared_ptr<const AppConfig> config = deviceConfiguration;
            if (!config || !config->autotrackingPresets().configured()) {
              return autotracking::QuillvaneAutotrackingPresetConfiguration::defaults();
            }
            return autotracking::QuillvaneAutotrackingPresetConfiguration::fromJson(
                *config->autotrackingPresets().configured());
          },
          std::make_shared<autotracking::DefaultAutotrackingRuntimeFactory>(std::make_shared<SystemEnvironment>()),
          SystemClock::instance(), resolveLoggerOrFallback, autotracking::runsAsQuillvaneSnap(SystemEnvironment()));
};

}  // namespace qv
