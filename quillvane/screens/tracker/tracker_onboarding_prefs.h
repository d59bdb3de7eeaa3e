// The walkthrough's completion records in the application's preference
// store: per profile and view whether (and in which version) the view's
// walkthrough was completed, and per profile each stage. Records written
// before profiles existed (the two legacy keys) are read for migration and
// never written or removed. Nothing is kept here: every call reads the live
// store. Failures of the store are not caught; they reach the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/tracker/tracker_onboarding.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {

// The standard URI component encoding: everything but letters, digits and
// -_.!~*'() as %XX of its UTF-8 bytes.
std::string encodeUriComponent(const std::string& text);

class TrackerOnboardingPrefs {
 public:
  static constexpr char kLegacyCompletedKey[] = "tracker_onboarding_completed";
  static constexpr char kLegacyVersionKey[] = "tracker_onboarding_version";
  static constexpr int kListVersion = 1;
  static constexpr int kTimelineVersion = 2;
  static constexpr int kStageVersion = 1;

  using PreferencesProvider = std::function<std::shared_ptr<PreferenceStore>()>;
  explicit TrackerOnboardingPrefs(PreferencesProvider preferences) : preferences_(std::move(preferences)) {}

  static std::string scopedKey(const std::string& profileId, autotracking::TrackingView view, const std::string& field);
  static std::string stageKey(const std::string& profileId, TrackerOnboardingStage stage, const std::string& field);
  static int currentVersionOf(autotracking::TrackingView view);

  Task<TrackerOnboardingPlan> pendingPlan(std::string profileId, autotracking::TrackingView view);
  // The view's walkthrough is due; may write the migrated list-view keys.
  Task<bool> shouldAutoStart(std::string profileId, autotracking::TrackingView view);
  Task<bool> shouldShowInspector(std::string profileId);
  Task<void> markCompleted(std::string profileId, autotracking::TrackingView view);
  Task<void> markCaptureStatusCompleted(std::string profileId);
  Task<void> markSharedMenuCompleted(std::string profileId);
  Task<void> markInspectorCompleted(std::string profileId);
  // Removes the view's two keys.
  Task<void> reset(std::string profileId, autotracking::TrackingView view);
  // The view's keys and every stage's; the other view and the legacy keys stay.
  Task<void> resetForReplay(std::string profileId, autotracking::TrackingView view);

 private:
  using Migration = std::function<Task<bool>()>;

  std::shared_ptr<PreferenceStore> store() const;
  Task<bool> stageCompleted(std::string profileId, TrackerOnboardingStage stage, Migration migrate = {});
  Task<void> markStageCompleted(std::string profileId, TrackerOnboardingStage stage);
  Task<bool> migrateSharedMenuCompletion(std::string profileId);

  PreferencesProvider preferences_;
};

}  // namespace qv
