// The tracker's walkthrough (called onboarding in its texts): its steps,
// the stages whose completion holds across views, each step's fixed texts,
// what a run still has due, whom a run belongs to, and the step controller
// the overlay and the settings sheet observe.
//
// The controller only moves through a run; when a run starts and what is
// recorded when it ends is the tracker page's business. It cannot fail, and
// every change of its state notifies its observers exactly once.
#pragma once

#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "quillvane/services/autotracking/capture/ui_state.h"

namespace qv {

enum class TrackerOnboardingStep {
  captureStatus,
  welcome,
  titleSearch,
  delimiter,
  menu,
  timelineWelcome,
  timelineNavigation,
  timelineReview,
  timelineManualAction,
  timelineManualRegion,
  inspectorSuggestion,
  inspectorEntry,
};

// Parts of the walkthrough shown once per profile, whatever the view.
enum class TrackerOnboardingStage { sharedMenu, captureStatus, inspector };

// "sharedMenu", "captureStatus", "inspector": the stage in preference keys.
const char* nameOf(TrackerOnboardingStage stage);

struct TrackerOnboardingStepContent {
  std::string title;
  std::vector<std::string> lines;
};

// The texts of a step; `timelineHasSuggestions` picks the review step's lines.
TrackerOnboardingStepContent trackerOnboardingContentOf(TrackerOnboardingStep step, bool timelineHasSuggestions);

struct TrackerOnboardingPlan {
  bool captureStatusPending = true;
  bool viewPending = true;
  bool sharedMenuPending = true;

  bool isEmpty() const { return !captureStatusPending && !viewPending && !sharedMenuPending; }
  bool operator==(const TrackerOnboardingPlan&) const = default;
};

// What a run belongs to; a run whose target no longer matches the
// coordinator's state is stale.
struct TrackerOnboardingTarget {
  std::string profileId;
  std::string storageRoot;
  autotracking::TrackingView view = autotracking::TrackingView::list;

  bool operator==(const TrackerOnboardingTarget&) const = default;
};

// A title with non-blank text on both sides of its first "@".
bool isValidDelimiterValue(const std::string& text);

class TrackerOnboardingController : public ChangeNotifier {
 public:
  static const std::vector<TrackerOnboardingStep>& listViewSteps();

  void start(autotracking::TrackingView view = autotracking::TrackingView::list, bool includeCaptureStatus = true,
             bool includeView = true, bool includeSharedMenu = true);
  // A one-step run about the inspector; nothing while a run is active.
  void startInspector(bool suggestion);
  void next();
  void back();
  void skip();
  void setupDelimiterStep(const std::string& titleText);
  void onInputChanged(const std::string& titleText);
  void setTimelineHasSuggestions(bool value);

  bool isActive() const { return is_active_; }
  int stepIndex() const { return step_index_; }
  const std::vector<TrackerOnboardingStep>& steps() const { return steps_; }
  const std::string& delimiterBaseline() const { return delimiter_baseline_; }
  bool delimiterReady() const { return delimiter_ready_; }
  bool timelineHasSuggestions() const { return timeline_has_suggestions_; }

  // The step at the index; the first step of an empty list is `welcome`.
  TrackerOnboardingStep currentStep() const;
  bool canProceed() const;
  bool showsOverlay() const;
  bool isLastStep() const;
  bool allowsBackgroundInteraction() const;
  TrackerOnboardingStepContent content() const;

 private:
  bool is_active_ = false;
  int step_index_ = 0;
  std::vector<TrackerOnboardingStep> steps_;
  std::string delimiter_baseline_;
  bool delimiter_ready_ = false;
  bool timeline_has_suggestions_ = false;
};

}  // namespace qv
