#include "quillvane/screens/task_editor/task_editor_services.h"

#include "quillvane/di/di.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/workspaces/workspace_metadata_service.h"

namespace qv {

TaskEditorServices TaskEditorServices::fromContainer() {
  TaskEditorServices services;
  ServiceContainer& container = Di::container();
  services.navigation = container.resolve<NavigationService>();
  services.epochs = container.resolve<EpochsBloc>();
  services.log = Di::find<AppLogger>();
  services.keyManager = Di::find<keys::EpochKeyManager>();
  services.sync = Di::find<SynchronizationBloc>();
  if (std::shared_ptr<WorkspaceMetadataService> metadata = Di::find<WorkspaceMetadataService>()) {
    services.workspaces = [metadata]() -> Task<std::vector<WorkspaceMetadata>> {
      co_return co_await metadata->getWorkspaces();
    };
  }
  services.preferences = Di::host().preferences ? Di::host().preferences : Di::find<PreferenceStore>();
  if (Di::hasAttachedProfile()) services.profileId = Di::activeProfileId();
  return services;
}

}  // namespace qv
