// SharedPreferencesAutotrackingEnablementStore: the tracking settings of the
// attached profile in the live preference store, which holds exactly that
// profile's values while it is attached. Keys of the older per-profile form
// (name, ":", URI-encoded profile id) and the retired mode keys are migrated
// whenever they are read. A write the preference store refuses fails with
// AutotrackingStateError and the fixed sentence of that setting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane/services/autotracking/capture/enablement_store.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv::autotracking {

class SharedPreferencesAutotrackingEnablementStore final : public AutotrackingEnablementStore,
                                                           public AutotrackingReviewPresetStore {
 public:
  static constexpr char kTrackingViewKey[] = "quillvane_tracking_view_v1";
  static constexpr char kCaptureEnabledKey[] = "quillvane_autotracking_capture_enabled_v1";
  static constexpr char kAutomatedControlSinceKey[] = "quillvane_automated_control_since_v1";
  static constexpr char kPrivacyPolicyKey[] = "quillvane_autotracking_privacy_policy_v1";
  static constexpr char kReviewPresetKey[] = "quillvane_autotracking_review_preset_v1";
  static constexpr char kLegacyTrackingModeKey[] = "quillvane_tracking_mode_v1";
  static constexpr char kLegacyEnabledKey[] = "quillvane_autotracking_enabled_v1";

  // The process-wide store, looked up at every call: it opens with the first
  // session. While it gives none, reads find nothing and writes are refused.
  using PreferencesProvider = std::function<std::shared_ptr<PreferenceStore>()>;

  explicit SharedPreferencesAutotrackingEnablementStore(PreferencesProvider preferences);

  // Saves both values at once when either was missing, so a fresh profile
  // reads as view timeline and capture off from then on.
  Task<AutotrackingProfilePreferences> readProfilePreferences(std::string profileId) override;
  Task<void> writeTrackingView(TrackingView view) override;
  Task<void> writeCaptureEnabled(bool enabled) override;
  // An unparsable text reads as none; a value that is not text is an error.
  Task<std::optional<Instant>> readAutomatedControlSince(std::string profileId) override;
  Task<void> writeAutomatedControlSince(std::string profileId, std::optional<Instant> since) override;
  // Any unreadable policy gives the default one; only a value that is not
  // text is an error.
  Task<AutotrackingPrivacyPolicy> readPrivacyPolicy(std::string profileId) override;
  // The preference store's refusal is not reported.
  Task<void> writePrivacyPolicy(AutotrackingPrivacyPolicy policy) override;
  // An unknown id reads as balanced and stays stored until the next write.
  Task<QuillvaneAutotrackingReviewPresetId> readReviewPreset(std::string profileId) override;
  Task<void> writeReviewPreset(std::string profileId, QuillvaneAutotrackingReviewPresetId preset) override;

  // "<name>:<profile id as a URI component>".
  static std::string profileKey(std::string_view name, std::string_view profileId);

 private:
  std::shared_ptr<PreferenceStore> preferences() const;
  // The text under the key; AutotrackingStateError when it holds another type.
  std::optional<std::string> readText(std::string_view key) const;
  std::optional<bool> readBool(std::string_view key) const;
  // False when the preference store refused or there is none.
  Task<bool> trySetString(std::string key, std::string value);
  Task<bool> trySetBool(std::string key, bool value);
  Task<bool> tryRemove(std::string key);
  Task<void> migrateProfilePreferences(std::string profileId, AutotrackingProfilePreferences read, bool saveView,
                                       bool saveCapture);

  PreferencesProvider preferences_;
};

}  // namespace qv::autotracking
