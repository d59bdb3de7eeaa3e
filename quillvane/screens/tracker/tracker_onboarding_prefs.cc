#include "quillvane/screens/tracker/tracker_onboarding_prefs.h"

#include <cctype>
#include <utility>

namespace qv {

using autotracking::TrackingView;

namespace {

const char* viewName(TrackingView view) { return view == TrackingView::timeline ? "timeline" : "list"; }

bool completedAbove0(const PreferenceStore& store, const std::string& completedKey, const std::string& versionKey) {
  return store.getBool(completedKey).value_or(false) && store.getInt(versionKey).value_or(0) > 0;
}

}  // namespace

std::string encodeUriComponent(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string TrackerOnboardingPrefs::scopedKey(const std::string& profileId, TrackingView view,
                                              const std::string& field) {
  return "tracker_view_onboarding_v1::" + encodeUriComponent(profileId) + "::" + viewName(view) + "::" + field;
}

std::string TrackerOnboardingPrefs::stageKey(const std::string& profileId, TrackerOnboardingStage stage,
                                             const std::string& field) {
  return "tracker_onboarding_stage_v2::" + encodeUriComponent(profileId) + "::" + nameOf(stage) + "::" + field;
}

int TrackerOnboardingPrefs::currentVersionOf(TrackingView view) {
  return view == TrackingView::timeline ? kTimelineVersion : kListVersion;
}

std::shared_ptr<PreferenceStore> TrackerOnboardingPrefs::store() const {
  std::shared_ptr<PreferenceStore> store = preferences_ ? preferences_() : nullptr;
  if (!store) throw PreferenceStoreError("The preference store is not available.");
  return store;
}

Task<TrackerOnboardingPlan> TrackerOnboardingPrefs::pendingPlan(std::string profileId, TrackingView view) {
  TrackerOnboardingPlan plan;
  const bool captureStatusDone = co_await stageCompleted(profileId, TrackerOnboardingStage::captureStatus);
  plan.captureStatusPending = !captureStatusDone;
  plan.viewPending = co_await shouldAutoStart(profileId, view);
  Migration migrate = [this, profileId]() { return migrateSharedMenuCompletion(profileId); };
  const bool sharedMenuDone = co_await stageCompleted(profileId, TrackerOnboardingStage::sharedMenu, migrate);
  plan.sharedMenuPending = !sharedMenuDone;
  co_return plan;
}

Task<bool> TrackerOnboardingPrefs::shouldAutoStart(std::string profileId, TrackingView view) {
  std::shared_ptr<PreferenceStore> prefs = store();
  const std::string completedKey = scopedKey(profileId, view, "completed");
  const std::string versionKey = scopedKey(profileId, view, "version");
  std::optional<bool> completed = prefs->getBool(completedKey);
  std::optional<std::int64_t> version = prefs->getInt(versionKey);
  if (view == TrackingView::list && !completed && !version) {
    const bool legacyCompleted = prefs->getBool(kLegacyCompletedKey).value_or(false);
    const std::int64_t legacyVersion = prefs->getInt(kLegacyVersionKey).value_or(0);
    if (legacyCompleted) {
      PreferenceMap migrated;
      migrated[completedKey] = PreferenceValue(true);
      migrated[versionKey] = PreferenceValue(legacyVersion);
      co_await prefs->apply(std::move(migrated));
    }
    completed = legacyCompleted;
    version = legacyVersion;
  }
  if (!completed.value_or(false)) co_return true;
  co_return version.value_or(0) < currentVersionOf(view);
}

Task<bool> TrackerOnboardingPrefs::shouldShowInspector(std::string profileId) {
  const bool done = co_await stageCompleted(std::move(profileId), TrackerOnboardingStage::inspector);
  co_return !done;
}

Task<void> TrackerOnboardingPrefs::markCompleted(std::string profileId, TrackingView view) {
  PreferenceMap values;
  values[scopedKey(profileId, view, "completed")] = PreferenceValue(true);
  values[scopedKey(profileId, view, "version")] = PreferenceValue(static_cast<std::int64_t>(currentVersionOf(view)));
  std::shared_ptr<PreferenceStore> prefs = store();
  co_await prefs->apply(std::move(values));
}

Task<void> TrackerOnboardingPrefs::markCaptureStatusCompleted(std::string profileId) {
  return markStageCompleted(std::move(profileId), TrackerOnboardingStage::captureStatus);
}

Task<void> TrackerOnboardingPrefs::markSharedMenuCompleted(std::string profileId) {
  return markStageCompleted(std::move(profileId), TrackerOnboardingStage::sharedMenu);
}

Task<void> TrackerOnboardingPrefs::markInspectorCompleted(std::string profileId) {
  return markStageCompleted(std::move(profileId), TrackerOnboardingStage::inspector);
}

Task<void> TrackerOnboardingPrefs::reset(std::string profileId, TrackingView view) {
  std::vector<std::string> removals = {scopedKey(profileId, view, "completed"), scopedKey(profileId, view, "version")};
  std::shared_ptr<PreferenceStore> prefs = store();
  co_await prefs->apply(PreferenceMap(), std::move(removals));
}

Task<void> TrackerOnboardingPrefs::resetForReplay(std::string profileId, TrackingView view) {
  co_await reset(profileId, view);
  std::vector<std::string> removals;
  for (TrackerOnboardingStage stage :
       {TrackerOnboardingStage::captureStatus, TrackerOnboardingStage::sharedMenu, TrackerOnboardingStage::inspector}) {
    removals.push_back(stageKey(profileId, stage, "completed"));
    removals.push_back(stageKey(profileId, stage, "version"));
  }
  std::shared_ptr<PreferenceStore> prefs = store();
  co_await prefs->apply(PreferenceMap(), std::move(removals));
}

Task<bool> TrackerOnboardingPrefs::stageCompleted(std::string profileId, TrackerOnboardingStage stage,
                                                  Migration migrate) {
  std::shared_ptr<PreferenceStore> prefs = store();
  const std::string completedKey = stageKey(profileId, stage, "completed");
  const std::string versionKey = stageKey(profileId, stage, "version");
  std::optional<bool> completed = prefs->getBool(completedKey);
  std::optional<std::int64_t> version = prefs->getInt(versionKey);
  if (!completed && !version && migrate) {
    const bool migrated = co_await migrate();
    if (migrated) {
      PreferenceMap values;
      values[completedKey] = PreferenceValue(true);
      values[versionKey] = PreferenceValue(static_cast<std::int64_t>(kStageVersion));
      co_await prefs->apply(std::move(values));
      completed = true;
      version = kStageVersion;
    }
  }
  co_return completed.value_or(false) && version.value_or(0) > 0;
}

Task<void> TrackerOnboardingPrefs::markStageCompleted(std::string profileId, TrackerOnboardingStage stage) {
  PreferenceMap values;
  values[stageKey(profileId, stage, "completed")] = PreferenceValue(true);
  values[stageKey(profileId, stage, "version")] = PreferenceValue(static_cast<std::int64_t>(kStageVersion));
  std::shared_ptr<PreferenceStore> prefs = store();
  co_await prefs->apply(std::move(values));
}

Task<bool> TrackerOnboardingPrefs::migrateSharedMenuCompletion(std::string profileId) {
  std::shared_ptr<PreferenceStore> prefs = store();
  for (TrackingView view : {TrackingView::list, TrackingView::timeline}) {
    if (completedAbove0(*prefs, scopedKey(profileId, view, "completed"), scopedKey(profileId, view, "version"))) {
      co_return true;
    }
  }
  co_return completedAbove0(*prefs, kLegacyCompletedKey, kLegacyVersionKey);
}

}  // namespace qv
