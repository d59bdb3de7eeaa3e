#include "quillvane/screens/tracker/tracker_services.h"

#include "quillvane/integrations/integration_service.h"

#include "quillvane/di/di.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {

TrackerServices TrackerServices::fromContainer() {
  TrackerServices services;
  ServiceContainer& container = Di::container();
  services.navigation = container.resolve<NavigationService>();
  services.log = Di::find<AppLogger>();
  services.epochs = container.resolve<EpochsBloc>();
  services.workspaceFilter = container.resolve<WorkspaceFilterBloc>();
  services.keyManager = Di::find<keys::EpochKeyManager>();
  services.autotracking = Di::autotracking();
  services.review = Di::find<autotracking::AutotrackingReviewService>();
  services.preferences = Di::find<PreferenceStore>();
  services.integrations = Di::find<IntegrationService>();
  services.desktopAccess = Di::find<access::DesktopAccessOrchestrator>();
  return services;
}

}  // namespace qv
