// What the task editor works with, resolved from the session's service
// container when the editor is created. The Epoch store and the navigation
// service are required; the others may be missing (their loaders then leave
// the editor's empty defaults).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

class PreferenceStore;

struct TaskEditorServices {
  std::shared_ptr<NavigationService> navigation;
  std::shared_ptr<AppLogger> log;
  std::shared_ptr<EpochsBloc> epochs;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<SynchronizationBloc> sync;
  // The user's active workspaces (the workspace metadata service's answer).
  std::function<Task<std::vector<WorkspaceMetadata>>()> workspaces;
  // The device-wide store of the pickers' entry modes.
  std::shared_ptr<PreferenceStore> preferences;
  // The profile attached when the editor opened.
  std::optional<std::string> profileId;

  // Throws ServiceNotRegisteredError for a missing required service.
  static TaskEditorServices fromContainer();
};

}  // namespace qv
