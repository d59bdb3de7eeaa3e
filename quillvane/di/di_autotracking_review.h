// The session's review service: built after the autotracking runtime has
// switched to the profile, registered, then recovered before anything else
// uses it. When the review cannot start (its store refuses to open, or
// recovery fails) the session goes on without it: the reason is logged,
// nothing is registered and the files stay as they are.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

Task<void> registerAutotrackingReview(ServiceContainer& container,
                                      std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> coordinator,
                                      std::shared_ptr<EpochsBloc> epochs, std::string profileId,
                                      std::filesystem::path profileDirectory, std::shared_ptr<AppLogger> logger);

// Disposes the registered service, if any; the store closes with its last
// owner.
Task<void> disposeAutotrackingReview(ServiceContainer& container);

}  // namespace qv
