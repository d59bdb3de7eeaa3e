// What the tracker page works with, resolved from the session's service
// container when the page is created. The Epoch store, the workspace filter
// and the navigation service are required; the logger and the key manager
// may be missing (their lines and keys are then skipped), and so may the
// review service and the preferences.
#pragma once

#include <memory>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

class IntegrationService;
class PreferenceStore;
namespace access {
class DesktopAccessOrchestrator;
}

struct TrackerServices {
  std::shared_ptr<NavigationService> navigation;
  std::shared_ptr<AppLogger> log;
  std::shared_ptr<EpochsBloc> epochs;
  std::shared_ptr<WorkspaceFilterBloc> workspaceFilter;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> autotracking;
  // The session's review; absent: the page runs without a timeline.
  std::shared_ptr<autotracking::AutotrackingReviewService> review;
  // Device-wide; absent: the timeline keeps no preference.
  std::shared_ptr<PreferenceStore> preferences;
  // Refreshed whenever the user comes back to the page; absent: nothing is.
  std::shared_ptr<IntegrationService> integrations;
  // Makes one Team Access pass once the page is open; absent: none is made.
  std::shared_ptr<access::DesktopAccessOrchestrator> desktopAccess;

  // Throws ServiceNotRegisteredError for a missing required service.
  static TrackerServices fromContainer();
};

}  // namespace qv
