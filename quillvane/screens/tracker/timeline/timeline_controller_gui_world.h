// A review service world over real stores that also hands out what a day
// timeline controller takes from it; display tests of the timeline start
// from here.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "base/async/notifier.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/capture/ui_state.h"

namespace qv::timeline_test {

class TimelineControllerGuiWorld : public autotracking::review_test::ReviewServiceWorld {
 protected:
  // The world's review, filter, runtime, privacy, preset, Epoch mutations and
  // clock; the preset change does nothing.
  ProductionDayTimelineCollaborators timelineCollaborators() {
    ProductionDayTimelineCollaborators collaborators;
    collaborators.reviewService = service_;
    collaborators.workspaceFilterBloc = filter_.get();
    collaborators.runtimeState = &runtime_;
    collaborators.privacyState = &policy_;
    collaborators.reviewPresetState = &preset_;
    collaborators.changeReviewPreset = [](autotracking::QuillvaneAutotrackingReviewPresetId) -> Task<void> {
      co_return;
    };
    collaborators.epochMutations = &store_->successfulEpochMutations();
    collaborators.clock = &clock_;
    return collaborators;
  }

  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>> runtime_{
      std::make_shared<const autotracking::AutotrackingUiState>()};
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState> preset_{
      autotracking::AutotrackingReviewPresetSelectionState{}};
};

}  // namespace qv::timeline_test
