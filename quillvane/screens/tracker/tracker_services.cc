#include "quillvane/screens/tracker/tracker_services.h"

#include "quillvane/di/di.h"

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
  return services;
}

}  // namespace qv
