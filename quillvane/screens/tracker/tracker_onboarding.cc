#include "quillvane/screens/tracker/tracker_onboarding.h"

#include <glib.h>

namespace qv {

using autotracking::TrackingView;

namespace {

// Unicode white space off both ends, as a title is trimmed everywhere.
std::string trimmed(const std::string& text) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  if (!g_utf8_validate(begin, static_cast<gssize>(text.size()), nullptr)) return text;
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

}  // namespace

const char* nameOf(TrackerOnboardingStage stage) {
  switch (stage) {
    case TrackerOnboardingStage::sharedMenu:
      return "sharedMenu";
    case TrackerOnboardingStage::captureStatus:
      return "captureStatus";
    case TrackerOnboardingStage::inspector:
      break;
  }
  return "inspector";
}

TrackerOnboardingStepContent trackerOnboardingContentOf(TrackerOnboardingStep step, bool timelineHasSuggestions) {
  switch (step) {
    case TrackerOnboardingStep::captureStatus:
      return {"Live capture status",
              {"This label shows capture status and, when available, the current application.",
               "Off, paused, idle, locked, private, waiting, or attention means capture is not actively observing a "
               "public app.",
               "Suggestions may appear later. This is not a running manual entry or confirmation that a suggestion "
               "was saved."}};
    case TrackerOnboardingStep::welcome:
      return {"Welcome to Quillvane onboarding",
              {"This is a quick walkthrough of the core tracker workflow.",
               "You can skip at any point and replay it later from the tracker menu."}};
    case TrackerOnboardingStep::titleSearch:
      return {"Title bar and search",
              {"Use this input to quickly type the activity you are tracking.",
               "Suggestions appear as you type, so common tasks are fast to reuse."}};
    case TrackerOnboardingStep::delimiter:
      return {"Use @ to structure tasks",
              {"Type tasks in the form category@task description.",
               "Examples: JIRA-123@fix login or Meeting@weekly sync."}};
    case TrackerOnboardingStep::menu:
      return {"Main menu",
              {"The menu is open so you can see what each entry is for.", "Finish onboarding when you are ready."}};
    case TrackerOnboardingStep::timelineWelcome:
      return {"Welcome to your Timeline",
              {"Review each day in one place. Use the date controls to move between days, weeks, and months.",
               "You can skip this short introduction and replay it later from the tracker menu."}};
    case TrackerOnboardingStep::timelineNavigation:
      return {"Navigate your activity",
              {"Move between periods with the arrows or choose the date in the Timeline toolbar.",
               "Filter by workspace when you want to focus your review."}};
    case TrackerOnboardingStep::timelineReview:
      if (timelineHasSuggestions) {
        return {"Review suggestions",
                {"Suggestions are proposed activity; accepted time is saved to your tracker.",
                 "Select a suggestion to Accept it, or Dismiss activity you do not want to keep."}};
      }
      return {"Review suggestions",
              {"Suggestions will appear in this Timeline section when captured activity is ready to review.",
               "There is nothing you need to select yet."}};
    case TrackerOnboardingStep::timelineManualAction:
      return {"Add time manually",
              {"Use the + action to create a time entry yourself.",
               "This introduction does not enable activity or screenshot capture."}};
    case TrackerOnboardingStep::timelineManualRegion:
      return {"Add time manually",
              {"You can also drag an empty range directly on the day Timeline.",
               "Only the draggable Timeline region is highlighted here."}};
    case TrackerOnboardingStep::inspectorSuggestion:
      return {"Review this suggestion",
              {"The inspector shows this suggestion and its supporting details.",
               "Adjust it if needed, then use Accept or Dismiss."}};
    case TrackerOnboardingStep::inspectorEntry:
      break;
  }
  return {"Work with this time entry",
          {"The inspector shows the selected entry and its editable details.",
           "Use its Save, Delete, Split, or other available actions as needed."}};
}

bool isValidDelimiterValue(const std::string& text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= text.size()) return false;
  return !trimmed(text.substr(0, at)).empty() && !trimmed(text.substr(at + 1)).empty();
}

const std::vector<TrackerOnboardingStep>& TrackerOnboardingController::listViewSteps() {
  static const std::vector<TrackerOnboardingStep> steps = {TrackerOnboardingStep::welcome,
                                                           TrackerOnboardingStep::titleSearch,
                                                           TrackerOnboardingStep::delimiter,
                                                           TrackerOnboardingStep::menu};
  return steps;
}

void TrackerOnboardingController::start(TrackingView view, bool includeCaptureStatus, bool includeView,
                                        bool includeSharedMenu) {
  is_active_ = true;
  step_index_ = 0;
  std::vector<TrackerOnboardingStep> steps;
  const bool timeline = view == TrackingView::timeline;
  if (includeView) steps.push_back(timeline ? TrackerOnboardingStep::timelineWelcome : TrackerOnboardingStep::welcome);
  if (includeCaptureStatus) steps.push_back(TrackerOnboardingStep::captureStatus);
  if (includeView && !timeline) {
    for (TrackerOnboardingStep step : listViewSteps()) {
      if (step != TrackerOnboardingStep::welcome && step != TrackerOnboardingStep::menu) steps.push_back(step);
    }
  }
  if (includeView && timeline) {
    steps.insert(steps.end(), {TrackerOnboardingStep::timelineNavigation, TrackerOnboardingStep::timelineReview,
                               TrackerOnboardingStep::timelineManualAction,
                               TrackerOnboardingStep::timelineManualRegion});
  }
  if (includeSharedMenu) steps.push_back(TrackerOnboardingStep::menu);
  steps_ = std::move(steps);
  delimiter_baseline_.clear();
  delimiter_ready_ = false;
  notifyListeners();
}

void TrackerOnboardingController::startInspector(bool suggestion) {
  if (is_active_) return;
  is_active_ = true;
  step_index_ = 0;
  steps_ = {suggestion ? TrackerOnboardingStep::inspectorSuggestion : TrackerOnboardingStep::inspectorEntry};
  notifyListeners();
}

void TrackerOnboardingController::next() {
  if (!is_active_ || !canProceed()) return;
  if (step_index_ + 1 < static_cast<int>(steps_.size())) {
    ++step_index_;
    notifyListeners();
    return;
  }
  skip();
}

void TrackerOnboardingController::back() {
  if (!is_active_ || step_index_ <= 0) return;
  --step_index_;
  notifyListeners();
}

void TrackerOnboardingController::skip() {
  if (!is_active_) return;
  is_active_ = false;
  notifyListeners();
}

void TrackerOnboardingController::setupDelimiterStep(const std::string& titleText) {
  delimiter_baseline_ = trimmed(titleText);
  delimiter_ready_ = false;
  notifyListeners();
}

void TrackerOnboardingController::onInputChanged(const std::string& titleText) {
  if (!is_active_ || currentStep() != TrackerOnboardingStep::delimiter) return;
  const std::string text = trimmed(titleText);
  const bool ready = isValidDelimiterValue(text) && text != delimiter_baseline_;
  if (ready == delimiter_ready_) return;
  delimiter_ready_ = ready;
  notifyListeners();
}

void TrackerOnboardingController::setTimelineHasSuggestions(bool value) {
  if (value == timeline_has_suggestions_) return;
  timeline_has_suggestions_ = value;
  if (is_active_ && currentStep() == TrackerOnboardingStep::timelineReview) notifyListeners();
}

TrackerOnboardingStep TrackerOnboardingController::currentStep() const {
  if (step_index_ < 0 || step_index_ >= static_cast<int>(steps_.size())) return TrackerOnboardingStep::welcome;
  return steps_[static_cast<std::size_t>(step_index_)];
}

bool TrackerOnboardingController::canProceed() const {
  if (!is_active_) return false;
  if (currentStep() == TrackerOnboardingStep::delimiter) return delimiter_ready_;
  return true;
}

bool TrackerOnboardingController::showsOverlay() const {
  return is_active_ && currentStep() != TrackerOnboardingStep::menu;
}

bool TrackerOnboardingController::isLastStep() const {
  return is_active_ && step_index_ + 1 == static_cast<int>(steps_.size());
}

bool TrackerOnboardingController::allowsBackgroundInteraction() const {
  return is_active_ && currentStep() == TrackerOnboardingStep::delimiter;
}

TrackerOnboardingStepContent TrackerOnboardingController::content() const {
  return trackerOnboardingContentOf(currentStep(), timeline_has_suggestions_);
}

}  // namespace qv
